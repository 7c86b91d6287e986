// The tracker learns how the programs it runs on a job ended: a filter
// chain that fails after printing part of a job does not pass for one that
// laid the whole job out.
#include <dirent.h>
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

class RunOutcomeTest : public TrackingDaemonFixture {
protected:
    // D: Generic PostScript with its duplexer. X: colour PCL-XL, whose
    // scheduler turns PostScript into PDF before the driver.
    std::vector<std::string> queues() const override { return {"Q1", "D:duplex", "X:pxl"}; }

    void SetUp() override {
        CupsSchedulerTest::SetUp();
        prepareTrackingHost("6");
        writeConfig({{"D", true}, {"X", true}});
    }

    void TearDown() override {
        if (daemonPid_ > 0) signalTrackingDaemon(SIGTERM, 30);
        runCommand({"umount", "/usr/sbin/cupsfilter"});
        unsetenv("QUORIX_TEST_FILTER_CHAIN_SECONDS");
        unsetenv("QUORIX_TEST_JOB_BUDGET_SECONDS");
        CupsSchedulerTest::TearDown();
    }

    // Starts the daemon, prints the PostScript on X at 300 dpi and expects
    // the job billed ten pages, all in colour.
    void expectTenColourPagesBilled(const std::string& program) {
        ASSERT_TRUE(writeFile("/tmp/job.ps", program));
        startTrackingDaemon({"first read lastJobId"}, 5, 15);
        const int job = CupsScheduler::submit("X", {"/tmp/job.ps"}, {"-o", "Resolution=300dpi"});
        ASSERT_GT(job, 0);
        ASSERT_TRUE(waitFor([&] { return activityJobIds().count(job) > 0; }, 90));
        const std::string document = readFile(kActivities + "activity_" + std::to_string(job) + ".xml");
        EXPECT_NE(document.find(" pages=\"10\""), std::string::npos) << document;
        EXPECT_NE(document.find(" colorsheets=\"10\""), std::string::npos) << document;
    }
};

// Children of the process that ended and were never waited for.
int zombieChildrenOf(int parent) {
    int zombies = 0;
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        if (atoi(entry->d_name) <= 0) continue;
        std::string stat = readFile(std::string("/proc/") + entry->d_name + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        char state = stat[close + 2];
        int ppid = atoi(stat.c_str() + close + 4);
        zombies += state == 'Z' && ppid == parent;
    }
    if (proc) closedir(proc);
    return zombies;
}

std::string seventeenPages() {
    std::string ps = "%!PS-Adobe-3.0\n%%Pages: 17\n%%EndComments\n";
    for (int page = 1; page <= 17; ++page)
        ps += "%%Page: " + std::to_string(page) + " " + std::to_string(page) + "\nshowpage\n";
    return ps + "%%EOF\n";
}

TEST_F(RunOutcomeTest, AFilterChainThatFailsMidwayLeavesTheKitsFigures) {
    CommandResult made = runCommand({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                                     "-sOutputFile=/tmp/one-page.pdf", "-c", "showpage"});
    ASSERT_EQ(made.exitStatus, 0) << made.output;
    ASSERT_EQ(chmod("/tmp/one-page.pdf", 0644), 0);
    // Its first page out, then it fails, as a filter that breaks on the
    // document's second page would.
    ASSERT_TRUE(writeFile("/tmp/failing-chain", "#!/bin/sh\ncat /tmp/one-page.pdf\nexit 1\n"));
    ASSERT_EQ(chmod("/tmp/failing-chain", 0755), 0);
    ASSERT_EQ(runCommand({"mount", "--bind", "/tmp/failing-chain", "/usr/sbin/cupsfilter"}).exitStatus, 0);
    ASSERT_TRUE(writeFile("/tmp/seventeen.ps", seventeenPages()));

    startTrackingDaemon({"first read lastJobId"}, 5, 15);
    int job = CupsScheduler::submit("D", {"/tmp/seventeen.ps"}, {"-o", "number-up=4"});
    ASSERT_GT(job, 0);
    ASSERT_TRUE(waitFor([&] { return activityJobIds().count(job) > 0; }, 40));
    // The kit's own count of the document: not the one page the failed
    // chain got out, nor the scheduler's count of the sides (5) as a floor.
    const std::string document = readFile(kActivities + "activity_" + std::to_string(job) + ".xml");
    EXPECT_NE(document.find(" pages=\"17\""), std::string::npos) << document;
    // Every run is waited for: none is left behind as a zombie.
    EXPECT_EQ(zombieChildrenOf(daemonPid_), 0);
}

// A PostScript job the scheduler's filters take longer over than the
// chain's time limit: the document is then measured on its own, with the
// job's whole measuring time; the chain's run does not use it up.
TEST_F(RunOutcomeTest, AChainOutOfTimeLeavesTheKitTheJobsMeasuringTime) {
    // Ten colour pages, then five seconds of work: the filters, which run
    // the document twice, need longer than their 3 s and half a second for
    // each of the ten sides; the kit needs less than the job's 7 s.
    std::string ps = "%!PS\n";
    for (int page = 0; page < 10; ++page) ps += "1 0 0 setrgbcolor 100 300 200 200 rectfill showpage\n";
    ps += "realtime 5000 add { dup realtime lt { exit } if } loop pop\n";
    setenv("QUORIX_TEST_FILTER_CHAIN_SECONDS", "3", 1);
    setenv("QUORIX_TEST_JOB_BUDGET_SECONDS", "7", 1);
    expectTenColourPagesBilled(ps);
}

// A long job takes the scheduler's filters long too: the chain gets longer
// than its usual limit by the sides the scheduler printed, so the document
// is measured as converted, not by a kit it can tell apart.
TEST_F(RunOutcomeTest, AChainGetsLongerForTheSidesTheSchedulerPrinted) {
    // Ten colour pages where the document is converted by the scheduler's
    // filters, a blank one elsewhere; then two seconds of work, which the
    // filters do twice.
    std::string ps = "%!PS\nsystemdict /NOINTERPOLATE known not { showpage } { 10 { "
                     "1 0 0 setrgbcolor 100 300 200 200 rectfill showpage } repeat } ifelse\n";
    ps += "realtime 2000 add { dup realtime lt { exit } if } loop pop\n";
    setenv("QUORIX_TEST_FILTER_CHAIN_SECONDS", "3", 1);
    expectTenColourPagesBilled(ps);
}

}  // namespace
