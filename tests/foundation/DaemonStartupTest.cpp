#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Preferences.h"
#include "Sandbox.h"

using namespace qxtest;

namespace {

struct Program {
    const char* name;
    const char* identity;
    const char* levelKey;
    const char* startMessage;
};

const Program kPrograms[] = {
    {"quorixtracking", "Quorix Tracking", "trackloglevel", "starting quorix tracking deamon 3.3.1.0, loglevel: "},
    {"quorixhttp", "Quorix Http", "httploglevel", "starting quorix http deamon 3.3.1.0, loglevel: "},
    {"quorixagent", "Quorix Agent", "agentloglevel", "starting quorix agent deamon 3.3.1.0, loglevel: "},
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
    ASSERT_TRUE(waitForSyslog(std::string(p.identity) + "[" + std::to_string(pid) + "]: " + p.startMessage + "3", 5));
    // The dash line before the fork, then the start (a program may go on
    // logging its own work after that).
    std::vector<std::string> ownLines;
    for (const auto& line : syslogLines())
        if (line.find(std::string(p.identity) + "[") != std::string::npos) ownLines.push_back(line);
    ASSERT_GE(ownLines.size(), 2u);
    EXPECT_NE(ownLines[0].find("]: ----------------------------------"), std::string::npos);
    EXPECT_NE(ownLines[1].find(p.startMessage), std::string::npos);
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
    usleep(200000);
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

    // A level that is not a number silences even the start message.
    ASSERT_TRUE(Preferences().setValue(QUORIX_SECTION, p.levelKey, "abc"));
    pid = start();
    ASSERT_GT(pid, 0);
    usleep(300000);
    EXPECT_EQ(countLines(std::string(p.startMessage) + "0"), 0);
    kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid), 0);
}

TEST_P(DaemonStartupTest, StartedByProcessOneStaysAsItIs) {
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
    EXPECT_FALSE(fileExists(lockPath(p)));
    char cwd[256] = {0};
    readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof cwd - 1);
    EXPECT_STREQ(cwd, "/run");
    // SIGTERM keeps its default action.
    EXPECT_TRUE(stopProcess(pid, SIGTERM, 5));
}

INSTANTIATE_TEST_SUITE_P(Programs, DaemonStartupTest, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program>& info) { return std::string(info.param.name); });

}  // namespace
