// CUPS loses its job history (a wiped spool, a reinstall) while the tracking
// daemon is down, and new jobs take the ids again up to and past the
// position the daemon saved. The daemon tells them from the jobs it handled
// by their creation time: every new job is billed once, and a job that was
// not written before the stop keeps its own copy and gets its own document
// beside the new job of the same id.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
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
const std::string kStandIn = "/tmp/standin/";

std::string postScript(int pages) {
    std::string text = "%!PS-Adobe-3.0\n%%Pages: " + std::to_string(pages) + "\n%%EndComments\n";
    for (int page = 1; page <= pages; ++page)
        text += "%%Page: " + std::to_string(page) + " " + std::to_string(page) + "\nshowpage\n";
    return text + "%%EOF\n";
}

// The text without every occurrence of the attribute that starts with `start` (up to its closing quote).
std::string withoutAttribute(std::string text, const std::string& start) {
    for (size_t at; (at = text.find(start)) != std::string::npos;)
        text.erase(at, text.find('"', at + start.size()) + 1 - at);
    return text;
}

// The published documents by job name: each name's page counts, one entry per document.
std::map<std::string, std::vector<std::string>> documentsByName() {
    std::map<std::string, std::vector<std::string>> byName;
    for (const auto& file : filesIn(kActivities)) {
        if (file.size() < 4 || file.compare(file.size() - 4, 4, ".xml") != 0) continue;
        std::string text = readFile(kActivities + file);
        byName[documentAttribute(text, "name")].push_back(documentAttribute(text, "pages"));
    }
    return byName;
}

std::string describe(const std::map<std::string, std::vector<std::string>>& documents) {
    std::string text;
    for (const auto& entry : documents) {
        text += " " + entry.first + ":";
        for (const auto& pages : entry.second) text += pages + "p ";
    }
    return text;
}

class JobIdentityTest : public TrackingDaemonFixture {
protected:
    std::vector<std::string> queues() const override { return {"Q1"}; }

    void SetUp() override {
        CupsSchedulerTest::SetUp();
        prepareTrackingHost("6");
        writeConfig({{"Q1", true}});
        writeFile(kTwoPages, postScript(2));
        writeFile(kThreePages, postScript(3));
    }

    void TearDown() override {
        if (HasFailure()) {
            for (const auto& line : syslogLines()) std::cerr << line << "\n";
            std::cerr << readFile(kState) << "\n";
        }
        if (daemonPid_ > 0) signalTrackingDaemon(SIGTERM, 30);
        CupsSchedulerTest::TearDown();
    }

    void startDaemon() { startTrackingDaemon({"first read lastJobId"}, 5, 15); }
    int stopDaemon() { return signalTrackingDaemon(SIGTERM, 30); }
    // A pass now, as a change in the spool folder makes one.
    static void wakeDaemon() { writeFile("/var/spool/cups/oktoremove.tmp", "1"); }

    static int print(const std::string& title, const std::string& file) {
        int id = CupsScheduler::submit("Q1", {file}, {"-t", title});
        EXPECT_GT(id, 0);
        return id;
    }

    // CUPS forgets its jobs; then the titles are printed, in order, and
    // finish. Returns their ids.
    std::vector<int> wipeHistoryAndPrint(const std::vector<std::pair<std::string, std::string>>& jobs) {
        EXPECT_TRUE(CupsScheduler::wipeJobHistory(queues()));
        std::vector<int> ids;
        for (const auto& job : jobs) ids.push_back(print(job.first, job.second));
        for (int id : ids) EXPECT_TRUE(CupsScheduler::waitCompleted(id, 20)) << id;
        return ids;
    }
};

TEST_F(JobIdentityTest, NewJobsThatPassTheSavedPositionAreEachBilledOnce) {
    Preferences().setValue(QUORIX_SECTION, "disablecolordetection", "true");  // counting is enough here
    startDaemon();
    for (int i = 0; i < 3; ++i) print("before", kTwoPages);
    ASSERT_TRUE(waitFor([] { return documentsByName()["before"].size() == 3; }, 30)) << describe(documentsByName());
    ASSERT_EQ(stopDaemon(), 0);

    // A state saved by the version before creation times were kept loads
    // as it is; the position's job is told apart from the next pass on.
    writeFile(kState, withoutAttribute(readFile(kState), " lastcreated=\""));
    startDaemon();
    EXPECT_TRUE(waitForSyslog("resuming \\\\sbx-host\\Q1 after job 3", 5));
    EXPECT_EQ(countLines("cannot be read"), 0);
    int fourth = print("before", kTwoPages);
    ASSERT_TRUE(waitFor([] { return documentsByName()["before"].size() == 4; }, 30)) << describe(documentsByName());
    const std::string position = "lastjobid=\"" + std::to_string(fourth) + "\"";
    ASSERT_TRUE(waitFor([&] { return readFile(kState).find(position) != std::string::npos; }, 10));
    ASSERT_EQ(stopDaemon(), 0);

    std::vector<std::pair<std::string, std::string>> jobs;
    for (int i = 1; i <= 6; ++i) jobs.push_back({"after-" + std::to_string(i), kThreePages});
    std::vector<int> ids = wipeHistoryAndPrint(jobs);
    ASSERT_GT(ids.back(), fourth) << "the new ids pass the saved position";
    // CUPS notes creation times in whole seconds: the new job under the
    // position's id may carry the same one (as if created within that
    // second); its uuid still tells it apart.
    const std::string state = readFile(kState);
    ASSERT_NE(documentAttribute(state, "lastuuid"), "") << state;
    ipp_t* reused = IPPPrinterManager::fetchJobAttributes(fourth);
    ASSERT_NE(reused, nullptr);
    ipp_attribute_t* created = ippFindAttribute(reused, "time-at-creation", IPP_TAG_INTEGER);
    ASSERT_NE(created, nullptr);
    const std::string sameSecond = std::to_string(ippGetInteger(created, 0));
    ippDelete(reused);
    std::string edited = withoutAttribute(state, " lastcreated=\"");
    edited.insert(edited.find(" lastuuid="), " lastcreated=\"" + sameSecond + "\"");
    writeFile(kState, edited);
    startDaemon();
    wakeDaemon();
    ASSERT_TRUE(waitFor([&] {
        auto documents = documentsByName();
        for (const auto& job : jobs)
            if (documents[job.first].empty()) return false;
        return true;
    }, 40)) << describe(documentsByName());
    EXPECT_TRUE(waitForSyslog("cups job ids started again", 5));
    auto documents = documentsByName();
    for (const auto& job : jobs) EXPECT_EQ(documents[job.first], std::vector<std::string>{"3"}) << job.first;
    EXPECT_EQ(documents["before"].size(), 4u) << "no earlier document replaced";
    EXPECT_EQ(filesIn(kActivities).size(), 10u) << describe(documents);
}

// The job left unwritten by the stop keeps its kept attributes, or lost them
// too (its copy alone names no owner and no uuid: it is not billed, and
// never billed from the later job's attributes).
class UnwrittenJobTest : public JobIdentityTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(KeptAttributes, UnwrittenJobTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Lost" : "Kept"; });

TEST_P(UnwrittenJobTest, ItAndTheNewJobOfItsIdEachGetTheirOwnDocument) {
    // Ghostscript, which measures every job, replaced (in this sandbox only)
    // by a stand-in that never ends: the first job is still being measured
    // when the daemon stops, and stays to be written.
    ASSERT_TRUE(makeDirs(kStandIn));
    ASSERT_EQ(chmod(kStandIn.c_str(), 0777), 0);  // the kit runs it under an account of its own
    ASSERT_TRUE(writeFile(kStandIn + "gs", "#!/bin/sh\n: > " + kStandIn + "started.$$\nexec /bin/sleep 600\n"));
    ASSERT_EQ(chmod((kStandIn + "gs").c_str(), 0755), 0);
    CommandResult bound = runCommand({"mount", "--bind", kStandIn + "gs", "/usr/bin/gs"});
    ASSERT_EQ(bound.exitStatus, 0) << bound.output;

    startDaemon();
    int unwritten = print("unwritten", kTwoPages);
    ASSERT_TRUE(waitFor([] { return filesIn(kStandIn).size() > 1; }, 30));
    ASSERT_EQ(stopDaemon(), 0);
    ASSERT_TRUE(waitForSyslog("job " + std::to_string(unwritten) + " left for the next start", 5));
    ASSERT_EQ(runCommand({"umount", "/usr/bin/gs"}).exitStatus, 0);
    if (GetParam()) {
        char kept[16];
        snprintf(kept, sizeof kept, "c%.5d", unwritten);
        ASSERT_EQ(unlink((kTemp + kept).c_str()), 0) << kept;
    }

    const std::vector<std::string> later = {"new-1", "new-2", "new-3"};
    std::vector<int> ids =
        wipeHistoryAndPrint({{later[0], kThreePages}, {later[1], kThreePages}, {later[2], kThreePages}});
    ASSERT_EQ(ids.front(), unwritten) << "CUPS gave the id again";
    startDaemon();
    const size_t expected = GetParam() ? 3 : 4;
    const std::string notBilled = "job " + std::to_string(unwritten) + " is of the job history cups lost and none "
                                  "of its attributes were kept: it cannot be billed";
    ASSERT_TRUE(waitFor([&] {
        auto documents = documentsByName();
        for (const auto& name : later)
            if (!documents.count(name)) return false;
        return filesIn(kActivities).size() >= expected && (!GetParam() || countLines(notBilled) > 0);
    }, 40)) << describe(documentsByName());
    auto documents = documentsByName();
    for (const auto& name : later) {
        EXPECT_EQ(documents[name], std::vector<std::string>{"3"}) << name;
        documents.erase(name);
    }
    if (GetParam()) {
        EXPECT_TRUE(documents.empty()) << describe(documents);
        EXPECT_EQ(documentsPerJob()[unwritten], 1);
    } else {
        ASSERT_EQ(documents.size(), 1u) << describe(documents);
        EXPECT_EQ(documents.begin()->first, "unwritten");
        EXPECT_EQ(documents.begin()->second, std::vector<std::string>{"2"}) << "measured from its own copy";
        EXPECT_EQ(documentsPerJob()[unwritten], 2);
    }
    EXPECT_EQ(filesIn(kActivities).size(), expected) << describe(documentsByName());
    EXPECT_TRUE(waitFor([] { return filesIn(kTemp).empty(); }, 10));
}

}  // namespace
