#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "Preferences.h"
#include "ProcessStop.h"
#include "Sandbox.h"

using namespace qxtest;

namespace {

bool folderExists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool localPortAnswers() {
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9091);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool answered = connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(sock);
    return answered;
}

struct Program {
    const char* name;
    const char* identity;
    const char* levelKey;
    const char* startMessage;
    // Whether the program has gone on with its own work after its start
    // message (which it writes only when its log level lets it).
    bool (*working)();
};

const Program kPrograms[] = {
    {"quorixtracking", "Quorix Tracking", "trackloglevel", "starting quorix tracking deamon 3.3.1.0, loglevel: ",
     [] { return folderExists("/Applications/Quorix/QuorixBillingPopup.app/Contents/Resources/Temp"); }},
    {"quorixhttp", "Quorix Http", "httploglevel", "starting quorix http deamon 3.3.1.0, loglevel: ", localPortAnswers},
    {"quorixagent", "Quorix Agent", "agentloglevel", "starting quorix agent deamon 3.3.1.0, loglevel: ",
     [] { return folderExists("/Applications/Quorix/QuorixBillingPopup.app/Contents/Resources/Activities"); }},
};

void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

std::string lockPath(const Program& p) { return std::string("/tmp/") + p.name + ".lock"; }

// Whether some other process holds a lock on the file.
bool lockHeld(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) return false;
    bool held = lockf(fd, F_TEST, 0) != 0;
    close(fd);
    return held;
}

// The process holding a lock on the file at path, 0 when none; never
// blocks on a FIFO.
pid_t lockHolder(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return 0;
    struct flock probe{};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    pid_t holder = fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK ? probe.l_pid : 0;
    close(fd);
    return holder;
}

// Whether pid's disposition of sig is the default one (neither caught nor ignored).
bool keepsDefaultAction(int pid, int sig) {
    std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    unsigned long long bit = 1ULL << (sig - 1);
    for (const char* field : {"SigCgt:\t", "SigIgn:\t"}) {
        size_t at = status.find(field);
        if (at == std::string::npos || strtoull(status.c_str() + at + strlen(field), nullptr, 16) & bit) return false;
    }
    return true;
}

int countLines(const std::string& needle) {
    int n = 0;
    for (const auto& line : syslogLines()) n += line.find(needle) != std::string::npos;
    return n;
}

class DaemonStartupTest : public ::testing::TestWithParam<Program> {
protected:
    void SetUp() override {
        QX_REQUIRE_SANDBOX();
        // Orphaned daemons become our children, so their exit status can be read.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        makeDirs("/Applications/Quorix");
    }
    // Starts the program from this process (not pid 1), as a shell would.
    int start() {
        CommandResult r = runCommand({programPath(GetParam().name)});
        EXPECT_EQ(r.exitStatus, 0) << r.output;
        int pid = 0;
        waitFor([&] { return (pid = pidFromFile(lockPath(GetParam()))) > 0 && lockHeld(lockPath(GetParam())); }, 5);
        return pid;
    }
    static int waitExit(int pid) {
        int status = 0;
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            usleep(10000);
        }
        return -1;
    }
};

TEST_P(DaemonStartupTest, DetachesLocksLogsAndEndsOnSigterm) {
    const Program& p = GetParam();
    int pid = start();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(readFile(lockPath(p)), std::to_string(pid) + "\n");
    struct stat lockStat;
    ASSERT_EQ(lstat(lockPath(p).c_str(), &lockStat), 0);
    EXPECT_EQ(lockStat.st_mode & 07777, 0600u);  // no other user can open it, so none can lock it
    ASSERT_TRUE(waitForSyslog(std::string(p.identity) + "[" + std::to_string(pid) + "]: " + p.startMessage + "3", 5));
    // The dash line before the fork, then the start; the program's own work may log after them.
    std::vector<std::string> own;
    for (const auto& line : syslogLines())
        if (line.find(std::string(p.identity) + "[") != std::string::npos) own.push_back(line);
    ASSERT_GE(own.size(), 2u);
    EXPECT_NE(own[0].find("]: ----------------------------------"), std::string::npos) << own[0];
    EXPECT_NE(own[1].find(p.startMessage), std::string::npos) << own[1];
    EXPECT_EQ(countLines("]: ----------------------------------"), 1);

    // Detached: own session, /tmp, mask 027, /dev/null on the standard streams.
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::string afterName = stat.substr(stat.rfind(')') + 2);
    int ppid, pgrp, session;
    char state;
    sscanf(afterName.c_str(), "%c %d %d %d", &state, &ppid, &pgrp, &session);
    EXPECT_EQ(session, pid);
    char cwd[256] = {0};
    ASSERT_GT(readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof cwd - 1), 0);
    EXPECT_STREQ(cwd, "/tmp");
    EXPECT_NE(readFile("/proc/" + std::to_string(pid) + "/status").find("Umask:\t0027"), std::string::npos);
    char stdinTarget[64] = {0};
    readlink(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), stdinTarget, sizeof stdinTarget - 1);
    EXPECT_STREQ(stdinTarget, "/dev/null");

    // A second instance ends at once with status 0 and leaves the first alone.
    CommandResult second = runCommand({programPath(p.name)});
    EXPECT_EQ(second.exitStatus, 0);
    EXPECT_TRUE(waitForSyslog(std::string(p.name) + " already runs as process " + std::to_string(pid), 5));
    EXPECT_EQ(readFile(lockPath(p)), std::to_string(pid) + "\n");
    EXPECT_TRUE(processAlive(pid));
    EXPECT_TRUE(lockHeld(lockPath(p)));  // logging did not cost the daemon its lock

    kill(pid, SIGTSTP);
    usleep(100000);
    EXPECT_TRUE(processAlive(pid));
    kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid), 0);
    EXPECT_FALSE(lockHeld(lockPath(p)));
}

TEST_P(DaemonStartupTest, StaleLockFileAndLogLevel) {
    const Program& p = GetParam();
    writeFile(lockPath(p), "123456789\n");
    ASSERT_TRUE(Preferences().setValue(QUORIX_SECTION, p.levelKey, "6"));
    int pid = start();
    ASSERT_GT(pid, 0);
    std::string expected = std::to_string(pid) + "\n";
    EXPECT_EQ(readFile(lockPath(p)).substr(0, expected.size()), expected);
    EXPECT_TRUE(waitForSyslog(std::string(p.startMessage) + "6", 5));
    kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid), 0);

    // A level that is not a number silences even the start message: once
    // the program is at its own work, not one line came from it.
    ASSERT_TRUE(Preferences().setValue(QUORIX_SECTION, p.levelKey, "abc"));
    ASSERT_TRUE(Preferences().setValue(QUORIX_SECTION, "monitorpopupdialog", "false"));  // the agent's work at once
    runCommand({"rm", "-rf", "/Applications/Quorix/QuorixBillingPopup.app"});
    pid = start();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitFor(p.working, 10));
    usleep(200000);  // a line written by then has reached the capture
    EXPECT_EQ(countLines(std::string(p.identity) + "[" + std::to_string(pid) + "]"), 0);
    kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid), 0);
}

// Started by process 1 (a service manager), the program stays as it was
// started, in the foreground, but it is the one instance of its program all
// the same: it holds the lock, and a start from a shell ends at once.
TEST_P(DaemonStartupTest, StartedByProcessOneStaysAsItIsButHoldsTheLock) {
    const Program& p = GetParam();
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    // The program is started once its parent has gone, so that process 1
    // (the sandbox's init) is its parent.
    std::string script = "sleep 0.3; cd /run; exec " + programPath(p.name) + " </dev/null >/dev/null 2>&1";
    CommandResult r = runCommand({"sh", "-c", "sh -c '" + script + "' & exit 0"});
    ASSERT_EQ(r.exitStatus, 0);
    int pid = 0;
    ASSERT_TRUE(waitForSyslog(p.startMessage, 5));
    for (const auto& line : syslogLines()) {
        size_t at = line.find(std::string(p.identity) + "[");
        if (at != std::string::npos) pid = atoi(line.c_str() + at + strlen(p.identity) + 1);
    }
    ASSERT_GT(pid, 0);
    char cwd[256] = {0};
    readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof cwd - 1);
    EXPECT_STREQ(cwd, "/run");
    // SIGTERM keeps its default action.
    EXPECT_TRUE(keepsDefaultAction(pid, SIGTERM));
    // The lock all the same: root's alone, with the process id.
    EXPECT_EQ(lockHolder(lockPath(p)), pid);
    EXPECT_EQ(readFile(lockPath(p)), std::to_string(pid) + "\n");
    struct stat st;
    ASSERT_EQ(lstat(lockPath(p).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    CommandResult second = runCommand({programPath(p.name)});
    EXPECT_EQ(second.exitStatus, 0);
    EXPECT_TRUE(waitForSyslog(std::string(p.name) + " already runs as process " + std::to_string(pid), 5));
    EXPECT_TRUE(waitFor([&] { return platform::processesNamed(p.name, 0) == std::vector<pid_t>{pid}; }, 5));
    EXPECT_TRUE(stopProcess(pid, SIGTERM, 5));
}

// However the two are started (from a shell, by process 1, as process 1's
// child in a pid namespace of their own, from a copy of the program at
// another path), the second start of a program ends and the first runs on
// alone, holding the lock.
TEST_P(DaemonStartupTest, OneInstanceHoweverItIsStarted) {
    const Program& p = GetParam();
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    enum How { FromAShell, ByProcessOne, InAPidNamespace };
    const std::string copy = "/tmp/elsewhere/" + std::string(p.name);
    ASSERT_TRUE(makeDirs("/tmp/elsewhere"));
    ASSERT_EQ(runCommand({"cp", programPath(p.name), copy}).exitStatus, 0);
    auto start = [&](How how, const std::string& program) {
        switch (how) {
        case FromAShell:
            EXPECT_EQ(runCommand({program}).exitStatus, 0);
            break;
        case ByProcessOne:
            EXPECT_EQ(runCommand({"sh", "-c", "sh -c 'sleep 0.3; exec " + program + " </dev/null >/dev/null 2>&1' & exit 0"})
                          .exitStatus,
                      0);
            break;
        case InAPidNamespace:
            // Process 1 of the new namespace is the shell, the program its child.
            EXPECT_EQ(runCommand({"sh", "-c", "unshare --pid --fork --kill-child sh -c '" + program +
                                                  "; :' </dev/null >/dev/null 2>&1 & exit 0"})
                          .exitStatus,
                      0);
            break;
        }
    };
    struct Case {
        const char* what;
        How first;
        How second;
        bool secondIsTheCopy;
    };
    const Case cases[] = {
        {"a copy at another path", FromAShell, FromAShell, true},
        {"from a shell beside one started by process 1", ByProcessOne, FromAShell, false},
        {"a copy started by process 1", FromAShell, ByProcessOne, true},
        {"a copy in a pid namespace", FromAShell, InAPidNamespace, true},
        {"a copy beside one in a pid namespace", InAPidNamespace, FromAShell, true},
    };
    for (const auto& c : cases) {
        int ended = countLines(std::string(p.name) + " already runs");
        start(c.first, programPath(p.name));
        pid_t first = 0;
        ASSERT_TRUE(waitFor(
            [&] {
                auto running = platform::processesNamed(p.name, 0);
                first = running.size() == 1 ? running[0] : 0;
                return first > 0 && lockHolder(lockPath(p)) == first;
            },
            10))
            << c.what;
        start(c.second, c.secondIsTheCopy ? copy : programPath(p.name));
        // The second start says so and ends.
        EXPECT_TRUE(waitFor([&] { return countLines(std::string(p.name) + " already runs") > ended; }, 10)) << c.what;
        EXPECT_TRUE(waitFor([&] { return platform::processesNamed(p.name, 0) == std::vector<pid_t>{first}; }, 5))
            << c.what;
        EXPECT_EQ(lockHolder(lockPath(p)), first) << c.what;
        for (pid_t pid : platform::processesNamed(p.name, 0)) stopProcess(pid, SIGKILL, 5);
        unlink(lockPath(p).c_str());
    }
}

// Holds a lock on path in a child process running as uid until the
// returned process is killed: a lockf lock, or with readOnly a read lock
// through a descriptor open only for reading. With name, the child calls
// itself so.
pid_t holdLock(const std::string& path, uid_t uid, bool readOnly = false, const char* name = nullptr) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        if (name) prctl(PR_SET_NAME, name);
        if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(1);
        int fd = open(path.c_str(), readOnly ? O_RDONLY : O_RDWR);
        struct flock readLock{};
        readLock.l_type = F_RDLCK;
        readLock.l_whence = SEEK_SET;
        if (fd < 0 || (readOnly ? fcntl(fd, F_SETLK, &readLock) : lockf(fd, F_LOCK, 0)) != 0) _exit(1);
        if (write(ready[1], "r", 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char c;
    bool locked = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!locked) {
        waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

// Whatever another user or another program leaves at the lock file's path,
// the daemon starts: the path ends up as root's own lock file, locked by the
// daemon, with its process id.
TEST_P(DaemonStartupTest, NothingPlantedAtTheLockFileKeepsItFromStarting) {
    const Program& p = GetParam();
    const std::string lock = lockPath(p);
    const uid_t nobody = 65534;
    struct Case {
        const char* what;
        std::function<pid_t()> plant;  // the process holding a planted lock, or 0
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"link to a file of root's",
         [&] {
             EXPECT_EQ(symlink("/tmp/victim", lock.c_str()), 0);
             return 0;
         },
         "was not a plain file of root's, replaced"},
        {"FIFO",
         [&] {
             EXPECT_EQ(mkfifo(lock.c_str(), 0666), 0);
             return 0;
         },
         "was not a plain file of root's, replaced"},
        {"file of nobody's, locked by nobody",
         [&] {
             writeFile(lock, "");
             EXPECT_EQ(chown(lock.c_str(), nobody, nobody), 0);
             EXPECT_EQ(chmod(lock.c_str(), 0666), 0);
             return holdLock(lock, nobody);
         },
         "was not a plain file of root's, replaced"},
        {"file of root's, locked by another program of root's",
         [&] {
             writeFile(lock, "");
             EXPECT_EQ(chmod(lock.c_str(), 0600), 0);
             return holdLock(lock, 0);
         },
         ", not an instance of this program, replaced"},
        // A lock file as an earlier version left it, readable by all: any
        // user may have it open, and lock it for reading.
        {"file of root's open to all, read-locked by nobody",
         [&] {
             writeFile(lock, "");
             EXPECT_EQ(chmod(lock.c_str(), 0644), 0);
             return holdLock(lock, nobody, true);
         },
         "was open to other users, replaced"},
        {"file of root's open to all, read-locked by a process of nobody's named like the program",
         [&] {
             writeFile(lock, "");
             EXPECT_EQ(chmod(lock.c_str(), 0644), 0);
             return holdLock(lock, nobody, true, p.name);
         },
         "was open to other users, replaced"},
    };
    for (const auto& c : cases) {
        writeFile("/tmp/victim", "keep");
        pid_t planter = c.plant();
        ASSERT_GE(planter, 0) << c.what;
        CommandResult r = runCommand({programPath(p.name)});
        EXPECT_EQ(r.exitStatus, 0) << c.what;
        int pid = 0;
        bool running = waitFor(
            [&] {
                struct stat st;
                if (lstat(lock.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
                pid = pidFromFile(lock);
                return pid > 0 && lockHolder(lock) == pid;
            },
            5);
        EXPECT_TRUE(running) << c.what;
        struct stat st;
        ASSERT_EQ(lstat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << c.what;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
        EXPECT_EQ(readFile("/tmp/victim"), "keep") << c.what;
        EXPECT_TRUE(waitForSyslog(c.logged, 2)) << c.what;
        if (running) {
            kill(pid, SIGTERM);
            EXPECT_EQ(waitExit(pid), 0) << c.what;
        }
        if (planter > 0) {
            kill(planter, SIGKILL);
            waitpid(planter, nullptr, 0);
        }
        unlink(lock.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, DaemonStartupTest, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program>& info) { return std::string(info.param.name); });

}  // namespace
