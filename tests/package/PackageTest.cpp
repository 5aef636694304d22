#include "ChildProcess.h"
#include "DoorlockFakes.h"
#include "LogReader.h"
#include "ProgramRun.h"
#include "SocketClient.h"
#include "TempFolder.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <signal.h>
#include <sstream>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string User = "ostrel-doorlock";
const std::string Home = "/opt/ostrel-doorlock";
const std::string UnitPath = "usr/lib/systemd/system/ostrel-doorlock.service";
const std::string DesktopPath = "usr/share/applications/ostrel-doorlock.desktop";
const std::string DpkgDeb = DOORLOCK_DPKG_DEB;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

// The program of that name on PATH, or empty where it is not installed.
std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const fs::path candidate = fs::path(folder) / name;
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return {};
}

// "Section/Key" to each value given to it, in the order of an ini-style file (a unit or a .desktop entry).
std::multimap<std::string, std::string> ReadKeys(const fs::path& file) {
    std::multimap<std::string, std::string> keys;
    std::string section;
    for (const std::string& line : Lines(ReadFileBytes(file))) {
        if (line.front() == '#') {
            continue;
        }
        if (line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
        } else if (const auto equals = line.find('='); equals != std::string::npos) {
            keys.emplace(section + "/" + line.substr(0, equals), line.substr(equals + 1));
        }
    }
    return keys;
}

std::vector<std::string> ValuesOf(const std::multimap<std::string, std::string>& keys,
                                  const std::string& key) {
    std::vector<std::string> values;
    const auto [first, last] = keys.equal_range(key);
    for (auto at = first; at != last; ++at) {
        values.push_back(at->second);
    }
    return values;
}

// A control field of `dpkg-deb -I`, whose lines read " Field: value".
std::string ControlField(const std::string& info, const std::string& field) {
    for (const std::string& line : Lines(info)) {
        const std::string head = " " + field + ": ";
        if (line.rfind(head, 0) == 0) {
            return line.substr(head.size());
        }
    }
    return {};
}

// The package names of a Depends-style field, alternatives included, without their versions.
std::set<std::string> PackageNames(const std::string& field) {
    std::set<std::string> names;
    std::string name;
    bool inVersion = false;
    for (const char c : field + ",") {
        if (c == '(') {
            inVersion = true;
        } else if (c == ')') {
            inVersion = false;
        } else if (!inVersion && (c == ',' || c == '|')) {
            if (!name.empty()) {
                names.insert(name);
            }
            name.clear();
        } else if (!inVersion && c != ' ') {
            name += c;
        }
    }
    return names;
}

// The package, built by CPack once into a temporary folder and unpacked there with dpkg-deb.
class PackageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        work_ = std::make_unique<TTempFolder>();
        const fs::path out = work_->Path() / "out";
        const TProgramRun built = RunProgram(
            DOORLOCK_CPACK, {"-G", "DEB", "--config", DOORLOCK_CPACK_CONFIG, "-B", out.string()}, 500s);
        log_ = built.Out + built.Err;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(out, ignored)) {
            if (entry.path().extension() == ".deb") {
                deb_ = entry.path().string();
            }
        }
        if (built.ExitCode != 0 || deb_.empty()) {
            return;
        }
        const auto dpkgDeb = [](const std::vector<std::string>& arguments) {
            const TProgramRun run = RunProgram(DpkgDeb, arguments, 120s);
            log_ += run.Err;
            return run;
        };
        const TProgramRun unpacked = dpkgDeb({"-x", deb_, Root().string()});
        const TProgramRun controlUnpacked = dpkgDeb({"-e", deb_, Control().string()});
        const TProgramRun contents = dpkgDeb({"-c", deb_});
        const TProgramRun info = dpkgDeb({"-I", deb_});
        contents_ = contents.Out;
        info_ = info.Out;
        ready_ = unpacked.ExitCode == 0 && controlUnpacked.ExitCode == 0 && contents.ExitCode == 0 &&
                 info.ExitCode == 0;
    }
    static void TearDownTestSuite() { work_.reset(); }

    void SetUp() override { ASSERT_TRUE(ready_) << "the package was not built and unpacked:\n" << log_; }

    static fs::path Root() { return work_->Path() / "root"; }
    static fs::path Control() { return work_->Path() / "control"; }

    // A copy of the unpacked tree of the test's own, to run and change.
    fs::path FreshRoot() {
        const fs::path root = scratch_.Path() / "root";
        fs::copy(Root(), root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        return root;
    }

    static std::unique_ptr<TTempFolder> work_;
    static std::string log_;
    static std::string deb_;
    static std::string contents_;
    static std::string info_;
    static bool ready_;
    TTempFolder scratch_;
};

std::unique_ptr<TTempFolder> PackageTest::work_;
std::string PackageTest::log_;
std::string PackageTest::deb_;
std::string PackageTest::contents_;
std::string PackageTest::info_;
bool PackageTest::ready_ = false;

TEST_F(PackageTest, HoldsTheServerWithItsLibrariesTheToolsTheServiceAndTheMenuEntryOnly) {
    std::map<std::string, std::string> files;
    for (const std::string& line : Lines(contents_)) {
        std::istringstream fields(line);
        std::string mode, owner, size, date, time, path;
        fields >> mode >> owner >> size >> date >> time >> path;
        if (mode.front() != 'd') {
            files[path] = mode + " " + owner;
        }
    }
    const std::string program = "-rwxr-xr-x root/root";
    const std::string data = "-rw-r--r-- root/root";
    std::map<std::string, std::string> expected = {
        {"./opt/ostrel-doorlock/ostrel-doorlock", program},
        {"./opt/ostrel-doorlock/libscRFwt7.so", data},
        {"./opt/ostrel-doorlock/libscRFwt8.so", data},
        {"./usr/bin/doorlock-client", program},
        {"./usr/bin/doorlock-newdb", program},
        {"./usr/bin/doorlock-records", program},
        {"./usr/bin/rf-encoder-sim", program},
        {"./" + UnitPath, data},
        {"./" + DesktopPath, data},
        {"./usr/share/doc/ostrel-doorlock/README.md", data},
    };
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        const std::string name = std::to_string(size) + "x" + std::to_string(size);
        expected["./usr/share/icons/hicolor/" + name + "/apps/ostrel-doorlock.png"] = data;
    }
    // Option.ini, the logs and Client.mdb are the installation's own: never shipped, so never removed.
    EXPECT_EQ(files, expected) << contents_;

    const std::string png = ReadFileBytes(Root() / "usr/share/icons/hicolor/48x48/apps/ostrel-doorlock.png");
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
}

TEST_F(PackageTest, DependsOnThePackagesOfTheLinkedLibrariesAndHasItsMaintainerScripts) {
    EXPECT_EQ(ControlField(info_, "Package"), User);
    EXPECT_EQ(ControlField(info_, "Version"), std::string(DOORLOCK_VERSION) + "-1");
    const std::string depends = ControlField(info_, "Depends");
    const std::set<std::string> names = PackageNames(depends);
    for (const char* name : {"adduser", "libc6", "libstdc++6", "libqt6core6", "libqt6gui6", "libqt6widgets6",
                             "libsqlite3-0", "libpugixml1v5"}) {
        EXPECT_TRUE(names.count(name)) << name << " is not in Depends: " << depends;
    }
    // libcrypto's package is renamed between releases.
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& name) {
        return name.rfind("libssl3", 0) == 0;
    })) << depends;
    // Versions as the libraries' symbols need them, which only dpkg-shlibdeps knows.
    EXPECT_NE(depends.find("libc6 (>= "), std::string::npos) << depends;
    EXPECT_TRUE(PackageNames(ControlField(info_, "Recommends")).count("fonts-wqy-microhei"));

    for (const char* script : {"postinst", "prerm", "postrm"}) {
        SCOPED_TRACE(script);
        const fs::path path = Control() / script;
        ASSERT_TRUE(fs::exists(path));
        EXPECT_EQ(fs::status(path).permissions(), fs::perms(0755));
        const TProgramRun syntax = RunProgram("/bin/sh", {"-n", path.string()});
        EXPECT_EQ(syntax.ExitCode, 0) << syntax.Err;
    }
}

TEST_F(PackageTest, TheUnitRunsTheServerWithoutADisplayAsItsOwnUserHardened) {
    const auto keys = ReadKeys(Root() / UnitPath);
    const std::vector<std::pair<std::string, std::string>> settings = {
        {"Service/ExecStart", Home + "/ostrel-doorlock"},
        {"Service/User", User},
        {"Service/Group", User},
        {"Service/SupplementaryGroups", "dialout"},
        {"Service/Restart", "on-failure"},
        {"Service/LimitNOFILE", "65536"},
        {"Service/NoNewPrivileges", "yes"},
        {"Service/ProtectSystem", "strict"},
        {"Service/ReadWritePaths", Home},
        {"Service/PrivateTmp", "yes"},
        {"Install/WantedBy", "multi-user.target"},
    };
    for (const auto& [key, value] : settings) {
        EXPECT_EQ(ValuesOf(keys, key), std::vector<std::string>{value}) << key;
    }
    const std::vector<std::string> environment = ValuesOf(keys, "Service/Environment");
    EXPECT_NE(std::find(environment.begin(), environment.end(), "QT_QPA_PLATFORM=offscreen"),
              environment.end());
    EXPECT_EQ(access((Root() / (Home + "/ostrel-doorlock").substr(1)).c_str(), X_OK), 0);

    const std::string analyze = FindProgram("systemd-analyze");
    if (analyze.empty()) {
        std::cout << "systemd-analyze is not installed: the unit is not verified by systemd\n";
    } else {
        // A copy whose ExecStart is the unpacked program, so the check needs nothing installed on the
        // machine.
        const fs::path copy = scratch_.Path() / "ostrel-doorlock.service";
        std::string text = ReadFileBytes(Root() / UnitPath);
        const std::string exec = "ExecStart=" + Home + "/ostrel-doorlock\n";
        ASSERT_NE(text.find(exec), std::string::npos);
        text.replace(text.find(exec), exec.size(),
                     "ExecStart=" + (Root() / Home.substr(1) / "ostrel-doorlock").string() + "\n");
        WriteFileBytes(copy, text);
        const TProgramRun verified = RunProgram(analyze, {"verify", "--man=no", copy.string()}, 60s);
        EXPECT_EQ(verified.ExitCode, 0) << verified.Out << verified.Err;
        // Unknown keys and unreadable values are only warned about.
        EXPECT_EQ(verified.Err, "");
    }

    const auto desktop = ReadKeys(Root() / DesktopPath);
    EXPECT_EQ(ValuesOf(desktop, "Desktop Entry/Exec"), std::vector<std::string>{Home + "/ostrel-doorlock"});
    EXPECT_EQ(ValuesOf(desktop, "Desktop Entry/Icon"), std::vector<std::string>{"ostrel-doorlock"});
    const std::string validate = FindProgram("desktop-file-validate");
    if (validate.empty()) {
        std::cout << "desktop-file-validate is not installed: the menu entry is not validated\n";
    } else {
        const TProgramRun valid = RunProgram(validate, {(Root() / DesktopPath).string()});
        EXPECT_EQ(valid.ExitCode, 0) << valid.Out << valid.Err;
        EXPECT_EQ(valid.Out, "");
    }
}

// The maintainer scripts run against the unpacked tree (dpkg --root sets DPKG_ROOT), with the commands that
// would change the machine replaced by stand-ins that write down how they were called.
TEST_F(PackageTest, InstallationMakesTheUserAndAnEmptyStoreOnceAndRemovalKeepsTheFiles) {
    const fs::path root = FreshRoot();
    const fs::path folder = root / Home.substr(1);
    const fs::path stubs = scratch_.Path() / "stubs";
    const fs::path calls = scratch_.Path() / "calls";
    fs::create_directory(stubs);
    for (const char* command :
         {"adduser", "chown", "chmod", "getent", "deb-systemd-helper", "deb-systemd-invoke", "systemctl"}) {
        // getent finds no user, so the user is made.
        WriteFileBytes(stubs / command, std::string("#!/bin/sh\necho \"") + command + " $*\" >> '" +
                                            calls.string() + "'\n" +
                                            (std::string(command) == "getent" ? "exit 2\n" : "exit 0\n"));
        fs::permissions(stubs / command, fs::perms(0755));
    }
    const auto runScript = [&](const char* script, const std::vector<std::string>& arguments) {
        std::vector<std::string> command = {"DPKG_ROOT=" + root.string(),
                                            "PATH=" + stubs.string() + ":/usr/bin:/bin", "/bin/sh",
                                            (Control() / script).string()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        fs::remove(calls);
        const TProgramRun run = RunProgram("/usr/bin/env", command, 60s);
        EXPECT_EQ(run.ExitCode, 0) << script << ": " << run.Out << run.Err;
        return Lines(ReadFileBytes(calls));
    };

    const std::vector<std::string> installed = runScript("postinst", {"configure"});
    const std::string store = (folder / "Client.mdb").string();
    const std::vector<std::string> expected = {
        "getent passwd " + User,
        "adduser --system --group --home " + Home + " --no-create-home --quiet " + User,
        "adduser --quiet " + User + " dialout",
        "chown root:" + User + " " + folder.string(),
        "chmod 3775 " + folder.string(),
        "chown " + User + ":" + User + " " + store,
        "chmod 0660 " + store,
        "deb-systemd-helper unmask " + User + ".service",
        "deb-systemd-helper --quiet was-enabled " + User + ".service",
        "deb-systemd-helper enable " + User + ".service",
    };
    EXPECT_EQ(installed, expected);
    EXPECT_EQ(ReadFileBytes(store).substr(0, 16), std::string("SQLite format 3") + '\0');

    // An upgrade finds the store and the hotel's files and leaves them as they are; so do removal and purge.
    const std::map<std::string, std::string> kept = {{"Client.mdb", "the hotel's records"},
                                                     {"Option.ini", "[SysOption]\r\nDoorlockPortNo=9000\r\n"},
                                                     {"20261216.LOG", "2026-12-16 09:00:00 x\r\n"}};
    for (const auto& [name, bytes] : kept) {
        WriteFileBytes(folder / name, bytes);
    }
    const std::vector<std::string> upgraded = runScript("postinst", {"configure", "1.0.0-1"});
    EXPECT_EQ(std::count_if(upgraded.begin(), upgraded.end(),
                            [&](const std::string& call) { return call.find(store) != std::string::npos; }),
              0);
    runScript("prerm", {"remove"});
    runScript("postrm", {"remove"});
    runScript("postrm", {"purge"});
    for (const auto& [name, bytes] : kept) {
        EXPECT_EQ(ReadFileBytes(folder / name), bytes) << name;
    }
}

// The unpacked program finds its files beside itself: a free port in its Option.ini, the simulator on COM1.
TEST_F(PackageTest, TheUnpackedServerAnswersReadCardFromTheSimulator) {
    const fs::path root = FreshRoot();
    const fs::path folder = root / Home.substr(1);
    const auto unit = ReadKeys(root / UnitPath);
    const std::string exec = ValuesOf(unit, "Service/ExecStart").at(0);

    const TProgramRun made =
        RunProgram((root / "usr/bin/doorlock-newdb").string(), {(folder / "Client.mdb").string()});
    ASSERT_EQ(made.ExitCode, 0) << made.Err;
    const uint16_t port = FreeTcpPort();
    WriteFileBytes(folder / "Option.ini",
                   "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) +
                       "\r\n[DoorlockOption]\r\nPortName=COM1\r\nHotelId=12345678\r\n");
    const std::string device = (scratch_.Path() / "ttyRF").string();
    const std::string control = (scratch_.Path() / "sim.sock").string();
    WriteFileBytes(folder / "scRFwt.ini", "[Ports]\r\nCOM1=" + device + "\r\n[Serial]\r\nTimeoutMs=2000\r\n");

    TChildProcess simulator((root / "usr/bin/rf-encoder-sim").string(),
                            {"--port", device, "--control", control, "--card", "1F"});
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(device) && fs::exists(control); }, 10s));

    // The service's environment, with the folders that systemd would make for it put into the test's folder.
    std::vector<std::string> environment;
    for (std::string assignment : ValuesOf(unit, "Service/Environment")) {
        for (const auto& [systemFolder, localName] :
             {std::pair{"/run/", "run"}, std::pair{"/var/cache/", "cache"}}) {
            const std::string folderOfUser = systemFolder + User;
            if (const auto at = assignment.find(folderOfUser); at != std::string::npos) {
                const fs::path local = scratch_.Path() / localName;
                fs::create_directory(local);
                fs::permissions(local, fs::perms::owner_all);
                assignment.replace(at, folderOfUser.size(), local.string());
            }
        }
        environment.push_back(assignment);
    }
    TChildProcess server((root / exec.substr(1)).string(), {}, environment);
    ASSERT_TRUE(WaitUntil(
        [&] {
            TSocketClient probe;
            return probe.ConnectTcp(port) || !server.Running();
        },
        30s));
    ASSERT_TRUE(server.Running()) << "the server ended at start-up";

    const std::string readCard = std::string("<DoorRequest type=\"ReadCard\"/>") + '\0';
    EXPECT_EQ(Exchange(port, readCard), Answer("200", "读卡成功", "31"));
    const TProgramRun client = RunProgram((root / "usr/bin/doorlock-client").string(),
                                          {"--port", std::to_string(port), "--timeout", "20", "read"});
    EXPECT_EQ(client.ExitCode, 0) << client.Err;
    EXPECT_NE(client.Out.find("<CardNo>31</CardNo>"), std::string::npos) << client.Out;

    // systemd stops the service with SIGTERM; exit code 0 keeps Restart=on-failure from starting it again.
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitForExit(20s), std::optional<int>(0));
    simulator.Signal(SIGTERM);
    simulator.WaitForExit(10s);

    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".LOG") {
            entries = ReadLogEntries(entry.path());
        }
    }
    EXPECT_NE(std::find(entries.begin(), entries.end(), "串口打开成功:COM1"), entries.end());
    EXPECT_NE(std::find(entries.begin(), entries.end(), "读卡成功,卡号为:31"), entries.end());
}

} // namespace
