#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "CupsScheduler.h"
#include "MonitorTestUtil.h"
#include "PrinterMonitor.h"
#include "TrackingServerStandIn.h"

using namespace qxtest;

namespace {

std::vector<activity_process_t*> g_received;

int collect(activity_process_t* record) {
    g_received.push_back(record);
    return 0;
}

const char kQ1[] = "\\\\HOST\\Q1";
const char kQ2[] = "\\\\HOST\\Q2";
const char kQ3[] = "\\\\HOST\\Q3";

// The local scheduler has the queues Q1, Q2 and Q3; the configuration names
// them for the computer HOST.
class PrinterMonitorTest : public CupsSchedulerTest {
protected:
    void SetUp() override {
        CupsSchedulerTest::SetUp();
        prepareEngineFolders();
        makeDirs(QUORIX_TEMP_FOLDER);
        ASSERT_TRUE(writeFile("/tmp/doc.txt", "hello\n"));
        Preferences::g_LogMask = 7;
        monitor.activityCallback = collect;
    }
    void TearDown() override {
        takeReceived();
        Preferences::g_LogMask = 3;
        CupsSchedulerTest::TearDown();
    }
    // Prints one job on queue and waits until CUPS has finished it.
    static int printed(const std::string& queue) {
        int id = CupsScheduler::submit(queue, {"/tmp/doc.txt"});
        EXPECT_GT(id, 0);
        EXPECT_TRUE(CupsScheduler::waitCompleted(id, 10));
        return id;
    }
    // The ids of the jobs handed over since the last call, with the printer
    // each came from; the records are freed.
    std::vector<std::pair<std::string, int>> takeReceived() {
        std::vector<std::pair<std::string, int>> jobs;
        for (activity_process_t* record : g_received) {
            jobs.emplace_back(record->printer.name, record->jobId);
            freeActivityRecord(record);
        }
        g_received.clear();
        return jobs;
    }
    printer_t* entry(const char* name) {
        for (int i = 0; i < monitor.printerCount; ++i)
            if (strcasecmp(monitor.printers[i].name, name) == 0) return &monitor.printers[i];
        return nullptr;
    }
    // Rewrites the configuration the way quorixhttp does, then gives the new
    // file the very time stamp of the old one.
    static void editKeepingTheTime(const std::function<void()>& edit) {
        struct stat before;
        ASSERT_EQ(stat(kConfigFile.c_str(), &before), 0);
        edit();
        struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, kConfigFile.c_str(), times, 0), 0);
    }
    static bool setTracking(const char* name, bool tracking, bool remove = false) {
        IPPPrinterManager manager(kComputer, "");
        return manager.setDeviceTracking(name, tracking, remove);
    }

    PrinterMonitor monitor{kComputer, "127.0.0.1", 80, true};
};

TEST_F(PrinterMonitorTest, HandsOverEachNewFinishedJobOfTrackedPrinters) {
    writeConfig(deviceEntry(kQ1, "1", "1") + deviceEntry(kQ2, "2", "1", "4") + deviceEntry(kQ3, "3", "0"));
    int before = printed("Q1");
    EXPECT_EQ(monitor.loadPrinters(), 0);
    ASSERT_EQ(monitor.printerCount, 3);
    EXPECT_EQ(entry(kQ1)->lastJobId, before);  // jobs present at load count as handled
    EXPECT_EQ(entry(kQ2)->lastJobId, -1);
    EXPECT_EQ(monitor.getPrinterCount(false), 3);
    EXPECT_EQ(monitor.getPrinterCount(true), 2);
    EXPECT_TRUE(monitor.isPrinterTracked("q1"));
    EXPECT_FALSE(monitor.isPrinterTracked("Q3"));
    EXPECT_FALSE(monitor.isPrinterTracked("Q9"));

    EXPECT_EQ(monitor.monitor(), 0);
    EXPECT_TRUE(takeReceived().empty());

    int onQ1 = printed("Q1");
    int onQ3 = printed("Q3");
    int onQ2 = printed("Q2");
    EXPECT_EQ(monitor.monitor(), 0);
    ASSERT_EQ(g_received.size(), 2u);
    const activity_process_t* first = g_received[0];
    EXPECT_EQ(first->jobId, onQ1);
    EXPECT_EQ(first->printer.lastJobId, before);  // the record before it moved
    EXPECT_STREQ(first->computerName, kComputer);
    EXPECT_EQ(first->paperSizes, &monitor.paperSizes);
    EXPECT_EQ(std::string(first->jobUri), "http://localhost:631/jobs/" + std::to_string(onQ1));
    EXPECT_EQ(g_received[1]->printer.processFlags, 4);
    EXPECT_EQ(takeReceived(), (std::vector<std::pair<std::string, int>>{{kQ1, onQ1}, {kQ2, onQ2}}));
    EXPECT_EQ(entry(kQ3)->lastJobId, -1);
    (void)onQ3;

    EXPECT_EQ(monitor.monitor(), 0);  // nothing is handed over twice
    EXPECT_TRUE(takeReceived().empty());
    EXPECT_TRUE(loggedAtLeast("reading(m) \\\\HOST\\Q1 (" + std::to_string(onQ1) + ")", 1));

    PrinterMonitor idle(kComputer, "127.0.0.1", 80, true);
    EXPECT_EQ(idle.monitor(), 0);  // no printer at all
}

TEST_F(PrinterMonitorTest, ReloadKeepsJobsFinishedBetweenPasses) {
    writeConfig(deviceEntry(kQ1, "1", "1") + deviceEntry(kQ3, "3", "0"));
    int old = printed("Q1");
    monitor.loadPrinters();
    EXPECT_EQ(monitor.verifyDeviceList(), 1);  // the first look always reloads
    EXPECT_TRUE(loggedExactly("printer configuration changed, reloading...", 1));
    EXPECT_EQ(entry(kQ1)->lastJobId, old);
    EXPECT_EQ(monitor.verifyDeviceList(), 1);  // unchanged: no reload
    EXPECT_TRUE(loggedExactly("printer configuration changed, reloading...", 1));

    int missed = printed("Q1");      // finished before the next pass...
    int beforeTracking = printed("Q3");
    // ...while quorixhttp starts tracking Q3, within the same second.
    editKeepingTheTime([] { ASSERT_TRUE(setTracking(kQ3, true)); });
    EXPECT_EQ(monitor.verifyDeviceList(), 1);
    EXPECT_TRUE(loggedExactly("printer configuration changed, reloading...", 2));
    EXPECT_EQ(entry(kQ1)->lastJobId, old);  // Q1 stayed tracked: nothing taken as handled
    EXPECT_EQ(entry(kQ3)->lastJobId, beforeTracking);
    EXPECT_TRUE(loggedExactly("reading(v) \\\\HOST\\Q3 (-1)", 1));

    monitor.monitor();
    EXPECT_EQ(takeReceived(), (std::vector<std::pair<std::string, int>>{{kQ1, missed}}));
    int later = printed("Q3");
    monitor.monitor();
    EXPECT_EQ(takeReceived(), (std::vector<std::pair<std::string, int>>{{kQ3, later}}));
}

TEST_F(PrinterMonitorTest, ReloadTakesTheJobHistoryOnlyOnce) {
    // After a device synchronisation the tracked printers have had no job
    // check: the first reload takes their old jobs as handled.
    int old = printed("Q1");
    TrackingServerStandIn server;
    server.answerDevices(TrackingServerStandIn::deviceInfo(kQ1, "1", "1") +
                         TrackingServerStandIn::deviceInfo(kQ2, "2", "1"));
    monitor.setServerInfo("127.0.0.1", server.port());
    ASSERT_EQ(monitor.syncPrintersFromServer(), 0);
    EXPECT_EQ(entry(kQ1)->lastJobId, -1);
    monitor.verifyDeviceList();
    EXPECT_EQ(entry(kQ1)->lastJobId, old);
    EXPECT_EQ(entry(kQ2)->lastJobId, -1);  // no job yet
    monitor.monitor();
    EXPECT_TRUE(takeReceived().empty());

    // A printer whose check found no job at all keeps -1 over a reload: its
    // first job is still new.
    int first = printed("Q2");
    writeConfig(deviceEntry(kQ1, "1", "1", "0") + deviceEntry(kQ2, "2", "1", "0") + deviceEntry(kQ3, "3", "0"));
    monitor.verifyDeviceList();
    EXPECT_EQ(entry(kQ2)->lastJobId, -1);
    monitor.monitor();
    EXPECT_EQ(takeReceived(), (std::vector<std::pair<std::string, int>>{{kQ2, first}}));
}

TEST_F(PrinterMonitorTest, ReloadMergesTheFileIntoTheList) {
    writeConfig(deviceEntry(kQ1, "1", "1") + deviceEntry(kQ2, "2", "1"));
    int q1Job = printed("Q1");
    monitor.loadPrinters();
    monitor.verifyDeviceList();

    // Q1 leaves the file, Q2 stops being tracked, Q3 is new and tracked; the
    // names come back in other letter case.
    int q3Job = printed("Q3");
    editKeepingTheTime([] { writeConfig(deviceEntry("\\\\host\\q2", "22", "0") + deviceEntry(kQ3, "3", "1", "4")); });
    monitor.verifyDeviceList();
    ASSERT_EQ(monitor.printerCount, 3);
    EXPECT_FALSE(entry(kQ1)->tracked);
    EXPECT_EQ(entry(kQ1)->lastJobId, q1Job);  // stays, untracked, with its last job
    EXPECT_FALSE(entry(kQ2)->tracked);
    EXPECT_EQ(entry(kQ2)->lastJobId, -1);
    EXPECT_STREQ(entry(kQ2)->deviceId, "22");
    EXPECT_STREQ(monitor.printers[2].name, kQ3);
    EXPECT_TRUE(monitor.printers[2].tracked);
    EXPECT_EQ(monitor.printers[2].processFlags, 4);
    EXPECT_EQ(monitor.printers[2].lastJobId, q3Job);
    EXPECT_TRUE(loggedExactly("reading(n) \\\\HOST\\Q3 (-1)", 1));

    // A missing file changes nothing; when it comes back it is read again,
    // even with an older time stamp.
    unlink(kConfigFile.c_str());
    monitor.verifyDeviceList();
    EXPECT_EQ(monitor.configMTime, -1);
    EXPECT_TRUE(entry(kQ3)->tracked);
    int q1Again = printed("Q1");
    writeConfig(deviceEntry(kQ1, "1", "1"));
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, kConfigFile.c_str(), old, 0), 0);
    monitor.verifyDeviceList();
    EXPECT_EQ(monitor.configMTime, 1000000000);
    EXPECT_TRUE(entry(kQ1)->tracked);
    EXPECT_FALSE(entry(kQ3)->tracked);
    EXPECT_EQ(entry(kQ1)->lastJobId, q1Again);  // tracked again: current jobs count as handled
    EXPECT_TRUE(loggedExactly("reading(v) \\\\HOST\\Q1 (" + std::to_string(q1Job) + ")", 1));
    monitor.monitor();
    EXPECT_TRUE(takeReceived().empty());
}

TEST_F(PrinterMonitorTest, NewestJobAndItsSpoolCopy) {
    bool copied = true;
    EXPECT_EQ(monitor.readMaxJobId(-1, true, &copied), 0);  // no job at all
    EXPECT_FALSE(copied);
    EXPECT_EQ(monitor.readMaxJobId(3, true, &copied), -1);

    writeConfig(deviceEntry(kQ1, "1", "1") + deviceEntry(kQ3, "3", "0"));
    monitor.loadPrinters();
    int untracked = printed("Q3");
    EXPECT_EQ(monitor.readMaxJobId(-1, true, &copied), untracked + 1);
    EXPECT_EQ(monitor.readMaxJobId(untracked, true, &copied), untracked);
    EXPECT_FALSE(copied);
    char copy[512];
    snprintf(copy, sizeof copy, "%sd%.5d-001", QUORIX_TEMP_FOLDER, untracked);
    EXPECT_FALSE(fileExists(copy));  // the newest job's queue is not tracked

    int tracked = printed("Q1");
    EXPECT_EQ(monitor.readMaxJobId(untracked, true, &copied), tracked);
    EXPECT_FALSE(copied);  // the Temp folder has no copy of a second document
    snprintf(copy, sizeof copy, "%sd%.5d-001", QUORIX_TEMP_FOLDER, tracked);
    EXPECT_EQ(readFile(copy), "hello\n");
    unlink(copy);
    EXPECT_EQ(monitor.readMaxJobId(untracked, false, &copied), tracked);
    EXPECT_FALSE(fileExists(copy));  // the copy switch off
}

// CUPS cannot be reached when the list is loaded: no job counts as handled
// then, and none is taken for new before the jobs have been looked at.
TEST_F(PrinterMonitorTest, NoJobTakenForNewBeforeTheJobsWereSeen) {
    writeConfig(deviceEntry(kQ1, "1", "1"));
    printed("Q1");
    printed("Q1");
    CupsScheduler::stop();
    monitor.loadPrinters();
    EXPECT_EQ(entry(kQ1)->lastJobId, -1);
    monitor.monitor();
    EXPECT_TRUE(takeReceived().empty());

    ASSERT_TRUE(CupsScheduler::start(queues()));
    int whileUnseen = printed("Q1");
    monitor.monitor();
    EXPECT_TRUE(takeReceived().empty()) << "the first look takes the jobs as handled";
    EXPECT_EQ(entry(kQ1)->lastJobId, whileUnseen);
    int later = printed("Q1");
    monitor.monitor();
    EXPECT_EQ(takeReceived(), (std::vector<std::pair<std::string, int>>{{kQ1, later}}));
}

// CUPS keeps the files of finished jobs: once the newest job is handled, its
// files are not copied into the Temp folder again.
TEST_F(PrinterMonitorTest, HandledNewestJobIsNotCopiedAgain) {
    writeConfig(deviceEntry(kQ1, "1", "1"));
    monitor.loadPrinters();
    int job = printed("Q1");
    char copy[512];
    snprintf(copy, sizeof copy, "%sd%.5d-001", QUORIX_TEMP_FOLDER, job);
    EXPECT_EQ(monitor.readMaxJobId(0, true, nullptr), job);
    EXPECT_TRUE(fileExists(copy));
    monitor.monitor();
    EXPECT_EQ(takeReceived(), (std::vector<std::pair<std::string, int>>{{kQ1, job}}));
    unlink(copy);  // processed and deleted
    EXPECT_EQ(monitor.readMaxJobId(job, true, nullptr), job);
    EXPECT_FALSE(fileExists(copy));
}

}  // namespace
