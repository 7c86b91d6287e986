// How long quorixtracking lets CUPS's filter chain run on a job: the limit
// of a run grows with the sides the scheduler printed of one copy, not of
// every copy, and all chain runs of a job share a time of their own, after
// which the documents are measured by the kit alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "CupsScheduler.h"
#include "Sandbox.h"
#include "TrackingTestSupport.h"

using namespace qxtest;
using namespace trackingtest;

namespace {

class ChainTimeTest : public TrackingDaemonFixture {
protected:
    // D: Generic PostScript with its duplexer.
    std::vector<std::string> queues() const override { return {"Q1", "D:duplex"}; }

    void SetUp() override {
        CupsSchedulerTest::SetUp();
        prepareTrackingHost("6");
        writeConfig({{"D", true}});
    }

    void TearDown() override {
        if (daemonPid_ > 0) signalTrackingDaemon(SIGTERM, 30);
        runCommand({"umount", "/usr/sbin/cupsfilter"});
        unsetenv("QUORIX_TEST_FILTER_CHAIN_SECONDS");
        unsetenv("QUORIX_TEST_JOB_CHAIN_SECONDS");
        CupsSchedulerTest::TearDown();
    }

    // Our runs of the filter chain (not the scheduler's own filters) run
    // `work` instead, and lay out three pages after it. The listing of a
    // queue's filters fails.
    void replaceChain(const std::string& work) {
        CommandResult made = runCommand({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                                         "-sOutputFile=/tmp/three-pages.pdf", "-c", "showpage showpage showpage"});
        ASSERT_EQ(made.exitStatus, 0) << made.output;
        ASSERT_EQ(chmod("/tmp/three-pages.pdf", 0644), 0);
        ASSERT_TRUE(writeFile("/tmp/chain", "#!/bin/sh\ncase \"$*\" in *--list-filters*) exit 1;; esac\n" + work +
                                                "\ncat /tmp/three-pages.pdf\n"));
        ASSERT_EQ(chmod("/tmp/chain", 0755), 0);
        ASSERT_EQ(runCommand({"mount", "--bind", "/tmp/chain", "/usr/sbin/cupsfilter"}).exitStatus, 0);
        ASSERT_TRUE(writeFile("/tmp/one-page.ps", "%!PS\nshowpage\n"));
    }

    // Prints the one page with two pages a sheet (so through the chain) and
    // the options given; the job's document once written.
    std::string printedDocument(const std::vector<std::string>& options) {
        startTrackingDaemon({"first read lastJobId"}, 5, 15);
        std::vector<std::string> all = {"-o", "number-up=2"};
        all.insert(all.end(), options.begin(), options.end());
        const int job = CupsScheduler::submit("D", {"/tmp/one-page.ps"}, all);
        EXPECT_GT(job, 0);
        if (!waitFor([&] { return activityJobIds().count(job) > 0; }, 90)) return "";
        return readFile(kActivities + "activity_" + std::to_string(job) + ".xml");
    }
};

// Forty copies of one side: the chain, which renders one copy, gets its
// 3 s and half a second, not twenty seconds more. It runs out of time, and
// the document is measured by the kit (one page), not by the three pages
// the chain would have laid out after 8 s.
TEST_F(ChainTimeTest, CopiesDoNotLengthenTheChain) {
    replaceChain("sleep 8");
    setenv("QUORIX_TEST_FILTER_CHAIN_SECONDS", "3", 1);
    const std::string document = printedDocument({"-n", "40"});
    ASSERT_FALSE(document.empty());
    EXPECT_NE(document.find(" copies=\"40\""), std::string::npos) << document;
    EXPECT_NE(document.find(" pages=\"1\""), std::string::npos) << document;
}

// A chain that never ends, with ten minutes a run: the job's chain time (3 s
// here) ends it, and the document is measured by the kit.
TEST_F(ChainTimeTest, AJobsChainRunsShareTheirTime) {
    replaceChain("exec sleep 4321");
    setenv("QUORIX_TEST_FILTER_CHAIN_SECONDS", "600", 1);
    setenv("QUORIX_TEST_JOB_CHAIN_SECONDS", "3", 1);
    const std::string document = printedDocument({});
    ASSERT_FALSE(document.empty());
    EXPECT_NE(document.find(" pages=\"1\""), std::string::npos) << document;
}

}  // namespace
