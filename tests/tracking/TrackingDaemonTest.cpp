#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include "CupsScheduler.h"
#include "Preferences.h"
#include "Sandbox.h"
#include "TrackingTestSupport.h"

using namespace qxtest;
using namespace trackingtest;

namespace {

std::string spoolName(int jobId, int document) {
    char name[32];
    snprintf(name, sizeof name, "d%.5d-%.3d", jobId, document);
    return name;
}

std::string activityPath(int jobId) { return kActivities + "activity_" + std::to_string(jobId) + ".xml"; }

// The value of an attribute in a saved activity document.
std::string documentValue(int jobId, const std::string& attribute) {
    std::string text = readFile(activityPath(jobId));
    size_t at = text.find(" " + attribute + "=\"");
    if (at == std::string::npos) return "";
    at += attribute.size() + 3;
    return text.substr(at, text.find('"', at) - at);
}

class TrackingDaemonTest : public TrackingDaemonFixture {
protected:
    std::vector<std::string> queues() const override { return {"Q1", "Q2"}; }

    void SetUp() override {
        setenv("QX_CUPS_FAILING_BACKEND", "1", 1);  // a device that aborts its jobs
        CupsSchedulerTest::SetUp();
        prepareTrackingHost("6");
        writeConfig({{"Q1", true}, {"Q2", false}});
        writeFile("/tmp/doc.ps", "%!PS-Adobe-3.0\n%%Pages: 2\n%%EndComments\n%%Page: 1 1\nshowpage\n%%Page: 2 2\nshowpage\n%%EOF\n");
    }

    void TearDown() override {
        if (HasFailure()) {
            for (const auto& line : syslogLines()) std::cerr << line << "\n";
        }
        openMeasurementGate();
        if (daemonPid_ > 0) stopDaemon();
        CupsSchedulerTest::TearDown();
    }

    void startDaemon() { startTrackingDaemon({"first read lastJobId", "starting poll tracking"}, 5, 15); }
    // SIGTERM; returns the daemon's exit status.
    int stopDaemon() { return signalTrackingDaemon(SIGTERM, 30); }
    // The daemon's exit status, -1 when it did not end normally in time.
    int waitForEnd() { return waitForTrackingDaemonEnd(30); }

    int print(const std::string& queue, const std::vector<std::string>& options = {}) {
        int id = CupsScheduler::submit(queue, {"/tmp/doc.ps"}, options);
        EXPECT_GT(id, 0);
        return id;
    }

    // One job being measured (held at the gate) and one queued behind it.
    void measureOneAndQueueOne(int* measured, int* queued) {
        *measured = print("Q1", {"-o", "media=A4"});
        ASSERT_TRUE(waitFor([] { return measurementsStarted() > 0; }, 20));
        *queued = print("Q1", {"-o", "media=A4"});
        ASSERT_TRUE(waitForSyslog("-put job in queue: " + std::to_string(*queued), 20));
    }

    static bool waitForActivity(int jobId, double seconds = 20) {
        return waitFor([&] { return activityJobIds().count(jobId) > 0; }, seconds);
    }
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
    writeConfig({{"Q1", true}, {"Q2", true}});
    print("Q1");  // a change in the spool folder makes the daemon look again
    ASSERT_TRUE(waitFor([&] { return countLines("printer configuration changed") > reloads; }, 20));
    int nowTracked = print("Q2");
    ASSERT_TRUE(waitForActivity(nowTracked));
    EXPECT_EQ(activityJobIds().count(untracked), 0u);  // jobs before the start stay untracked

    // Stopping it again is picked up as well.
    writeConfig({{"Q1", true}, {"Q2", false}});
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
    EXPECT_EQ(countLoggedLines("posting job to repository", 10), 10);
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
    for (int id : expected) EXPECT_EQ(countLoggedLines("job: " + std::to_string(id) + ", ", 1), 1) << id;
}

TEST_F(TrackingDaemonTest, PollingMode) {
    Preferences prefs;
    prefs.setValue(QUORIX_SECTION, "polltracking", "True");
    prefs.setValue(QUORIX_SECTION, "jobcheckinterval", "3");
    startDaemon();
    int job = print("Q1");
    ASSERT_TRUE(waitForActivity(job, 20));
    EXPECT_FALSE(fileExists("/Applications/Quorix/QuorixBillingPopup.app/Contents/Resources/Temp/d00001-001"));
    // Measured from its copy, as in the event-driven mode.
    EXPECT_EQ(documentValue(job, "pages"), "2");
    EXPECT_EQ(countLines("color process failed"), 0);
    EXPECT_EQ(stopDaemon(), 0);
}

// A stop while a job is being measured and another waits in the queue:
// after it every found job is written exactly once. A stop cuts the
// measurement short; the attempt it cut short writes nothing.
enum class StopKind { Killed, DrainRunsOut, StopCutsMeasuring };

class StopWhileMeasuringTest : public TrackingDaemonTest, public ::testing::WithParamInterface<StopKind> {};

INSTANTIATE_TEST_SUITE_P(Stops, StopWhileMeasuringTest,
                         ::testing::Values(StopKind::Killed, StopKind::DrainRunsOut, StopKind::StopCutsMeasuring),
                         [](const auto& info) {
                             switch (info.param) {
                             case StopKind::Killed: return "Killed";
                             case StopKind::DrainRunsOut: return "DrainRunsOut";
                             default: return "StopCutsMeasuring";
                             }
                         });

TEST_P(StopWhileMeasuringTest, EveryFoundJobWrittenOnce) {
    // The queued job looks its media up in the standard paper sizes.
    writeFile("/Applications/Quorix/PaperSizes.xml",
              "<?xml version=\"1.0\"?>\n<papersizes version=\"1\">"
              "<papersize name=\"A4\" width=\"2100\" length=\"2970\" active=\"true\"/></papersizes>\n");
    if (GetParam() == StopKind::DrainRunsOut) setenv("QUORIX_TEST_DRAIN_SECONDS", "1", 1);
    installMeasurementGate();
    startDaemon();
    int measured = 0, queued = 0;
    measureOneAndQueueOne(&measured, &queued);

    switch (GetParam()) {
    case StopKind::Killed:
        kill(daemonPid_, SIGKILL);
        waitForEnd();
        // Meanwhile the copies went, and CUPS purged the queued job's data.
        for (const auto& name : filesIn(kTemp)) unlink((kTemp + name).c_str());
        unlink(("/var/spool/cups/" + spoolName(queued, 1)).c_str());
        startDaemon();
        openMeasurementGate();
        break;
    case StopKind::DrainRunsOut:
        EXPECT_EQ(stopDaemon(), 0);
        EXPECT_TRUE(waitForSyslog("stopped with 2 jobs not written", 5));
        startDaemon();
        openMeasurementGate();
        break;
    case StopKind::StopCutsMeasuring:
        // Ends with the gate still closed: nothing waits for the measurement.
        EXPECT_EQ(stopDaemon(), 0);
        EXPECT_TRUE(waitForSyslog("job " + std::to_string(measured) + " left for the next start", 5));
        EXPECT_TRUE(waitForSyslog("stopped with 2 jobs not written", 5));
        openMeasurementGate();
        startDaemon();
        break;
    }

    ASSERT_TRUE(waitForActivity(measured));
    ASSERT_TRUE(waitForActivity(queued));
    EXPECT_EQ(documentValue(measured, "pages"), "2") << "measured from a copy";
    if (GetParam() == StopKind::Killed) {
        EXPECT_EQ(documentValue(queued, "pages"), "1") << "no data left to measure";
        EXPECT_TRUE(waitForSyslog("print data of job " + std::to_string(queued) + " is gone", 5));
    } else {
        EXPECT_EQ(documentValue(queued, "pages"), "2");
    }
    for (int id : {measured, queued}) {
        int cutShort = countLines("job " + std::to_string(id) + " left for the next start");
        EXPECT_EQ(countLoggedLines("job: " + std::to_string(id) + ", ", cutShort + 1) - cutShort, 1) << id;
    }
    EXPECT_TRUE(waitFor([] { return filesIn(kTemp).empty(); }, 5));
}

// Jobs 1-4 were written and uploaded; the daemon then starts while CUPS is
// down. Nothing may be billed again once CUPS is back.
TEST_F(TrackingDaemonTest, RestartWhileCupsIsDownBillsNothingAgain) {
    startDaemon();
    std::set<int> uploaded;
    for (int i = 0; i < 4; ++i) uploaded.insert(print("Q1"));
    ASSERT_TRUE(waitFor([&] { return activityJobIds() == uploaded; }, 30));
    for (int id : uploaded) unlink(activityPath(id).c_str());
    EXPECT_EQ(stopDaemon(), 0);

    CupsScheduler::stop();
    startDaemon();
    ASSERT_TRUE(CupsScheduler::start(queues()));
    int next = print("Q1");
    ASSERT_TRUE(waitForActivity(next));
    EXPECT_EQ(activityJobIds(), std::set<int>{next});
}

// CUPS goes away while a job waits to be measured: the job is written once
// CUPS answers again.
TEST_F(TrackingDaemonTest, CupsStoppedWhileAJobWaits) {
    setenv("QUORIX_TEST_RETRY_SECONDS", "1", 1);
    installMeasurementGate();
    startDaemon();
    int measured = 0, queued = 0;
    measureOneAndQueueOne(&measured, &queued);
    CupsScheduler::stop();
    openMeasurementGate();
    ASSERT_TRUE(waitForActivity(measured));
    ASSERT_TRUE(waitForSyslog("-get job from queue: " + std::to_string(queued), 20));
    ASSERT_TRUE(waitForSyslog("Unable to connect to localhost on port 631", 20));
    EXPECT_EQ(activityJobIds().count(queued), 0u);

    ASSERT_TRUE(CupsScheduler::start(queues()));
    ASSERT_TRUE(waitForActivity(queued));
    EXPECT_EQ(documentValue(queued, "pages"), "2");
    EXPECT_EQ(countLoggedLines("job: " + std::to_string(queued) + ", ", 1), 1);
    EXPECT_TRUE(waitFor([] { return filesIn(kTemp).empty(); }, 5));
}

// The Activities folder is full: the document follows once there is room.
TEST_F(TrackingDaemonTest, FullActivitiesFolderDelaysTheDocument) {
    setenv("QUORIX_TEST_RETRY_SECONDS", "1", 1);
    ASSERT_NO_FATAL_FAILURE(
        mountFullFolder(kActivities, "size=16k,mode=0770", "qx-full", kActivities + "filler", 64 * 1024));
    struct statvfs fs;
    ASSERT_EQ(statvfs(kActivities.c_str(), &fs), 0);
    ASSERT_EQ(fs.f_bavail, 0u);

    startDaemon();
    int job = print("Q1");
    ASSERT_TRUE(waitForSyslog("failed to save activity to file (28)", 20));
    EXPECT_EQ(activityJobIds().count(job), 0u);

    unlink((kActivities + "filler").c_str());
    ASSERT_TRUE(waitForActivity(job));
    EXPECT_EQ(documentValue(job, "pages"), "2");
    EXPECT_TRUE(waitFor([] { return filesIn(kTemp).empty(); }, 5));
}

// Once a job's document is written the Temp folder holds nothing of it:
// not the copies of a third document, not a copy made again of the newest
// job after it was handled.
TEST_F(TrackingDaemonTest, TempHoldsNothingOnceDocumentsAreWritten) {
    writeFile("/tmp/one.ps", "%!PS-Adobe-3.0\n%%Pages: 1\n%%EndComments\n%%Page: 1 1\nshowpage\n%%EOF\n");
    writeFile("/tmp/three.ps", "%!PS-Adobe-3.0\n%%Pages: 3\n%%EndComments\n%%Page: 1 1\nshowpage\n"
                               "%%Page: 2 2\nshowpage\n%%Page: 3 3\nshowpage\n%%EOF\n");
    startDaemon();
    int single = print("Q1");
    int several = CupsScheduler::submit("Q1", {"/tmp/doc.ps", "/tmp/one.ps", "/tmp/three.ps"});
    ASSERT_GT(several, 0);
    ASSERT_TRUE(waitForActivity(single));
    ASSERT_TRUE(waitForActivity(several));
    EXPECT_EQ(documentValue(several, "pages"), "6") << "2 + 1 + 3 pages";
    EXPECT_TRUE(waitFor([] { return filesIn(kTemp).empty(); }, 5));

    // A pass with nothing new, as after any change in the spool folder.
    int passes = countLines("reading(m)");
    writeFile("/var/spool/cups/oktoremove.tmp", "1");
    ASSERT_TRUE(waitFor([&] { return countLines("reading(m)") > passes; }, 20));
    EXPECT_EQ(filesIn(kTemp), std::vector<std::string>{});

    // A job copied while it was held, then aborted by its printer: it never
    // gets a document, and its copy goes too.
    writeConfig({{"Q1", true}, {"Q2", true}});
    ASSERT_EQ(runCommand({"lpadmin", "-h", "localhost:631", "-p", "Q2", "-v", "failing:/"}).exitStatus, 0);
    writeFile("/var/spool/cups/oktoremove.tmp", "2");
    ASSERT_TRUE(waitFor([] { return countLines("reading(m) \\\\sbx-host\\Q2") > 0; }, 20));
    int aborted = print("Q2", {"-H", "hold"});
    ASSERT_TRUE(waitFor([&] { return fileExists(kTemp + spoolName(aborted, 1)); }, 20));
    ASSERT_EQ(runCommand({"lp", "-h", "localhost:631", "-i", std::to_string(aborted), "-H", "resume"}).exitStatus, 0);
    ASSERT_TRUE(CupsScheduler::waitCompleted(aborted, 20));
    EXPECT_TRUE(waitFor([] { return filesIn(kTemp).empty(); }, 10)) << filesIn(kTemp).size();
    EXPECT_FALSE(fileExists(activityPath(aborted)));
}

// What a stop left in the state file decides what happens at the start: a
// job recorded as written is published and never measured again; a job
// found but not recorded as written is measured again (its half-written
// draft replaced); a job CUPS no longer knows gets no document.
TEST_F(TrackingDaemonTest, StateFileDecidesWhatIsWrittenAfterAStop) {
    int written = print("Q1");
    int drafted = print("Q1");
    int found = print("Q1");
    for (int id : {written, drafted, found}) ASSERT_TRUE(CupsScheduler::waitCompleted(id, 10));
    makeDirs(kActivities);
    const std::string recorded = "<activities><activity jobid=\"" + std::to_string(written) + "\"/></activities>";
    writeFile(kActivities + "activity_" + std::to_string(written) + ".partial", recorded);
    writeFile(kActivities + "activity_" + std::to_string(drafted) + ".partial", "<activities><activ");
    writeFile(kState, "<?xml version=\"1.0\"?>\n<trackingstate><device name=\"\\\\sbx-host\\Q1\" lastjobid=\"" +
                          std::to_string(found) + "\"><pending jobid=\"" + std::to_string(drafted) +
                          "\"/><pending jobid=\"" + std::to_string(found) +
                          "\"/><pending jobid=\"999\"/></device><written jobid=\"" + std::to_string(written) +
                          "\"/></trackingstate>\n");

    startDaemon();
    ASSERT_TRUE(waitForActivity(drafted));
    ASSERT_TRUE(waitForActivity(found));
    EXPECT_EQ(readFile(activityPath(written)), recorded);
    EXPECT_EQ(documentValue(drafted, "pages"), "2");
    EXPECT_EQ(countLines("job: " + std::to_string(written) + ", "), 0);
    for (int id : {drafted, found}) EXPECT_EQ(countLoggedLines("job: " + std::to_string(id) + ", ", 1), 1) << id;
    ASSERT_TRUE(waitForSyslog("job 999 is not known to cups, no activity", 10));
    EXPECT_FALSE(fileExists(activityPath(999)));
    ASSERT_TRUE(waitFor([] { return readFile(kState).find("pending") == std::string::npos; }, 10));

    // Later passes hand none of them over again.
    int passes = countLines("reading(m)");
    int next = print("Q1");
    ASSERT_TRUE(waitForActivity(next));
    ASSERT_TRUE(waitFor([&] { return countLines("reading(m)") > passes; }, 10));
    EXPECT_EQ(countLines("job 999 is not known to cups"), 1);
    for (int id : {written, drafted, found}) EXPECT_LE(countLines("job: " + std::to_string(id) + ", "), 1) << id;
}

// ---------------------------------------------------------------------------
// Every job is billed once at any load: CUPS forgetting jobs, long queues,
// ids starting again, a full Temp folder, and nothing left behind.

std::set<int> allOf(const std::set<int>& ids, const std::set<int>& have) {
    std::set<int> missing;
    for (int id : ids)
        if (!have.count(id)) missing.insert(id);
    return missing;
}

std::string missingText(const std::set<int>& ids) {
    std::string text;
    for (int id : allOf(ids, activityJobIds())) text += std::to_string(id) + " ";
    return text;
}

bool cupsCommand(const std::vector<std::string>& argv) {
    std::vector<std::string> full = argv;
    full.insert(full.begin() + 1, {"-h", "localhost:631"});
    return runCommand(full).exitStatus == 0;
}

// CUPS purges finished jobs beyond MaxJobs while their documents wait to be
// measured: each is written from what was kept when its data was copied.
TEST_F(TrackingDaemonTest, JobsCupsPurgesWhileMeasuringIsSlowAreWritten) {
    CupsScheduler::setMaxJobs(3);
    CupsScheduler::stop();
    ASSERT_TRUE(CupsScheduler::start(queues()));
    installMeasurementGate();
    startDaemon();
    std::set<int> jobs;
    jobs.insert(print("Q1", {"-t", "first"}));
    ASSERT_TRUE(waitFor([] { return measurementsStarted() > 0; }, 20));
    for (int i = 0; i < 6; ++i) {
        int id = print("Q1", {"-t", "report " + std::to_string(i)});
        jobs.insert(id);
        ASSERT_TRUE(waitForSyslog("-put job in queue: " + std::to_string(id), 20));
    }
    openMeasurementGate();
    ASSERT_TRUE(waitFor([&] { return allOf(jobs, activityJobIds()).empty(); }, 60)) << missingText(jobs);
    for (int id : jobs) {
        EXPECT_EQ(documentValue(id, "pages"), "2") << id;
        EXPECT_EQ(countLoggedLines("job: " + std::to_string(id) + ", ", 1), 1) << id;
    }
    EXPECT_GE(countLines("written from what was kept"), 1) << "CUPS purged some of them";
    EXPECT_EQ(documentValue(*jobs.rbegin(), "name"), "report 5");
    EXPECT_TRUE(waitFor([] { return filesIn(kTemp).empty(); }, 10));
}

// Jobs copied while their queue was paused end, and CUPS purges them, while
// the daemon is down: no pass ever saw them finished, and each is written.
TEST_F(TrackingDaemonTest, JobsPurgedBeforeAnyPassSawThemEndAreWritten) {
    CupsScheduler::setMaxJobs(4);
    CupsScheduler::stop();
    ASSERT_TRUE(CupsScheduler::start(queues()));
    startDaemon();
    ASSERT_TRUE(cupsCommand({"cupsdisable", "Q1"}));
    std::set<int> paused = {print("Q1", {"-t", "paused"}), print("Q1", {"-t", "paused"})};
    ASSERT_TRUE(waitFor([&] {
        for (int id : paused)
            if (!fileExists(kTemp + spoolName(id, 1))) return false;
        return true;
    }, 20));
    EXPECT_EQ(stopDaemon(), 0);

    ASSERT_TRUE(cupsCommand({"cupsenable", "Q1"}));
    // Limits for a busy machine: on a quiet one each wait ends in moments.
    for (int id : paused) ASSERT_TRUE(CupsScheduler::waitCompleted(id, 60));
    std::set<int> later;
    for (int i = 0; i < 4; ++i) later.insert(print("Q1"));
    for (int id : later) ASSERT_TRUE(CupsScheduler::waitCompleted(id, 60));
    CommandResult listed = runCommand({"lpstat", "-h", "localhost:631", "-W", "all", "-o"});
    for (int id : paused) ASSERT_EQ(listed.output.find("Q1-" + std::to_string(id) + " "), std::string::npos) << listed.output;

    startDaemon();
    writeFile("/var/spool/cups/oktoremove.tmp", "1");  // wakes the watch; a job would purge another
    std::set<int> expected = paused;
    expected.insert(later.begin(), later.end());
    ASSERT_TRUE(waitFor([&] { return allOf(expected, activityJobIds()).empty(); }, 90)) << missingText(expected);
    for (int id : paused) {
        EXPECT_EQ(documentValue(id, "pages"), "2") << id;
        EXPECT_EQ(documentValue(id, "name"), "paused") << "the job's attributes were kept";
        EXPECT_EQ(countLoggedLines("job: " + std::to_string(id) + ", ", 1), 1) << id;
    }
    EXPECT_TRUE(waitFor([] { return filesIn(kTemp).empty(); }, 10));
}

// CUPS finishes jobs and purges them (MaxJobs) long before the tracker's
// next pass, here held back until CUPS has forgotten the first jobs: each job
// of a tracked queue is taken in the moment its data arrives and billed
// exactly once, with its own attributes; a job of an untracked queue is not.
TEST_F(TrackingDaemonTest, JobsCupsPurgesBeforeAnyPassAreBilledOnce) {
    CupsScheduler::setMaxJobs(10);
    CupsScheduler::stop();
    ASSERT_TRUE(CupsScheduler::start(queues()));
    const std::string hold = "/tmp/hold-passes";
    writeFile(hold, "");
    setenv("QUORIX_TEST_HOLD_PASSES", hold.c_str(), 1);
    startDaemon();
    std::map<int, std::string> tracked;
    std::set<int> untracked;
    for (int i = 0; i < 24; ++i) {
        const std::string title = "report " + std::to_string(i);
        bool onTracked = i % 4 != 3;
        int id = print(onTracked ? "Q1" : "Q2", {"-t", title});
        ASSERT_GT(id, 0);
        if (onTracked) {
            tracked[id] = title;
            char kept[16];
            snprintf(kept, sizeof kept, "c%.5d", id);
            // Taken in before the next job comes: the test never races the purge.
            ASSERT_TRUE(waitFor([&] { return fileExists(kTemp + spoolName(id, 1)) && fileExists(kTemp + kept); }, 20))
                << "job " << id << " was not taken in";
        } else {
            untracked.insert(id);
        }
        ASSERT_TRUE(CupsScheduler::waitCompleted(id, 20));
    }
    const int firstTracked = tracked.begin()->first;
    ASSERT_TRUE(waitFor([&] {
        return runCommand({"lpstat", "-h", "localhost:631", "-W", "all", "-o"}).output.find("Q1-" + std::to_string(firstTracked) + " ") ==
               std::string::npos;
    }, 20)) << "CUPS did not purge the first job";
    EXPECT_EQ(countLines("checking for new jobs"), 0) << "no pass ran before CUPS purged the first jobs";

    unlink(hold.c_str());
    std::set<int> jobs;
    for (const auto& job : tracked) jobs.insert(job.first);
    ASSERT_TRUE(waitFor([&] { return allOf(jobs, activityJobIds()).empty(); }, 60)) << missingText(jobs);
    std::map<int, int> documents = documentsPerJob();
    for (const auto& job : tracked) {
        EXPECT_EQ(documents[job.first], 1) << job.first;
        EXPECT_EQ(documentValue(job.first, "pages"), "2") << job.first;
        EXPECT_EQ(documentValue(job.first, "name"), job.second) << job.first;
        EXPECT_EQ(countLoggedLines("job: " + std::to_string(job.first) + ", ", 1), 1) << job.first;
    }
    for (int id : untracked) EXPECT_EQ(documents.count(id), 0u) << id;
    EXPECT_GE(countLines("written from what was kept"), 1);
    EXPECT_TRUE(waitFor([] { return filesIn(kTemp).empty(); }, 10)) << filesIn(kTemp).size();
}

// A paused queue holds more unfinished jobs than any fixed list would, and a
// later job (held, then cancelled) ends before them: every one of them is
// billed once the queue runs again, across a restart too.
TEST_F(TrackingDaemonTest, EveryJobOfALongPausedQueueIsBilled) {
    Preferences().setValue(QUORIX_SECTION, "disablecolordetection", "true");  // counting is enough here
    startDaemon();
    ASSERT_TRUE(cupsCommand({"cupsdisable", "Q1"}));
    std::set<int> waiting;
    for (int i = 0; i < 70; ++i) waiting.insert(print("Q1"));
    int cancelled = print("Q1", {"-H", "hold"});
    ASSERT_TRUE(cupsCommand({"cancel", std::to_string(cancelled)}));
    ASSERT_TRUE(waitForSyslog("new job detected " + std::to_string(cancelled), 20));
    ASSERT_TRUE(waitFor([&] { return readFile(kState).find("waiting jobid=\"" + std::to_string(*waiting.rbegin())) != std::string::npos; }, 20));
    EXPECT_EQ(stopDaemon(), 0);
    EXPECT_EQ(countLines("will not be tracked"), 0);

    ASSERT_TRUE(cupsCommand({"cupsenable", "Q1"}));
    for (int id : waiting) ASSERT_TRUE(CupsScheduler::waitCompleted(id, 20));
    startDaemon();
    print("Q1");  // wakes the watch
    ASSERT_TRUE(waitFor([&] { return allOf(waiting, activityJobIds()).empty(); }, 60)) << missingText(waiting);
    for (int id : waiting) EXPECT_EQ(countLoggedLines("job: " + std::to_string(id) + ", ", 1), 1) << id;
}

// CUPS loses its job history and gives ids again from 1: billing goes on,
// and a document of a reused id that is not uploaded yet stays as it is.
TEST_F(TrackingDaemonTest, JobIdsStartingAgainAreBilled) {
    startDaemon();
    std::set<int> before;
    for (int i = 0; i < 3; ++i) before.insert(print("Q1"));
    ASSERT_TRUE(waitFor([&] { return activityJobIds() == before; }, 30));
    const std::string first = readFile(activityPath(1));

    ASSERT_TRUE(CupsScheduler::wipeJobHistory(queues()));
    int again = print("Q1", {"-t", "after the wipe"});
    ASSERT_EQ(again, 1);
    const std::string reused = kActivities + "activity_1_2.xml";
    ASSERT_TRUE(waitFor([&] { return fileExists(reused); }, 30));
    EXPECT_TRUE(waitForSyslog("cups job ids started again", 5));
    EXPECT_EQ(readFile(activityPath(1)), first) << "the first document of id 1 is not replaced";
    EXPECT_NE(readFile(reused).find(" name=\"after the wipe\""), std::string::npos) << readFile(reused);
    int next = print("Q1");
    ASSERT_TRUE(waitFor([&] { return fileExists(kActivities + "activity_" + std::to_string(next) + "_2.xml"); }, 30));
}

// A first start killed before any pass: the jobs printed meanwhile are
// billed after the next start.
TEST_F(TrackingDaemonTest, FirstStartKilledBeforeItsFirstPass) {
    startDaemon();
    ASSERT_TRUE(waitForSyslog("waiting for monitor notification", 10));
    kill(daemonPid_, SIGKILL);
    waitForEnd();
    std::set<int> meanwhile;
    for (int i = 0; i < 3; ++i) meanwhile.insert(print("Q1"));
    for (int id : meanwhile) ASSERT_TRUE(CupsScheduler::waitCompleted(id, 10));
    startDaemon();
    int next = print("Q1");
    std::set<int> expected = meanwhile;
    expected.insert(next);
    ASSERT_TRUE(waitFor([&] { return allOf(expected, activityJobIds()).empty(); }, 30)) << missingText(expected);
}

// A full Temp folder: the job waits and is measured once there is room,
// never written with guessed figures.
TEST_F(TrackingDaemonTest, FullTempFolderDelaysTheMeasurement) {
    setenv("QUORIX_TEST_RETRY_SECONDS", "1", 1);
    const std::string filler = kTemp + ".filler";
    ASSERT_NO_FATAL_FAILURE(mountFullFolder(kTemp, "size=16k,mode=0770", "qx-temp", filler, 64 * 1024));
    struct statvfs fs;
    ASSERT_EQ(statvfs(kTemp.c_str(), &fs), 0);
    ASSERT_EQ(fs.f_bavail, 0u);

    startDaemon();
    int job = print("Q1");
    // Processed once: either it waits, or (wrongly) its document is written.
    ASSERT_TRUE(waitFor([&] {
        return countLines("job " + std::to_string(job) + " not written, trying again later") > 0 ||
               activityJobIds().count(job) > 0;
    }, 20));
    EXPECT_EQ(activityJobIds().count(job), 0u) << documentValue(job, "pages") << " pages";
    EXPECT_TRUE(waitForSyslog("no whole spool copy of job " + std::to_string(job), 5));

    unlink(filler.c_str());
    ASSERT_TRUE(waitForActivity(job));
    EXPECT_EQ(documentValue(job, "pages"), "2");
    EXPECT_EQ(countLines("color process failed"), 0);
    EXPECT_TRUE(waitFor([] { return filesIn(kTemp).empty(); }, 5));
}

// Nothing of a job stays once it is handled: not the copies of a job CUPS
// lost while the daemon was down, not an unfinished draft, not the copy of
// a waiting job its printer aborted.
TEST_F(TrackingDaemonTest, NothingOfAHandledJobStays) {
    ASSERT_TRUE(makeDirs(kTemp));
    ASSERT_TRUE(makeDirs(kActivities));
    for (const char* name : {"d00777-001", "d00777-002", "c00777", ".d00777-001.4242.part"})
        writeFile(kTemp + name, "left behind");
    writeFile(kActivities + "activity_778.partial", "<activities><activ");
    writeConfig({{"Q1", true}, {"Q2", true}});
    ASSERT_EQ(runCommand({"lpadmin", "-h", "localhost:631", "-p", "Q2", "-v", "failing:/"}).exitStatus, 0);
    startDaemon();
    EXPECT_FALSE(fileExists(kActivities + "activity_778.partial"));
    print("Q1");
    EXPECT_TRUE(waitFor([] { return filesIn(kTemp).empty() && !fileExists(kTemp + ".d00777-001.4242.part"); }, 20))
        << filesIn(kTemp).size();

    // A held job waits behind a later job that ends (cancelled); then its
    // printer aborts it.
    int aborted = print("Q2", {"-H", "hold"});
    int later = print("Q2", {"-H", "hold"});
    ASSERT_TRUE(waitFor([&] { return fileExists(kTemp + spoolName(aborted, 1)); }, 20));
    ASSERT_TRUE(cupsCommand({"cancel", std::to_string(later)}));
    ASSERT_TRUE(waitForSyslog("new job detected " + std::to_string(later), 20));
    ASSERT_TRUE(cupsCommand({"lp", "-i", std::to_string(aborted), "-H", "resume"}));
    ASSERT_TRUE(CupsScheduler::waitCompleted(aborted, 20));
    print("Q1");  // a pass after the abort
    EXPECT_TRUE(waitFor([] { return filesIn(kTemp).empty(); }, 20)) << filesIn(kTemp).size();
    EXPECT_FALSE(fileExists(activityPath(aborted)));
}

// One pass asks CUPS for its jobs once, however many printers are tracked
// (the spool folder's new jobs are asked for apart from that, at most once
// per change).
TEST_F(TrackingDaemonTest, APassListsTheJobsOnce) {
    CupsScheduler::logEveryRequest(true);
    CupsScheduler::stop();
    ASSERT_TRUE(CupsScheduler::start(queues()));
    writeConfig({{"Q1", true}, {"Q2", true}});
    startDaemon();
    ASSERT_TRUE(waitForSyslog("waiting for monitor notification", 10));
    int listings = CupsScheduler::loggedRequests("Get-Jobs");
    int passes = countLines("checking for new jobs");
    int intakes = countLines("asking cups for");
    std::set<int> jobs;
    for (int i = 0; i < 3; ++i) {
        jobs.insert(print("Q1"));
        jobs.insert(print("Q2"));
    }
    ASSERT_TRUE(waitFor([&] { return allOf(jobs, activityJobIds()).empty(); }, 30)) << missingText(jobs);
    EXPECT_EQ(stopDaemon(), 0);
    int passesRun = countLines("checking for new jobs") - passes;
    ASSERT_GT(passesRun, 0);
    EXPECT_EQ(CupsScheduler::loggedRequests("Get-Jobs") - listings, passesRun + countLines("asking cups for") - intakes);
}

}  // namespace
