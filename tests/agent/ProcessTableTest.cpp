#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "AgentPaths.h"
#include "AgentTestSupport.h"
#include "ProcessTable.h"
#include "ProcessWatch.h"
#include "Sandbox.h"

using namespace qxtest;
using namespace agenttest;
using platform::ProcessWatch;

namespace {

const std::string kExecutable = std::string(QUORIX_POPUP_BUNDLE) + "/" + QUORIX_POPUP_EXECUTABLE;

class ProcessTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        QX_REQUIRE_SANDBOX();
        ASSERT_TRUE(installPopupStandIn());
        ASSERT_TRUE(platform::lookupUser("nobody", &nobody));
    }
    void TearDown() override {
        for (pid_t pid : processesWith(QUORIX_POPUP_PATTERN)) stopProcess(pid, SIGKILL, 5);
    }
    pid_t launch(const platform::UserAccount& user, const std::vector<std::string>& argv) {
        pid_t pid = platform::launchAsUser(user, argv);
        EXPECT_GT(pid, 0) << strerror(errno);
        return pid;
    }
    platform::UserAccount nobody;
};

TEST_F(ProcessTableTest, LookupOfUsers) {
    EXPECT_EQ(nobody.uid, kNobody);
    EXPECT_EQ(nobody.gid, kNobody);
    EXPECT_EQ(nobody.home, "/nonexistent");
    platform::UserAccount account;
    ASSERT_TRUE(platform::lookupUser("0", &account));  // an id as ls shows it
    EXPECT_EQ(account.name, "root");
    ASSERT_TRUE(platform::lookupUser("54321", &account));  // an owner without an account
    EXPECT_EQ(account.uid, 54321u);
    EXPECT_FALSE(platform::lookupUser("no-such-user", &account));
    EXPECT_FALSE(platform::lookupUser("", &account));
}

TEST_F(ProcessTableTest, LaunchesAsTheUserDetachedAndClean) {
    pid_t pid = launch(nobody, {kExecutable, "--with", "arguments"});
    ASSERT_GT(pid, 0);
    // Looked at once the program runs its main: until then its loader holds
    // descriptors of its own (the libraries it maps).
    ASSERT_TRUE(waitForStandInMain(pid));
    std::string proc = "/proc/" + std::to_string(pid);
    EXPECT_EQ(platform::commandLine(pid), kExecutable + " --with arguments");
    std::string status = readFile(proc + "/status");
    EXPECT_NE(status.find("\nUid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nGid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nGroups:\t65534 \n"), std::string::npos) << status;
    EXPECT_NE(status.find("Umask:\t0022"), std::string::npos);
    EXPECT_EQ(environmentOf(pid, "HOME"), "/nonexistent");
    EXPECT_EQ(environmentOf(pid, "USER"), "nobody");
    EXPECT_EQ(environmentOf(pid, "LOGNAME"), "nobody");
    // The user's desktop session, where a login manager puts it.
    EXPECT_EQ(environmentOf(pid, "XDG_RUNTIME_DIR"), "/run/user/65534");
    EXPECT_EQ(environmentOf(pid, "DBUS_SESSION_BUS_ADDRESS"), "unix:path=/run/user/65534/bus");
    EXPECT_EQ(environmentOf(pid, "QX_SYSLOG_FILE"), "");  // nothing of ours leaks through
    char cwd[256] = {0};
    ASSERT_GT(readlink((proc + "/cwd").c_str(), cwd, sizeof cwd - 1), 0);
    EXPECT_STREQ(cwd, "/");  // the home is missing
    // Not our child, in a session of its own, only the three standard streams.
    std::string stat = readFile(proc + "/stat");
    int ppid = 0, pgrp = 0, session = 0;
    sscanf(stat.substr(stat.rfind(')') + 4).c_str(), "%d %d %d", &ppid, &pgrp, &session);
    EXPECT_NE(ppid, getpid());
    EXPECT_EQ(session, pid);
    int descriptors = 0;
    for (int fd = 0; fd < 64; ++fd) {
        char target[256] = {0};
        if (readlink((proc + "/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1) < 0) continue;
        ++descriptors;
        EXPECT_STREQ(target, "/dev/null") << fd;
    }
    EXPECT_EQ(descriptors, 3);
    // The default action of SIGTERM ends it.
    EXPECT_TRUE(stopProcess(pid, SIGTERM, 5));
}

TEST_F(ProcessTableTest, LaunchFailuresAreReported) {
    errno = 0;
    EXPECT_EQ(platform::launchAsUser(nobody, {"/Applications/missing-program"}), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(platform::launchAsUser(nobody, {"relative/path"}), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(platform::launchAsUser(nobody, {}), -1);
    // The program is there but the user may not run it.
    ASSERT_EQ(chmod(kExecutable.c_str(), 0700), 0);
    EXPECT_EQ(platform::launchAsUser(nobody, {kExecutable}), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(processesWith(QUORIX_POPUP_PATTERN).empty());
}

TEST_F(ProcessTableTest, FindsTheUsersProcessesByCommandLine) {
    platform::UserAccount root;
    ASSERT_TRUE(platform::lookupUser("root", &root));
    pid_t first = launch(nobody, {kExecutable});
    pid_t second = launch(nobody, {kExecutable, "again"});
    pid_t roots = launch(root, {kExecutable});
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    ASSERT_GT(roots, 0);

    std::vector<pid_t> found;
    ASSERT_TRUE(platform::findProcesses(kNobody, QUORIX_POPUP_PATTERN, &found));
    std::vector<pid_t> expected = {std::min(first, second), std::max(first, second)};
    EXPECT_EQ(found, expected);
    ASSERT_TRUE(platform::findProcesses(0, QUORIX_POPUP_PATTERN, &found));
    EXPECT_EQ(found, std::vector<pid_t>{roots});

    struct Case {
        const char* pattern;
        size_t matches;
    };
    const Case cases[] = {
        {"QuorixBillingPopup.app/Contents/MacOS/JavaApplicationStub", 2},
        {"QuorixBillingPopup[.]app/.* again$", 1},  // extended expressions
        {"QuorixBillingPopupXapp", 0},
        {"quorixbillingpopup", 0},  // case counts
        {"JavaApplicationStub again", 1},  // arguments joined by blanks
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(platform::findProcesses(kNobody, c.pattern, &found)) << c.pattern;
        EXPECT_EQ(found.size(), c.matches) << c.pattern;
    }
    EXPECT_FALSE(platform::findProcesses(kNobody, "(unbalanced", &found));

    // A process that has ended no longer matches, even before it is reaped.
    ASSERT_TRUE(stopProcess(first, SIGKILL, 5));
    ASSERT_TRUE(platform::findProcesses(kNobody, QUORIX_POPUP_PATTERN, &found));
    EXPECT_EQ(found, std::vector<pid_t>{second});
}

// A process is found by the program file it runs, whatever its command
// line says, also once that file was replaced on disk.
TEST_F(ProcessTableTest, FindsTheUsersProcessesByTheProgramTheyRun) {
    ASSERT_TRUE(setPopupStarts({"rename"}));
    pid_t renamed = launch(nobody, {kExecutable});
    ASSERT_GT(renamed, 0);
    ASSERT_TRUE(waitFor([&] { return platform::commandLine(renamed) == "renamed-popup"; }, 10));
    std::vector<pid_t> found;
    ASSERT_TRUE(platform::findProcesses(kNobody, QUORIX_POPUP_PATTERN, &found));
    EXPECT_TRUE(found.empty());
    ASSERT_TRUE(platform::findProcessesRunning(kNobody, kExecutable, &found));
    EXPECT_EQ(found, std::vector<pid_t>{renamed});
    ASSERT_TRUE(platform::findProcessesRunning(0, kExecutable, &found));
    EXPECT_TRUE(found.empty());  // only the user's
    ASSERT_TRUE(platform::findProcessesRunning(kNobody, "/bin/sleep", &found));
    EXPECT_TRUE(found.empty());
    // Replaced by a new install.
    ASSERT_EQ(unlink(kExecutable.c_str()), 0);
    ASSERT_TRUE(installPopupStandIn());
    ASSERT_TRUE(platform::findProcessesRunning(kNobody, kExecutable, &found));
    EXPECT_EQ(found, std::vector<pid_t>{renamed});
    EXPECT_EQ(platform::realUserIdOf(renamed), static_cast<long>(kNobody));
    ASSERT_TRUE(stopProcess(renamed, SIGKILL, 5));
    EXPECT_TRUE(waitFor([&] { return platform::realUserIdOf(renamed) == -1; }, 10));  // once reaped
    ASSERT_TRUE(platform::findProcessesRunning(kNobody, kExecutable, &found));
    EXPECT_TRUE(found.empty());
}

TEST_F(ProcessTableTest, ProcessWatchSeesTheEndOfAnyProcess) {
    // A process that is not our child.
    pid_t stranger = launch(nobody, {kExecutable});
    ASSERT_GT(stranger, 0);
    ProcessWatch watch;
    ASSERT_EQ(watch.open(stranger), ProcessWatch::OpenResult::Watching);
    EXPECT_EQ(watch.wait(100), ProcessWatch::Result::TimedOut);
    kill(stranger, SIGTERM);
    EXPECT_EQ(watch.wait(5000), ProcessWatch::Result::Exited);

    // Our own child is seen as ended while it is still a zombie.
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    ASSERT_EQ(watch.open(child), ProcessWatch::OpenResult::Watching);
    kill(child, SIGKILL);
    EXPECT_EQ(watch.wait(5000), ProcessWatch::Result::Exited);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    // Once reaped, there is nothing to watch.
    EXPECT_EQ(watch.open(child), ProcessWatch::OpenResult::NoProcess);
    EXPECT_EQ(watch.open(0), ProcessWatch::OpenResult::Failed);
    EXPECT_EQ(watch.open(-1), ProcessWatch::OpenResult::Failed);

    // stop() ends a wait from another thread, and every later one.
    ASSERT_EQ(watch.open(getpid()), ProcessWatch::OpenResult::Watching);
    ProcessWatch::Result result = ProcessWatch::Result::Failed;
    std::atomic<int> waiterTid{0};
    std::thread waiter([&] {
        waiterTid = gettid();
        result = watch.wait();
    });
    EXPECT_TRUE(waitFor([&] { return waiterTid != 0; }, 10) && waitForThreadAsleep(waiterTid, 10));
    watch.stop();
    waiter.join();
    EXPECT_EQ(result, ProcessWatch::Result::Stopped);
    EXPECT_EQ(watch.wait(), ProcessWatch::Result::Stopped);
}

}  // namespace
