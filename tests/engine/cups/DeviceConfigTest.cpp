/*
 * Tests the device tracking file and what IPPPrinterManager builds from it. The cases cover
 * reading the tracking list, switching one device's tracking, merging a request of devices into
 * the file, several processes writing at once, the XML documents sent out, and the
 * PreserveJobFiles line of cupsd.conf. SetUp prepares the engine folders and sets the log mask to
 * 7 so the loggedAtLeast and loggedExactly checks have lines to count; TearDown sets it back to 3.
 * File contents are compared as raw text against configText, so the exact layout the manager
 * writes is part of what is checked.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "IPPPrinterManager.h"
#include "MonitorTestUtil.h"
#include "Preferences.h"
#include "XmlUtil.h"

using namespace qxtest;

namespace {

class DeviceConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        QX_REQUIRE_SANDBOX();
        prepareEngineFolders();
        Preferences::g_LogMask = 7;
    }
    void TearDown() override { Preferences::g_LogMask = 3; }

    // Each call builds its own manager for kComputer, so nothing read earlier carries over between
    // calls.
    bool setTracking(const char* name, bool tracking, bool remove) {
        IPPPrinterManager manager(kComputer, "");
        return manager.setDeviceTracking(name, tracking, remove);
    }
    bool add(const std::string& request) {
        IPPPrinterManager manager(kComputer, "");
        return manager.addTrackingDevices(request.c_str());
    }
    static std::string config() { return readFile(kConfigFile); }
};

TEST_F(DeviceConfigTest, TrackingListReadsEveryField) {
    // Q2 has its children reordered, an unknown element and an empty PROCESSFLAGS; the OTHER entry
    // belongs to another computer.
    writeConfig(deviceEntry("\\\\HOST\\Q1", "17", "1", "4") +
                // a child without text counts as absent; order of children and
                // unknown elements do not matter
                "<DEVICEINFO><PROCESSFLAGS></PROCESSFLAGS><ISTRACKING>1</ISTRACKING><X>y</X>"
                "<NAME>\\\\host\\Q2</NAME></DEVICEINFO>" +
                deviceEntry("\\\\HOST\\lab printer", "", "1") +  // queue name escaped in the URI
                deviceEntry("\\\\OTHER\\Q9", "9", "1"));         // another computer's device
    auto list = trackingList();
    // The list has three entries because the other computer's entry is left out while the orphan
    // filter is on.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_STREQ(list[0].name, "\\\\HOST\\Q1");
    EXPECT_STREQ(list[0].cupsName, "Q1");
    EXPECT_STREQ(list[0].printerUri, "ipp://localhost:631/printers/Q1");
    EXPECT_STREQ(list[0].deviceId, "17");
    EXPECT_TRUE(list[0].tracked);
    EXPECT_EQ(list[0].processFlags, 4);
    // lastJobId and deviceUri do not come from the file; they start at -1 and empty.
    EXPECT_EQ(list[0].lastJobId, -1);
    EXPECT_STREQ(list[0].deviceUri, "");
    EXPECT_STREQ(list[1].name, "\\\\host\\Q2");  // this computer in other letter case
    EXPECT_TRUE(list[1].tracked);
    // The empty PROCESSFLAGS reads as 0 and the missing ID as an empty string.
    EXPECT_EQ(list[1].processFlags, 0);
    EXPECT_STREQ(list[1].deviceId, "");
    EXPECT_STREQ(list[2].cupsName, "lab printer");
    EXPECT_STREQ(list[2].printerUri, "ipp://localhost:631/printers/lab%20printer");

    // With the orphan filter off every entry is listed, one without NAME too.
    Preferences().setValue(QUORIX_SECTION, "ignoreorphandevices", "FALSE");
    // With the filter off, all four are listed: a name without backslashes, one with only a host,
    // another computer's untracked entry and an entry without NAME.
    writeConfig(deviceEntry("q", nullptr, "1") + deviceEntry("\\\\HOST", nullptr, "1") +
                deviceEntry("\\\\OTHER\\Q9", "9", "0") + deviceEntry(nullptr, nullptr, "1"));
    list = trackingList();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_STREQ(list[0].cupsName, "q");
    EXPECT_STREQ(list[0].printerUri, "ipp://localhost:631/printers/q");
    EXPECT_STREQ(list[1].cupsName, "\\\\HOST");  // no queue part: the whole name
    EXPECT_STREQ(list[2].name, "\\\\OTHER\\Q9");
    EXPECT_STREQ(list[3].name, "");
}

TEST_F(DeviceConfigTest, TrackedFlagReadsAsDecimalOne) {
    struct Case { const char* text; bool tracked; };
    // The flag counts as tracked only when it reads as the decimal number 1, with leading blanks
    // and zeros allowed; 2, "true", empty and absent all read as not tracked.
    const Case cases[] = {{"1", true}, {"01", true}, {" 1", true}, {"0", false},
                          {"2", false}, {"true", false}, {"", false}, {nullptr, false}};
    for (const auto& c : cases) {
        writeConfig(deviceEntry("\\\\HOST\\Q1", "1", c.text));
        auto list = trackingList();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].tracked, c.tracked) << (c.text ? c.text : "(absent)");
    }
}

TEST_F(DeviceConfigTest, UnusableFilesGiveNoDevices) {
    // An empty file, an unclosed element, an empty DEVICELIST and a root other than DEVICELIST
    // each give an empty list, as does a missing file.
    const char* texts[] = {"", "<DEVICELIST><DEVICEINFO>", "<?xml version=\"1.0\"?>\n<DEVICELIST/>\n",
                           "<OTHER><DEVICEINFO><NAME>\\\\HOST\\Q1</NAME></DEVICEINFO></OTHER>"};
    EXPECT_TRUE(trackingList().empty());  // missing file
    for (const char* text : texts) {
        writeFile(kConfigFile, text);
        EXPECT_TRUE(trackingList().empty()) << text;
    }
}

TEST_F(DeviceConfigTest, OverlongEntriesAreRefusedAndTheListStopsAtItsBound) {
    Preferences().setValue(QUORIX_SECTION, "ignoreorphandevices", "false");
    std::string longName = "\\\\HOST\\" + std::string(260, 'q');
    // The first entry's name and the second entry's 64-character ID are refused. The third entry,
    // with a 254-character name and a 63-character ID, is the longest that is kept.
    std::string entries = deviceEntry(longName.c_str(), "1", "1") +
                          deviceEntry("\\\\HOST\\longid", std::string(64, '7').c_str(), "1") +
                          deviceEntry(("\\\\" + std::string(250, 'h') + "\\q").c_str(), std::string(63, '7').c_str(), "1");
    for (int i = 0; i < QUORIX_MAX_PRINTERS + 20; ++i)
        entries += deviceEntry(("\\\\HOST\\P" + std::to_string(i)).c_str(), "1", "1");
    writeConfig(entries);
    auto list = trackingList();
    ASSERT_EQ(list.size(), static_cast<size_t>(QUORIX_MAX_PRINTERS));
    EXPECT_EQ(std::string(list[0].name).size(), 254u);  // the longest name that fits
    EXPECT_EQ(std::string(list[0].deviceId).size(), 63u);
    EXPECT_STREQ(list[1].name, "\\\\HOST\\P0");
    // From index 1 on, the list holds P0, P1 and so on, so the bound cuts the generated entries
    // after P98; the rest are dropped and logged.
    EXPECT_STREQ(list[99].name, "\\\\HOST\\P98");
    EXPECT_TRUE(loggedAtLeast("device name too long", 1));
    EXPECT_TRUE(loggedAtLeast("device id too long", 1));
    EXPECT_TRUE(loggedAtLeast("more than 100 devices configured", 1));
}

TEST_F(DeviceConfigTest, SetDeviceTracking) {
    const std::string q1 = deviceEntry("\\\\HOST\\Q1", "1", "1", "0");
    const std::string q2 = deviceEntry("\\\\HOST\\Q2", "2", "0");
    struct Case {
        const char* what;
        std::string before;
        const char* name;
        bool tracking, remove, result;
        std::string after;
    };
    // Names match whatever their letter case, and only the first of two equal entries changes.
    // Remove deletes the entry whatever tracking says, and a missing ISTRACKING is added. Entries
    // without NAME are stepped over and kept as they were.
    const Case cases[] = {
        {"stop, name in other case", q1 + q2, "\\\\host\\q1", false, false, true,
         deviceEntry("\\\\HOST\\Q1", "1", "0", "0") + q2},
        {"start", q1 + q2, "\\\\HOST\\Q2", true, false, true, q1 + deviceEntry("\\\\HOST\\Q2", "2", "1")},
        {"only the first of two entries", q2 + q2, "\\\\HOST\\Q2", true, false, true,
         deviceEntry("\\\\HOST\\Q2", "2", "1") + q2},
        {"remove, tracking true", q1 + q2, "\\\\HOST\\Q1", true, true, true, q2},
        {"entry without ISTRACKING gets one", deviceEntry("\\\\HOST\\Q3", "3", nullptr, "4"), "\\\\HOST\\Q3",
         true, false, true, deviceEntry("\\\\HOST\\Q3", "3", "1", "4")},
        {"entries without NAME are passed", deviceEntry(nullptr, "5", "0") + q2, "\\\\HOST\\Q2", true, false,
         true, deviceEntry(nullptr, "5", "0") + deviceEntry("\\\\HOST\\Q2", "2", "1")},
    };
    for (const auto& c : cases) {
        writeConfig(c.before);
        EXPECT_EQ(setTracking(c.name, c.tracking, c.remove), c.result) << c.what;
        // The rewritten file must equal configText of the expected entries, so untouched entries
        // keep their exact text.
        EXPECT_EQ(config(), configText(c.after)) << c.what;
    }
}

TEST_F(DeviceConfigTest, SetDeviceTrackingOfAnUnknownDeviceChangesNothing) {
    writeConfig(deviceEntry("\\\\HOST\\Q1", "1", "1"));
    std::string before = config();
    // An unknown name gives false and leaves the file byte for byte as it was.
    EXPECT_FALSE(setTracking("\\\\HOST\\Q9", false, true));
    EXPECT_EQ(config(), before);
    unlink(kConfigFile.c_str());
    // With the file gone the call fails and does not create one; both failures log the same line.
    EXPECT_FALSE(setTracking("\\\\HOST\\Q1", false, false));
    EXPECT_FALSE(fileExists(kConfigFile));
    EXPECT_TRUE(loggedExactly("failed to set device tracking status", 2));
    EXPECT_TRUE(loggedExactly("set device tracking status \\\\HOST\\Q9  to 0, delete: 1", 1));
}

TEST_F(DeviceConfigTest, AddTrackingDevicesMergesIntoTheFile) {
    // Q2 appears twice and Q3 has no ISTRACKING, to see how the merge treats both.
    writeConfig(deviceEntry("\\\\HOST\\Q1", "1", "0", "4") + deviceEntry("\\\\HOST\\Q2", "2", "0") +
                deviceEntry("\\\\HOST\\Q2", "2", "0") + deviceEntry("\\\\HOST\\Q3", "3", nullptr));
    EXPECT_TRUE(add("<devices>"
                    "<device name=\"\\\\host\\q1\" id=\"99\" status=\"2\"/>"  // known: tracked whatever status says
                    "<device name=\"\\\\HOST\\Q2\"/>"                        // both entries of the name
                    "<device name=\"\\\\HOST\\Q3\"/>"                        // known without ISTRACKING: gets one
                    "<device id=\"7\"/>"                                     // no name: skipped
                    "<device name=\"\\\\HOST\\Q4\" id=\"4\" status=\"2\"/>"  // new, not tracked
                    "<device name=\"\\\\HOST\\Q5\" status=\"1\"/>"           // new, tracked, no id
                    "<device name=\"\\\\HOST\\Q6\"/>"                        // new without status
                    "</devices>"));
    // Known names become tracked in every entry of that name and keep their ID. New devices are
    // appended in request order: status 2 gives ISTRACKING 0, status 1 gives 1, no status gives no
    // ISTRACKING, and no id gives no ID.
    EXPECT_EQ(config(), configText(deviceEntry("\\\\HOST\\Q1", "1", "1", "4") +
                                   deviceEntry("\\\\HOST\\Q2", "2", "1") + deviceEntry("\\\\HOST\\Q2", "2", "1") +
                                   deviceEntry("\\\\HOST\\Q3", "3", "1") + deviceEntry("\\\\HOST\\Q4", "4", "0") +
                                   deviceEntry("\\\\HOST\\Q5", nullptr, "1") +
                                   deviceEntry("\\\\HOST\\Q6", nullptr, nullptr)));
    auto list = trackingList();
    ASSERT_EQ(list.size(), 7u);
    EXPECT_FALSE(list[6].tracked);  // a new device without status is read as not tracked
}

TEST_F(DeviceConfigTest, AddTrackingDevicesBuildsAMissingOrEmptyFile) {
    const std::string request =
        "<devices><device name=\"\\\\HOST\\B\" status=\"2\"/><device id=\"3\"/>"
        "<device name=\"\\\\HOST\\A &amp; Co\" id=\"1\"/></devices>";
    // A missing, empty or unreadable file all give this same new file. Here the device without a
    // name becomes an empty DEVICEINFO, and the name decoded from "&amp;" is written escaped
    // again.
    const std::string expected = configText(deviceEntry("\\\\HOST\\B", nullptr, "0") + "<DEVICEINFO></DEVICEINFO>" +
                                            deviceEntry("\\\\HOST\\A &amp; Co", "1", nullptr));
    EXPECT_TRUE(add(request));
    EXPECT_EQ(config(), expected);
    writeConfig("");
    EXPECT_TRUE(add(request));
    EXPECT_EQ(config(), expected);
    writeFile(kConfigFile, "not xml at all");
    EXPECT_TRUE(add(request));
    EXPECT_EQ(config(), expected);
}

TEST_F(DeviceConfigTest, AddTrackingDevicesRefusesBadRequests) {
    writeConfig(deviceEntry("\\\\HOST\\Q1", "1", "0"));
    const std::string before = config();
    const std::string tooLong = "\\\\HOST\\" + std::string(250, 'x');
    struct Case { const char* what; std::string request; };
    const Case cases[] = {
        {"not XML", "<devices><device name=\"x\">"},
        {"other root", "<printers><device name=\"\\\\HOST\\Q1\"/></printers>"},
        {"no device", "<devices/>"},
        {"name too long", "<devices><device name=\"" + tooLong + "\"/></devices>"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(add(c.request)) << c.what;
        EXPECT_EQ(config(), before) << c.what;
    }
    // The text that is not XML logs only the load failure. The other three requests log a failed
    // add, and the overlong name also logs its own line.
    EXPECT_TRUE(loggedExactly("failed to load xml", 1));
    EXPECT_TRUE(loggedExactly("failed to add new device", 3));
    EXPECT_TRUE(loggedExactly("device name too long", 1));
}

TEST_F(DeviceConfigTest, ConcurrentWritersLoseNoDevice) {
    writeConfig(deviceEntry("\\\\HOST\\seed", "0", "1"));
    // Six processes each add eight devices and toggle the seed entry between adds, so appends and
    // in-place changes to the same file interleave.
    const int kWriters = 6, kDevicesEach = 8;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool ok = true;
            for (int d = 0; d < kDevicesEach; ++d) {
                IPPPrinterManager manager(kComputer, "");
                std::string name = "\\\\HOST\\W" + std::to_string(w) + "D" + std::to_string(d);
                // The call comes before && ok, so it still runs after an earlier failure.
                ok = manager.addTrackingDevices(("<devices><device name=\"" + name + "\"/></devices>").c_str()) && ok;
                ok = manager.setDeviceTracking("\\\\HOST\\seed", d % 2 == 0, false) && ok;
            }
            // _exit ends the forked copy without running exit handlers or flushing stdio buffers
            // inherited from the test process.
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The filter is turned off so every name counts whatever host it names; the 48 added names
    // plus the seed are expected.
    Preferences().setValue(QUORIX_SECTION, "ignoreorphandevices", "false");
    std::set<std::string> names;
    for (const auto& record : trackingList()) names.insert(record.name);
    EXPECT_EQ(names.size(), static_cast<size_t>(kWriters * kDevicesEach + 1));
    // No temporary file is left behind.
    EXPECT_EQ(runCommand({"sh", "-c", "ls /Applications/Quorix | grep -c new"}).output, "0\n");
}

TEST_F(DeviceConfigTest, GeneratedDocumentsEscapeNames) {
    // The vector value-initialises both records, so the second has an empty ID and tracked false.
    std::vector<printer_t> records(2);
    snprintf(records[0].name, sizeof records[0].name, "%s", "\\\\H\\a\"b<c>&d");
    snprintf(records[0].deviceId, sizeof records[0].deviceId, "%s", "7");
    records[0].tracked = true;
    snprintf(records[1].name, sizeof records[1].name, "%s", "q2");
    IPPPrinterManager manager("pc'1&", "");
    // In the outgoing list, quotes, angle brackets, ampersands and apostrophes in attributes are
    // escaped. The manager's computer name becomes RemoteHostName, and both devices carry Status 0
    // whatever their tracking.
    EXPECT_EQ(manager.generatePrinterXML(records.data(), 2),
              "<!--DataRequestStart--><DeviceList>"
              "<DeviceInfo Name=\"\\\\H\\a&quot;b&lt;c&gt;&amp;d\" localRefID=\"0\" DBID=\"\" Port=\"\" "
              "RemoteHostName=\"pc&apos;1&amp;\" MonType=\"1\" Status=\"0\"></DeviceInfo>"
              "<DeviceInfo Name=\"q2\" localRefID=\"0\" DBID=\"\" Port=\"\" RemoteHostName=\"pc&apos;1&amp;\" "
              "MonType=\"1\" Status=\"0\"></DeviceInfo>"
              "</DeviceList><!--DataRequestEnd-->\r\n\r\n");
    char* sync = manager.generatePrinterSyncXML(records.data(), 2);
    ASSERT_NE(sync, nullptr);
    // The sync document escapes angle brackets and ampersands in text but leaves the quote, and
    // writes tracked as ISTRACKING 1 or 0 and deviceId as ID.
    EXPECT_STREQ(sync,
                 "<?xml version=\"1.0\"?>\n<DEVICELIST>"
                 "<DEVICEINFO><NAME>\\\\H\\a\"b&lt;c&gt;&amp;d</NAME><ISTRACKING>1</ISTRACKING><ID>7</ID></DEVICEINFO>"
                 "<DEVICEINFO><NAME>q2</NAME><ISTRACKING>0</ISTRACKING><ID></ID></DEVICEINFO>"
                 "</DEVICELIST>\n");
    // The sync document is a heap string that the caller frees with free.
    free(sync);
    EXPECT_EQ(manager.deleteTrackingDevice("q2"), 0);
}

TEST_F(DeviceConfigTest, SetCupsFlagsKeepsJobFiles) {
    // A private, writable /etc/cups in this sandbox's own mount namespace.
    ASSERT_EQ(mount("sbx-etc-cups", "/etc/cups", "tmpfs", 0, "mode=0755"), 0);
    const char* path = "/etc/cups/cupsd.conf";
    struct Case { const char* before; const char* after; };
    // An existing PreserveJobFiles No line becomes "PreserveJobFiles Yes " in place. When a
    // commented line comes first, that line is rewritten with its # kept, and the later one stays.
    // With no such line, one is put in front. A last line without a line end, and an empty file,
    // stay as they are.
    const Case cases[] = {
        {"LogLevel warn\nPreserveJobFiles No\nMaxJobs 10\n", "LogLevel warn\nPreserveJobFiles Yes \nMaxJobs 10\n"},
        {"#PreserveJobFiles 86400\nPreserveJobFiles No\n", "#PreserveJobFiles Yes \nPreserveJobFiles No\n"},
        {"LogLevel warn\n", "\nPreserveJobFiles Yes\nLogLevel warn\n"},
        {"LogLevel warn\nPreserveJobFiles No", "LogLevel warn\nPreserveJobFiles No"},  // no line end: unchanged
        {"", ""},
    };
    IPPPrinterManager manager("", "");
    for (const auto& c : cases) {
        writeFile(path, c.before);
        chmod(path, 0640);
        manager.setCupsFlags();
        EXPECT_EQ(readFile(path), c.after) << c.before;
        struct stat st;
        ASSERT_EQ(stat(path, &st), 0);
        // The rewrite keeps the file's 0640 mode.
        EXPECT_EQ(st.st_mode & 0777, 0640u) << c.before;
    }
    unlink(path);
    manager.setCupsFlags();
    EXPECT_FALSE(fileExists(path));
}

}  // namespace
