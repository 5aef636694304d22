#pragma once

#include <map>
#include <string>

// scRFwt.ini's [Ports]: which device each of COM1 to COM9 leads to. The vendor's libraries only say that a
// port did not open; this map names the device and the system's reason, for the libraries loaded into the
// server and for the bridge under Wine alike.

// COM1 to COM9 as [Ports] maps them (COMn=device, blanks after the path dropped); an unmapped port, or one
// mapped to nothing, is absent.
std::map<int, std::string> SerialPortMap(const std::string& iniFileName);

// The scRFwt.ini the libraries read: in the folder DOORLOCK_FOLDER names (the server sets it to its data
// folder), else in libraryFolder, as the stand-in libraries and the bridge find it.
std::string SerialPortMapFile(const std::string& libraryFolder);

// What becomes of a port that [Ports] does not map.
enum class TUnmappedPort {
    // The libraries in the process open /dev/ttyS(n-1) for COMn.
    DefaultDevice,
    // The bridge switches it off in Wine, so that it never falls back to Wine's /dev/ttySn.
    SwitchedOff,
};

// The device that port number `port` (1 to 9) leads to: its line in `ports`, else the default device; empty
// when there is none.
std::string SerialPortDevice(const std::map<int, std::string>& ports, int port, TUnmappedPort unmapped);

// One line for the log after PortName (port number `port`) failed to open: the device it leads to and why the
// system cannot open it, or that it opens (so the encoder, not the port, is to be checked), or that the port
// leads to no device. IniFileName is the map's file, named in the line.
std::string DescribeSerialPortFailure(const std::string& PortName, int port, const std::string& iniFileName,
                                      TUnmappedPort unmapped);
