// The package as an administrator meets it: installed with dpkg into a Debian system booted with its own
// systemd (systemd-nspawn), on an overlay that is thrown away afterwards, and checked step by step through
// the service, the tools and the journal. The root file system is made once with mmdebstrap from the
// machine's own apt sources and cached, keyed on the package's dependencies.

#include "ChildProcess.h"
#include "ProgramRun.h"
#include "TempFolder.h"
#include "WaitUntil.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <iomanip>
#include <iostream>
#include <memory>
#include <signal.h>
#include <sstream>
#include <sys/file.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

const fs::path Cache = "/var/cache/ostrel-doorlock-test";
const std::string State = "/var/opt/ostrel-doorlock";
const std::string Programs = "/opt/ostrel-doorlock";
const std::string Runtime = "/run/ostrel-doorlock";
constexpr long Cgroup2Magic = 0x63677270;

std::string FindProgram(const std::string& name) {
    for (const char* folder : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        const fs::path candidate = fs::path(folder) / name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return {};
}

double SecondsSince(TClock::time_point start) {
    return std::chrono::duration<double>(TClock::now() - start).count();
}

// Why this machine cannot boot a container, or empty when it can.
std::string CannotBoot() {
    if (geteuid() != 0) {
        return "not root: systemd-nspawn needs root";
    }
    struct statfs cgroup {};
    const bool unified = (statfs("/sys/fs/cgroup", &cgroup) == 0 && cgroup.f_type == Cgroup2Magic) ||
                         (statfs("/sys/fs/cgroup/unified", &cgroup) == 0 && cgroup.f_type == Cgroup2Magic);
    if (!unified) {
        return "no cgroup2 hierarchy under /sys/fs/cgroup: the container's devices could not be confined";
    }
    for (const char* program : {"systemd-nspawn", "nsenter"}) {
        if (FindProgram(program).empty()) {
            return std::string(program) + " is not installed (scripts/deps.sh installs systemd-container)";
        }
    }
    return {};
}

// A stable name for the dependencies, the same on every run and machine (FNV-1a).
std::string KeyOf(const std::string& text) {
    uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : text) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    std::ostringstream hex;
    hex << std::hex << std::setw(16) << std::setfill('0') << hash;
    return hex.str();
}

// The package names of a Depends field, the first of each set of alternatives, without versions.
std::vector<std::string> FirstAlternatives(const std::string& depends) {
    std::vector<std::string> names;
    std::istringstream items(depends);
    for (std::string item; std::getline(items, item, ',');) {
        const std::string first = item.substr(0, item.find_first_of("|("));
        const auto begin = first.find_first_not_of(' ');
        if (begin != std::string::npos) {
            names.push_back(first.substr(begin, first.find_last_not_of(' ') - begin + 1));
        }
    }
    return names;
}

std::string ReleaseCodename() {
    std::istringstream release(ReadFileBytes("/etc/os-release"));
    for (std::string line; std::getline(release, line);) {
        if (line.rfind("VERSION_CODENAME=", 0) == 0) {
            return line.substr(17);
        }
    }
    return {};
}

// The machine's own apt sources, handed to mmdebstrap as files so that the container reads the same mirror.
std::vector<std::string> AptSources() {
    std::vector<std::string> sources;
    std::error_code ignored;
    if (fs::file_size("/etc/apt/sources.list", ignored) > 0 && !ignored) {
        sources.push_back("/etc/apt/sources.list");
    }
    for (const auto& entry : fs::directory_iterator("/etc/apt/sources.list.d", ignored)) {
        const std::string extension = entry.path().extension().string();
        if (extension == ".list" || extension == ".sources") {
            sources.push_back(entry.path().string());
        }
    }
    std::sort(sources.begin(), sources.end());
    return sources;
}

struct TRootFs {
    fs::path Path;
    std::string Skip; // why there is none, when the archive cannot be reached
    std::string Failure;
};

// The cached root file system for these dependencies, made with mmdebstrap when there is none. Made under
// a temporary name and renamed, under a lock, so a run cut short or a second run at the same time never
// sees half of one; a new one replaces those of other dependencies.
// Wine with its 32-bit part and the zh_CN.UTF-8 locale (Wine's code page 936) come along for the bridge
// to the vendor's DLLs, which the package recommends.
TRootFs CachedRootFs(const std::string& depends, const std::string& architecture) {
    const std::string codename = ReleaseCodename();
    std::string include = "systemd-sysv,dbus,locales,wine,wine32:i386";
    for (const std::string& name : FirstAlternatives(depends)) {
        include += "," + name;
    }
    const std::string architectures = "--architectures=" + architecture + ",i386";
    const std::string locale = "--customize-hook=chroot \"$1\" localedef -i zh_CN -f UTF-8 zh_CN.UTF-8";
    const fs::path root = Cache / ("rootfs-" + KeyOf(codename + "\n" + include + "\n" + depends + "\n" +
                                                     architectures + "\n" + locale));
    fs::create_directories(Cache);
    const int lock = open((Cache / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        return {{}, {}, "cannot lock " + (Cache / "lock").string()};
    }
    const std::unique_ptr<int, void (*)(int*)> unlock(new int(lock), [](int* fd) {
        close(*fd);
        delete fd;
    });
    if (fs::is_directory(root / "usr/lib/systemd")) {
        return {root, {}, {}};
    }
    const std::string mmdebstrap = FindProgram("mmdebstrap");
    if (mmdebstrap.empty()) {
        return {{},
                "no cached root file system, and mmdebstrap is not installed (scripts/deps.sh installs it)",
                {}};
    }
    const fs::path partial = root.string() + ".part";
    std::error_code ignored;
    fs::remove_all(partial, ignored);
    std::vector<std::string> arguments = {
        "--variant=minbase", architectures, "--include=" + include, locale, codename, partial.string()};
    const std::vector<std::string> sources = AptSources();
    arguments.insert(arguments.end(), sources.begin(), sources.end());
    std::cout << "making the root file system " << root << " (a few minutes, once)\n" << std::flush;
    const TProgramRun made = RunProgram(mmdebstrap, arguments, 1800s);
    if (made.ExitCode != 0) {
        fs::remove_all(partial, ignored);
        const std::string said = made.Out + made.Err;
        for (const char* unreachable : {"Could not resolve", "Failed to fetch", "Temporary failure",
                                        "Could not connect", "Network is unreachable", "Connection failed"}) {
            if (said.find(unreachable) != std::string::npos) {
                return {{},
                        "the Debian archive cannot be reached and no root file system is cached:\n" + said,
                        {}};
            }
        }
        return {{}, {}, "mmdebstrap failed:\n" + said};
    }
    fs::rename(partial, root);
    for (const auto& entry : fs::directory_iterator(Cache, ignored)) {
        if (entry.path() != root && entry.path().filename().string().rfind("rootfs-", 0) == 0) {
            fs::remove_all(entry.path(), ignored);
        }
    }
    return {root, {}, {}};
}

// A step of the administrator's: a shell script run as root inside the container, whose output (standard
// output and error together) must show each of Shows and none of Hides. A script ends with 0 unless a
// command of it fails unexpectedly (it runs under set -e).
struct TStep {
    std::string Name;
    std::string Script;
    std::vector<std::string> Shows;
    std::vector<std::string> Hides = {};
    std::chrono::seconds Limit = 120s;
};

// The package built by CPack, and a container booted from the cached root file system with the package's
// folder at /mnt/test.
class SystemTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (skip_ = CannotBoot(); !skip_.empty()) {
            return;
        }
        work_ = std::make_unique<TTempFolder>();
        const auto started = TClock::now();
        const fs::path out = work_->Path() / "deb";
        const TProgramRun built = RunProgram(
            DOORLOCK_CPACK, {"-G", "DEB", "--config", DOORLOCK_CPACK_CONFIG, "-B", out.string()}, 500s);
        for (const auto& entry : fs::directory_iterator(out)) {
            if (entry.path().extension() == ".deb") {
                fs::rename(entry.path(), work_->Path() / "ostrel-doorlock.deb");
            }
        }
        const fs::path deb = work_->Path() / "ostrel-doorlock.deb";
        if (built.ExitCode != 0 || !fs::exists(deb)) {
            failure_ = "the package was not built:\n" + built.Out + built.Err;
            return;
        }
        fs::remove_all(out);
        const TProgramRun depends = RunProgram(DOORLOCK_DPKG_DEB, {"-f", deb.string(), "Depends"});
        const TProgramRun architecture = RunProgram(DOORLOCK_DPKG_DEB, {"-f", deb.string(), "Architecture"});
        // The stand-in libraries built as 32-bit Windows DLLs, for the bridge.
        fs::create_directories(work_->Path() / "win32");
        for (const char* dll : {"scRFwt7.dll", "scRFwt8.dll"}) {
            fs::copy_file(fs::path(DOORLOCK_STAND_IN_DLLS) / dll, work_->Path() / "win32" / dll);
        }
        std::cout << "package built in " << SecondsSince(started) << " s\n";

        const auto rootStarted = TClock::now();
        const TRootFs root = CachedRootFs(
            depends.Out, architecture.Out.substr(0, architecture.Out.find_last_not_of("\n") + 1));
        if (!root.Skip.empty() || !root.Failure.empty()) {
            skip_ = root.Skip;
            failure_ = root.Failure;
            return;
        }
        std::cout << "root file system " << root.Path << " ready in " << SecondsSince(rootStarted) << " s\n";

        const auto bootStarted = TClock::now();
        // Unified cgroups and the bpf call let the container's systemd confine a unit's devices; without
        // both, DeviceAllow= is silently ignored. The overlay leaves the cached tree as it was.
        container_ = std::make_unique<TChildProcess>(
            FindProgram("systemd-nspawn"),
            std::vector<std::string>{"--quiet", "-D", root.Path.string(), "-b", "--register=no",
                                     "--keep-unit", "--volatile=overlay", "--private-network",
                                     "--system-call-filter=bpf", "--console=pipe",
                                     "--bind-ro=" + work_->Path().string() + ":/mnt/test"},
            std::vector<std::string>{"SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1"}, std::vector<int>{},
            (work_->Path() / "console.log").string());
        // The container's init is the child of systemd-nspawn that runs systemd.
        const bool found = WaitUntil(
            [] {
                leader_ = ContainerInit(container_->Pid());
                return leader_ > 0 || !container_->Running();
            },
            60s);
        if (!found || leader_ <= 0) {
            failure_ = "the container did not start:\n" + ReadFileBytes(work_->Path() / "console.log");
            return;
        }
        std::string state;
        const bool booted = WaitUntil(
            [&] {
                state = Inside("systemctl is-system-running --wait || true", 90s).Out;
                return state.find("running") != std::string::npos ||
                       state.find("degraded") != std::string::npos || !container_->Running();
            },
            120s);
        if (!booted || !container_->Running()) {
            failure_ = "the container's systemd did not come up (" + state + "):\n" +
                       ReadFileBytes(work_->Path() / "console.log");
            return;
        }
        std::cout << "container booted in " << SecondsSince(bootStarted) << " s (" << state.substr(0, 8)
                  << ")\n";
    }

    static void TearDownTestSuite() {
        if (container_) {
            // SIGTERM makes systemd-nspawn shut the container down in order.
            const auto stopped = TClock::now();
            container_->Signal(SIGTERM);
            container_->WaitForExit(60s);
            std::cout << "container stopped in " << SecondsSince(stopped) << " s\n";
        }
        container_.reset();
        work_.reset();
    }

    void SetUp() override {
        if (!skip_.empty()) {
            // CI must prove the service, never pass by skipping it.
            if (std::getenv("CI") != nullptr) {
                FAIL() << "CI is set, so this test may not skip: " << skip_;
            }
            GTEST_SKIP() << skip_;
        }
        ASSERT_TRUE(failure_.empty()) << failure_;
    }

    static pid_t ContainerInit(pid_t nspawn) {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            const std::string stat = ReadFileBytes(entry.path() / "stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos) {
                continue;
            }
            std::istringstream fields(stat.substr(close + 2));
            std::string processState;
            pid_t parent = 0;
            fields >> processState >> parent;
            if (parent == nspawn && stat.find("(systemd)") != std::string::npos) {
                return std::stoi(name);
            }
        }
        return -1;
    }

    // Runs the script as root in all of the container's namespaces, with a clean environment.
    static TProgramRun Inside(const std::string& script, std::chrono::milliseconds limit = 120s) {
        return RunProgram(FindProgram("nsenter"),
                          {"-t", std::to_string(leader_), "-a", "/usr/bin/env", "-i",
                           "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                           "LC_ALL=C.UTF-8", "/bin/sh", "-c", "set -e\n" + script},
                          limit);
    }

    // Runs each step in order and stops at the first that fails, naming it, with the journal's last lines.
    static void RunSteps(const std::vector<TStep>& steps) {
        for (const TStep& step : steps) {
            const auto started = TClock::now();
            const TProgramRun run = Inside(step.Script, step.Limit);
            const std::string said = run.Out + run.Err;
            std::string wrong;
            if (run.ExitCode != 0) {
                wrong = "the script ended with " + std::to_string(run.ExitCode) +
                        (run.TimedOut ? " (timed out)" : "");
            }
            for (const std::string& shown : step.Shows) {
                if (wrong.empty() && said.find(shown) == std::string::npos) {
                    wrong = "the output lacks \"" + shown + "\"";
                }
            }
            for (const std::string& hidden : step.Hides) {
                if (wrong.empty() && said.find(hidden) != std::string::npos) {
                    wrong = "the output holds \"" + hidden + "\"";
                }
            }
            if (!wrong.empty()) {
                const TProgramRun journal = Inside("journalctl --no-pager -n 60 -o short-monotonic");
                FAIL() << "step \"" << step.Name << "\" failed: " << wrong << "\n--- its output:\n"
                       << said << "--- the journal's last lines:\n"
                       << journal.Out << journal.Err;
            }
            std::cout << "ok " << std::fixed << std::setprecision(1) << SecondsSince(started) << " s  "
                      << step.Name << "\n";
        }
    }

    static std::unique_ptr<TTempFolder> work_;
    static std::unique_ptr<TChildProcess> container_;
    static pid_t leader_;
    static std::string skip_;
    static std::string failure_;
};

std::unique_ptr<TTempFolder> SystemTest::work_;
std::unique_ptr<TChildProcess> SystemTest::container_;
pid_t SystemTest::leader_ = -1;
std::string SystemTest::skip_;
std::string SystemTest::failure_;

// The steps build on each other, from installation to purge, as an administrator would take them.
TEST_F(SystemTest, TheInstalledServiceRunsConfinedUnderSystemdFromInstallationToPurge) {
    const std::string sim = "rf-encoder-sim --send " + Runtime + "/sim.sock";
    const std::vector<TStep> steps = {
        {"a blocked system call kills instead of failing (drop-ins emptying SystemCallErrorNumber=)",
         "for unit in ostrel-doorlock ostrel-doorlock-simulator; do\n"
         "  mkdir -p /etc/systemd/system/$unit.service.d\n"
         "  printf '[Service]\\nSystemCallErrorNumber=\\n' > /etc/systemd/system/$unit.service.d/fatal.conf\n"
         "done",
         {}},
        {"the package installs with dpkg and the service starts as Type=notify",
         "dpkg -i /mnt/test/ostrel-doorlock.deb\n"
         "systemctl is-active ostrel-doorlock\n"
         "systemctl show -p Type -p User -p SystemCallErrorNumber ostrel-doorlock",
         {"Setting up ostrel-doorlock", "\nactive\n", "Type=notify", "User=ostrel-doorlock"},
         {"systemd is not running here", "SystemCallErrorNumber=1\n"}},
        {"ready means listening: right after a restart, ReadCard without an encoder answers 500",
         "systemctl restart ostrel-doorlock\n"
         "rc=0; doorlock-client --timeout 20 read || rc=$?; echo rc=$rc",
         {"<ResultCode>500</ResultCode>", "rc=1"}},
        {"the state folder and the server's files are the service user's, closed to others",
         "cd " + State +
             "\n"
             "stat -c '%n %a %U:%G' . Option.ini Client.mdb *.LOG\n"
             "stat -c '%n %a %U:%G' " +
             Programs,
         {". 750 ostrel-doorlock:ostrel-doorlock\n", "Option.ini 640 ostrel-doorlock:ostrel-doorlock\n",
          "Client.mdb 640 ostrel-doorlock:ostrel-doorlock\n", ".LOG 640 ostrel-doorlock:ostrel-doorlock\n",
          Programs + " 755 root:root\n"}},
        {"the README's recipe edits the Option.ini that postinst wrote (SaveDoorlockRecord=1)",
         "systemctl stop ostrel-doorlock\n"
         "f=" +
             State +
             "/Option.ini\n"
             "runuser -u ostrel-doorlock -- cp $f $f.new\n"
             "runuser -u ostrel-doorlock -- sed -i 's/^SaveDoorlockRecord=0\\r$/SaveDoorlockRecord=1\\r/' "
             "$f.new\n"
             "runuser -u ostrel-doorlock -- mv $f.new $f\n"
             "grep -c 'SaveDoorlockRecord=1' $f\n"
             "systemctl start ostrel-doorlock",
         {"1\n"}},
        {"the simulator's service serves read, issue and erase, and the card holds what was asked",
         "printf '[Ports]\\r\\nCOM1=" + Runtime + "/ttyRF\\r\\n' | runuser -u ostrel-doorlock -- tee " +
             State +
             "/scRFwt.ini >/dev/null\n"
             "systemctl start ostrel-doorlock-simulator\n"
             "systemctl restart ostrel-doorlock\n"
             "doorlock-client --timeout 20 read\n"
             "doorlock-client --timeout 20 issue --building 01 --floor 02 --room 03 "
             "--check-in '2026-01-02 12:00:00' --check-out '2026-01-04 12:00:00'\n" +
             sim +
             " show\n"
             "doorlock-client --timeout 20 erase\n" +
             sim + " show",
         {"<CardNo>2712847316</CardNo>", "OK card A1B2C3D4 guest 668866880102032601021200",
          "OK card A1B2C3D4 blank"},
         {"<ResultCode>500</ResultCode>"}},
        {"the tools find the installed folder and the server is on PATH under its own name",
         "doorlock-records cards --csv\n"
         "ostrel-doorlock --version\n"
         "command -v ostrel-doorlock",
         {State, "010203", "ostrel-doorlock " DOORLOCK_VERSION "\n", "/usr/bin/ostrel-doorlock\n"}},
        {"systemctl stop ends the server in order",
         "systemctl stop ostrel-doorlock\n"
         "systemctl show -p Result -p ExecMainStatus -p ActiveState ostrel-doorlock",
         {"Result=success", "ExecMainStatus=0", "ActiveState=inactive"}},
        {"a taken port fails the start with exit code 1 and the reason in the journal",
         "printf '[Socket]\\nListenStream=8886\\n' > /run/systemd/system/port-taken.socket\n"
         "printf '[Service]\\nExecStart=/bin/true\\n' > /run/systemd/system/port-taken.service\n"
         "systemctl daemon-reload\n"
         "systemctl start port-taken.socket\n"
         "rc=0; systemctl start ostrel-doorlock || rc=$?; echo rc=$rc\n"
         "systemctl show -p ExecMainStatus ostrel-doorlock\n"
         "systemctl stop ostrel-doorlock port-taken.socket\n"
         "systemctl reset-failed ostrel-doorlock\n"
         "journalctl -u ostrel-doorlock -o cat --no-pager",
         {"rc=1", "ExecMainStatus=1", "Could not bind socket"}},
    };
    RunSteps(steps);
    if (HasFatalFailure() || HasFailure()) {
        return;
    }
    // The server writes each stderr line with its syslog level when stderr is the journal.
    RunSteps({{"the taken port's failure is at priority err in the journal",
               "journalctl -p err -u ostrel-doorlock -o cat --no-pager",
               {"Could not bind socket"}}});
    if (HasFailure()) {
        return;
    }
    RunSteps({
        // /dev/net/tun opens in another cgroup of the container, but not in the service's: a shell moved
        // into the service's cgroup meets the unit's device filter, which lets /dev/null through.
        {"an unlisted device is refused inside the service (DeviceAllow enforced)",
         "systemctl start ostrel-doorlock\n"
         "probe() { sh -c \"echo \\$\\$ > /sys/fs/cgroup/$1/cgroup.procs; exec 3<>$2\" 2>&1; }\n"
         "probe init.scope /dev/net/tun && echo tun-opens-elsewhere\n"
         "probe system.slice/ostrel-doorlock.service /dev/null && echo null-opens\n"
         "probe system.slice/ostrel-doorlock.service /dev/net/tun || echo tun-refused",
         {"tun-opens-elsewhere", "null-opens", "Operation not permitted", "tun-refused"}},
        {"an upgrade from the layout that kept the server's files in the program folder moves them",
         "systemctl stop ostrel-doorlock ostrel-doorlock-simulator\n"
         "cd " +
             State +
             "\n"
             "runuser -u ostrel-doorlock -- sed -i 's/^DoorlockPortNo=8886\\r$/DoorlockPortNo=9000\\r/' "
             "Option.ini\n"
             "chown ostrel-doorlock: " +
             Programs +
             "\n"
             "for f in Option.ini scRFwt.ini Client.mdb* RecordJournal.db* *.LOG; do\n"
             "  if [ -e \"$f\" ]; then mv \"$f\" " +
             Programs +
             "/; fi\n"
             "done\n"
             "(cd " +
             Programs +
             " && sha256sum Option.ini scRFwt.ini Client.mdb) > /run/before\n"
             "dpkg -i /mnt/test/ostrel-doorlock.deb\n"
             "sha256sum -c /run/before && echo files-kept\n"
             "ls " +
             Programs +
             "\n"
             "stat -c '%n %a %U:%G' . Option.ini Client.mdb\n"
             "systemctl start ostrel-doorlock-simulator ostrel-doorlock\n"
             "doorlock-client --port 9000 --timeout 20 read\n"
             "doorlock-records cards --csv",
         {"moved", "files-kept", "libscRFwt7.so\nlibscRFwt8.so\nostrel-doorlock\n",
          ". 750 ostrel-doorlock:ostrel-doorlock\n", "Client.mdb 640 ostrel-doorlock:ostrel-doorlock\n",
          "<CardNo>2712847316</CardNo>", "010203"}},
        {"no blocked system call and no core dump in the whole journal",
         "journalctl --no-pager -o cat | grep -E -i 'SIGSYS|status=31|core dump|dumped core' || echo none",
         {"none\n"}},
        {"purge keeps the guest data, the user and its group, and removes the cache",
         "dpkg --purge ostrel-doorlock\n"
         "ls " +
             State +
             "\n"
             "getent passwd ostrel-doorlock >/dev/null && echo user-kept\n"
             "getent group ostrel-doorlock >/dev/null && echo group-kept\n"
             "test -e /var/cache/ostrel-doorlock || echo cache-removed\n"
             "test -e " +
             Programs + " || echo programs-removed",
         {"Client.mdb\n", "Option.ini\n", "user-kept", "group-kept", "cache-removed", "programs-removed"}},
    });
}

// The vendor's DLLs in the program folder: the installed service reaches them through the bridge under Wine,
// inside the unit's own confinement, with a blocked system call fatal. The stand-in libraries built as 32-bit
// Windows DLLs stand in for the vendor's, on the simulator's terminal as COM1.
TEST_F(SystemTest, TheServiceDrivesTheVendorsDllsThroughTheBridgeInsideItsConfinement) {
    // Where the processor runs no 32-bit code, Wine's loader runs through qemu-i386, which binfmt_misc finds
    // in the container only when it was registered with F (opened at registration, from the host's tree).
    const TProgramRun loader = Inside("/usr/lib/wine/wine --version 2>&1 || true");
    if (loader.Out.find("wine-") != 0) {
        ASSERT_TRUE(std::getenv("CI") == nullptr) << "CI is set, so this test may not skip: " << loader.Out;
        GTEST_SKIP() << "Wine's 32-bit loader does not start in the container (" << loader.Out << loader.Err
                     << "): this kernel runs no 32-bit x86 code and qemu-i386 is not registered with "
                        "binfmt_misc with the F flag (scripts/deps-wine.sh registers it)";
    }
    const std::string sim = "rf-encoder-sim --send " + Runtime + "/sim.sock";
    RunSteps({
        {"a fresh installation with a blocked system call fatal",
         "for unit in ostrel-doorlock ostrel-doorlock-simulator; do\n"
         "  mkdir -p /etc/systemd/system/$unit.service.d\n"
         "  printf '[Service]\\nSystemCallErrorNumber=\\n' > /etc/systemd/system/$unit.service.d/fatal.conf\n"
         "done\n"
         "dpkg --purge ostrel-doorlock >/dev/null 2>&1 || true\n"
         "rm -rf " +
             State +
             "\n"
             "dpkg -i /mnt/test/ostrel-doorlock.deb\n"
             "systemctl show -p SystemCallErrorNumber ostrel-doorlock",
         {"Setting up ostrel-doorlock"},
         {"SystemCallErrorNumber=1\n"}},
        {"with the DLLs in the program folder the service starts the bridge, its Wine prefix made at the "
         "first "
         "start",
         "install -m 0644 /mnt/test/win32/scRFwt7.dll /mnt/test/win32/scRFwt8.dll " + Programs +
             "/\n"
             "printf '[Ports]\\r\\nCOM1=" +
             Runtime + "/ttyRF\\r\\n' | runuser -u ostrel-doorlock -- tee " + State +
             "/scRFwt.ini >/dev/null\n"
             "systemctl start ostrel-doorlock-simulator\n"
             "systemctl restart ostrel-doorlock\n"
             "systemctl is-active ostrel-doorlock\n"
             "systemctl show -p TimeoutStartUSec ostrel-doorlock\n"
             "iconv -f GBK -t UTF-8 " +
             State +
             "/*.LOG\n"
             "stat -c '%n %a %U:%G' " +
             State + "/wine",
         {"active\n", "TimeoutStartUSec=15min\n", "编码器桥接程序已启动",
          State + "/wine 750 ostrel-doorlock:ostrel-doorlock\n"},
         {"编码器桥接程序启动失败", "编码器桥接程序无法启动"},
         // Wine's first start, under qemu on a busy machine, takes minutes.
         900s},
        {"ReadCard and IssueCard through the bridge answer 200 and the card holds what was asked, GBK "
         "included",
         "doorlock-client --timeout 20 read\n"
         "doorlock-client --timeout 20 issue --building 东 --floor 02 --room 03 "
         "--check-in '2026-01-02 12:00:00' --check-out '2026-01-04 12:00:00'\n" +
             sim + " show",
         // "东" is B6 AB in GBK.
         {"<CardNo>2712847316</CardNo>", "<ResultCode>200</ResultCode>",
          "OK card A1B2C3D4 guest 66886688\xB6\xAB"
          "0203"
          "2601021200"},
         {"<ResultCode>500</ResultCode>"}},
        {"systemctl stop ends the server, the bridge and Wine's helpers in order",
         "systemctl stop ostrel-doorlock\n"
         "systemctl show -p Result -p ExecMainStatus -p ActiveState ostrel-doorlock\n"
         "test -e /sys/fs/cgroup/system.slice/ostrel-doorlock.service || echo no-process-left\n"
         "journalctl -u ostrel-doorlock -o cat --no-pager\n"
         "iconv -f GBK -t UTF-8 " +
             State + "/*.LOG",
         {"Result=success", "ExecMainStatus=0", "ActiveState=inactive", "no-process-left"},
         {"SIGKILL", "left-over process", "编码器桥接程序调用", "信号31"}},
        // Wine's server ends a process's threads with SIGQUIT; a thread that has not set its handler yet ends
        // by the signal's default action, which the emulator reports as a core dump.
        {"no blocked system call and no core dump in the whole journal",
         "journalctl --no-pager -o cat | grep -E -i 'SIGSYS|status=31|core dump|dumped core' |\n"
         "  grep -v -F 'qemu: uncaught target signal 3 (Quit) - core dumped' || echo none",
         {"none\n"}},
    });
    if (HasFailure()) {
        return;
    }
    const TProgramRun rating = Inside("systemd-analyze security --no-pager ostrel-doorlock | tail -n 1");
    std::cout << rating.Out;
    EXPECT_NE(rating.Out.find("Overall exposure level for ostrel-doorlock.service"), std::string::npos)
        << rating.Out << rating.Err;
}

} // namespace
