// Jobs CUPS forgets while the tracking daemon runs: finished jobs purged
// within moments because a stopped queue keeps CUPS at MaxJobs, and a job
// history CUPS loses (its spool and job cache wiped) while jobs were still
// waiting, after which new jobs take the same ids. Every job that printed is
// billed once with its own owner, uuid and figures; a job that never printed
// is not billed at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CupsScheduler.h"
#include "IPPPrinterManager.h"
#include "Preferences.h"
#include "Sandbox.h"
#include "TrackingTestSupport.h"

using namespace qxtest;
using namespace trackingtest;

namespace {

const std::string kTwoPages = "/tmp/two.ps";
const std::string kThreePages = "/tmp/three.ps";

std::string postScript(int pages) {
    std::string text = "%!PS-Adobe-3.0\n%%Pages: " + std::to_string(pages) + "\n%%EndComments\n";
    for (int page = 1; page <= pages; ++page)
        text += "%%Page: " + std::to_string(page) + " " + std::to_string(page) + "\nshowpage\n";
    return text + "%%EOF\n";
}

std::string keptName(int jobId) {
    char name[16];
    snprintf(name, sizeof name, "c%.5d", jobId);
    return name;
}

std::string copyName(int jobId) {
    char name[32];
    snprintf(name, sizeof name, "d%.5d-001", jobId);
    return name;
}

// One published document: its file name and the attributes the tests read.
struct Document {
    std::string file;
    std::map<std::string, std::string> values;
};

std::vector<Document> publishedDocuments() {
    std::vector<Document> documents;
    for (const auto& file : filesIn(kActivities)) {
        if (file.size() < 4 || file.compare(file.size() - 4, 4, ".xml") != 0) continue;
        const std::string text = readFile(kActivities + file);
        Document document{file, {}};
        for (const char* name : {"jobid", "jobuuid", "name", "username", "pages", "datetime"})
            document.values[name] = documentAttribute(text, name);
        documents.push_back(document);
    }
    return documents;
}

std::string describe(const std::vector<Document>& documents) {
    std::string text;
    for (const auto& document : documents)
        text += " [" + document.file + " " + document.values.at("name") + " " + document.values.at("pages") + "p user=" +
                document.values.at("username") + " uuid=" + document.values.at("jobuuid") + "]";
    return text;
}

class JobHistoryTest : public TrackingDaemonFixture {
protected:
    std::vector<std::string> queues() const override { return {"Q1", "Q2"}; }

    void SetUp() override {
        CupsSchedulerTest::SetUp();
        prepareTrackingHost("6");
        writeConfig({{"Q1", true}, {"Q2", true}});
        writeFile(kTwoPages, postScript(2));
        writeFile(kThreePages, postScript(3));
    }

    void TearDown() override {
        if (HasFailure()) {
            std::vector<std::string> lines = syslogLines();
            size_t from = lines.size() > 600 ? lines.size() - 600 : 0;
            for (size_t i = from; i < lines.size(); ++i) std::cerr << lines[i] << "\n";
            std::cerr << readFile(kState) << "\n";
        }
        openMeasurementGate();
        if (daemonPid_ > 0) signalTrackingDaemon(SIGTERM, 60);
        if (fileExists(kMeasurementGate + "standin")) runCommand({"umount", "/usr/bin/gs"});
        CupsScheduler::setMaxJobs(0);
        unsetenv("QUORIX_TEST_JOB_BUDGET_SECONDS");
        unsetenv("QUORIX_TEST_HOLD_PASSES");
        CupsSchedulerTest::TearDown();
    }

    void startDaemon() { startTrackingDaemon({"first read lastJobId"}, 10, 30); }

    static bool cupsCommand(const std::vector<std::string>& argv) {
        std::vector<std::string> full = argv;
        full.insert(full.begin() + 1, {"-h", "localhost:631"});
        return runCommand(full).exitStatus == 0;
    }

    static int print(const std::string& queue, const std::string& title, const std::string& file) {
        int id = CupsScheduler::submit(queue, {file}, {"-t", title});
        EXPECT_GT(id, 0) << title;
        return id;
    }

    // Its copy and its attributes are in the Temp folder.
    static bool takenIn(int jobId) {
        return fileExists(kTemp + copyName(jobId)) && fileExists(kTemp + keptName(jobId));
    }

    // One job is measured at a time, and none gets past the first until
    // the gate opens.
    static void holdMeasuring() {
        // The job held at the gate is not cut short however long the test takes to get there.
        setenv("QUORIX_TEST_JOB_BUDGET_SECONDS", "600", 1);
        installMeasurementGate();
    }
};

// A stopped queue holds CUPS at MaxJobs: each job finishing on the other
// queue is purged the moment the next one arrives, long before its turn to
// be measured. Every job is billed once, with its owner and uuid; one whose
// kept attributes are lost meanwhile cannot be, and a line says so.
TEST_F(JobHistoryTest, JobsPurgedAtOnceByAFullMaxJobsAreEachBilledOnce) {
    const int maxJobs = 12;
    CupsScheduler::setMaxJobs(maxJobs);
    CupsScheduler::stop();
    ASSERT_TRUE(CupsScheduler::start(queues()));
    ASSERT_NO_FATAL_FAILURE(holdMeasuring());
    startDaemon();

    ASSERT_TRUE(cupsCommand({"cupsdisable", "Q2"}));
    std::map<int, std::string> titles;
    for (int i = 0; i < maxJobs - 1; ++i) {
        const std::string title = "waiting " + std::to_string(i);
        titles[print("Q2", title, kTwoPages)] = title;
    }
    std::vector<int> purged;
    for (int i = 0; i < 14; ++i) {
        const std::string title = "printed " + std::to_string(i);
        int id = print("Q1", title, kThreePages);
        ASSERT_GT(id, 0);
        titles[id] = title;
        purged.push_back(id);
        ASSERT_TRUE(CupsScheduler::waitCompleted(id, 20)) << id;
        if (i == 0) {
            ASSERT_TRUE(waitFor([] { return measurementsStarted() > 0; }, 20));
        }
    }
    // CUPS purged each printed job but the last when the next one came.
    CommandResult listed = runCommand({"lpstat", "-h", "localhost:631", "-W", "all", "-o"});
    for (size_t i = 0; i + 1 < purged.size(); ++i)
        ASSERT_EQ(listed.output.find("Q1-" + std::to_string(purged[i]) + " "), std::string::npos) << listed.output;
    // What was kept of one of them is lost before its turn: its copy alone
    // names nobody to bill.
    const int unbillable = purged[5];
    ASSERT_TRUE(takenIn(unbillable));
    ASSERT_EQ(unlink((kTemp + keptName(unbillable)).c_str()), 0);
    titles.erase(unbillable);
    ASSERT_TRUE(cupsCommand({"cupsenable", "Q2"}));
    openMeasurementGate();

    ASSERT_TRUE(waitFor([&] { return publishedDocuments().size() >= titles.size(); }, 100))
        << describe(publishedDocuments());
    EXPECT_EQ(countLoggedLines("job " + std::to_string(unbillable) + " is not known to cups any more and none of "
                               "its attributes were kept: it cannot be billed", 1), 1);
    const std::vector<Document> documents = publishedDocuments();
    EXPECT_EQ(documents.size(), titles.size()) << describe(documents);
    std::map<int, int> perJob = documentsPerJob();
    std::set<std::string> uuids;
    for (const Document& document : documents) {
        const int id = std::stoi(document.values.at("jobid"));
        SCOPED_TRACE(document.file);
        EXPECT_EQ(perJob[id], 1);
        EXPECT_EQ(document.values.at("name"), titles[id]);
        EXPECT_EQ(document.values.at("pages"), titles[id].rfind("printed", 0) == 0 ? "3" : "2");
        EXPECT_EQ(document.values.at("username"), "root");
        EXPECT_FALSE(document.values.at("jobuuid").empty());
        uuids.insert(document.values.at("jobuuid"));
    }
    EXPECT_EQ(uuids.size(), documents.size());
    EXPECT_EQ(perJob.count(unbillable), 0u);
    EXPECT_TRUE(waitFor([] { return filesIn(kTemp).empty(); }, 20)) << filesIn(kTemp).size();
}

// With MaxJobs full, a job can be created, printed and purged between two
// looks at the spool folder (CUPS taking jobs fast enough): nothing of it
// can be kept, but a line names it. Jobs that stay listed are not named.
TEST_F(JobHistoryTest, JobsPurgedBetweenTwoLooksAreNamed) {
    const int maxJobs = 4;
    CupsScheduler::setMaxJobs(maxJobs);
    CupsScheduler::stop();
    ASSERT_TRUE(CupsScheduler::start(queues()));
    writeConfig({{"Q1", true}, {"Q2", false}});
    startDaemon();
    const int seen = print("Q1", "seen", kTwoPages);
    ASSERT_TRUE(waitFor([] { return publishedDocuments().size() == 1; }, 30)) << describe(publishedDocuments());

    // The daemon stands still while one job prints on the tracked queue
    // and enough jobs on the other queue make CUPS purge it.
    ASSERT_EQ(kill(daemonPid_, SIGSTOP), 0);
    const int vanished = print("Q1", "vanished", kThreePages);
    ASSERT_TRUE(CupsScheduler::waitCompleted(vanished, 30));
    std::vector<int> others;
    for (int i = 0; i < maxJobs; ++i) {
        others.push_back(print("Q2", "other " + std::to_string(i), kTwoPages));
        ASSERT_TRUE(CupsScheduler::waitCompleted(others.back(), 30));
    }
    CommandResult listed = runCommand({"lpstat", "-h", "localhost:631", "-W", "all", "-o"});
    ASSERT_EQ(listed.output.find("Q1-" + std::to_string(vanished) + " "), std::string::npos) << listed.output;
    ASSERT_EQ(kill(daemonPid_, SIGCONT), 0);

    const std::string named = " was gone from cups before its printer was known";
    EXPECT_EQ(countLoggedLines("job " + std::to_string(vanished) + named, 1), 1);
    // Once the other jobs were looked at, the line would have come.
    EXPECT_TRUE(waitFor([&] { return fileExists(kTemp) && countLines("asking cups for") > 0; }, 10));
    EXPECT_EQ(countLines(named), 1);
    EXPECT_EQ(countLines("job " + std::to_string(seen) + named), 0);
    EXPECT_EQ(publishedDocuments().size(), 1u) << describe(publishedDocuments());
}

// CUPS loses its job history while jobs wait on a stopped queue, and before
// any pass saw a finished job end; new jobs then take the same ids. The jobs
// that waited printed nothing: no document, a detail line each. The finished
// job is billed from its own copy and attributes, and each new job once,
// from its own file.
TEST_F(JobHistoryTest, JobsWaitingWhenCupsLostItsHistoryAreNotBilled) {
    const std::string hold = "/tmp/hold-passes";
    setenv("QUORIX_TEST_HOLD_PASSES", hold.c_str(), 1);
    startDaemon();
    int before = print("Q1", "before", kTwoPages);
    ASSERT_TRUE(waitFor([] { return publishedDocuments().size() == 1; }, 30));

    // From here on only the spool intake sees the jobs.
    writeFile(hold, "");
    int finished = print("Q1", "finished", kTwoPages);
    ASSERT_TRUE(CupsScheduler::waitCompleted(finished, 20));
    ASSERT_TRUE(waitFor([&] { return IPPPrinterManager::keptJobState(finished) == IPP_JSTATE_COMPLETED; }, 20))
        << "its end was not kept";
    ASSERT_TRUE(cupsCommand({"cupsdisable", "Q1"}));
    std::vector<int> wiped;
    for (int i = 0; i < 5; ++i) {
        int id = print("Q1", "wiped " + std::to_string(i), kTwoPages);
        ASSERT_TRUE(waitFor([&] { return takenIn(id); }, 20)) << "job " << id << " was not taken in";
        wiped.push_back(id);
    }

    ASSERT_TRUE(CupsScheduler::wipeJobHistory(queues()));
    std::map<int, std::string> later;
    for (int i = 0; i <= wiped.back(); ++i) {
        const std::string title = "new " + std::to_string(i);
        int id = print("Q1", title, kThreePages);
        later[id] = title;
        ASSERT_TRUE(CupsScheduler::waitCompleted(id, 30)) << id;
    }
    ASSERT_EQ(later.begin()->first, 1) << "CUPS gives the ids again";
    ASSERT_GE(later.rbegin()->first, wiped.back());
    unlink(hold.c_str());

    const size_t expected = 2 + later.size();
    ASSERT_TRUE(waitFor([&] { return publishedDocuments().size() >= expected; }, 60))
        << describe(publishedDocuments());
    for (int id : wiped)
        EXPECT_EQ(countLoggedLines("job " + std::to_string(id) + " was still waiting when cups lost it", 1), 1) << id;
    const std::vector<Document> documents = publishedDocuments();
    EXPECT_EQ(documents.size(), expected) << describe(documents);
    std::map<std::string, std::vector<std::string>> byName;
    for (const Document& document : documents) {
        SCOPED_TRACE(document.file);
        const std::string& name = document.values.at("name");
        byName[name].push_back(document.values.at("jobid") + ":" + document.values.at("pages"));
        EXPECT_EQ(document.values.at("username"), "root");
        EXPECT_FALSE(document.values.at("jobuuid").empty());
    }
    EXPECT_EQ(byName["before"], std::vector<std::string>{std::to_string(before) + ":2"});
    EXPECT_EQ(byName["finished"], std::vector<std::string>{std::to_string(finished) + ":2"}) << "its own figures";
    for (const auto& job : later)
        EXPECT_EQ(byName[job.second], std::vector<std::string>{std::to_string(job.first) + ":3"}) << job.second;
    EXPECT_TRUE(waitFor([] { return filesIn(kTemp).empty(); }, 20)) << filesIn(kTemp).size();
}

}  // namespace
