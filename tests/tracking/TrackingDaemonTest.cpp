#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <set>
#include <string>

#include "CupsScheduler.h"
#include "Preferences.h"
#include "Sandbox.h"

using namespace qxtest;

namespace {

const std::string kActivities = "/Applications/Quorix/QuorixBillingPopup.app/Contents/Resources/Activities/";
const std::string kConfig = "/Applications/Quorix/QuorixTrackingConfig.xml";

std::string device(const std::string& queue, bool tracked) {
    return "<DEVICEINFO><NAME>\\\\sbx-host\\" + queue + "</NAME><ID>id-" + queue + "</ID><ISTRACKING>" +
           (tracked ? "1" : "0") + "</ISTRACKING><PROCESSFLAGS>0</PROCESSFLAGS></DEVICEINFO>";
}

void writeConfig(bool q1Tracked, bool q2Tracked) {
    std::string text = "<?xml version=\"1.0\"?>\n<DEVICELIST>" + device("Q1", q1Tracked) + device("Q2", q2Tracked) +
                       "</DEVICELIST>\n";
    std::string temp = kConfig + ".test";
    writeFile(temp, text);
    rename(temp.c_str(), kConfig.c_str());
}

std::set<int> activityJobIds() {
    std::set<int> ids;
    DIR* dir = opendir(kActivities.c_str());
    if (!dir) return ids;
    while (dirent* entry = readdir(dir)) {
        int id = 0;
        if (sscanf(entry->d_name, "activity_%d.xml", &id) == 1) ids.insert(id);
    }
    closedir(dir);
    return ids;
}

int countLines(const std::string& needle) {
    int n = 0;
    for (const auto& line : syslogLines()) n += line.find(needle) != std::string::npos;
    return n;
}

class TrackingDaemonTest : public CupsSchedulerTest {
protected:
    std::vector<std::string> queues() const override { return {"Q1", "Q2"}; }

    void SetUp() override {
        CupsSchedulerTest::SetUp();
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        makeDirs("/Applications/Quorix");
        Preferences prefs;
        prefs.setValue(QUORIX_SECTION, "serveraddress", "");  // no tracking server here
        prefs.setValue(QUORIX_SECTION, "trackloglevel", "6");
        writeConfig(true, false);
        writeFile("/tmp/doc.ps", "%!PS-Adobe-3.0\n%%Pages: 2\n%%EndComments\n%%Page: 1 1\nshowpage\n%%Page: 2 2\nshowpage\n%%EOF\n");
    }

    void TearDown() override {
        if (HasFailure()) {
            for (const auto& line : syslogLines()) std::cerr << line << "\n";
        }
        if (daemonPid_ > 0) stopDaemon();
        CupsSchedulerTest::TearDown();
    }

    void startDaemon() {
        int startsBefore = countLines("first read lastJobId") + countLines("starting poll tracking");
        CommandResult r = runCommand({programPath("quorixtracking")});
        ASSERT_EQ(r.exitStatus, 0) << r.output;
        ASSERT_TRUE(waitFor([&] { return (daemonPid_ = pidFromFile("/tmp/quorixtracking.lock")) > 0; }, 5));
        ASSERT_TRUE(waitFor([&] {
            return countLines("first read lastJobId") + countLines("starting poll tracking") > startsBefore;
        }, 15));
    }

    // SIGTERM; returns the daemon's exit status.
    int stopDaemon() {
        kill(daemonPid_, SIGTERM);
        int status = -1;
        for (int i = 0; i < 3000; ++i) {
            if (waitpid(daemonPid_, &status, WNOHANG) == daemonPid_) break;
            usleep(10000);
        }
        daemonPid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    int print(const std::string& queue) {
        int id = CupsScheduler::submit(queue, {"/tmp/doc.ps"});
        EXPECT_GT(id, 0);
        return id;
    }

    static bool waitForActivity(int jobId, double seconds = 20) {
        return waitFor([&] { return activityJobIds().count(jobId) > 0; }, seconds);
    }

    int daemonPid_ = 0;
};

TEST_F(TrackingDaemonTest, TrackedJobsBecomeActivities) {
    startDaemon();
    int untracked = print("Q2");
    int tracked = print("Q1");
    ASSERT_TRUE(waitForActivity(tracked));
    std::string text = readFile(kActivities + "activity_" + std::to_string(tracked) + ".xml");
    EXPECT_NE(text.find("pages=\"2\""), std::string::npos) << text;
    EXPECT_NE(text.find("devicename=\"\\\\sbx-host\\Q1\""), std::string::npos) << text;
    EXPECT_EQ(activityJobIds().count(untracked), 0u);

    // Starting the device in the configuration file is picked up without a restart.
    int reloads = countLines("printer configuration changed");
    writeConfig(true, true);
    print("Q1");  // a change in the spool folder makes the daemon look again
    ASSERT_TRUE(waitFor([&] { return countLines("printer configuration changed") > reloads; }, 20));
    int nowTracked = print("Q2");
    ASSERT_TRUE(waitForActivity(nowTracked));
    EXPECT_EQ(activityJobIds().count(untracked), 0u);  // jobs before the start stay untracked

    // Stopping it again is picked up as well.
    writeConfig(true, false);
    int q1 = print("Q1");
    ASSERT_TRUE(waitForActivity(q1));
    int stopped = print("Q2");
    int last = print("Q1");
    ASSERT_TRUE(waitForActivity(last));
    EXPECT_EQ(activityJobIds().count(stopped), 0u);
    EXPECT_EQ(stopDaemon(), 0);
}

TEST_F(TrackingDaemonTest, BackToBackJobsEachGiveOneDocument) {
    startDaemon();
    std::set<int> ids;
    for (int i = 0; i < 10; ++i) ids.insert(print("Q1"));
    ASSERT_TRUE(waitFor([&] { return activityJobIds() == ids; }, 40)) << activityJobIds().size();
    EXPECT_EQ(countLines("posting job to repository"), 10);
    EXPECT_EQ(countLines("color process failed"), 0);  // every job was measured from its copy
}

TEST_F(TrackingDaemonTest, NothingIsLostAcrossAStop) {
    // Jobs that finished before the very first start count as handled.
    int before = print("Q1");
    ASSERT_TRUE(CupsScheduler::waitCompleted(before, 10));
    startDaemon();
    int first = print("Q1");
    ASSERT_TRUE(waitForActivity(first));

    // A stop while jobs finish: every one of them is still written once.
    std::set<int> burst;
    for (int i = 0; i < 4; ++i) burst.insert(print("Q1"));
    usleep(1500000);
    EXPECT_EQ(stopDaemon(), 0);
    EXPECT_TRUE(waitForSyslog("quorix tracking deamon stopped", 5));

    // Jobs that finish while the daemon is down are handed over after the start.
    std::set<int> whileDown;
    for (int i = 0; i < 3; ++i) whileDown.insert(print("Q1"));
    for (int id : whileDown) ASSERT_TRUE(CupsScheduler::waitCompleted(id, 10));
    startDaemon();
    print("Q1");  // wakes the watch
    std::set<int> expected = {first};
    expected.insert(burst.begin(), burst.end());
    expected.insert(whileDown.begin(), whileDown.end());
    ASSERT_TRUE(waitFor([&] {
        std::set<int> have = activityJobIds();
        for (int id : expected) if (!have.count(id)) return false;
        return true;
    }, 40));
    EXPECT_EQ(activityJobIds().count(before), 0u);
    EXPECT_EQ(countLines("color process failed"), 0);  // jobs from while it was down were copied too
    // Exactly once: one "job: <id>," line per job.
    for (int id : expected) EXPECT_EQ(countLines("job: " + std::to_string(id) + ", "), 1) << id;
}

TEST_F(TrackingDaemonTest, PollingMode) {
    Preferences prefs;
    prefs.setValue(QUORIX_SECTION, "polltracking", "True");
    prefs.setValue(QUORIX_SECTION, "jobcheckinterval", "3");
    startDaemon();
    int job = print("Q1");
    ASSERT_TRUE(waitForActivity(job, 20));
    EXPECT_FALSE(fileExists("/Applications/Quorix/QuorixBillingPopup.app/Contents/Resources/Temp/d00001-001"));
    EXPECT_EQ(stopDaemon(), 0);
}

}  // namespace
