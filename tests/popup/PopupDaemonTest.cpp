// The whole road of a job notice: the real quorixagent opens the installed
// billing popup for the console user with that user's session, the real
// quorixhttp writes the notice of an /activitynotify? request, and the popup
// shows it on the user's session bus; stopped by the admin request, the
// popup is opened again by the watchdog and shows the next notice.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AgentPaths.h"
#include "AgentTestSupport.h"
#include "PopupTestSupport.h"
#include "Preferences.h"
#include "Sandbox.h"

using namespace qxtest;
using namespace popuptest;

namespace {

const char kPattern[] = "QuorixBillingPopup.app";

mode_t modeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class PopupDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        QX_REQUIRE_SANDBOX();
        ASSERT_TRUE(agenttest::setConsoleOwner(kUser));
        ASSERT_TRUE(bus.start());
        ASSERT_TRUE(bus.startNotifications());
    }
    void TearDown() override {
        for (int pid : {agent, http})
            if (pid > 0) stopProcess(pid, SIGKILL, 5);
        for (pid_t pid : agenttest::processesWith(kPattern)) stopProcess(pid, SIGKILL, 5);
        // Copies started by hand that still run (not yet reaped).
        for (pid_t pid : byHand)
            if (waitpid(pid, nullptr, WNOHANG) == 0) endChild(pid, SIGKILL, 5);
    }
    // Starts a copy as the user does from its folder: the command line does
    // not name the bundle.
    pid_t startByHand() {
        pid_t pid = startPopup({"XDG_RUNTIME_DIR=" + bus.runtimeDir(), "DBUS_SESSION_BUS_ADDRESS=" + bus.address()},
                               "./JavaApplicationStub");
        if (pid > 0) byHand.push_back(pid);
        return pid;
    }
    static int startDaemon(const std::string& name) {
        CommandResult r = runCommand({programPath(name)});
        EXPECT_EQ(r.exitStatus, 0) << r.output;
        int pid = 0;
        waitFor([&] { return (pid = pidFromFile("/tmp/" + name + ".lock")) > 0; }, 5);
        return pid;
    }
    // The one popup process once there is exactly one other than `other`.
    static pid_t waitForPopup(pid_t other) {
        pid_t found = 0;
        waitFor([&] {
            auto now = agenttest::processesWith(kPattern);
            found = now.size() == 1 && now[0] != other ? now[0] : 0;
            return found != 0;
        }, 15);
        return found;
    }
    // The popups of uid once there is exactly one other than `other`.
    static pid_t waitForPopupOf(uid_t uid, pid_t other) {
        pid_t found = 0;
        waitFor([&] {
            std::vector<pid_t> mine;
            for (pid_t pid : agenttest::processesWith(kPattern))
                if (agenttest::realUid(pid) == static_cast<long>(uid)) mine.push_back(pid);
            found = mine.size() == 1 && mine[0] != other ? mine[0] : 0;
            return found != 0;
        }, 15);
        return found;
    }
    void startAgent() {
        ASSERT_TRUE(Preferences().setValue(QUORIX_SECTION, "agentloglevel", "6"));
        setenv("QUORIX_POPUP_WAIT_PERCENT", "1", 1);
        agent = startDaemon("quorixagent");
        unsetenv("QUORIX_POPUP_WAIT_PERCENT");
        ASSERT_GT(agent, 0);
    }
    // Waits until the agent watches pid (after it found or opened it).
    bool waitWatched(pid_t pid) const {
        const std::string own = "Quorix Agent[" + std::to_string(agent) + "]: ";
        const std::string id = std::to_string(pid);
        return waitFor([&] {
            return agenttest::logCount(own + "monitoring process: " + id) +
                       agenttest::logCount(own + "new process id: " + id) +
                       agenttest::logCount(own + "popup dialog found, process id: " + id) > 0;
        }, 15);
    }
    static std::string get(const std::string& resource) {
        return runCommand({"curl", "-s", "--max-time", "10", "http://127.0.0.1:9091" + resource}).output;
    }

    SessionBus bus;
    int agent = 0;
    int http = 0;
    std::vector<pid_t> byHand;
};

TEST_F(PopupDaemonTest, AJobNoticeReachesTheConsoleUsersDesktopAndSurvivesARestart) {
    // Folders left closed by an earlier daemon's umask: the install opens
    // the way to the popup and to the notice file.
    ASSERT_TRUE(makeDirs("/Applications/Quorix"));
    ASSERT_EQ(chmod("/Applications/Quorix", 0700), 0);
    ASSERT_EQ(chmod("/Applications", 0700), 0);
    std::string output;
    ASSERT_TRUE(installPopup(&output)) << output;
    for (const char* folder : {"/Applications", "/Applications/Quorix", "/Applications/Quorix/QuorixBillingPopup.app",
                               "/Applications/Quorix/QuorixBillingPopup.app/Contents",
                               "/Applications/Quorix/QuorixBillingPopup.app/Contents/MacOS"})
        EXPECT_EQ(modeOf(folder), 0755u) << folder;
    EXPECT_EQ(modeOf(kExecutable), 0755u);

    ASSERT_TRUE(Preferences().setValue(QUORIX_SECTION, "agentloglevel", "6"));
    setenv("QUORIX_POPUP_WAIT_PERCENT", "1", 1);
    agent = startDaemon("quorixagent");
    unsetenv("QUORIX_POPUP_WAIT_PERCENT");
    ASSERT_GT(agent, 0);
    pid_t popup = waitForPopup(0);
    ASSERT_GT(popup, 0);
    EXPECT_EQ(agenttest::realUid(popup), static_cast<long>(kUser));
    EXPECT_EQ(agenttest::environmentOf(popup, "XDG_RUNTIME_DIR"), bus.runtimeDir());
    EXPECT_EQ(agenttest::environmentOf(popup, "DBUS_SESSION_BUS_ADDRESS"), bus.address());
    ASSERT_TRUE(waitFor([] { return popupLogCount("notification service: notification-standin") == 1; }, 10));

    http = startDaemon("quorixhttp");
    ASSERT_GT(http, 0);
    ASSERT_TRUE(waitFor([] { return !get("/").empty(); }, 10));
    EXPECT_EQ(get("/activitynotify?jobid=42&user=Ann%20Lee&cost=0.30"), "<response status=\"1\" error=></response>");
    // The console user's alone (and root's).
    EXPECT_EQ(modeOf(kNoticeFile), 0400u);
    struct stat notice;
    ASSERT_EQ(stat(kNoticeFile, &notice), 0);
    EXPECT_EQ(notice.st_uid, kUser);
    auto shown = bus.waitForNotifications(1, 10);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].body, "jobid: 42\nuser: Ann Lee\ncost: 0.30");  // as the server sent it

    // Stopped through the admin request, opened again by the watchdog.
    get("/adminrequest?exec=restart&arg=QuorixBillingPopup");
    ASSERT_TRUE(waitFor([&] { return !processAlive(popup); }, 5));
    pid_t again = waitForPopup(popup);
    ASSERT_GT(again, 0);
    EXPECT_EQ(agenttest::realUid(again), static_cast<long>(kUser));
    ASSERT_TRUE(waitFor([] { return popupLogCount("notification service: notification-standin") == 2; }, 10));
    get("/activitynotify?jobid=43");
    shown = bus.waitForNotifications(2, 10);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].body, "jobid: 43");
}

// However the real popup ends, the console user gets it back: killed as
// soon as it appeared (before the agent watched it), ended by SIGTERM or
// SIGKILL while watched. A copy the user started by hand beside it ends at
// once and leaves the agent's copy watched.
TEST_F(PopupDaemonTest, ThePopupIsOpenedAgainHoweverItEnds) {
    ASSERT_TRUE(copyPopupIntoBundle());
    startAgent();
    pid_t popup = waitForPopupOf(kUser, 0);
    ASSERT_GT(popup, 0);
    ASSERT_TRUE(stopProcess(popup, SIGKILL, 5));
    for (int sig : {SIGTERM, SIGKILL}) {
        pid_t next = waitForPopupOf(kUser, popup);
        ASSERT_GT(next, 0) << "after " << popup << " ended";
        popup = next;
        ASSERT_TRUE(waitWatched(popup));
        ASSERT_TRUE(stopProcess(popup, sig, 5));
    }
    popup = waitForPopupOf(kUser, popup);
    ASSERT_GT(popup, 0);
    ASSERT_TRUE(waitWatched(popup));

    const std::string opened = "Quorix Agent[" + std::to_string(agent) + "]: opened " QUORIX_POPUP_BUNDLE " as nobody";
    const int openings = agenttest::logCount(opened);
    // A copy started by hand beside it gives way at once: the agent's copy
    // stays the one, still watched (its end brings the next one).
    const int givenWay = popupLogCount("another billing popup (process id " + std::to_string(popup) + ")");
    ASSERT_TRUE(waitFor([&] {
        return popupLogCount("[" + std::to_string(popup) + "]: notification service: notification-standin") > 0;
    }, 10));
    pid_t beside = startByHand();
    ASSERT_GT(beside, 0);
    int status = -1;
    ASSERT_TRUE(waitFor([&] { return waitpid(beside, &status, WNOHANG) == beside; }, 15));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(popupLogCount("another billing popup (process id " + std::to_string(popup) + ")"), givenWay + 1);
    EXPECT_TRUE(processAlive(popup));
    EXPECT_EQ(agenttest::logCount(opened), openings);
    ASSERT_TRUE(stopProcess(popup, SIGKILL, 5));
    pid_t next = waitForPopupOf(kUser, popup);
    EXPECT_GT(next, 0);
    // The agent logs the opening once its launch returned, which may be
    // after the popup showed up in the process table.
    EXPECT_TRUE(waitWatched(next));
    EXPECT_EQ(agenttest::logCount(opened), openings + 1);
    // Never looked for in vain: each end was taken as an end at once.
    EXPECT_EQ(agenttest::logCount("Quorix Agent[" + std::to_string(agent) + "]: new process id: -1"), 0);
}

// A copy the user started by hand (from its folder: its command line does
// not name the bundle) before the agent is the session's popup: the agent
// opens no second one and watches it, and its end brings exactly one new
// one. Each notice is shown once throughout, also while a further copy is
// started by hand.
TEST_F(PopupDaemonTest, AHandStartedPopupIsWatchedAndNeverDoubled) {
    ASSERT_TRUE(copyPopupIntoBundle());
    const int ready = popupLogCount("notification service: notification-standin");
    pid_t first = startByHand();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(waitFor([&] { return popupLogCount("notification service: notification-standin") > ready; }, 10));
    startAgent();
    const std::string own = "Quorix Agent[" + std::to_string(agent) + "]: ";
    ASSERT_TRUE(waitWatched(first));

    // A further copy by hand gives way; one notice, one notification.
    pid_t another = startByHand();
    ASSERT_GT(another, 0);
    int status = -1;
    ASSERT_TRUE(waitFor([&] { return waitpid(another, &status, WNOHANG) == another; }, 15));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(writeNotice("jobid=31"));
    auto shown = bus.waitForNotifications(1, 10);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].body, "jobid: 31");

    // Its end brings exactly one new popup, which shows the next notice once.
    const int connected = popupLogCount("notification service: notification-standin");
    EXPECT_EQ(endChild(first, SIGKILL, 5) & 0x7f, SIGKILL);
    pid_t next = waitForPopupOf(kUser, first);
    ASSERT_GT(next, 0);
    ASSERT_TRUE(waitWatched(next));
    ASSERT_TRUE(waitFor([&] { return popupLogCount("notification service: notification-standin") > connected; }, 10));
    ASSERT_TRUE(writeNotice("jobid=32"));
    shown = bus.waitForNotifications(2, 10);
    usleep(500000);  // a doubled notice would arrive meanwhile
    shown = bus.notifications();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].body, "jobid: 32");
    const std::string opened = own + "opened " QUORIX_POPUP_BUNDLE " as nobody";
    EXPECT_EQ(agenttest::logCount(opened), 1);
    EXPECT_EQ(waitForPopupOf(kUser, 0), next);

    // A copy by hand races the agent's next popup, started right after the
    // watched one ended or right after the agent opened its next one:
    // whichever loses the name ends at once with success, the agent watches
    // the one that runs and opens no more, and a notice is shown once.
    pid_t watched = next;
    int openings = 2;
    for (bool afterOpening : {false, true}) {
        SCOPED_TRACE(afterOpening ? "after the agent opened its next popup" : "as soon as the watched one ended");
        const int before = agenttest::logCount(opened);
        ASSERT_TRUE(stopProcess(watched, SIGKILL, 5));
        if (afterOpening) {
            ASSERT_TRUE(waitFor([&] { return agenttest::logCount(opened) > before; }, 15));
        }
        pid_t racer = startByHand();
        ASSERT_GT(racer, 0);
        bool racerEnded = false;
        std::vector<pid_t> running;
        ASSERT_TRUE(waitFor([&] {
            int status = 0;
            if (!racerEnded && waitpid(racer, &status, WNOHANG) == racer) {
                racerEnded = true;
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            }
            running.clear();
            for (pid_t pid : agenttest::processesWith(kPattern))
                if (agenttest::realUid(pid) == static_cast<long>(kUser)) running.push_back(pid);
            if (!racerEnded) running.push_back(racer);
            return running.size() == 1;
        }, 15));
        watched = running[0];
        ASSERT_TRUE(waitWatched(watched));
        usleep(2000000);  // the agent's whole cycle of reopening takes well under a second here
        EXPECT_TRUE(processAlive(watched));
        EXPECT_LE(agenttest::logCount(opened), before + 1);
        openings = agenttest::logCount(opened);
        ASSERT_TRUE(waitFor([&] {
            return popupLogCount("[" + std::to_string(watched) + "]: notification service: notification-standin") > 0;
        }, 10));
        const size_t count = bus.notifications().size();
        ASSERT_TRUE(writeNotice("jobid=33&after=" + std::to_string(afterOpening)));
        bus.waitForNotifications(count + 1, 10);
        usleep(500000);
        shown = bus.notifications();
        ASSERT_EQ(shown.size(), count + 1);
        EXPECT_EQ(shown.back().body, "jobid: 33\nafter: " + std::to_string(afterOpening));
    }
    EXPECT_EQ(agenttest::logCount(opened), openings);
}

// The user at the console changes while the popup is watched: the new
// console user gets a popup of its own, the one of the user who left keeps
// running, and is watched again (not opened a second time) once that user
// is back at the console.
TEST_F(PopupDaemonTest, ThePopupFollowsTheUserAtTheConsole) {
    ASSERT_TRUE(copyPopupIntoBundle());
    startAgent();
    const std::string own = "Quorix Agent[" + std::to_string(agent) + "]: ";
    pid_t first = waitForPopupOf(kUser, 0);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(waitForSyslog(own + "monitoring process: " + std::to_string(first), 10));

    const uid_t kOther = 1;  // daemon
    ASSERT_TRUE(agenttest::setConsoleOwner(kOther));
    pid_t other = waitForPopupOf(kOther, 0);
    ASSERT_GT(other, 0) << "no popup for the new console user";
    EXPECT_TRUE(processAlive(first));

    ASSERT_TRUE(agenttest::setConsoleOwner(kUser));
    const std::string id = std::to_string(first);
    ASSERT_TRUE(waitFor([&] {
        return agenttest::logCount(own + "popup dialog found, process id: " + id) +
                   agenttest::logCount(own + "new process id: " + id) > 0;
    }, 10));
    EXPECT_EQ(agenttest::logCount(own + "opened /Applications/Quorix/QuorixBillingPopup.app as nobody"), 1);
    // Watched again: its end brings the next one.
    ASSERT_TRUE(stopProcess(first, SIGKILL, 5));
    EXPECT_GT(waitForPopupOf(kUser, first), 0);
    EXPECT_TRUE(processAlive(other));
}

}  // namespace
