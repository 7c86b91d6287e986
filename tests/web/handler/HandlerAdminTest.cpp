// Admin requests through quorixhttp: reading log files and folders within
// the Quorix folder, the system's logs and the service's own logs; removing
// plain file names; restarting services and stopping the billing popup
// through a stand-in service manager; setting preferences; computer names;
// the CUPS job report.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "CupsScheduler.h"
#include "HandlerTestSupport.h"
#include "HostNames.h"
#include "Preferences.h"
#include "Sandbox.h"

using namespace qxtest;

namespace {

const std::string kComplete = "operation complete";

class HandlerAdminTest : public QuorixHttpTest {
protected:
    std::string admin(const std::string& exec, const std::string& arg) {
        return get("/adminrequest?exec=" + exec + "&arg=" + arg);
    }
    std::string preference(const char* key) {
        char value[256] = {0};
        Preferences().getValue(QUORIX_SECTION, key, value, "<absent>");
        return value;
    }
    // Starts program (a copy of sleep) with its arguments; our child.
    static pid_t startSleeper(const std::string& program, const std::string& argument) {
        pid_t pid = fork();
        if (pid == 0) {
            execl(program.c_str(), program.c_str(), argument.c_str(), "60", static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    }
    // A root program of the daemon's name that is not this installation's
    // daemon (a container's, say): a copy of sleep, our child.
    static pid_t startDecoy(const std::string& name) {
        makeDirs("/tmp/decoy");
        const std::string program = "/tmp/decoy/" + name;
        EXPECT_EQ(runCommand({"cp", "/bin/sleep", program}).exitStatus, 0);
        pid_t pid = startSleeper(program, "60");
        EXPECT_TRUE(waitFor([&] { return readFile("/proc/" + std::to_string(pid) + "/comm") == name + "\n"; }, 5));
        return pid;
    }
    static void endDecoy(pid_t pid) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // The processes whose parent is pid.
    static std::vector<pid_t> childrenOf(pid_t pid) {
        std::vector<pid_t> children;
        DIR* proc = opendir("/proc");
        while (dirent* entry = proc ? readdir(proc) : nullptr) {
            const std::string name = entry->d_name;
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string stat = readFile("/proc/" + name + "/stat");
            size_t close = stat.rfind(')');  // then " S ppid"
            if (close != std::string::npos && close + 4 < stat.size() && atoi(stat.c_str() + close + 4) == pid)
                children.push_back(atoi(name.c_str()));
        }
        if (proc) closedir(proc);
        return children;
    }
    // Whether our child pid ended by SIGTERM within seconds.
    static bool endedByTerm(pid_t pid, double seconds) {
        int status = 0;
        if (!waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
    }
};

TEST_F(HandlerAdminTest, LogFileStaysInsideItsPlaces) {
    // The system's logs: a private /var/log for the test.
    ASSERT_EQ(mount("sbx-log", "/var/log", "tmpfs", 0, "mode=0755"), 0);
    makeDirs("/var/log/cups");
    writeFile("/var/log/cups/error_log", "cups log\n");
    makeDirs("/Applications/Quorix/Logs/Empty");
    writeFile("/Applications/Quorix/Logs/Tracking.log", std::string(3000, 'x') + "\nend\n");
    writeFile("/Applications/Quorix/MixedCase.XML", "<a/>");
    writeFile("/Applications/Quorix/Twin.txt", "1");
    writeFile("/Applications/Quorix/TWIN.txt", "2");
    writeFile("/tmp/syncdevices.log", "server reply");
    writeFile("/tmp/other.txt", "private");
    ASSERT_EQ(symlink("/etc/hosts", "/Applications/Quorix/hosts.log"), 0);
    ASSERT_EQ(symlink("/tmp", "/Applications/Quorix/TmpLink"), 0);
    ASSERT_EQ(mkfifo("/Applications/Quorix/pipe.log", 0644), 0);

    struct Case { std::string arg, body; };
    const Case cases[] = {
        {"/applications/quorix/logs/tracking.log", std::string(3000, 'x') + "\nend\n"},
        {"/Applications/Quorix/MixedCase.XML", "<a/>"},
        {"/applications//quorix/mixedcase.xml", "<a/>"},
        {"/var/log/cups/error_log", "cups log\n"},
        {"/tmp/syncdevices.log", "server reply"},
        // A listing shows the argument and the entries' own names.
        {"/applications/quorix/logs", "/applications/quorix/logs/Tracking.log\r\n"
                                      "/applications/quorix/logs/Empty\r\n"},
        {"/applications/quorix/logs/", "/applications/quorix/logs//Tracking.log\r\n"
                                       "/applications/quorix/logs//Empty\r\n"},
        {"/applications/quorix/logs/empty", ""},
        // Refused: outside, through a link, upwards, ambiguous, not a file.
        {"/etc/hosts", kComplete},
        {"/tmp/other.txt", kComplete},
        {"/tmp", kComplete},
        {"/applications/quorix/hosts.log", kComplete},
        {"/applications/quorix/tmplink/other.txt", kComplete},
        {"/applications/quorix/../../etc/hosts", kComplete},
        {"/var/log/../../etc/hosts", kComplete},
        {"/applications/quorix/twin.txt", kComplete},
        {"/applications/quorix/pipe.log", kComplete},
        {"/applications/quorix/missing.log", kComplete},
        {"applications/quorix/mixedcase.xml", kComplete},
        {"", kComplete},
    };
    for (const auto& c : cases) {
        std::string reply = admin("logfile", c.arg);
        if (c.arg == "/applications/quorix/logs" || c.arg == "/applications/quorix/logs/") {
            // Folder order is the file system's: compare as a set of lines.
            std::string a = download(c.body), b = c.body;
            size_t split = b.find("\r\n") + 2;
            std::string swapped = download(b.substr(split) + b.substr(0, split));
            EXPECT_TRUE(reply == a || reply == swapped) << c.arg << ": " << reply;
        } else {
            EXPECT_EQ(reply, download(c.body)) << c.arg;
        }
    }
    EXPECT_EQ(get("/adminrequest?exec=logfile"), download(kComplete));
}

TEST_F(HandlerAdminTest, RemoveConfigTakesPlainNamesOnly) {
    makeDirs("/Applications/Quorix/Sub");
    writeFile("/tmp/keep", "keep");
    struct Case {
        std::string arg;
        std::vector<std::string> removed, kept;
    };
    const Case cases[] = {
        {"quorixtrackingconfig.xml", {"/Applications/Quorix/QuorixTrackingConfig.xml", "/tmp/quorixtrackingconfig.xml"},
         {"/Applications/Quorix/QuorixPreferences.xml"}},
        {"link", {"/Applications/Quorix/Link"}, {"/tmp/keep"}},  // the link, not its target
        {"..", {}, {"/Applications/Quorix/Sub"}},
        {"sub", {}, {"/Applications/Quorix/Sub"}},  // never a folder
        {"sub%2Fx.txt", {}, {"/Applications/Quorix/Sub/x.txt"}},
        {"../quorix/sub/x.txt", {}, {"/Applications/Quorix/Sub/x.txt"}},
        {"", {}, {"/Applications/Quorix/QuorixPreferences.xml"}},
        {std::string(235, 'n'), {}, {"/Applications/Quorix/" + std::string(235, 'n')}},
    };
    for (const auto& c : cases) {
        writeConfig({{kDevice1, "7", "1"}});
        writeFile("/tmp/quorixtrackingconfig.xml", "x");
        writeFile("/Applications/Quorix/Sub/x.txt", "x");
        writeFile("/Applications/Quorix/" + std::string(235, 'n'), "x");
        unlink("/Applications/Quorix/Link");
        symlink("/tmp/keep", "/Applications/Quorix/Link");
        EXPECT_EQ(admin("removeconfig", c.arg), download(kComplete)) << c.arg;
        for (const auto& path : c.removed) EXPECT_FALSE(fileExists(path)) << c.arg << " " << path;
        for (const auto& path : c.kept) EXPECT_TRUE(fileExists(path)) << c.arg << " " << path;
    }
    // In /tmp only the service's own files.
    writeFile("/tmp/foreign.dat", "x");
    ASSERT_EQ(chown("/tmp/foreign.dat", 65534, 65534), 0);
    EXPECT_EQ(admin("removeconfig", "foreign.dat"), download(kComplete));
    EXPECT_TRUE(fileExists("/tmp/foreign.dat"));
}

TEST_F(HandlerAdminTest, RemoveConfigKeepsLocksAndState) {
    // The fixture's daemon holds /tmp/quorixhttp.lock itself.
    const std::vector<std::string> kept = {
        "/tmp/quorixhttp.lock", "/tmp/quorixtracking.lock", "/tmp/quorixagent.lock",
        "/Applications/Quorix/QuorixTrackingState.xml", "/Applications/Quorix/QuorixTrackingConfig.xml.lock"};
    for (const auto& path : kept) {
        if (!fileExists(path)) {
            ASSERT_TRUE(writeFile(path, "1\n"));
        }
    }
    writeConfig({{kDevice1, "7", "1"}});
    for (const char* arg : {"quorixhttp.lock", "quorixtracking.lock", "QuorixAgent.lock", "quorixtrackingstate.xml",
                            "quorixtrackingconfig.xml.lock", "quorixtrackingconfig.xml"})
        EXPECT_EQ(admin("removeconfig", arg), download(kComplete)) << arg;
    for (const auto& path : kept) EXPECT_TRUE(fileExists(path)) << path;
    EXPECT_EQ(pidFromFile("/tmp/quorixhttp.lock"), pid_);
    // Configuration files still go.
    EXPECT_FALSE(fileExists("/Applications/Quorix/QuorixTrackingConfig.xml"));
}

TEST_F(HandlerAdminTest, RestartAsksTheServiceManager) {
    // Under systemd the restart is its.
    makeDirs("/run/systemd/system");
    const std::string eleven = [] {
        std::string s;
        for (int i = 0; i < 11; ++i) s += kComplete;
        return s;
    }();
    struct Case { std::string path, reply, calls; };
    const Case cases[] = {
        {"/adminrequest?exec=restart", kComplete, ""},
        {"/adminrequest?exec=restart&arg=", kComplete, ""},
        {"/adminrequest?exec=restart&arg=nothing", "operation failed: no service named nothing (QuorixTrackingService, "
                                                   "QuorixHttpService, QuorixAgentService, QuorixBillingPopup)", ""},
        {"/adminrequest?exec=restart&arg=QuorixTrackingService", eleven, "restart\nquorixtracking.service\n--\n"},
        {"/adminrequest?exec=restart&arg=x+quorixagentservice", eleven, "restart\nquorixagent.service\n--\n"},
        // After the reply, from a process of its own.
        {"/adminrequest?exec=restart&arg=QuorixHttpService", eleven, "restart\nquorixhttp.service\n--\n"},
        // Arguments never reach a command line.
        {"/adminrequest?exec=restart&arg=quorixagentservice%3Btouch%20%2Ftmp%2Fowned", eleven,
         "restart\nquorixagent.service\n--\n"},
    };
    for (const auto& c : cases) {
        unlink("/tmp/service-calls");
        EXPECT_EQ(get(c.path), download(c.reply)) << c.path;
        EXPECT_TRUE(waitFor([&] { return serviceCalls() == c.calls; }, 20)) << c.path << ": " << serviceCalls();
    }
    EXPECT_FALSE(fileExists("/tmp/owned"));
}

// Without systemd, quorixhttp restarts itself: the reply goes out whole,
// then the running daemon ends with its serving processes, and the installed
// one starts and serves. Another root program of its name is left alone.
TEST_F(HandlerAdminTest, RestartsItselfWithoutSystemd) {
    const std::string standIn = std::string(kStandInFolder) + "/quorixhttp";
    ASSERT_TRUE(writeFile(standIn, "#!/bin/sh\necho started >> /tmp/http-starts\nexec " + programPath("quorixhttp") + "\n"));
    chmod(standIn.c_str(), 0755);
    const int old = pid_;
    pid_t decoy = startDecoy("quorixhttp");
    // A download the client does not read keeps a serving process of the
    // old daemon busy: it goes with its daemon.
    makeDirs("/Applications/Quorix/Logs");
    ASSERT_TRUE(writeFile("/Applications/Quorix/Logs/big.log", "x"));
    ASSERT_EQ(truncate("/Applications/Quorix/Logs/big.log", 64 << 20), 0);
    int stalled = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(stalled, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET /adminrequest?exec=logfile&arg=/applications/quorix/logs/big.log HTTP/1.0\r\n\r\n";
    ASSERT_EQ(write(stalled, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::vector<pid_t> serving;
    ASSERT_TRUE(waitFor([&] { return (serving = childrenOf(old)).size() == 1; }, 10));
    std::string eleven;
    for (int i = 0; i < 11; ++i) eleven += kComplete;
    EXPECT_EQ(admin("restart", "quorixhttpservice"), download(eleven));
    EXPECT_TRUE(waitFor([&] { return !processAlive(old); }, 30));
    EXPECT_TRUE(waitFor([&] { return !processAlive(serving[0]); }, 30));
    close(stalled);
    EXPECT_TRUE(waitFor([] { return readFile("/tmp/http-starts") == "started\n"; }, 30)) << readFile("/tmp/http-starts");
    EXPECT_TRUE(waitFor([&] {
        int now = pidFromFile("/tmp/quorixhttp.lock");
        if (now > 0 && now != old && processAlive(now)) pid_ = now;
        return pid_ != old;
    }, 30));
    EXPECT_TRUE(waitFor([&] { return get("/").find("HTTP/1.1 200 OK") == 0; }, 30));
    EXPECT_EQ(serviceCalls(), "");
    EXPECT_TRUE(processAlive(decoy));
    endDecoy(decoy);
}

TEST_F(HandlerAdminTest, RestartStopsTheBillingPopup) {
    const std::string folder = "/Applications/Quorix/QuorixBillingPopup.app/Contents/MacOS";
    makeDirs(folder);
    ASSERT_EQ(runCommand({"cp", "/bin/sleep", folder + "/JavaApplicationStub"}).exitStatus, 0);
    ASSERT_EQ(runCommand({"cp", "/bin/sleep", "/tmp/other"}).exitStatus, 0);
    pid_t popup = startSleeper(folder + "/JavaApplicationStub", "50");
    pid_t other = startSleeper("/tmp/other", "55");
    ASSERT_TRUE(waitFor([&] {
        return readFile("/proc/" + std::to_string(popup) + "/cmdline").find("JavaApplicationStub") != std::string::npos;
    }, 5));
    unlink("/tmp/service-calls");
    // Naming the popup and a service stops the popup only.
    std::string eleven;
    for (int i = 0; i < 11; ++i) eleven += kComplete;
    EXPECT_EQ(admin("restart", "quorixbillingpopup+quorixtrackingservice"), download(eleven));
    EXPECT_TRUE(endedByTerm(popup, 5));
    EXPECT_EQ(serviceCalls(), "");
    EXPECT_TRUE(processAlive(other));
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
}

// The processes, running or ended and not yet waited for, whose name is name.
int processesCalled(const std::string& name) {
    int found = 0;
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc ? readdir(proc) : nullptr)
        if (atoi(entry->d_name) > 0) found += readFile(std::string("/proc/") + entry->d_name + "/comm") == name + "\n";
    if (proc) closedir(proc);
    return found;
}

// A stand-in tracking daemon: detaches and takes the daemon's lock file as
// the daemon does, adds its process id to /tmp/tracking-pids, and runs
// onTerm on SIGTERM ("" ignores it).
std::string trackingStandIn(const std::string& onTerm) {
    return "#!/bin/sh\n"
           "case \"$1\" in\n"
           "locked) ;;\n"
           "run) exec " QUORIX_LOCK_AND_RUN " /tmp/quorixtracking.lock \"$0\" locked ;;\n"
           "*) \"$0\" run </dev/null >/dev/null 2>&1 & exit 0 ;;\n"
           "esac\n"
           "echo $$ >> /tmp/tracking-pids\n"
           "trap '" + onTerm + "' TERM\n"
           "while :; do sleep 0.2; done\n";
}

class TrackingRestartTest : public HandlerAdminTest {
protected:
    void SetUp() override {
        HandlerAdminTest::SetUp();
        // Three seconds to end, as the daemon takes while it writes the jobs it found.
        ASSERT_TRUE(writeFile(program(), trackingStandIn("sleep 3; exit 0")));
    }
    static std::string program() { return std::string(kStandInFolder) + "/quorixtracking"; }
    static std::vector<int> trackingPids() {
        std::vector<int> pids;
        std::string text = readFile("/tmp/tracking-pids");
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            pids.push_back(atoi(text.substr(at, end - at).c_str()));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return pids;
    }
    // Starts the stand-in as it runs before the restart; its process id.
    int startTracking() {
        EXPECT_EQ(runCommand({program()}).exitStatus, 0);
        EXPECT_TRUE(waitFor([] { return trackingPids().size() == 1; }, 5));
        return trackingPids().empty() ? 0 : trackingPids()[0];
    }
    // After the reply, the old daemon has ended and exactly one new one runs.
    void expectRestarted(int old) {
        EXPECT_EQ(get("/changenotify?"), page("\r\n\r\nTracking Service Restarted Successfully\r\n\r\n"));
        EXPECT_FALSE(processAlive(old));
        EXPECT_TRUE(waitFor([] { return trackingPids().size() == 2; }, 5)) << readFile("/tmp/tracking-pids");
        std::vector<int> pids = trackingPids();
        ASSERT_EQ(pids.size(), 2u);
        EXPECT_NE(pids[1], old);
        EXPECT_TRUE(processAlive(pids[1]));
        EXPECT_EQ(readFile("/proc/" + std::to_string(pids[1]) + "/comm"), "quorixtracking\n");
    }
};

TEST_F(TrackingRestartTest, WithoutSystemdTheOldDaemonEndsFirst) {
    int old = startTracking();
    ASSERT_GT(old, 0);
    // A user's program of the same name is none of the daemons.
    makeDirs("/tmp/user");
    ASSERT_EQ(runCommand({"cp", "/bin/sleep", "/tmp/user/quorixtracking"}).exitStatus, 0);
    pid_t users = fork();
    if (users == 0) {
        execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
              "/tmp/user/quorixtracking", "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(waitFor([&] { return readFile("/proc/" + std::to_string(users) + "/comm") == "quorixtracking\n"; }, 5));
    // Nor is a root program of that name that does not hold the daemon's lock.
    pid_t decoy = startDecoy("quorixtracking");
    unlink("/tmp/service-calls");
    expectRestarted(old);
    EXPECT_EQ(serviceCalls(), "");
    EXPECT_TRUE(processAlive(users));
    EXPECT_TRUE(processAlive(decoy));
    endDecoy(users);
    endDecoy(decoy);
}

// The admin request restarts tracking the same way, systemd or not.
TEST_F(TrackingRestartTest, AdminRequestWithoutSystemd) {
    int old = startTracking();
    ASSERT_GT(old, 0);
    unlink("/tmp/service-calls");
    std::string eleven;
    for (int i = 0; i < 11; ++i) eleven += kComplete;
    EXPECT_EQ(admin("restart", "quorixtrackingservice"), download(eleven));
    EXPECT_FALSE(processAlive(old));
    EXPECT_TRUE(waitFor([] { return trackingPids().size() == 2; }, 10)) << readFile("/tmp/tracking-pids");
    EXPECT_EQ(serviceCalls(), "");
}

// A tracking server that looks for the text of success must not find it
// when the new daemon could not be started.
TEST_F(TrackingRestartTest, AFailedRestartSaysSo) {
    ASSERT_TRUE(writeFile(program(), "#!/bin/sh\nexit 1\n"));
    EXPECT_EQ(get("/changenotify?"), page("\r\n\r\nTracking Service Restart Failed\r\n\r\n"));
    EXPECT_TRUE(waitForSyslog("failed to restart the tracking service (1)", 10));
}

// The installed daemon detaches before it takes its lock: one that cannot
// run after that (its lock file on a file system gone read-only) is a
// failed restart all the same, and nothing of its start is left behind,
// not even unreaped.
TEST_F(TrackingRestartTest, ADaemonThatCannotRunOnceDetachedFailsTheRestart) {
    ASSERT_EQ(unlink(program().c_str()), 0);
    ASSERT_EQ(symlink(programPath("quorixtracking").c_str(), program().c_str()), 0);
    const std::string lock = "/tmp/quorixtracking.lock";
    ASSERT_TRUE(writeFile(lock, ""));
    ASSERT_EQ(chmod(lock.c_str(), 0600), 0);
    ASSERT_EQ(runCommand({"mount", "--bind", lock, lock}).exitStatus, 0);
    ASSERT_EQ(runCommand({"mount", "-o", "remount,bind,ro", lock}).exitStatus, 0);
    EXPECT_EQ(get("/changenotify?"), page("\r\n\r\nTracking Service Restart Failed\r\n\r\n"));
    EXPECT_TRUE(waitForSyslog("failed to restart the tracking service (1)", 10));
    EXPECT_EQ(processesCalled("quorixtracking"), 0);
    EXPECT_EQ(runCommand({"umount", lock}).exitStatus, 0);
}

TEST_F(TrackingRestartTest, UnderSystemdOneRestart) {
    makeDirs("/run/systemd/system");
    // systemd as far as the restart goes: "start" leaves a running unit
    // alone; "restart" stops the unit's process, waits for its end, starts it.
    ASSERT_TRUE(writeFile("/tmp/fake-systemctl",
                          "#!/bin/sh\n"
                          "for a in \"$@\"; do printf '%s\\n' \"$a\" >> /tmp/service-calls; done\n"
                          "echo -- >> /tmp/service-calls\n"
                          "p=$(tail -n 1 /tmp/tracking-pids)\n"
                          "running() { grep -q '^State:[^A-Z]*[RSD]' /proc/$p/status 2>/dev/null; }\n"
                          "case \"$1\" in\n"
                          "start) running || " + program() + " ;;\n"
                          "restart) kill -TERM $p; while running; do sleep 0.1; done; " + program() + " ;;\n"
                          "esac\n"));
    int old = startTracking();
    ASSERT_GT(old, 0);
    unlink("/tmp/service-calls");
    expectRestarted(old);
    EXPECT_EQ(serviceCalls(), "restart\nquorixtracking.service\n--\n");
}

TEST_F(TrackingRestartTest, ADaemonThatDoesNotStopIsKilled) {
    // The fixture gives the daemon 5 seconds to stop.
    ASSERT_TRUE(writeFile(program(), trackingStandIn("")));
    int old = startTracking();
    ASSERT_GT(old, 0);
    expectRestarted(old);
}

TEST_F(HandlerAdminTest, SetPreference) {
    struct Case { std::string arg, key, value; };
    const Case cases[] = {
        {"alpha=b=c", "alpha", "b=c"},
        {"beta", "beta", ""},
        {"gamma=Mixed%20Case", "gamma", "Mixed Case"},  // the value as sent
        {"bad/name=1", "bad", "<absent>"},
        {"bad*name=1", "bad", "<absent>"},
        {"=value", "value", "<absent>"},
        {std::string(64, 'k') + "=1", std::string(64, 'k'), "<absent>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(admin("setpref", c.arg), download(kComplete)) << c.arg;
        EXPECT_EQ(preference(c.key.c_str()), c.value) << c.arg;
    }
    EXPECT_TRUE(waitForSyslog("setting pref alpha=b=c", 10));
    EXPECT_TRUE(waitForSyslog("preference bad/name not set", 10));
    EXPECT_TRUE(waitForSyslog("preference name or value too long, not set", 10));
    // A request that names no preference answers as a success too, and
    // says so in the log ("=value" above named none either).
    auto noName = [] {
        int n = 0;
        for (const auto& line : syslogLines()) n += line.find("preference not set: no name") != std::string::npos;
        return n;
    };
    int expected = 1;
    EXPECT_TRUE(waitFor([&] { return noName() == expected; }, 10));
    for (const char* path : {"/adminrequest?exec=setpref", "/adminrequest?exec=setpref&arg=", "/adminrequest?exec=setpref&arg==x"}) {
        EXPECT_EQ(get(path), download(kComplete)) << path;
        ++expected;
        EXPECT_TRUE(waitFor([&] { return noName() == expected; }, 10)) << path;
    }
}

TEST_F(HandlerAdminTest, ComputerNames) {
    writeFile("/dev/console", "");
    ASSERT_EQ(chown("/dev/console", 65534, 65534), 0);
    std::string computer = platform::computerName();
    std::string expected = "UserName: nobody\n\r\nComputerName: " + computer +
                           "\n\r\nHostName: Office\n\r\nLocalHostName: Office\n\r\n"
                           "UnixHostName: Office\r\ngetComputerName: Office\r\nIPAddress: 192.0.2.7\r\n";
    EXPECT_EQ(get("/adminrequest?exec=comp"), download(expected));
}

TEST_F(HandlerAdminTest, JobList) {
    writeFile("/tmp/job.txt", "hello\n");
    int job = CupsScheduler::submit("Q1", {"/tmp/job.txt"});
    ASSERT_GT(job, 0);
    ASSERT_TRUE(CupsScheduler::waitCompleted(job, 20));
    std::string reply = get("/adminrequest?exec=joblist");
    const std::string head = download(
        "jobid, jobname, datetime, printer, pm_copies, pm_totalsides, copies, pages, width, length, pagesize, "
        "media\r\n");
    ASSERT_EQ(reply.compare(0, head.size(), head), 0) << reply;
    EXPECT_NE(reply.find("\"" + std::to_string(job) + "\", \"job.txt\""), std::string::npos) << reply;

    CupsScheduler::stop();
    EXPECT_EQ(get("/adminrequest?exec=joblist"), download("ERR_IPP_CONNECT"));
}

}  // namespace
