// Jobs CUPS purges before any pass looked at them are judged by how they
// really ended, as CUPS's own event notifications told it: a job that was
// cancelled before it printed gets no document, a printed one keeps its
// figures.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <set>
#include <string>

#include "CupsScheduler.h"
#include "Preferences.h"
#include "Sandbox.h"
#include "TrackingTestSupport.h"

using namespace qxtest;
using namespace trackingtest;

namespace {

const std::string kHold = "/tmp/hold-passes";

class JobEndEventsTest : public TrackingDaemonFixture {
protected:
    // Q3: tracked, stopped while a job waits on it.
    std::vector<std::string> queues() const override { return {"Q1", "Q2", "Q3"}; }

    void SetUp() override {
        CupsSchedulerTest::SetUp();
        prepareTrackingHost("6");
        writeConfig({{"Q1", true}, {"Q2", false}, {"Q3", true}});
        writeFile("/tmp/doc.ps", "%!PS-Adobe-3.0\n%%Pages: 2\n%%EndComments\n%%Page: 1 1\nshowpage\n%%Page: 2 2\nshowpage\n%%EOF\n");
    }

    void TearDown() override {
        if (HasFailure()) {
            for (const auto& line : syslogLines()) std::cerr << line << "\n";
        }
        unlink(kHold.c_str());
        if (daemonPid_ > 0) signalTrackingDaemon(SIGTERM, 30);
        CupsScheduler::setMaxJobs(0);
        unsetenv("QUORIX_TEST_HOLD_PASSES");
        CupsSchedulerTest::TearDown();
    }

    // CUPS keeps 10 jobs; the daemon starts, its passes held while kHold
    // exists (made now when passesHeld).
    void startKeepingTenJobs(bool passesHeld) {
        CupsScheduler::setMaxJobs(10);
        CupsScheduler::stop();
        ASSERT_TRUE(CupsScheduler::start(queues()));
        if (passesHeld) writeFile(kHold, "");
        setenv("QUORIX_TEST_HOLD_PASSES", kHold.c_str(), 1);
        startTrackingDaemon({"following how cups jobs end"}, 5, 15);
    }

    int print(const std::string& queue, const std::vector<std::string>& options = {}) {
        int id = CupsScheduler::submit(queue, {"/tmp/doc.ps"}, options);
        EXPECT_GT(id, 0);
        return id;
    }

    // The spool intake copied the job's data and kept its attributes.
    static bool takenIn(int jobId) {
        char data[32], kept[32];
        snprintf(data, sizeof data, "d%.5d-001", jobId);
        snprintf(kept, sizeof kept, "c%.5d", jobId);
        return waitFor([&] { return fileExists(kTemp + data) && fileExists(kTemp + kept); }, 20);
    }

    static bool listedByCups(int jobId) {
        return runCommand({"lpstat", "-h", "localhost:631", "-W", "all", "-o"}).output.find("-" + std::to_string(jobId) + " ") !=
               std::string::npos;
    }

    static std::string documentValue(int jobId, const std::string& attribute) {
        std::string text = readFile(kActivities + "activity_" + std::to_string(jobId) + ".xml");
        size_t at = text.find(" " + attribute + "=\"");
        if (at == std::string::npos) return "";
        at += attribute.size() + 3;
        return text.substr(at, text.find('"', at) - at);
    }
};

// With every pass held and CUPS keeping 10 jobs, a held-then-cancelled job
// and a job cancelled while it waited on a stopped queue are purged the
// moment after they end; a printed job is purged the same way.
TEST_F(JobEndEventsTest, JobsPurgedBeforeAnyPassAreJudgedByHowTheyEnded) {
    ASSERT_NO_FATAL_FAILURE(startKeepingTenJobs(true));

    const int held = print("Q1", {"-H", "hold"});
    ASSERT_TRUE(takenIn(held));
    ASSERT_TRUE(runCommand({"cupsdisable", "-h", "localhost:631", "Q3"}).exitStatus == 0);
    const int waiting = print("Q3");
    ASSERT_TRUE(takenIn(waiting));
    const int printedFirst = print("Q1", {"-t", "first"});
    ASSERT_TRUE(takenIn(printedFirst));
    ASSERT_TRUE(CupsScheduler::waitCompleted(printedFirst, 20));
    // CUPS holds 10 jobs now: each later one makes it purge the oldest that ended.
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(CupsScheduler::waitCompleted(print("Q2"), 20));

    std::set<int> printed = {printedFirst};
    auto endThenPurge = [&](int ended) {
        ASSERT_EQ(runCommand({"cancel", "-h", "localhost:631", std::to_string(ended)}).exitStatus, 0);
        int next = print("Q1");
        printed.insert(next);
        ASSERT_TRUE(takenIn(next));
        ASSERT_TRUE(CupsScheduler::waitCompleted(next, 20));
        ASSERT_TRUE(waitFor([&] { return !listedByCups(ended); }, 20)) << "CUPS did not purge job " << ended;
    };
    endThenPurge(held);
    endThenPurge(waiting);
    int last = print("Q1");
    printed.insert(last);
    ASSERT_TRUE(takenIn(last));
    ASSERT_TRUE(waitFor([&] { return !listedByCups(printedFirst); }, 20));
    ASSERT_TRUE(CupsScheduler::waitCompleted(last, 20));
    EXPECT_EQ(countLines("checking for new jobs"), 0) << "no pass ran before CUPS purged the jobs";

    unlink(kHold.c_str());
    ASSERT_TRUE(waitFor([&] {
        std::set<int> have = activityJobIds();
        for (int id : printed)
            if (!have.count(id)) return false;
        return countLines("job " + std::to_string(held) + " printed nothing") > 0 &&
               countLines("job " + std::to_string(waiting) + " printed nothing") > 0;
    }, 60));
    std::map<int, int> documents = documentsPerJob();
    for (int id : printed) {
        EXPECT_EQ(documents[id], 1) << id;
        EXPECT_EQ(documentValue(id, "pages"), "2") << id;
    }
    EXPECT_EQ(documentValue(printedFirst, "name"), "first");
    EXPECT_EQ(documents.count(held), 0u);
    EXPECT_EQ(documents.count(waiting), 0u);
    EXPECT_GE(countLines("written from what was kept"), 3);
    EXPECT_TRUE(waitFor([] { return filesIn(kTemp).empty(); }, 10)) << filesIn(kTemp).size();
}

// The daemon stops while a job it took in is held; the job is cancelled and
// purged meanwhile. At its next start the daemon reads what CUPS told of it
// from the same subscription, before a pass writes it.
TEST_F(JobEndEventsTest, AJobPurgedWhileTheDaemonWasStoppedIsJudgedByHowItEnded) {
    ASSERT_NO_FATAL_FAILURE(startKeepingTenJobs(true));
    const int held = print("Q1", {"-H", "hold"});
    ASSERT_TRUE(takenIn(held));
    ASSERT_EQ(signalTrackingDaemon(SIGTERM, 30), 0);
    unlink(kHold.c_str());

    for (int i = 0; i < 9; ++i) ASSERT_TRUE(CupsScheduler::waitCompleted(print("Q2"), 20));
    ASSERT_EQ(runCommand({"cancel", "-h", "localhost:631", std::to_string(held)}).exitStatus, 0);
    print("Q2");
    ASSERT_TRUE(waitFor([&] { return !listedByCups(held); }, 20)) << "CUPS did not purge job " << held;

    startTrackingDaemon({"following how cups jobs end"}, 5, 15);
    const int after = print("Q1");
    ASSERT_TRUE(waitFor([&] {
        return activityJobIds().count(after) > 0 && countLines("job " + std::to_string(held) + " printed nothing") > 0;
    }, 30));
    EXPECT_EQ(documentsPerJob().count(held), 0u);
    EXPECT_GE(countLines("written from what was kept"), 1);
}

// Polling mode, where passes alone talk to CUPS: a held job kept by one
// pass, then cancelled and purged before the next, gets no document.
TEST_F(JobEndEventsTest, PollingModeJudgesAPurgedJobByHowItEnded) {
    Preferences prefs;
    prefs.setValue(QUORIX_SECTION, "polltracking", "True");
    prefs.setValue(QUORIX_SECTION, "jobcheckinterval", "3");
    ASSERT_NO_FATAL_FAILURE(startKeepingTenJobs(false));

    const int held = print("Q1", {"-H", "hold"});
    ASSERT_TRUE(takenIn(held));
    const int holds = countLines("pass held");
    writeFile(kHold, "");
    ASSERT_TRUE(waitFor([&] { return countLines("pass held") > holds; }, 20));
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(CupsScheduler::waitCompleted(print("Q2"), 20));
    ASSERT_EQ(runCommand({"cancel", "-h", "localhost:631", std::to_string(held)}).exitStatus, 0);
    const int printed = print("Q1");
    ASSERT_TRUE(waitFor([&] { return !listedByCups(held); }, 20)) << "CUPS did not purge job " << held;
    ASSERT_TRUE(CupsScheduler::waitCompleted(printed, 20));

    unlink(kHold.c_str());
    ASSERT_TRUE(waitFor([&] {
        return activityJobIds().count(printed) > 0 && countLines("job " + std::to_string(held) + " printed nothing") > 0;
    }, 30));
    EXPECT_EQ(documentsPerJob().count(held), 0u);
    EXPECT_EQ(documentValue(printed, "pages"), "2");
}

}  // namespace
