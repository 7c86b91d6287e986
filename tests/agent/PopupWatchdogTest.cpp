#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "AgentPaths.h"
#include "AgentTestSupport.h"
#include "PopupWatchdog.h"
#include "Preferences.h"
#include "ProcessTable.h"
#include "Sandbox.h"

using namespace qxtest;
using namespace agenttest;
using namespace std::chrono_literals;

namespace {

const std::string kExecutable = std::string(QUORIX_POPUP_BUNDLE) + "/" + QUORIX_POPUP_EXECUTABLE;

// The daemon's pauses, a hundred times shorter.
PopupTimings fastTimings() {
    PopupTimings t;
    t.lookup = 20ms;
    t.loginUser = 50ms;
    t.afterOpen = 50ms;
    t.startUp = 30ms;
    t.pause = 50ms;
    t.restart = 300ms;
    t.retry = 100ms;
    return t;
}

class PopupWatchdogTest : public ::testing::Test {
protected:
    void SetUp() override {
        QX_REQUIRE_SANDBOX();
        Preferences::g_LogMask = 7;
        ASSERT_TRUE(installPopupStandIn());
        ASSERT_TRUE(setConsoleOwner(kNobody));
    }
    void TearDown() override {
        watchdog.stop();
        if (thread.joinable()) thread.join();
        for (pid_t pid : popups()) stopProcess(pid, SIGKILL, 5);
        for (pid_t pid : processesWith("sleep 600")) stopProcess(pid, SIGKILL, 5);  // handed-over popups
        Preferences::g_LogMask = 3;
    }
    static std::vector<pid_t> popups() { return processesWith(QUORIX_POPUP_PATTERN); }
    void watch(int id) {
        thread = std::thread([this, id] { watchdog.monitorProcess(id); });
    }
    // Waits for exactly one popup other than `other`; its id or 0.
    static pid_t waitForNewPopup(pid_t other, double seconds) {
        pid_t found = 0;
        waitFor([&] {
            auto now = popups();
            found = now.size() == 1 && now[0] != other ? now[0] : 0;
            return found != 0;
        }, seconds);
        return found;
    }

    // Whether the watchdog watches pid for its end: besides the hold it keeps
    // on the popup it opened, a second process descriptor of pid is open.
    static bool watching(pid_t pid) {
        int descriptors = 0;
        const std::string line = "Pid:\t" + std::to_string(pid) + "\n";
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fdinfo"))
            descriptors += readFile(entry.path()).find(line) != std::string::npos;
        return descriptors >= 2;
    }
    // The popup runProcess() opened last, as its log line tells; 0 when none.
    static pid_t openedPopup() {
        const std::string marker = "opened " QUORIX_POPUP_BUNDLE " as nobody, process id: ";
        pid_t pid = 0;
        if (!waitForSyslog(marker, 5)) return 0;
        for (const auto& line : syslogLines()) {
            size_t at = line.find(marker);
            if (at != std::string::npos) pid = static_cast<pid_t>(atol(line.c_str() + at + marker.size()));
        }
        return pid;
    }

    PopupTimings timings = fastTimings();
    PopupWatchdog watchdog{timings};
    std::thread thread;
};

TEST_F(PopupWatchdogTest, OpensTheMissingPopupAsTheConsoleUser) {
    EXPECT_EQ(watchdog.getProcessID(), -1);
    int id = watchdog.findOrOpenPopup();
    ASSERT_GT(id, 0);
    EXPECT_EQ(popups(), std::vector<pid_t>{id});
    EXPECT_EQ(realUid(id), kNobody);
    EXPECT_EQ(environmentOf(id, "HOME"), "/nonexistent");
    EXPECT_EQ(platform::commandLine(id), kExecutable);
    EXPECT_EQ(settledLogCount("current logged user is nobody", 1), 1);
    EXPECT_EQ(settledLogCount("looks like popup dialog is not running, starting now", 1), 1);
    EXPECT_EQ(settledLogCount("new popup dialog process id: " + std::to_string(id), 1), 1);

    // Found, so not opened again.
    EXPECT_EQ(watchdog.findOrOpenPopup(), id);
    EXPECT_EQ(popups().size(), 1u);

    // With several, the last one found is the one watched.
    platform::UserAccount nobody;
    ASSERT_TRUE(platform::lookupUser("nobody", &nobody));
    pid_t second = platform::launchAsUser(nobody, {kExecutable});
    ASSERT_GT(second, 0);
    EXPECT_EQ(watchdog.getProcessID(), std::max<int>(id, second));
    // Only the console user's processes count.
    ASSERT_TRUE(setConsoleOwner(1));
    EXPECT_EQ(watchdog.getProcessID(), -1);
}

TEST_F(PopupWatchdogTest, AKilledPopupIsOpenedAgainAfterItsPauses) {
    int id = watchdog.findOrOpenPopup();
    ASSERT_GT(id, 0);
    watch(id);
    ASSERT_TRUE(waitForSyslog("monitoring process: " + std::to_string(id), 5));
    for (int round = 1; round <= 2; ++round) {
        ASSERT_TRUE(waitFor([&] { return watching(id); }, 10)) << "round " << round;
        auto killedAt = std::chrono::steady_clock::now();
        ASSERT_TRUE(stopProcess(id, SIGKILL, 5));
        pid_t next = waitForNewPopup(id, 10);
        ASSERT_GT(next, 0) << "round " << round;
        // Not before the pause and the restart wait.
        EXPECT_GE(std::chrono::steady_clock::now() - killedAt, timings.pause + timings.restart);
        EXPECT_EQ(realUid(next), kNobody);
        EXPECT_EQ(settledLogCount("popup dialog exited, attempting to restart", round), round);
        ASSERT_TRUE(waitForSyslog("new process id: " + std::to_string(next), 5));
        id = next;
    }
}

TEST_F(PopupWatchdogTest, APopupBackInTimeIsWatchedNotOpenedTwice) {
    timings.restart = 3000ms;
    PopupWatchdog slow(timings);
    int id = slow.findOrOpenPopup();
    ASSERT_GT(id, 0);
    std::thread slowThread([&] { slow.monitorProcess(id); });
    EXPECT_TRUE(waitFor([&] { return watching(id); }, 10));
    ASSERT_TRUE(stopProcess(id, SIGKILL, 5));
    ASSERT_TRUE(waitForSyslog("popup dialog exited, attempting to restart", 5));
    // The user opens it again during the restart wait.
    platform::UserAccount nobody;
    ASSERT_TRUE(platform::lookupUser("nobody", &nobody));
    pid_t own = platform::launchAsUser(nobody, {kExecutable});
    ASSERT_GT(own, 0);
    // Found once the restart wait is over.
    EXPECT_TRUE(waitForSyslog("popup dialog found, process id: " + std::to_string(own), 10));
    EXPECT_EQ(popups(), std::vector<pid_t>{own});
    EXPECT_EQ(settledLogCount("current logged user is", 1), 1);  // only the first opening
    // And it is watched: its end brings another.
    ASSERT_TRUE(stopProcess(own, SIGKILL, 5));
    EXPECT_GT(waitForNewPopup(own, 10), 0);
    slow.stop();
    slowThread.join();
}

TEST_F(PopupWatchdogTest, AWatchedIdThatIsAlreadyGoneCountsAsAnExit) {
    platform::UserAccount nobody;
    ASSERT_TRUE(platform::lookupUser("nobody", &nobody));
    pid_t gone = platform::launchAsUser(nobody, {kExecutable});
    ASSERT_GT(gone, 0);
    ASSERT_TRUE(stopProcess(gone, SIGKILL, 5));
    ASSERT_TRUE(waitFor([&] { return kill(gone, 0) != 0; }, 5));  // reaped
    watch(gone);
    EXPECT_GT(waitForNewPopup(gone, 10), 0);
    EXPECT_EQ(settledLogCount("popup dialog exited, attempting to restart", 1), 1);
}

// A popup that ends before anything watches it (here before the start-up
// lookup) is opened again after the pauses of an exit, not only after the
// retries kept for a popup that could never be opened (36 seconds and more
// with these timings).
TEST_F(PopupWatchdogTest, APopupThatEndsBeforeItIsWatchedIsOpenedAgainAfterItsPause) {
    timings.retry = std::chrono::milliseconds(3000);
    PopupWatchdog slowRetries(timings);
    ASSERT_TRUE(setPopupStarts({"0"}));
    // The opening and the start-up lookup of findOrOpenPopup(), with the
    // popup's end between them.
    ASSERT_TRUE(slowRetries.runProcess(QUORIX_POPUP_BUNDLE));
    pid_t opened = openedPopup();
    ASSERT_GT(opened, 0);
    ASSERT_TRUE(waitFor([&] { return !processAlive(opened); }, 10));
    EXPECT_EQ(slowRetries.getProcessID(), -1);
    EXPECT_EQ(settledLogCount("current logged user is nobody", 1), 1);
    std::thread watching([&] { slowRetries.monitorProcess(-1); });
    EXPECT_GT(waitForNewPopup(0, 10), 0);
    EXPECT_EQ(settledLogCount("popup dialog exited, attempting to restart", 1), 1);
    slowRetries.stop();
    watching.join();
}

// A popup whose process hands over to another program shows the bundle
// neither in its command line nor as its program: the one the watchdog
// opened is found all the same, watched, and opened again when it ends.
TEST_F(PopupWatchdogTest, ThePopupItOpenedIsFoundWhateverItShows) {
    ASSERT_TRUE(setPopupStarts({"handover"}));
    int id = watchdog.findOrOpenPopup();
    ASSERT_GT(id, 0);
    // The hand-over is the popup's own step, which it may take after it was found.
    EXPECT_TRUE(waitFor([&] { return platform::commandLine(id) == "sleep 600"; }, 10)) << platform::commandLine(id);
    EXPECT_EQ(realUid(id), kNobody);
    EXPECT_TRUE(popups().empty());
    EXPECT_EQ(settledLogCount("new popup dialog process id: " + std::to_string(id), 1), 1);
    // Another console user's process is not the popup, even this one.
    ASSERT_TRUE(setConsoleOwner(1));
    EXPECT_EQ(watchdog.getProcessID(), -1);
    ASSERT_TRUE(setConsoleOwner(kNobody));
    EXPECT_EQ(watchdog.getProcessID(), id);

    watch(id);
    ASSERT_TRUE(waitForSyslog("monitoring process: " + std::to_string(id), 5));
    ASSERT_TRUE(stopProcess(id, SIGKILL, 5));
    EXPECT_GT(waitForNewPopup(0, 10), 0);
    EXPECT_EQ(settledLogCount("popup dialog exited, attempting to restart", 1), 1);
}

// A popup the user opened that shows another command line is found by the
// bundle's program it runs.
TEST_F(PopupWatchdogTest, APopupUnderAnotherCommandLineIsFoundByItsProgram) {
    ASSERT_TRUE(setPopupStarts({"rename"}));
    platform::UserAccount nobody;
    ASSERT_TRUE(platform::lookupUser("nobody", &nobody));
    pid_t own = platform::launchAsUser(nobody, {kExecutable});
    ASSERT_GT(own, 0);
    ASSERT_TRUE(waitFor([&] { return platform::commandLine(own) == "renamed-popup"; }, 10));
    EXPECT_EQ(watchdog.findOrOpenPopup(), own);
    EXPECT_EQ(settledLogCount("current logged user is", 0), 0);  // not opened a second time
    stopProcess(own, SIGKILL, 5);
}

TEST_F(PopupWatchdogTest, RootAtTheConsoleGetsNoPopup) {
    ASSERT_TRUE(setConsoleOwner(0));
    EXPECT_TRUE(watchdog.runProcess(QUORIX_POPUP_BUNDLE));
    EXPECT_EQ(settledLogCount("current logged user is root", 1), 1);
    EXPECT_EQ(watchdog.findOrOpenPopup(), -1);
    EXPECT_TRUE(popups().empty());
}

TEST_F(PopupWatchdogTest, APopupThatCannotBeOpenedIsRetriedAndReopenedAfterElevenRetries) {
    ASSERT_EQ(unlink(kExecutable.c_str()), 0);
    EXPECT_FALSE(watchdog.runProcess(QUORIX_POPUP_BUNDLE));
    EXPECT_EQ(settledLogCount("cannot open " QUORIX_POPUP_BUNDLE " as nobody", 1), 1);

    timings.pause = 5ms;
    timings.retry = 5ms;
    timings.lookup = 1ms;
    timings.restart = 5ms;
    PopupWatchdog fast(timings);
    std::thread fastThread([&] { fast.monitorProcess(-1); });
    ASSERT_TRUE(waitForSyslog("popup dialog exited, attempting to restart", 10));
    fast.stop();
    fastThread.join();
    // Lookups without a popup until the twelfth retry marks an exit.
    int retriesBefore = 0;
    for (const auto& line : syslogLines()) {
        if (line.find("popup dialog exited, attempting to restart") != std::string::npos) break;
        retriesBefore += line.find("new process id: -1") != std::string::npos;
    }
    EXPECT_EQ(retriesBefore, 12);
    EXPECT_EQ(settledLogCount("monitoring process: -1", 1), 1);
}

TEST_F(PopupWatchdogTest, StopEndsTheThreadInAnyState) {
    // In the process wait.
    int id = watchdog.findOrOpenPopup();
    ASSERT_GT(id, 0);
    watch(id);
    ASSERT_TRUE(waitForSyslog("monitoring process: " + std::to_string(id), 5));
    auto stoppedAt = std::chrono::steady_clock::now();
    watchdog.stop();
    thread.join();
    // Ended by the stop, not by anything of its own: the popup still runs.
    EXPECT_TRUE(processAlive(id));
    // In a long pause: ended long before the pause would have.
    timings.pause = 120s;
    timings.retry = 120s;
    PopupWatchdog waiting(timings);
    std::thread waitingThread([&] { waiting.monitorProcess(-1); });
    EXPECT_TRUE(waitForSyslog("monitoring process: -1", 10));
    stoppedAt = std::chrono::steady_clock::now();
    waiting.stop();
    waitingThread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, timings.retry / 2);
}

}  // namespace
