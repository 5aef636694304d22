#include "ChildProcess.h"
#include "DoorlockFakes.h"
#include "LogReader.h"
#include "ProgramRun.h"
#include "ServersOwnSettings.h"
#include "settings/IniFileUnit.h"
#include "settings/OptionUnit.h"
#include "settings/SysOptionUnit.h"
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
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string User = "ostrel-doorlock";
const std::string Home = "/opt/ostrel-doorlock";
const std::string State = "/var/opt/ostrel-doorlock";
const std::string Runtime = "/run/ostrel-doorlock";
const std::string UnitPath = "usr/lib/systemd/system/ostrel-doorlock.service";
const std::string SimulatorUnitPath = "usr/lib/systemd/system/ostrel-doorlock-simulator.service";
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

TEST_F(PackageTest, HoldsTheServerWithItsLibrariesTheToolsTheServicesTheMenuEntryAndTheirDocumentsOnly) {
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
        {"./opt/ostrel-doorlock/doorlock-rfbridge.exe", program},
        {"./opt/ostrel-doorlock/libscRFwt7.so", data},
        {"./opt/ostrel-doorlock/libscRFwt8.so", data},
        {"./usr/bin/doorlock-client", program},
        {"./usr/bin/doorlock-newdb", program},
        {"./usr/bin/doorlock-records", program},
        {"./usr/bin/rf-encoder-sim", program},
        {"./usr/bin/ostrel-doorlock", "lrwxrwxrwx root/root"},
        {"./" + UnitPath, data},
        {"./" + SimulatorUnitPath, data},
        {"./" + DesktopPath, data},
        {"./usr/share/doc/ostrel-doorlock/README.md", data},
        {"./usr/share/doc/ostrel-doorlock/copyright", data},
        {"./usr/share/doc/ostrel-doorlock/changelog.Debian.gz", data},
        {"./usr/share/lintian/overrides/ostrel-doorlock", data},
        {"./usr/share/man/man8/ostrel-doorlock.8.gz", data},
        {"./usr/share/man/man1/doorlock-client.1.gz", data},
        {"./usr/share/man/man1/doorlock-newdb.1.gz", data},
        {"./usr/share/man/man1/doorlock-records.1.gz", data},
        {"./usr/share/man/man1/rf-encoder-sim.1.gz", data},
        {"./usr/share/man/man5/ostrel-doorlock.ini.5.gz", data},
        {"./usr/share/man/man5/scRFwt.ini.5.gz", data},
    };
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        const std::string name = std::to_string(size) + "x" + std::to_string(size);
        expected["./usr/share/icons/hicolor/" + name + "/apps/ostrel-doorlock.png"] = data;
    }
    // Option.ini, the logs, Client.mdb and the journal are the installation's own: never shipped, so never
    // removed; nor is their folder.
    EXPECT_EQ(files, expected) << contents_;

    const std::string png = ReadFileBytes(Root() / "usr/share/icons/hicolor/48x48/apps/ostrel-doorlock.png");
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");

    // The server on PATH is the one in the program folder.
    EXPECT_EQ(fs::read_symlink(Root() / "usr/bin/ostrel-doorlock"), fs::path(Home + "/ostrel-doorlock"));
}

// The manual page's text with roff's escaped minus signs as plain ones.
std::string ManualPage(const fs::path& root, const std::string& page) {
    const TProgramRun text =
        RunProgram("/bin/sh", {"-c", "gzip -dc '" + (root / "usr/share/man" / page).string() + "'"});
    std::string plain = text.Out;
    for (auto at = plain.find("\\-"); at != std::string::npos; at = plain.find("\\-", at)) {
        plain.replace(at, 2, "-");
    }
    return plain;
}

// Every option a program's --help names, in order of first mention.
std::vector<std::string> OptionsOf(const std::string& help) {
    std::vector<std::string> options;
    for (auto at = help.find("--"); at != std::string::npos; at = help.find("--", at + 2)) {
        auto end = at + 2;
        while (end < help.size() &&
               (std::isalnum(static_cast<unsigned char>(help[end])) || help[end] == '-')) {
            ++end;
        }
        const std::string option = help.substr(at, end - at);
        if (option.size() > 2 && std::find(options.begin(), options.end(), option) == options.end()) {
            options.push_back(option);
        }
    }
    return options;
}

// The pages are written for people: what each program does, every option its --help names, how it ends and
// examples; the server's page names its files, environment and service, and its settings have a page.
TEST_F(PackageTest, EachManualPageExplainsEveryOptionTheExitStatusAndWhereToReadOn) {
    const std::vector<std::pair<std::string, std::string>> programs = {
        {"man8/ostrel-doorlock.8.gz", Home.substr(1) + "/ostrel-doorlock"},
        {"man1/doorlock-client.1.gz", "usr/bin/doorlock-client"},
        {"man1/doorlock-newdb.1.gz", "usr/bin/doorlock-newdb"},
        {"man1/doorlock-records.1.gz", "usr/bin/doorlock-records"},
        {"man1/rf-encoder-sim.1.gz", "usr/bin/rf-encoder-sim"},
    };
    for (const auto& [page, program] : programs) {
        SCOPED_TRACE(page);
        const std::string text = ManualPage(Root(), page);
        for (const char* section : {".SH NAME", ".SH SYNOPSIS", ".SH DESCRIPTION", ".SH EXIT STATUS",
                                    ".SH EXAMPLES", ".SH SEE ALSO"}) {
            EXPECT_NE(text.find(section), std::string::npos) << section;
        }
        EXPECT_EQ(text.find("print this text"), std::string::npos) << "a --help dump";
        const TProgramRun help = RunProgram((Root() / program).string(), {"--help"});
        ASSERT_EQ(help.ExitCode, 0) << help.Err;
        const std::vector<std::string> options = OptionsOf(help.Out);
        EXPECT_GE(options.size(), 3u) << help.Out;
        for (const std::string& option : options) {
            EXPECT_NE(text.find(option), std::string::npos) << option << " is not in the page";
        }
    }
    // What each page must name, and what it must not say.
    struct TPageText {
        std::string page;
        std::vector<std::string> named;
        std::vector<std::string> unsaid;
    };
    const std::vector<TPageText> pages = {
        {"man8/ostrel-doorlock.8.gz",
         {".SH FILES", ".SH ENVIRONMENT", ".SH SERVICE", State + "/Option.ini", State + "/yyyymmdd.LOG",
          State + "/Client.mdb", State + "/RecordJournal.db", State + "/RecordJournal.reserve",
          State + "/scRFwt.ini", "DOORLOCK_FOLDER", "ostrel-doorlock.service", "ostrel-doorlock.ini (5)",
          // The vendor's DLLs and the bridge that serves them under Wine, with its prefix and its size.
          "scRFwt.ini (5)", "scRFwt7.dll", "scRFwt8.dll", Home + "/doorlock-rfbridge.exe", "wine32",
          State + "/wine", "589 MB", "zh_CN.UTF-8",
          // The hand-started server is stopped by its own process, not by runuser's.
          "pkill -TERM -P $!", "数据文件夹无法使用"},
         // The package drives a real encoder through the bridge, not through libraries for Linux.
         {"libraries for Linux"}},
        {"man5/ostrel-doorlock.ini.5.gz",
         {"Password", "DoorlockPortNo", "PolicePortNo", "MemberPortNo", "ScanPortNo", "LogKeepDays",
          "AllowedClients", "DelayMinutes2", "UseNativeDoorlockDb", "SaveDoorlockRecord", "PortName",
          "HotelId", "LockTypeName", "ConnectionString"},
         {}},
        {"man5/scRFwt.ini.5.gz",
         {".SH DESCRIPTION", ".SH EXAMPLES", ".SH \"SEE ALSO\"", ".SH \"[Ports]\"", ".SH \"[Serial]\"",
          ".SH \"[Bridge]\"", "COM1", "COM9", "/dev/ttyS<n-1>", "TimeoutMs", "CallTimeoutMs",
          "StartTimeoutMs", "Trace", "10000", "120000", "5000", "串口打开失败:COM1",
          "No such file or directory", State + "/wine"},
         {}},
    };
    for (const TPageText& page : pages) {
        SCOPED_TRACE(page.page);
        const std::string text = ManualPage(Root(), page.page);
        for (const std::string& named : page.named) {
            EXPECT_NE(text.find(named), std::string::npos) << named;
        }
        for (const std::string& unsaid : page.unsaid) {
            EXPECT_EQ(text.find(unsaid), std::string::npos) << unsaid;
        }
    }
    // Each page, rendered by man where it is installed, gives no warning.
    const std::string man = FindProgram("man");
    if (man.empty()) {
        std::cout << "man is not installed: the pages are not rendered\n";
        return;
    }
    for (const char* page : {"man8/ostrel-doorlock.8.gz", "man5/ostrel-doorlock.ini.5.gz",
                             "man5/scRFwt.ini.5.gz", "man1/doorlock-client.1.gz", "man1/doorlock-newdb.1.gz",
                             "man1/doorlock-records.1.gz", "man1/rf-encoder-sim.1.gz"}) {
        const TProgramRun rendered = RunProgram("/usr/bin/env", {"MANWIDTH=80", man, "--warnings", "-l",
                                                                 (Root() / "usr/share/man" / page).string()});
        EXPECT_EQ(rendered.ExitCode, 0) << page << rendered.Err;
        EXPECT_EQ(rendered.Err, "") << page;
    }
}

// lintian, where it is installed, finds nothing to warn about; what it would say about /opt is overridden
// with the reason written above the override.
TEST_F(PackageTest, LintianFindsNoErrorsNoWarningsAndNoSpellingErrors) {
    const std::string lintian = FindProgram("lintian");
    if (lintian.empty()) {
        GTEST_SKIP() << "lintian is not installed (scripts/deps.sh installs it)";
    }
    const TProgramRun checked =
        RunProgram(lintian, {"--pedantic", "-I", "--fail-on", "error,warning", deb_}, 300s);
    std::cout << checked.Out;
    for (const std::string& line : Lines(checked.Out)) {
        EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
        EXPECT_NE(line.rfind("W: ", 0), 0u) << line;
        // Also at lintian's lower levels: a misspelt word in a program's texts is a fault of ours.
        EXPECT_EQ(line.find("spelling-error"), std::string::npos) << line;
    }
    EXPECT_EQ(checked.ExitCode, 0) << checked.Out << checked.Err;
}

TEST_F(PackageTest, DependsOnThePackagesOfTheLinkedLibrariesAndHasItsMaintainerScripts) {
    EXPECT_EQ(ControlField(info_, "Package"), User);
    EXPECT_EQ(ControlField(info_, "Version"), std::string(DOORLOCK_VERSION) + "-2");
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

// A unit's text with the program paths of the package replaced by those of the unpacked tree, so that
// systemd-analyze checks it without anything installed on the machine.
std::string UnpackedUnit(const fs::path& root, const fs::path& unit) {
    std::string text = ReadFileBytes(root / unit);
    for (const std::string& program : {Home + "/ostrel-doorlock ", std::string("/usr/bin/rf-encoder-sim ")}) {
        const std::string exec = "ExecStart=" + program;
        if (const auto at = text.find(exec); at != std::string::npos) {
            text.replace(at, exec.size(), "ExecStart=" + (root / program.substr(1)).string());
        }
    }
    return text;
}

TEST_F(PackageTest, TheUnitRunsTheServerWithoutADisplayAsItsOwnUserConfinedAndNotifying) {
    const auto keys = ReadKeys(Root() / UnitPath);
    const std::vector<std::pair<std::string, std::string>> settings = {
        {"Service/Type", "notify"},
        {"Service/ExecStart", Home + "/ostrel-doorlock --folder " + State},
        {"Service/WorkingDirectory", State},
        {"Service/User", User},
        {"Service/Group", User},
        {"Service/SupplementaryGroups", "dialout"},
        {"Service/Restart", "on-failure"},
        {"Service/LimitNOFILE", "65536"},
        {"Service/UMask", "0027"},
        {"Service/NoNewPrivileges", "yes"},
        {"Service/CapabilityBoundingSet", ""},
        {"Service/ProtectSystem", "strict"},
        {"Service/ReadWritePaths", State},
        {"Service/PrivateTmp", "yes"},
        {"Service/DevicePolicy", "closed"},
        {"Install/WantedBy", "multi-user.target"},
    };
    for (const auto& [key, value] : settings) {
        EXPECT_EQ(ValuesOf(keys, key), std::vector<std::string>{value}) << key;
    }
    // The serial ports, and the simulator's terminal.
    EXPECT_EQ(ValuesOf(keys, "Service/DeviceAllow"),
              (std::vector<std::string>{"char-ttyS rw", "char-ttyUSB rw", "char-ttyACM rw", "char-pts rw"}));
    const std::vector<std::string> environment = ValuesOf(keys, "Service/Environment");
    EXPECT_NE(std::find(environment.begin(), environment.end(), "QT_QPA_PLATFORM=offscreen"),
              environment.end());
    EXPECT_EQ(access((Root() / Home.substr(1) / "ostrel-doorlock").c_str(), X_OK), 0);

    // The simulator's unit: the server's user, its terminal where the server's scRFwt.ini line points.
    const auto simulator = ReadKeys(Root() / SimulatorUnitPath);
    EXPECT_EQ(ValuesOf(simulator, "Service/User"), std::vector<std::string>{User});
    EXPECT_EQ(ValuesOf(simulator, "Service/ExecStart"),
              std::vector<std::string>{"/usr/bin/rf-encoder-sim --port " + Runtime + "/ttyRF --control " +
                                       Runtime + "/sim.sock --card A1B2C3D4"});
    EXPECT_EQ(ValuesOf(simulator, "Unit/Before"), std::vector<std::string>{"ostrel-doorlock.service"});

    const std::string analyze = FindProgram("systemd-analyze");
    if (analyze.empty()) {
        std::cout << "systemd-analyze is not installed: the units are not verified by systemd\n";
    } else {
        for (const std::string& unit : {UnitPath, SimulatorUnitPath}) {
            SCOPED_TRACE(unit);
            const fs::path copy = scratch_.Path() / fs::path(unit).filename();
            WriteFileBytes(copy, UnpackedUnit(Root(), unit));
            const TProgramRun verified = RunProgram(analyze, {"verify", "--man=no", copy.string()}, 60s);
            EXPECT_EQ(verified.ExitCode, 0) << verified.Out << verified.Err;
            // Unknown keys and unreadable values are only warned about.
            EXPECT_EQ(verified.Err, "");

            // The exposure score: 2.5 or lower is rated OK.
            const TProgramRun rated =
                RunProgram(analyze, {"security", "--offline=yes", "--no-pager", copy.string()}, 60s);
            const std::string head = "Overall exposure level for " + copy.filename().string() + ": ";
            const auto at = rated.Out.find(head);
            ASSERT_NE(at, std::string::npos) << rated.Out << rated.Err;
            const double score = std::stod(rated.Out.substr(at + head.size()));
            std::cout << rated.Out.substr(at, rated.Out.find('\n', at) - at) << "\n";
            EXPECT_LE(score, 2.5) << rated.Out;
        }
    }

    const auto desktop = ReadKeys(Root() / DesktopPath);
    EXPECT_EQ(ValuesOf(desktop, "Desktop Entry/Exec"),
              std::vector<std::string>{Home + "/ostrel-doorlock --folder " + State});
    EXPECT_EQ(ValuesOf(desktop, "Desktop Entry/Name"), std::vector<std::string>{"Ostrel门锁接口"});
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

// The line that starts the server by hand where systemd does not run, as postinst has it.
std::string StartLine() {
    return "install -d -m 0700 -o " + User + " -g " + User + " " + Runtime + " /var/cache/" + User +
           " && runuser -u " + User + " -- env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=" + Runtime +
           " XDG_CACHE_HOME=/var/cache/" + User + " " + Home + "/ostrel-doorlock --folder " + State + " &";
}

// The maintainer scripts run against a copy of the unpacked tree (dpkg --root sets DPKG_ROOT), with the
// commands that would change the machine replaced by stand-ins that write down how they were called.
class MaintainerScriptTest : public PackageTest {
protected:
    void SetUp() override {
        PackageTest::SetUp();
        root_ = FreshRoot();
        stubs_ = scratch_.Path() / "stubs";
        calls_ = scratch_.Path() / "calls";
        fs::create_directory(stubs_);
        for (const char* command : {"adduser", "chown", "chmod", "getent", "deb-systemd-helper",
                                    "deb-systemd-invoke", "systemctl"}) {
            // getent finds no user, so the user is made.
            WriteFileBytes(stubs_ / command,
                           std::string("#!/bin/sh\necho \"") + command + " $*\" >> '" + calls_.string() +
                               "'\n" + (std::string(command) == "getent" ? "exit 2\n" : "exit 0\n"));
            fs::permissions(stubs_ / command, fs::perms(0755));
        }
    }

    // The calls made, one line each; Out gets what the script printed.
    std::vector<std::string> RunScript(const char* script, const std::vector<std::string>& arguments,
                                       std::string* Out = nullptr) {
        std::vector<std::string> command = {"DPKG_ROOT=" + root_.string(),
                                            "PATH=" + stubs_.string() + ":/usr/bin:/bin", "/bin/sh",
                                            (Control() / script).string()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        fs::remove(calls_);
        const TProgramRun run = RunProgram("/usr/bin/env", command, 60s);
        EXPECT_EQ(run.ExitCode, 0) << script << ": " << run.Out << run.Err;
        if (Out != nullptr) {
            *Out = run.Out + run.Err;
        }
        return Lines(ReadFileBytes(calls_));
    }

    fs::path Programs() const { return root_ / Home.substr(1); }
    fs::path StateFolder() const { return root_ / State.substr(1); }

    fs::path root_;
    fs::path stubs_;
    fs::path calls_;
};

TEST_F(MaintainerScriptTest, InstallationMakesTheUserItsFolderAndAnEmptyStoreOnceAndRemovalKeepsTheFiles) {
    std::string said;
    const std::vector<std::string> installed = RunScript("postinst", {"configure"}, &said);
    const std::string store = (StateFolder() / "Client.mdb").string();
    const std::string settings = (StateFolder() / "Option.ini").string();
    const std::vector<std::string> expected = {
        "getent passwd " + User,
        "adduser --system --group --home " + State + " --no-create-home --quiet " + User,
        "adduser --quiet " + User + " dialout",
        "chown " + User + ":" + User + " " + StateFolder().string(),
        "chmod 0750 " + StateFolder().string(),
        "chown root:root " + Programs().string(),
        "chmod 0755 " + Programs().string(),
        "chown " + User + ":" + User + " " + settings,
        "chmod 0640 " + settings,
        "chown " + User + ":" + User + " " + store,
        "chmod 0640 " + store,
        "deb-systemd-helper unmask " + User + ".service",
        "deb-systemd-helper --quiet was-enabled " + User + ".service",
        "deb-systemd-helper enable " + User + ".service",
    };
    EXPECT_EQ(installed, expected);
    EXPECT_EQ(ReadFileBytes(store).substr(0, 16), std::string("SQLite format 3") + '\0');
    ExpectTheServersOwnDefaults(settings);
    // Without systemd the service is not started, and postinst says so in one line, the one the README
    // gives.
    ASSERT_EQ(Lines(said).size(), 1u) << said;
    const std::string hint = User +
                             ": systemd is not running here, so the service was not started; start the "
                             "server with: ";
    ASSERT_EQ(said.rfind(hint, 0), 0u) << said;
    const std::string line = Lines(said).front().substr(hint.size());
    EXPECT_EQ(line, StartLine());
    EXPECT_NE(ReadFileBytes(Root() / "usr/share/doc/ostrel-doorlock/README.md").find("\n" + line + "\n"),
              std::string::npos)
        << line;

    // An upgrade finds the store and the hotel's files and leaves them as they are; so do removal and purge.
    const std::map<std::string, std::string> kept = {{"Client.mdb", "the hotel's records"},
                                                     {"Option.ini", "[SysOption]\r\nDoorlockPortNo=9000\r\n"},
                                                     {"20261216.LOG", "2026-12-16 09:00:00 x\r\n"}};
    for (const auto& [name, bytes] : kept) {
        WriteFileBytes(StateFolder() / name, bytes);
    }
    const std::vector<std::string> upgraded = RunScript("postinst", {"configure", "1.0.0-2"});
    EXPECT_EQ(std::count_if(upgraded.begin(), upgraded.end(),
                            [&](const std::string& call) { return call.find(store) != std::string::npos; }),
              0);
    RunScript("prerm", {"remove"});
    RunScript("postrm", {"remove"});
    // What the services make again on their next start goes with purge; the hotel's files stay.
    fs::create_directories(root_ / "var/cache" / User / "fontconfig");
    std::string purged;
    RunScript("postrm", {"purge"}, &purged);
    for (const auto& [name, bytes] : kept) {
        EXPECT_EQ(ReadFileBytes(StateFolder() / name), bytes) << name;
    }
    EXPECT_FALSE(fs::exists(root_ / "var/cache" / User));
    EXPECT_NE(purged.find(StateFolder().string() + " is kept"), std::string::npos) << purged;
    EXPECT_NE(purged.find("the user and group " + User), std::string::npos) << purged;
}

// What the hotel put beside the server, the vendor's DLLs, is not the package's: removal leaves it and says
// where; purge names the Wine prefix it keeps, with its size.
TEST_F(MaintainerScriptTest, RemovalSaysWhereTheVendorsDllsStayAndPurgeNamesTheWinePrefixItKeeps) {
    RunScript("postinst", {"configure"});
    // dpkg has removed the package's own files before postrm runs.
    for (const auto& entry : fs::directory_iterator(Programs())) {
        fs::remove(entry.path());
    }
    WriteFileBytes(Programs() / "scRFwt7.dll", "MZ the vendor's");
    WriteFileBytes(Programs() / "scRFwt8.dll", "MZ the vendor's");
    fs::create_directories(StateFolder() / "wine/drive_c");
    WriteFileBytes(StateFolder() / "wine/system.reg", std::string(300 * 1024, 'r'));

    std::string removed;
    RunScript("postrm", {"remove"}, &removed);
    EXPECT_NE(removed.find(Programs().string() + " is kept"), std::string::npos) << removed;
    EXPECT_NE(removed.find(" scRFwt7.dll scRFwt8.dll "), std::string::npos) << removed;
    EXPECT_NE(removed.find("vendor's DLLs stay there"), std::string::npos) << removed;
    EXPECT_EQ(removed.find("Wine prefix"), std::string::npos)
        << "remove keeps the state folder without a word";

    std::string purged;
    RunScript("postrm", {"purge"}, &purged);
    EXPECT_EQ(ReadFileBytes(Programs() / "scRFwt7.dll"), "MZ the vendor's");
    EXPECT_NE(purged.find(" scRFwt7.dll scRFwt8.dll "), std::string::npos) << purged;
    EXPECT_TRUE(fs::exists(StateFolder() / "wine/system.reg"));
    const TProgramRun size = RunProgram("/usr/bin/du", {"-sh", (StateFolder() / "wine").string()});
    const std::string measured = size.Out.substr(0, size.Out.find('\t'));
    EXPECT_NE(purged.find("the Wine prefix of the vendor's DLLs " + (StateFolder() / "wine").string() + " (" +
                          measured + ","),
              std::string::npos)
        << purged;

    // Without anything left beside the server, removal says nothing of that folder.
    fs::remove_all(Programs());
    std::string quiet;
    RunScript("postrm", {"remove"}, &quiet);
    EXPECT_EQ(quiet.find("is kept"), std::string::npos) << quiet;
}

// The first version kept the server's files beside the program: an upgrade moves every one of them, a
// database with its -wal and -shm files, and leaves in place what the new folder has already.
TEST_F(MaintainerScriptTest, AnUpgradeFromTheProgramFolderMovesTheServersFilesWithoutLoss) {
    const std::map<std::string, std::string> old = {
        {"Option.ini", "[SysOption]\r\nDoorlockPortNo=9000\r\n"},
        {"Client.mdb", "records"},
        {"Client.mdb-wal", "records not yet checkpointed"},
        {"Client.mdb-shm", "index of the wal"},
        {"RecordJournal.db", "journal"},
        {"RecordJournal.db-wal", "journal's wal"},
        {"20261215.LOG", "2026-12-15 09:00:00 a\r\n"},
        {"20261216.LOG", "2026-12-16 09:00:00 b\r\n"},
        {"scRFwt.ini", "[Ports]\r\nCOM1=/dev/ttyUSB0\r\n"},
    };
    for (const auto& [name, bytes] : old) {
        WriteFileBytes(Programs() / name, bytes);
    }
    // One that the new folder has already: it stays as it is in both places.
    fs::create_directories(StateFolder());
    WriteFileBytes(StateFolder() / "20261216.LOG", "already here\r\n");

    std::string said;
    const std::vector<std::string> calls = RunScript("postinst", {"configure", "1.0.0-1"}, &said);
    for (const auto& [name, bytes] : old) {
        SCOPED_TRACE(name);
        if (name == "20261216.LOG") {
            EXPECT_EQ(ReadFileBytes(Programs() / name), bytes);
            EXPECT_EQ(ReadFileBytes(StateFolder() / name), "already here\r\n");
        } else {
            EXPECT_EQ(ReadFileBytes(StateFolder() / name), bytes);
            EXPECT_FALSE(fs::exists(Programs() / name));
        }
    }
    EXPECT_NE(said.find(Home + "/20261216.LOG stays where it is"), std::string::npos) << said;
    EXPECT_NE(said.find("moved 8 file(s) of the server from " + Home + " to " + State), std::string::npos)
        << said;
    // The moved store is the hotel's: no empty one is made over it.
    EXPECT_EQ(
        std::count_if(calls.begin(), calls.end(),
                      [](const std::string& call) { return call.find("Client.mdb") != std::string::npos; }),
        0);
    EXPECT_EQ(ReadFileBytes(StateFolder() / "Client.mdb"), "records");

    // Run again (dpkg-reconfigure): nothing left to move, nothing changes.
    std::string again;
    RunScript("postinst", {"configure", "1.0.0-2"}, &again);
    EXPECT_EQ(again.find("moved"), std::string::npos) << again;
    EXPECT_EQ(ReadFileBytes(StateFolder() / "Client.mdb-wal"), "records not yet checkpointed");
}

// The README's recipe for the installed package where systemd does not run (a container): the simulator
// and the server started by hand as the service's user (any unprivileged user stands in for it when the
// test runs as root), the folders as the units name them, the server's scRFwt.ini pointing COM1 at the
// simulator's terminal; doorlock-client then reads the card.
TEST_F(PackageTest, TheInstalledRecipeServesAsTheServiceUserWithoutSystemd) {
    const fs::path root = FreshRoot();
    const bool asRoot = geteuid() == 0;
    const std::string setpriv = FindProgram("setpriv");
    if (asRoot && setpriv.empty()) {
        GTEST_SKIP() << "setpriv (util-linux) is not installed";
    }
    // nobody/nogroup stands in for the service's user.
    const uid_t uid = asRoot ? 65534 : geteuid();
    const gid_t gid = asRoot ? 65534 : getegid();
    const auto asServiceUser = [&](std::vector<std::string> command) {
        if (asRoot) {
            command.insert(command.begin(), {setpriv, "--reuid=" + std::to_string(uid),
                                             "--regid=" + std::to_string(gid), "--clear-groups", "--"});
        }
        return command;
    };
    // The service's user must reach into the test's folder.
    fs::permissions(scratch_.Path(), fs::perms(0755));
    const auto ownFolder = [&](const fs::path& folder, fs::perms mode) {
        fs::create_directories(folder);
        ASSERT_EQ(chown(folder.c_str(), uid, gid), 0);
        fs::permissions(folder, mode);
    };
    // The paths of the units, in the test's folder.
    const std::map<std::string, fs::path> paths = {{Home, root / Home.substr(1)},
                                                   {State, root / State.substr(1)},
                                                   {Runtime, scratch_.Path() / "run"},
                                                   {"/var/cache/" + User, scratch_.Path() / "cache"},
                                                   {"/usr/bin/", root / "usr/bin/"}};
    // One pass from the left, so that /var/opt/... is never read as /opt/... and nothing is replaced twice.
    const auto local = [&](const std::string& text) {
        std::string result;
        for (std::size_t at = 0; at < text.size();) {
            const auto match = std::find_if(paths.begin(), paths.end(), [&](const auto& path) {
                return text.compare(at, path.first.size(), path.first) == 0;
            });
            if (match != paths.end()) {
                result += match->second.string();
                at += match->first.size();
            } else {
                result += text[at++];
            }
        }
        return result;
    };
    const auto words = [](const std::string& line) {
        std::vector<std::string> split;
        std::istringstream in(line);
        for (std::string word; in >> word;) {
            split.push_back(word);
        }
        return split;
    };
    const fs::path state = paths.at(State);
    ownFolder(state, fs::perms(0750));
    ownFolder(paths.at(Runtime), fs::perms(0700));
    ownFolder(paths.at("/var/cache/" + User), fs::perms(0700));

    // The store, made by the service's user as the README says.
    const auto runAsServiceUser = [&](const std::vector<std::string>& command) {
        const std::vector<std::string> full = asServiceUser(command);
        return RunProgram(full.front(), std::vector<std::string>(full.begin() + 1, full.end()));
    };
    const TProgramRun made =
        runAsServiceUser({(root / "usr/bin/doorlock-newdb").string(), (state / "Client.mdb").string()});
    ASSERT_EQ(made.ExitCode, 0) << made.Err;
    const uint16_t port = FreeTcpPort();
    WriteFileBytes(state / "Option.ini", "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) +
                                             "\r\n[DoorlockOption]\r\nPortName=COM1\r\nHotelId=12345678\r\n");
    // The line the README gives for the simulator's service.
    WriteFileBytes(state / "scRFwt.ini", local("[Ports]\r\nCOM1=" + Runtime + "/ttyRF\r\n"));
    for (const char* file : {"Option.ini", "scRFwt.ini"}) {
        ASSERT_EQ(chown((state / file).c_str(), uid, gid), 0);
    }

    const auto simulatorUnit = ReadKeys(root / SimulatorUnitPath);
    std::vector<std::string> simulatorCommand =
        asServiceUser(words(local(ValuesOf(simulatorUnit, "Service/ExecStart").at(0))));
    TChildProcess simulator(simulatorCommand.front(),
                            std::vector<std::string>(simulatorCommand.begin() + 1, simulatorCommand.end()));
    const fs::path terminal = paths.at(Runtime) / "ttyRF";
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(terminal) || !simulator.Running(); }, 10s));
    ASSERT_TRUE(simulator.Running()) << "the simulator ended at start-up";

    // The server as the start line runs it: its environment, and its command, which is the unit's. Qt's
    // fallbacks would go to the temporary folder, which is TMPDIR's here; it must stay empty.
    const std::vector<std::string> startLine = words(local(StartLine()));
    const auto env = std::find(startLine.begin(), startLine.end(), "env");
    ASSERT_NE(env, startLine.end());
    const auto program = std::find_if(env, startLine.end(), [](const std::string& word) {
        return word.find('=') == std::string::npos && word.front() == '/';
    });
    std::vector<std::string> environment(env + 1, program);
    const fs::path temporary = scratch_.Path() / "tmp";
    ownFolder(temporary, fs::perms(0777));
    environment.push_back("TMPDIR=" + temporary.string());
    const auto unit = ReadKeys(root / UnitPath);
    EXPECT_EQ(std::vector<std::string>(program, startLine.end() - 1),
              words(local(ValuesOf(unit, "Service/ExecStart").at(0))));
    std::vector<std::string> serverCommand =
        asServiceUser(std::vector<std::string>(program, startLine.end() - 1));
    TChildProcess server(serverCommand.front(),
                         std::vector<std::string>(serverCommand.begin() + 1, serverCommand.end()),
                         environment);
    ASSERT_TRUE(WaitUntil(
        [&] {
            TSocketClient probe;
            return probe.ConnectTcp(port) || !server.Running();
        },
        30s));
    ASSERT_TRUE(server.Running()) << "the server ended at start-up";

    const TProgramRun client = RunProgram((root / "usr/bin/doorlock-client").string(),
                                          {"--port", std::to_string(port), "--timeout", "20", "read"});
    EXPECT_EQ(client.ExitCode, 0) << client.Out << client.Err;
    EXPECT_NE(client.Out.find("<CardNo>2712847316</CardNo>"), std::string::npos) << client.Out;

    // systemd stops the service with SIGTERM; exit code 0 keeps Restart=on-failure from starting it again.
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitForExit(20s), std::optional<int>(0));
    simulator.Signal(SIGTERM);
    simulator.WaitForExit(10s);

    // The server's files are in the state folder, the service's user's own; the program folder is untouched.
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(state)) {
        if (entry.path().extension() == ".LOG") {
            entries = ReadLogEntries(entry.path());
            struct stat status {};
            ASSERT_EQ(stat(entry.path().c_str(), &status), 0);
            EXPECT_EQ(status.st_uid, uid);
        }
    }
    EXPECT_NE(std::find(entries.begin(), entries.end(), "串口打开成功:COM1"), entries.end());
    EXPECT_NE(std::find(entries.begin(), entries.end(), "读卡成功,卡号为:2712847316"), entries.end());
    std::vector<std::string> programFiles;
    for (const auto& entry : fs::directory_iterator(paths.at(Home))) {
        programFiles.push_back(entry.path().filename().string());
    }
    std::sort(programFiles.begin(), programFiles.end());
    EXPECT_EQ(programFiles, (std::vector<std::string>{"doorlock-rfbridge.exe", "libscRFwt7.so",
                                                      "libscRFwt8.so", "ostrel-doorlock"}));
    EXPECT_TRUE(fs::is_empty(temporary)) << fs::directory_iterator(temporary)->path();
}

} // namespace
