/*
 * Checks how COM names in scRFwt.ini become device paths, from where the file lies to the text
 * logged when a port does not open. The tests that need a file write one row's ini into a
 * temporary folder of its own and run the real functions on it, so a row sees nothing of the one
 * before. SerialPortMap reads the mapped ports, SerialPortDevice applies the rule for a port
 * missing from that map, and DescribeSerialPortFailure takes the same file and rule to explain a
 * failure. The test of the file's place changes DOORLOCK_FOLDER for the whole process and restores
 * it at its end.
 */
#include "encoder/SerialPortMapUnit.h"
#include "TempFolder.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// The folder's name stands for "F" in the rows' texts.
std::string WithFolder(std::string text, const std::string& folder) {
    // The search goes on behind the inserted name, so a folder whose own path contains "F/" is not
    // expanded again and the loop ends. The slash stays: with folder /tmp/x, "F/ttyNOPE9" becomes
    // "/tmp/x/ttyNOPE9".
    for (auto at = text.find("F/"); at != std::string::npos; at = text.find("F/", at + folder.size())) {
        text.replace(at, 1, folder);
    }
    return text;
}

struct TPortMapRow {
    const char* name;
    std::optional<std::string> ini; // scRFwt.ini, none when missing
    // A port mapped to nothing is absent here, not present with an empty path.
    std::map<int, std::string> expected;
};

TEST(SerialPortMap, ReadsComOneToNineOfPortsAsTheLibrariesDo) {
    const std::vector<TPortMapRow> rows = {
        {"no file", std::nullopt, {}},
        {"CR LF, two ports",
         "[Ports]\r\nCOM1=/dev/ttyUSB0\r\nCOM9=/dev/ttyACM1\r\n",
         {{1, "/dev/ttyUSB0"}, {9, "/dev/ttyACM1"}}},
        {"blanks after the path are dropped", "[Ports]\nCOM2=/dev/ttyUSB1 \t\n", {{2, "/dev/ttyUSB1"}}},
        {"a port mapped to nothing is unmapped", "[Ports]\nCOM1=\nCOM3=/dev/ttyS4\n", {{3, "/dev/ttyS4"}}},
        {"names in any letter case", "[ports]\ncom4=/dev/ttyS7\n", {{4, "/dev/ttyS7"}}},
        {"only COM1 to COM9 of [Ports]", "[Serial]\nCOM1=/dev/a\n[Ports]\nCOM10=/dev/b\nCOM0=/dev/c\n", {}},
    };
    for (const TPortMapRow& row : rows) {
        SCOPED_TRACE(row.name);
        const TTempFolder folder;
        const std::string ini = folder.Folder() + "scRFwt.ini";
        // Without a text no file is written, and the path names nothing; an empty map is expected
        // then, not an error.
        if (row.ini) {
            WriteFileBytes(ini, *row.ini);
        }
        EXPECT_EQ(SerialPortMap(ini), row.expected);
    }
}

TEST(SerialPortMap, AnUnmappedPortIsTheDefaultDeviceForTheLibrariesAndNoneUnderWine) {
    const std::map<int, std::string> ports = {{2, "/dev/ttyUSB0"}};
    // Ports count from 1 and the devices from 0, so port 1 gives ttyS0 and port 9 gives ttyS8.
    EXPECT_EQ(SerialPortDevice(ports, 1, TUnmappedPort::DefaultDevice), "/dev/ttyS0");
    EXPECT_EQ(SerialPortDevice(ports, 9, TUnmappedPort::DefaultDevice), "/dev/ttyS8");
    EXPECT_EQ(SerialPortDevice(ports, 1, TUnmappedPort::SwitchedOff), "");
    for (const TUnmappedPort unmapped : {TUnmappedPort::DefaultDevice, TUnmappedPort::SwitchedOff}) {
        EXPECT_EQ(SerialPortDevice(ports, 2, unmapped), "/dev/ttyUSB0");
        // 0 and 10 lie just outside COM1 to COM9 and give an empty path under both rules; no
        // default device is worked out for them.
        EXPECT_EQ(SerialPortDevice(ports, 0, unmapped), "");
        EXPECT_EQ(SerialPortDevice(ports, 10, unmapped), "");
    }
}

TEST(SerialPortMap, TheFileLiesInTheFolderDoorlockFolderNamesElseBesideTheLibraries) {
    const char* before = std::getenv("DOORLOCK_FOLDER");
    // Copied, because the pointer from getenv may no longer be valid after the setenv and unsetenv
    // calls below.
    const std::optional<std::string> saved =
        before != nullptr ? std::optional<std::string>(before) : std::nullopt;
    unsetenv("DOORLOCK_FOLDER");
    EXPECT_EQ(SerialPortMapFile("/opt/ostrel-doorlock/"), "/opt/ostrel-doorlock/scRFwt.ini");
    setenv("DOORLOCK_FOLDER", "/var/opt/ostrel-doorlock", 1);
    EXPECT_EQ(SerialPortMapFile("/opt/ostrel-doorlock/"), "/var/opt/ostrel-doorlock/scRFwt.ini");
    // An empty value counts as no value: the file is sought beside the libraries, not as
    // /scRFwt.ini.
    setenv("DOORLOCK_FOLDER", "", 1);
    EXPECT_EQ(SerialPortMapFile("/opt/ostrel-doorlock/"), "/opt/ostrel-doorlock/scRFwt.ini");
    if (saved) {
        setenv("DOORLOCK_FOLDER", saved->c_str(), 1);
    } else {
        unsetenv("DOORLOCK_FOLDER");
    }
}

struct TPortFailureRow {
    const char* name;
    std::string ini;
    std::string portName;
    // 0 goes with a name that is not one of COM1 to COM9.
    int port;
    TUnmappedPort unmapped;
    std::string expected;
};

// What the log adds after "串口打开失败:COMn": the device and the system's own reason, or why there is none.
TEST(SerialPortMap, AFailedOpenNamesTheDeviceAndTheSystemsReason) {
    const auto both = {TUnmappedPort::DefaultDevice, TUnmappedPort::SwitchedOff};
    std::vector<TPortFailureRow> rows;
    for (const TUnmappedPort unmapped : both) {
        rows.push_back({"a device that does not exist", "[Ports]\r\nCOM1=F/ttyNOPE9\r\n", "COM1", 1, unmapped,
                        "串口COM1对应的设备F/ttyNOPE9无法打开: No such file or directory"
                        "(按F/scRFwt.ini的[Ports]中的COM1)"});
        rows.push_back({"a folder", "[Ports]\r\nCOM2=F/\r\n", "COM2", 2, unmapped,
                        "串口COM2对应的设备F/无法打开: Is a directory(按F/scRFwt.ini的[Ports]中的COM2)"});
        // The ini file itself plays the regular file: it is sure to exist, so the reason given is
        // its kind and not its absence.
        rows.push_back(
            {"a regular file", "[Ports]\r\nCOM1=F/scRFwt.ini\r\n", "COM1", 1, unmapped,
             "串口COM1对应的设备F/scRFwt.ini无法打开: 不是设备文件(按F/scRFwt.ini的[Ports]中的COM1)"});
        rows.push_back({"a device that opens", "[Ports]\r\nCOM5=/dev/null\r\n", "COM5", 5, unmapped,
                        "串口COM5对应的设备/dev/null(按F/scRFwt.ini的[Ports]中的COM5)"
                        "可以打开，串口设备无误: 请检查编码器的电源和连线"});
        rows.push_back({"a name outside COM1 to COM9", "[Ports]\r\nCOM1=/dev/null\r\n", "COM10", 0, unmapped,
                        "端口名COM10不是COM1到COM9之一，没有对应的设备"});
    }
    rows.push_back({"under Wine, no line for the port", "[Ports]\r\nCOM1=/dev/null\r\n", "COM2", 2,
                    TUnmappedPort::SwitchedOff,
                    "串口COM2在F/scRFwt.ini的[Ports]中没有映射到设备: 请写明COM2=设备路径"});
    rows.push_back({"under Wine, the port mapped to nothing", "[Ports]\r\nCOM2=\r\n", "COM2", 2,
                    TUnmappedPort::SwitchedOff,
                    "串口COM2在F/scRFwt.ini的[Ports]中没有映射到设备: 请写明COM2=设备路径"});
    // An unmapped port's default device is the machine's own serial port, which no test opens.
    for (const TPortFailureRow& row : rows) {
        SCOPED_TRACE(std::string(row.name) +
                     (row.unmapped == TUnmappedPort::SwitchedOff ? ", under Wine" : ", libraries"));
        const TTempFolder folder;
        const std::string ini = folder.Folder() + "scRFwt.ini";
        // Expanded here because the folder's name is known only once the row's folder exists; a
        // mapped path may lie in it too.
        WriteFileBytes(ini, WithFolder(row.ini, folder.Path().string()));
        EXPECT_EQ(DescribeSerialPortFailure(row.portName, row.port, ini, row.unmapped),
                  WithFolder(row.expected, folder.Path().string()));
    }
}

} // namespace
