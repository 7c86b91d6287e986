// The measurement workers of quorixtracking with the real daemon and a
// private CUPS: a job whose documents never finish measuring holds up no
// one (other workers go on, and its time budget sends it behind the
// others), one user's many such jobs hold up no other user, and a stop cuts the measurements short and leaves the jobs not
// written for the next start, which writes each of them once.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "CupsScheduler.h"
#include "Preferences.h"
#include "Sandbox.h"
#include "TrackingTestSupport.h"

using namespace qxtest;
using namespace trackingtest;

namespace {

const std::string kLoop = "/tmp/loop/";
// The argument of the stand-in's endless sleep, to find it among the processes.
const std::string kEndlessSleep = "4321";

bool hasDocument(int jobId) { return activityJobIds().count(jobId) > 0; }

std::string attributeOf(int jobId, const std::string& name) {
    std::string text = readFile(kActivities + "activity_" + std::to_string(jobId) + ".xml");
    const std::string key = " " + name + "=\"";
    size_t at = text.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return text.substr(at, text.find('"', at) - at);
}

std::string pagesOf(int jobId) { return attributeOf(jobId, "pages"); }

// Attempts at the job that wrote its document: every attempt logs the job
// once, and the ones cut short (by a stop or the budget) wrote nothing.
int timesWritten(int jobId) {
    const std::string id = std::to_string(jobId);
    return countLines("job: " + id + ", ") - countLines("job " + id + " left for the next start") -
           countLines("job " + id + " used up its measuring time, trying it again");
}

int filesStartingWith(const std::string& folder, const std::string& prefix) {
    int n = 0;
    for (const auto& name : filesIn(folder)) n += name.rfind(prefix, 0) == 0;
    return n;
}

// Whether some process runs with `word` among its arguments.
bool processWithArgument(const std::string& word) {
    bool found = false;
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/cmdline");
        std::string argument;
        while (std::getline(in, argument, '\0')) found = found || argument == word;
    }
    if (proc) closedir(proc);
    return found;
}

const char* const kPage = "%!PS-Adobe-3.0\n%%Pages: 2\n%%EndComments\n%%Page: 1 1\nshowpage\n%%Page: 2 2\nshowpage\n%%EOF\n";

class MeasurementPoolTest : public TrackingDaemonFixture {
protected:
    std::vector<std::string> queues() const override { return {"Q1"}; }

    void SetUp() override {
        CupsSchedulerTest::SetUp();
        prepareTrackingHost("6");
        writeConfig({{"Q1", true}});
        writeFile("/tmp/doc.ps", kPage);
        // Documents that never finish measuring while the loop is on.
        std::string looping = kPage;
        looping.insert(looping.find("%%EndComments"), "%%Title: LOOPFOREVER\n");
        for (int i = 1; i <= 3; ++i) writeFile("/tmp/loop" + std::to_string(i) + ".ps", looping);
        installLoopingInterpreter();
    }

    void TearDown() override {
        if (HasFailure())
            for (const auto& line : syslogLines()) std::cerr << line << "\n";
        unlink((kLoop + "on").c_str());
        if (daemonPid_ > 0) stopDaemon();
        unsetenv("QUORIX_TEST_JOB_BUDGET_SECONDS");
        CupsSchedulerTest::TearDown();
    }

    // Ghostscript replaced (in this sandbox only) by a stand-in that, while
    // the loop is on, never ends on a document marked LOOPFOREVER (noting
    // each such run in a file of its own), and runs the real interpreter on
    // every other one.
    void installLoopingInterpreter() {
        ASSERT_TRUE(makeDirs(kLoop));
        ASSERT_EQ(chmod(kLoop.c_str(), 0777), 0);  // the kit runs it unprivileged
        ASSERT_EQ(runCommand({"cp", "/usr/bin/gs", kLoop + "gs"}).exitStatus, 0);
        ASSERT_TRUE(writeFile(kLoop + "standin",
                              "#!/bin/sh\nif [ -e " + kLoop + "on ] && grep -q LOOPFOREVER /dev/fd/3; then\n"
                              "  mktemp -p " + kLoop + " looping.XXXXXX >/dev/null\n  exec /bin/sleep " + kEndlessSleep + "\nfi\n"
                              "exec " + kLoop + "gs \"$@\"\n"));
        ASSERT_EQ(chmod((kLoop + "standin").c_str(), 0755), 0);
        CommandResult bound = runCommand({"mount", "--bind", kLoop + "standin", "/usr/bin/gs"});
        ASSERT_EQ(bound.exitStatus, 0) << bound.output;
        ASSERT_TRUE(writeFile(kLoop + "on", ""));
    }

    void startDaemon() { startTrackingDaemon({"first read lastJobId"}, 5, 15); }
    // SIGTERM; the daemon's exit status, -1 when it did not end within 30 s.
    int stopDaemon() { return signalTrackingDaemon(SIGTERM, 30); }

    int printLooping() {
        int id = CupsScheduler::submit("Q1", {"/tmp/loop1.ps", "/tmp/loop2.ps", "/tmp/loop3.ps"});
        EXPECT_GT(id, 0);
        return id;
    }

    std::set<int> printOrdinary(int count) {
        std::set<int> ids;
        for (int i = 0; i < count; ++i) {
            int id = CupsScheduler::submit("Q1", {"/tmp/doc.ps"});
            EXPECT_GT(id, 0);
            ids.insert(id);
        }
        return ids;
    }

    static bool allWritten(const std::set<int>& ids) {
        std::set<int> have = activityJobIds();
        for (int id : ids)
            if (!have.count(id)) return false;
        return true;
    }
};

// One worker and a short budget: the looping job uses up its budget, goes
// behind the jobs printed after it, and at its second attempt is written as
// far as it could be measured (its pages counted from the files).
TEST_F(MeasurementPoolTest, JobOverBudgetGoesBehindTheOthers) {
    Preferences().setValue(QUORIX_SECTION, "measurementworkers", "1");
    // Long enough for the jobs printed after it to be waiting when its
    // first attempt ends, on a busy machine too.
    setenv("QUORIX_TEST_JOB_BUDGET_SECONDS", "20", 1);
    startDaemon();
    int looping = printLooping();
    ASSERT_TRUE(waitFor([] { return filesStartingWith(kLoop, "looping.") > 0; }, 20));
    std::set<int> others = printOrdinary(4);

    ASSERT_TRUE(waitFor([&] { return allWritten(others); }, 60));
    EXPECT_FALSE(hasDocument(looping)) << "its second attempt comes after the others";
    EXPECT_EQ(countLines("job " + std::to_string(looping) + " used up its measuring time, trying it again"), 1);

    ASSERT_TRUE(waitFor([&] { return hasDocument(looping); }, 60));
    EXPECT_EQ(pagesOf(looping), "6") << "2 pages counted in each of its 3 files";
    EXPECT_TRUE(waitForSyslog("job " + std::to_string(looping) + " used up its measuring time again", 5));
    for (int id : others) EXPECT_EQ(pagesOf(id), "2") << id;
    others.insert(looping);
    for (int id : others) EXPECT_EQ(timesWritten(id), 1) << id;
    EXPECT_EQ(stopDaemon(), 0);
}

// A document that prints ten colour pages and then spins: its run uses up
// the job's budget, the job is tried again (after the others), and is
// then written with the ten colour pages it printed in time (a printer prints
// them), not with a count of its pages without colour.
TEST_F(MeasurementPoolTest, JobOverBudgetIsWrittenWithThePagesItPrintedInTime) {
    Preferences().setValue(QUORIX_SECTION, "measurementworkers", "1");
    // Ample time for ten simple pages, even on a busy machine.
    setenv("QUORIX_TEST_JOB_BUDGET_SECONDS", "5", 1);
    std::string text = "%!PS\n";
    for (int i = 0; i < 10; ++i) text += "1 0 0 setrgbcolor 100 300 200 200 rectfill showpage\n";
    ASSERT_TRUE(writeFile("/tmp/spin.ps", text + "{ } loop\n"));
    startDaemon();
    int spinning = CupsScheduler::submit("Q1", {"/tmp/spin.ps"});
    ASSERT_GT(spinning, 0);
    const std::string id = std::to_string(spinning);
    ASSERT_TRUE(waitFor([&] { return hasDocument(spinning); }, 90));
    EXPECT_EQ(countLines("job " + id + " used up its measuring time, trying it again"), 1);
    EXPECT_EQ(pagesOf(spinning), "10");
    EXPECT_EQ(attributeOf(spinning, "colorsheets"), "10");
    EXPECT_TRUE(waitForSyslog("job " + id + " used up its measuring time again", 5));
    EXPECT_EQ(timesWritten(spinning), 1);
    EXPECT_EQ(stopDaemon(), 0);
}

// Two workers: the other jobs are written while the looping job is still
// being measured. Then both workers loop and jobs wait in the queue: a stop
// ends at once, kills the interpreters, and leaves every job not written
// for the next start, which measures each of them in full from the copies
// taken before (CUPS dropped its files meanwhile) and writes it once.
TEST_F(MeasurementPoolTest, OthersGoOnAndAStopLeavesTheRestPending) {
    Preferences().setValue(QUORIX_SECTION, "measurementworkers", "2");
    startDaemon();
    int looping = printLooping();
    ASSERT_TRUE(waitFor([] { return filesStartingWith(kLoop, "looping.") == 1; }, 20));
    std::set<int> others = printOrdinary(4);
    ASSERT_TRUE(waitFor([&] { return allWritten(others); }, 60));
    EXPECT_FALSE(hasDocument(looping));

    int secondLooping = printLooping();
    ASSERT_TRUE(waitFor([] { return filesStartingWith(kLoop, "looping.") == 2; }, 20));
    std::set<int> queued = printOrdinary(3);
    ASSERT_TRUE(waitForSyslog("-put job in queue: " + std::to_string(*queued.rbegin()), 20));
    ASSERT_TRUE(processWithArgument(kEndlessSleep));

    EXPECT_EQ(stopDaemon(), 0);
    EXPECT_FALSE(processWithArgument(kEndlessSleep)) << "the interpreters died with the stop";
    // Logged after the jobs it cut short, so those lines are in by then.
    EXPECT_TRUE(waitForSyslog("stopped with 5 jobs not written", 5));
    for (int id : {looping, secondLooping})
        EXPECT_EQ(countLines("job " + std::to_string(id) + " left for the next start"), 1) << id;
    EXPECT_FALSE(hasDocument(looping) || hasDocument(secondLooping));
    for (int id : queued) EXPECT_FALSE(hasDocument(id)) << id;

    // Meanwhile CUPS dropped the jobs' files: the copies taken must do.
    std::set<int> rest = queued;
    rest.insert(looping);
    rest.insert(secondLooping);
    for (int id : rest) {
        for (int document = 1; document <= 3; ++document) {
            char name[64];
            snprintf(name, sizeof name, "/var/spool/cups/d%.5d-%.3d", id, document);
            unlink(name);
        }
    }
    unlink((kLoop + "on").c_str());
    startDaemon();
    ASSERT_TRUE(waitFor([&] { return allWritten(rest); }, 60));
    for (int id : {looping, secondLooping}) EXPECT_EQ(pagesOf(id), "6") << "measured in full: " << id;
    for (int id : queued) EXPECT_EQ(pagesOf(id), "2") << id;
    rest.insert(others.begin(), others.end());
    for (int id : rest) EXPECT_EQ(timesWritten(id), 1) << id;
    EXPECT_EQ(stopDaemon(), 0);
}

// The order in which the workers took the jobs given: each job's first
// "-get job from queue" line, in the log's order.
std::vector<int> takenOrder(const std::set<int>& ids) {
    std::vector<int> order;
    for (const auto& line : syslogLines()) {
        const std::string key = "-get job from queue: ";
        size_t at = line.find(key);
        if (at == std::string::npos) continue;
        const int id = atoi(line.c_str() + at + key.size());
        if (ids.count(id) && std::find(order.begin(), order.end(), id) == order.end()) order.push_back(id);
    }
    return order;
}

// One worker, held by a stalling job of one user while three more of that
// user's jobs and then one of another user are queued: the owners take
// turns, so the other user's job is taken after one of the three, not
// after all of them.
TEST_F(MeasurementPoolTest, OwnersTakeTurns) {
    Preferences().setValue(QUORIX_SECTION, "measurementworkers", "1");
    // Long enough to queue the jobs below while the worker is held.
    setenv("QUORIX_TEST_JOB_BUDGET_SECONDS", "30", 1);
    startDaemon();
    const int looping = CupsScheduler::submit("Q1", {"/tmp/loop1.ps"}, {"-U", "nobody"});
    ASSERT_GT(looping, 0);
    ASSERT_TRUE(waitFor([] { return filesStartingWith(kLoop, "looping.") == 1; }, 20));
    std::vector<int> nobodys;
    for (int i = 0; i < 3; ++i) {
        nobodys.push_back(CupsScheduler::submit("Q1", {"/tmp/doc.ps"}, {"-U", "nobody"}));
        ASSERT_GT(nobodys.back(), 0);
    }
    const int other = CupsScheduler::submit("Q1", {"/tmp/doc.ps"}, {"-U", "alice"});
    ASSERT_GT(other, 0);
    ASSERT_TRUE(waitForSyslog("-put job in queue: " + std::to_string(other), 20));
    ASSERT_EQ(countLines("used up its measuring time"), 0) << "all were queued while the worker was held";

    const std::set<int> ordinary = {nobodys[0], nobodys[1], nobodys[2], other};
    ASSERT_TRUE(waitFor([&] { return allWritten(ordinary); }, 90));
    EXPECT_EQ(takenOrder(ordinary), (std::vector<int>{nobodys[0], other, nobodys[1], nobodys[2]}));
    EXPECT_EQ(stopDaemon(), 0);
}

// Sixteen jobs of one user that stall under measurement, then one job of
// another user: the owners take turns and one owner never holds every
// worker, so that job is written while the sixteen are still in their
// first measurement.
TEST_F(MeasurementPoolTest, AnotherUsersJobIsWrittenWhileOneUsersJobsStall) {
    Preferences().setValue(QUORIX_SECTION, "measurementworkers", "8");
    // The stalling jobs must not use up their time while the test looks.
    setenv("QUORIX_TEST_JOB_BUDGET_SECONDS", "600", 1);
    startDaemon();
    std::set<int> stalling;
    for (int i = 0; i < 16; ++i) {
        const int id = CupsScheduler::submit("Q1", {"/tmp/loop1.ps"}, {"-U", "nobody"});
        ASSERT_GT(id, 0);
        stalling.insert(id);
    }
    ASSERT_TRUE(waitForSyslog("-put job in queue: " + std::to_string(*stalling.rbegin()), 30));
    ASSERT_TRUE(waitFor([] { return filesStartingWith(kLoop, "looping.") >= 7; }, 30));

    const int other = CupsScheduler::submit("Q1", {"/tmp/doc.ps"}, {"-U", "alice"});
    ASSERT_GT(other, 0);
    // Long enough for a worker to be freed by a stalling job's end (the
    // kit's limit of a document), should none be kept.
    ASSERT_TRUE(waitFor([&] { return hasDocument(other); }, 120));
    EXPECT_EQ(pagesOf(other), "2");
    for (int id : stalling) EXPECT_FALSE(hasDocument(id)) << "still being measured: " << id;
    EXPECT_EQ(countLines("used up its measuring time"), 0);
    EXPECT_EQ(filesStartingWith(kLoop, "looping."), 7) << "one worker is kept from the stalling user";
    EXPECT_EQ(stopDaemon(), 0);
}

}  // namespace
