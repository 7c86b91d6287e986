// The billing popup program itself, started as the desktop user with that
// user's session bus, against a notification service stand-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "PopupTestSupport.h"
#include "Sandbox.h"

using namespace qxtest;
using namespace popuptest;

namespace {

const char kWatching[] = "watching /Applications/Quorix/jobnotify.res";

class BillingPopupTest : public ::testing::Test {
protected:
    void SetUp() override {
        QX_REQUIRE_SANDBOX();
        ASSERT_TRUE(copyPopupIntoBundle());
    }
    void TearDown() override {
        if (popup > 0) endChild(popup, SIGKILL, 5);
    }
    void start() {
        popup = startCopy();
        ASSERT_GT(popup, 0);
    }
    pid_t startCopy() {
        return startPopup({"XDG_RUNTIME_DIR=" + bus.runtimeDir(), "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                           "QUORIX_POPUP_RETRY_MS=100"});
    }
    // Starts the bus, the service and the popup, and waits until it is ready.
    void startAll(const std::vector<std::string>& capabilities = {"body"}) {
        ASSERT_TRUE(bus.start());
        ASSERT_TRUE(bus.startNotifications(capabilities));
        int ready = popupLogCount("notification service: notification-standin");
        int watching = popupLogCount(kWatching);
        start();
        ASSERT_TRUE(waitFor([&] { return popupLogCount("notification service: notification-standin") > ready; }, 10));
        ASSERT_TRUE(waitFor([&] { return popupLogCount(kWatching) > watching; }, 10));
    }
    // The notifications once nothing more arrives for a while.
    std::vector<Notification> settledNotifications(size_t atLeast) {
        bus.waitForNotifications(atLeast, 10);
        usleep(500000);
        return bus.notifications();
    }

    SessionBus bus;
    pid_t popup = -1;
};

TEST_F(BillingPopupTest, ShowsEachNewNoticeOnceAsADesktopNotification) {
    ASSERT_TRUE(makeDirs("/Applications/Quorix"));
    // The notice there before the popup started is old, also when its file
    // is written again.
    const std::string old = "1700000000\njobid=1&user=before";
    ASSERT_TRUE(writeFile(kNoticeFile, old));
    startAll();
    ASSERT_TRUE(writeFile(kNoticeFile, old));
    usleep(500000);  // taken before the next one arrives

    ASSERT_TRUE(writeNotice("jobid=12&user=ann lee&cost=0.30"));
    auto shown = settledNotifications(1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].app, "Quorix Billing Popup");
    EXPECT_EQ(shown[0].replaces, "0");
    EXPECT_EQ(shown[0].icon, "printer");
    EXPECT_EQ(shown[0].summary, "Quorix print job");
    EXPECT_EQ(shown[0].body, "jobid: 12\nuser: ann lee\ncost: 0.30");
    EXPECT_EQ(shown[0].timeout, "-1");

    // The same notice written again is not new.
    std::string same = readFile(kNoticeFile);
    ASSERT_TRUE(writeFile(kNoticeFile, same));
    // A notice that replaces the file by a rename is.
    ASSERT_TRUE(writeFile("/Applications/Quorix/.jobnotify.new", "1700000001\njobid=13"));
    ASSERT_EQ(rename("/Applications/Quorix/.jobnotify.new", kNoticeFile), 0);
    shown = settledNotifications(2);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].body, "jobid: 13");
    EXPECT_EQ(popupLogCount("job notice shown"), 2);
    EXPECT_EQ(popupLogCount("starting quorix billing popup 3.3.1.0"), 1);
}

// The wait status of our child pid once it ended by itself; -1 when it still
// runs after seconds.
int endedBySelf(pid_t pid, double seconds) {
    int status = -1;
    return waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds) ? status : -1;
}

const char kGivesWay[] = "another billing popup (process id ";

// One popup per desktop session: a second copy of the same user, started
// beside a running one or racing it while the session bus is not there
// yet, ends at once with success, and each notice is shown exactly once.
TEST_F(BillingPopupTest, OneCopyPerSessionShowsEachNotice) {
    ASSERT_TRUE(makeDirs("/Applications/Quorix"));
    ASSERT_TRUE(writeFile(kNoticeFile, "1700000000\njobid=1&user=before"));
    for (bool busFirst : {true, false}) {
        SCOPED_TRACE(busFirst ? "beside a running copy" : "both waiting for the bus");
        const int givenWay = popupLogCount(kGivesWay);
        pid_t other = -1;
        if (busFirst) {
            startAll();
            other = startCopy();
        } else {
            const int waiting = popupLogCount("cannot show job notices: no session bus");
            start();
            other = startCopy();
            ASSERT_TRUE(waitFor([&] { return popupLogCount("cannot show job notices: no session bus") == waiting + 2; },
                                10));
            ASSERT_TRUE(bus.start());
            ASSERT_TRUE(bus.startNotifications());
        }
        ASSERT_GT(other, 0);
        // Whichever copy lost ends, with success and one line saying why.
        pid_t lost = -1;
        int status = -1;
        ASSERT_TRUE(waitFor([&] {
            for (pid_t pid : {popup, other})
                if (waitpid(pid, &status, WNOHANG) == pid) lost = pid;
            return lost > 0;
        }, 10));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(popupLogCount(kGivesWay), givenWay + 1);
        pid_t kept = lost == popup ? other : popup;
        popup = kept;
        ASSERT_EQ(endedBySelf(kept, 1), -1);
        ASSERT_TRUE(waitFor([] { return popupLogCount("notification service: notification-standin") > 0; }, 10));

        // The notice there before either started stays old; a new one is
        // shown once.
        ASSERT_TRUE(writeNotice("jobid=21&busfirst=" + std::to_string(busFirst)));
        auto shown = settledNotifications(1);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].body, "jobid: 21\nbusfirst: " + std::to_string(busFirst));
        EXPECT_TRUE(processAlive(kept));
        endChild(popup, SIGKILL, 5);
        popup = -1;
        bus.stop();
    }
}

TEST_F(BillingPopupTest, NoticeTextIsNeverTakenAsMarkup) {
    ASSERT_TRUE(makeDirs("/Applications/Quorix"));
    const std::string notice = "<b>q3</b> & <i>co";  // no query: shown as it is
    struct Case {
        std::vector<std::string> capabilities;
        const char* body;
    } cases[] = {
        {{"body", "body-markup"}, "&lt;b&gt;q3&lt;/b&gt; &amp; &lt;i&gt;co"},
        {{"body"}, "<b>q3</b> & <i>co"},
    };
    for (const auto& c : cases) {
        startAll(c.capabilities);
        ASSERT_TRUE(writeNotice(notice));
        auto shown = bus.waitForNotifications(1, 10);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].body, c.body);
        endChild(popup, SIGKILL, 5);
        popup = -1;
        bus.stop();
        unlink(kNoticeFile);
    }
}

TEST_F(BillingPopupTest, WaitsQuietlyForTheBusTheServiceAndItsFolder) {
    // No bus and no notification service yet.
    start();
    ASSERT_TRUE(waitFor([] { return popupLogCount("cannot show job notices: no session bus") == 1; }, 10));
    ASSERT_TRUE(waitFor([] { return popupLogCount(kWatching) == 1; }, 10));
    usleep(1000000);  // some ten tries more
    ASSERT_TRUE(processAlive(popup));
    EXPECT_EQ(popupLogCount("cannot show job notices: no session bus"), 1);
    EXPECT_EQ(popupLogCount("cannot"), 1);
    EXPECT_EQ(popupLogCount(kWatching), 1);
    ASSERT_TRUE(bus.start());
    usleep(500000);  // the bus without a notification service: still the same wait
    EXPECT_EQ(popupLogCount("cannot"), 1);

    // A notice that arrives meanwhile waits for the service.
    ASSERT_TRUE(writeNotice("jobid=5"));
    usleep(300000);
    ASSERT_TRUE(bus.startNotifications());
    auto shown = bus.waitForNotifications(1, 10);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].body, "jobid: 5");
    EXPECT_EQ(popupLogCount("notification service: notification-standin"), 1);

    // The service goes and comes back: one line again, and the notice
    // written meanwhile is shown once it is back.
    bus.stopNotifications();
    ASSERT_TRUE(writeNotice("jobid=6"));
    ASSERT_TRUE(waitFor([] { return popupLogCount("cannot show job notices") == 2; }, 5));
    usleep(500000);
    EXPECT_EQ(popupLogCount("cannot show job notices"), 2);
    ASSERT_TRUE(bus.startNotifications());
    shown = bus.waitForNotifications(1, 10);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].body, "jobid: 6");

    // The folder moves away (a reinstall) and comes back.
    ASSERT_EQ(rename("/Applications/Quorix", "/Applications/Quorix.old"), 0);
    ASSERT_TRUE(waitFor([] {
        return popupLogCount("cannot watch job notices: /Applications/Quorix: No such file or directory") == 1;
    }, 5));
    usleep(500000);
    EXPECT_EQ(popupLogCount("cannot watch job notices"), 1);
    ASSERT_EQ(rename("/Applications/Quorix.old", "/Applications/Quorix"), 0);
    ASSERT_TRUE(waitFor([] { return popupLogCount(kWatching) == 2; }, 5));
    ASSERT_TRUE(writeNotice("jobid=7"));
    shown = bus.waitForNotifications(2, 10);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].body, "jobid: 7");
}

TEST_F(BillingPopupTest, EndsAtOnceOnSigtermAndStartsAgainWithoutLeftovers) {
    // While waiting for a bus that is not there.
    start();
    ASSERT_TRUE(waitFor([] { return popupLogCount("cannot show job notices") == 1; }, 5));
    int status = endChild(popup, SIGTERM, 2);
    popup = -1;
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;

    // While connected and watching; then a new one starts and works, also
    // after one that was killed outright.
    ASSERT_TRUE(makeDirs("/Applications/Quorix"));
    startAll();
    status = endChild(popup, SIGTERM, 2);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    for (int sig : {SIGTERM, SIGKILL}) {
        int watching = popupLogCount(kWatching);
        start();
        ASSERT_TRUE(waitFor([&] { return popupLogCount(kWatching) > watching; }, 5));
        size_t before = bus.notifications().size();
        ASSERT_TRUE(writeNotice("after=" + std::to_string(sig)));
        ASSERT_EQ(bus.waitForNotifications(before + 1, 10).size(), before + 1);
        status = endChild(popup, sig, 2);
        popup = -1;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    }
    // It left no file of its own behind.
    CommandResult left = runCommand({"find", "/tmp", "/run", "/Applications", "/dev/shm", "-xdev", "-user",
                                     std::to_string(kUser), "-not", "-path", bus.runtimeDir(), "-not", "-path",
                                     bus.runtimeDir() + "/bus", "-not", "-name", "notifications.log"});
    EXPECT_EQ(left.output, "");
}

}  // namespace
