#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "CupsScheduler.h"
#include "MonitorTestUtil.h"
#include "PrinterMonitor.h"
#include "TrackingServerStandIn.h"

using namespace qxtest;

namespace {

using Stand = TrackingServerStandIn;

// The local scheduler has the queues Q1, Q2 and Q3.
class DeviceSyncTest : public CupsSchedulerTest {
protected:
    void SetUp() override {
        CupsSchedulerTest::SetUp();
        prepareEngineFolders();
        unlink(QUORIX_SYNC_DEVICES_LOG);
    }
    // Uses the given monitor, or else a temporary one for kComputer on the server's port whose
    // printer list is lost on return; the tests treat 0 as success and -1 as failure.
    int sync(Stand& server, PrinterMonitor* monitor = nullptr) {
        PrinterMonitor own(kComputer, "127.0.0.1", server.port(), true);
        return (monitor ? monitor : &own)->syncPrintersFromServer();
    }
};

TEST_F(DeviceSyncTest, ServerListAndLocalQueuesMakeTheConfiguration) {
    Stand server;
    const std::string reply = Stand::deviceList(
        Stand::deviceInfo("\\\\host\\q1", "11", "1", "4") +   // a local queue, other letter case
        Stand::deviceInfo("\\\\HOST\\Q2", "", "1") +          // matched queue without id
        Stand::deviceInfo("\\\\HOST\\Q3", "33", "0") +        // local queue not tracked
        Stand::deviceInfo("\\\\HOST\\Q3", "34", "2") +        // ... and no second entry for it
        Stand::deviceInfo("\\\\OTHER\\X", "7", "1", "2x") +   // remote device, tracked
        Stand::deviceInfo("\\\\OTHER\\Y", "8", "01") +        // remote device, "01" is not "1"
        Stand::deviceInfo("\\\\OTHER\\Z", "9", " 1") +
        Stand::deviceInfo(nullptr, "10", "1") +               // no Name: skipped
        Stand::deviceInfo("\\\\OTHER\\W", "12", nullptr) +    // no status: skipped
        "<Other Name=\"\\\\HOST\\Q3\" TrackingStatus=\"1\"/>");
    server.replyWith(200, reply);
    PrinterMonitor monitor(kComputer, "127.0.0.1", server.port(), true);
    ASSERT_EQ(sync(server, &monitor), 0);

    // Only tracked entries reach the file, each with PROCESSFLAGS: a given "4" is kept, a missing
    // value becomes "0", and "2x" is cut to its leading "2". The first entry is written as
    // \\HOST\Q1, in the local queue's case, with its id 11.
    EXPECT_EQ(readFile(kConfigFile),
              configText(deviceEntry("\\\\HOST\\Q1", "11", "1", "4") + deviceEntry("\\\\HOST\\Q2", "", "1", "0") +
                         deviceEntry("\\\\OTHER\\X", "7", "1", "2"))
);
    // The reply log holds the response body byte for byte, whatever was later accepted from it.
    EXPECT_EQ(readFile(QUORIX_SYNC_DEVICES_LOG), reply);
    // The list keeps what was built: the queues, then the remote devices.
    ASSERT_EQ(monitor.printerCount, 6);
    EXPECT_STREQ(monitor.printers[0].cupsName, "Q1");
    EXPECT_TRUE(monitor.printers[0].tracked);
    EXPECT_STREQ(monitor.printers[2].name, "\\\\HOST\\Q3");
    EXPECT_FALSE(monitor.printers[2].tracked);
    EXPECT_STREQ(monitor.printers[3].name, "\\\\OTHER\\X");
    // Remote devices have no local queue, so their cupsName stays empty while the queues carry
    // theirs.
    EXPECT_STREQ(monitor.printers[3].cupsName, "");
    EXPECT_STREQ(monitor.printers[4].name, "\\\\OTHER\\Y");
    EXPECT_FALSE(monitor.printers[4].tracked);
    EXPECT_EQ(monitor.printers[4].lastJobId, -1);

    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, QUORIX_SYNC_DEVICES_PATH);
    // The request body is just the computer name in an empty DeviceList.
    EXPECT_EQ(server.requests()[0].body, "<DeviceList REMOTEHOST=\"HOST\"></DeviceList>");
    for (const char* line : {"loading device list from server", "loading master printer list",
                             "creating local device config list", "writing device config list"})
        EXPECT_TRUE(loggedAtLeast(line, 1)) << line;
}

TEST_F(DeviceSyncTest, TheComputerNameIsEscapedInTheRequest) {
    Stand server;
    server.answerDevices("");
    PrinterMonitor monitor("a\"b'<c>&d", "127.0.0.1", server.port(), true);
    EXPECT_EQ(monitor.syncPrintersFromServer(), 0);
    ASSERT_EQ(server.requests().size(), 1u);
    // Each of the five XML special characters in the name becomes its entity reference, so the
    // quote cannot end the attribute.
    EXPECT_EQ(server.requests()[0].body, "<DeviceList REMOTEHOST=\"a&quot;b&apos;&lt;c&gt;&amp;d\"></DeviceList>");
}

TEST_F(DeviceSyncTest, AnEmptyDeviceListUntracksEverything) {
    writeConfig(deviceEntry("\\\\HOST\\Q1", "1", "1"));
    Stand server;
    server.answerDevices("");
    EXPECT_EQ(sync(server), 0);
    // The earlier tracked Q1 is dropped, and the file becomes an empty self-closed DEVICELIST.
    EXPECT_EQ(readFile(kConfigFile), "<?xml version=\"1.0\"?>\n<DEVICELIST/>\n");
}

TEST_F(DeviceSyncTest, FailedSynchronisationLeavesTheConfiguration) {
    const std::string notXml = "<DEVICELIST><DeviceInfo Name=";
    const std::string otherRoot = "<html><DEVICELIST><DeviceInfo Name=\"\\\\HOST\\Q1\" TrackingStatus=\"1\"/>"
                                  "</DEVICELIST></html>";
    const std::string lowerCase = "<devicelist><DeviceInfo Name=\"\\\\HOST\\Q1\" TrackingStatus=\"1\"/></devicelist>";
    struct Case {
        const char* what;
        std::function<void(Stand&)> arrange;
        const char* logged;  // what /tmp/syncdevices.log then holds, null: not written
    };
    const std::vector<Case> cases = {
        {"status 500", [](Stand& s) { s.answerStatus(500, "<DEVICELIST/>"); }, nullptr},
        {"closed without reply", [](Stand& s) { s.closeAtOnce(); }, nullptr},
        {"not XML", [&](Stand& s) { s.replyWith(200, notXml); }, notXml.c_str()},
        {"empty body", [](Stand& s) { s.replyWith(200, ""); }, ""},
        {"another root", [&](Stand& s) { s.replyWith(200, otherRoot); }, otherRoot.c_str()},
        {"root in other case", [&](Stand& s) { s.replyWith(200, lowerCase); }, lowerCase.c_str()},
    };
    writeConfig(deviceEntry("\\\\HOST\\Q1", "1", "1") + deviceEntry("\\\\HOST\\Q2", "2", "1"));
    const std::string before = readFile(kConfigFile);
    for (const auto& c : cases) {
        unlink(QUORIX_SYNC_DEVICES_LOG);
        Stand server;
        c.arrange(server);
        PrinterMonitor monitor(kComputer, "127.0.0.1", server.port(), true);
        // The monitor's list is primed with one entry named "kept" to show that a failed
        // synchronisation leaves it as it was.
        monitor.printerCount = 1;
        snprintf(monitor.printers[0].name, sizeof monitor.printers[0].name, "%s", "kept");
        EXPECT_EQ(monitor.syncPrintersFromServer(), -1) << c.what;
        EXPECT_EQ(readFile(kConfigFile), before) << c.what;
        EXPECT_EQ(monitor.printerCount, 1) << c.what;  // the list is left as it was
        EXPECT_STREQ(monitor.printers[0].name, "kept") << c.what;
        // The log is written whenever a 200 reply brings a body, even one that then fails; status
        // 500 and a closed connection leave no file.
        if (c.logged) {
            EXPECT_EQ(readFile(QUORIX_SYNC_DEVICES_LOG), c.logged) << c.what;
        } else {
            EXPECT_FALSE(fileExists(QUORIX_SYNC_DEVICES_LOG)) << c.what;
        }
    }
    // At least two of each: the unparsable and empty bodies fail to parse, and the html root and
    // the lower-case root are both rejected by name.
    EXPECT_TRUE(loggedAtLeast("failed to parse server printer list", 2));
    EXPECT_TRUE(loggedAtLeast("instead of DEVICELIST, ignored", 2));
}

// Whatever a user puts at the reply log's path beforehand neither holds up
// the synchronisation nor receives the reply: the log is root's own file.
TEST_F(DeviceSyncTest, TheReplyLogIsAlwaysAFileOfRootsOwn) {
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    const uid_t nobody = 65534;
    // Each case puts something at the log path before the synchronisation runs.
    const std::vector<Case> cases = {
        {"link to a file of root's", [] { ASSERT_EQ(symlink("/tmp/victim", QUORIX_SYNC_DEVICES_LOG), 0); }},
        {"FIFO", [] { ASSERT_EQ(mkfifo(QUORIX_SYNC_DEVICES_LOG, 0666), 0); }},
        {"file of another user that everyone may write",
         [&] {
             ASSERT_TRUE(writeFile(QUORIX_SYNC_DEVICES_LOG, ""));
             ASSERT_EQ(chown(QUORIX_SYNC_DEVICES_LOG, nobody, nobody), 0);
             ASSERT_EQ(chmod(QUORIX_SYNC_DEVICES_LOG, 0666), 0);
         }},
        {"file of root's that everyone may write",
         [] {
             ASSERT_TRUE(writeFile(QUORIX_SYNC_DEVICES_LOG, ""));
             ASSERT_EQ(chmod(QUORIX_SYNC_DEVICES_LOG, 0666), 0);
         }},
        {"folder with a file in it",
         [] {
             ASSERT_TRUE(makeDirs(std::string(QUORIX_SYNC_DEVICES_LOG) + "/inside"));
         }},
    };
    Stand server;
    server.answerDevices(Stand::deviceInfo("\\\\HOST\\Q1", "1", "1"));
    const std::string reply = Stand::deviceList(Stand::deviceInfo("\\\\HOST\\Q1", "1", "1"));
    for (const auto& c : cases) {
        // /tmp/victim is rewritten each round so that the final check covers only this case's
        // synchronisation.
        writeFile("/tmp/victim", "precious");
        c.plant();
        // A planted file, held open as its planter would.
        struct stat plantedStat;
        int planted = -1;
        // Only a regular file is opened. If the synchronisation wrote into that same inode, this
        // descriptor would later read bytes from offset 0.
        if (lstat(QUORIX_SYNC_DEVICES_LOG, &plantedStat) == 0 && S_ISREG(plantedStat.st_mode))
            planted = open(QUORIX_SYNC_DEVICES_LOG, O_RDONLY);
        // A synchronisation stuck on the FIFO would be let go after a while,
        // so that the case fails rather than hangs.
        std::atomic<bool> done{false};
        // Waits up to 200 × 50 ms, 10 s in all. If the synchronisation is still running, it opens
        // the path for reading without blocking, which lets a writer's open of a FIFO proceed, and
        // drains it until done.
        std::thread release([&] {
            for (int i = 0; i < 200 && !done; ++i) usleep(50000);
            int reader = done ? -1 : open(QUORIX_SYNC_DEVICES_LOG, O_RDONLY | O_NONBLOCK);
            char drained[4096];
            while (reader >= 0 && !done) {
                if (read(reader, drained, sizeof drained) <= 0) usleep(10000);
            }
            if (reader >= 0) close(reader);
        });
        // Setting done after the call ends the release thread's wait early, so join returns at
        // once in the normal case.
        EXPECT_EQ(sync(server), 0) << c.what;
        done = true;
        release.join();

        struct stat st;
        ASSERT_EQ(lstat(QUORIX_SYNC_DEVICES_LOG, &st), 0) << c.what;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
        EXPECT_EQ(st.st_uid, 0u) << c.what;
        // The 07777 mask keeps the setuid, setgid and sticky bits, so exactly 0600 excludes them
        // too.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(readFile(QUORIX_SYNC_DEVICES_LOG), reply) << c.what;
        }
        EXPECT_EQ(readFile("/tmp/victim"), "precious") << c.what;
        if (planted >= 0) {
            char buffer[16];
            // A read of 0 or less means the planted inode received nothing, so the log was
            // replaced rather than written through.
            EXPECT_LE(read(planted, buffer, sizeof buffer), 0) << c.what;  // nothing reached it
            close(planted);
        }
        // The configuration is still written from the reply in every case, so nothing planted
        // stops the synchronisation.
        EXPECT_EQ(readFile(kConfigFile), configText(deviceEntry("\\\\HOST\\Q1", "1", "1", "0"))) << c.what;
        // rm -rf also clears the folder case, because the next symlink or mkfifo would fail if the
        // path still existed.
        runCommand({"rm", "-rf", QUORIX_SYNC_DEVICES_LOG});
    }
}

TEST_F(DeviceSyncTest, OversizedRepliesAreCutWithALogLine) {
    // A 250-character name and a 64-digit id are each rejected as too long, which gives the two
    // log lines checked below.
    std::string devices = Stand::deviceInfo(("\\\\OTHER\\" + std::string(250, 'n')).c_str(), "1", "1") +
                          Stand::deviceInfo("\\\\OTHER\\longid", std::string(64, '9').c_str(), "1");
    for (int i = 0; i < 120; ++i)
        devices += Stand::deviceInfo(("\\\\OTHER\\R" + std::to_string(i)).c_str(), std::to_string(i).c_str(), "1");
    Stand server;
    server.answerDevices(devices);
    PrinterMonitor monitor(kComputer, "127.0.0.1", server.port(), true);
    EXPECT_EQ(monitor.syncPrintersFromServer(), 0);
    EXPECT_EQ(monitor.printerCount, QUORIX_MAX_PRINTERS);
    // The list fills at 100: the three queues plus R0 to R96 make 100, so R97 is the first device
    // refused.
    EXPECT_STREQ(monitor.printers[3].name, "\\\\OTHER\\R0");  // after the three queues
    EXPECT_STREQ(monitor.printers[99].name, "\\\\OTHER\\R96");
    EXPECT_TRUE(loggedAtLeast("has a name or id too long, ignored", 2));
    EXPECT_TRUE(loggedAtLeast("printer list full (100), server device \\\\OTHER\\R97 ignored", 1));
    Preferences().setValue(QUORIX_SECTION, "ignoreorphandevices", "false");
    // With ignoreorphandevices set to "false", the list read back has 97 records, the count of R0
    // to R96.
    EXPECT_EQ(trackingList().size(), 97u);
}

}  // namespace
