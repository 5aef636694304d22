#include "encoder/SerialPortMapUnit.h"

#include "common/Platform.h"
#include "common/TextUnit.h"
#include "settings/IniFileUnit.h"

#include <cstdlib>

std::map<int, std::string> SerialPortMap(const std::string& iniFileName) {
    std::map<int, std::string> ports;
    const TIniFile ini(iniFileName);
    for (int port = 1; port <= 9; ++port) {
        std::string device = ini.ReadString("Ports", "COM" + std::to_string(port), "");
        while (!device.empty() && (device.back() == ' ' || device.back() == '\t')) {
            device.pop_back();
        }
        if (!device.empty()) {
            ports[port] = device;
        }
    }
    return ports;
}

std::string SerialPortMapFile(const std::string& libraryFolder) {
    const char* named = std::getenv("DOORLOCK_FOLDER");
    std::string folder = named != nullptr && *named != '\0' ? std::string(named) : libraryFolder;
    if (!folder.empty() && folder.back() != '/') {
        folder += '/';
    }
    return folder + "scRFwt.ini";
}

std::string SerialPortDevice(const std::map<int, std::string>& ports, int port, TUnmappedPort unmapped) {
    if (port < 1 || port > 9) {
        return {};
    }
    if (const auto mapped = ports.find(port); mapped != ports.end()) {
        return mapped->second;
    }
    return unmapped == TUnmappedPort::DefaultDevice ? "/dev/ttyS" + std::to_string(port - 1) : std::string();
}

std::string DescribeSerialPortFailure(const std::string& PortName, int port, const std::string& iniFileName,
                                      TUnmappedPort unmapped) {
    // Both names come from files an editor left.
    const std::string name = EscapeForLog(PortName);
    const std::string file = EscapeForLog(iniFileName);
    if (port < 1 || port > 9) {
        return "端口名" + name + "不是COM1到COM9之一，没有对应的设备";
    }
    const std::string com = "COM" + std::to_string(port);
    const std::map<int, std::string> ports = SerialPortMap(iniFileName);
    const std::string device = SerialPortDevice(ports, port, unmapped);
    if (device.empty()) {
        return "串口" + name + "在" + file + "的[Ports]中没有映射到设备: 请写明" + com + "=设备路径";
    }
    const std::string source = ports.count(port) != 0
                                   ? "(按" + file + "的[Ports]中的" + com + ")"
                                   : "(" + file + "的[Ports]中没有" + com + "，使用默认设备)";
    const TOutcome opens = CheckDeviceOpens(device);
    if (opens) {
        return "串口" + name + "对应的设备" + EscapeForLog(device) + source +
               "可以打开，串口设备无误: 请检查编码器的电源和连线";
    }
    return "串口" + name + "对应的设备" + EscapeForLog(device) + "无法打开: " + EscapeForLog(opens.Why()) +
           source;
}
