// Device requests through quorixhttp: the CUPS queue list, start, stop and
// delete of tracked devices, device status and start-or-stop documents,
// adding devices, job notices; each change of the device configuration
// file recreates the marker file that wakes quorixtracking.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "CupsScheduler.h"
#include "HandlerTestSupport.h"
#include "Sandbox.h"

using namespace qxtest;

namespace {

// Reply bodies of the start and stop tracking requests; the start-or-stop document has its own
// pair below, with a different end marker and FAIL in place of FAILED.
const char kSuccess[] = "SUCCESS\n\n<!--DataRequestEnd--><!--DataRequestEnd-->";
const char kFailed[] = "FAILED\n\n<!--DataRequestEnd--><!--DataRequestEnd-->";
const char kManageSuccess[] = "SUCCESS\n\n<--DataRequestEnd-->";
const char kManageFail[] = "FAIL\n\n<--DataRequestEnd-->";
// Replies of the delete request; kDeleted has the same text as the add request's reply of status
// 1.
const char kDeleted[] = "<reply status=\"1\"></reply>";
const char kNotDeleted[] = "<reply status=\"0\" error=\"failed to delete\"></reply>";

// "\\Office\Q1" as a URL writes it.
const char kUrlDevice1[] = "%5C%5COffice%5CQ1";
// Differs from kDevice2 only in the case of its letters, so a request through it shows that names
// match without regard to case.
const char kUrlDevice2[] = "%5C%5COFFICE%5Cq2";

// Builds a one-entry DeviceStartStopList; a null start leaves out the ToStartTracking attribute.
// For example, ("nosuch", "1") gives <DeviceStartStopList><DeviceStartStopInfo DeviceName="nosuch"
// ToStartTracking="1"/></DeviceStartStopList>.
std::string statusRequest(const std::string& name, const char* start) {
    std::string entry = "<DeviceStartStopInfo DeviceName=\"" + name + "\"";
    if (start) entry += std::string(" ToStartTracking=\"") + start + "\"";
    return "<DeviceStartStopList>" + entry + "/></DeviceStartStopList>";
}

// An empty list gives the self-closing <Response/>; otherwise the device elements are joined
// inside <Response>.
std::string statusReply(const std::vector<std::string>& devices) {
    if (devices.empty()) return "<?xml version=\"1.0\"?>\n<Response/>\n";
    std::string text = "<?xml version=\"1.0\"?>\n<Response>";
    for (const auto& d : devices) text += d;
    return text + "</Response>\n";
}

// CurrentStatus is the tracking state the device had before the request was applied, not after.
std::string statusDevice(const std::string& name, const std::string& id, int current) {
    return "<Device Name=\"" + name + "\" Id=\"" + id + "\" Error=\"\" Type=\"\" CurrentStatus=\"" +
           std::to_string(current) + "\"></Device>";
}

class HandlerDeviceTest : public QuorixHttpTest {
protected:
    // Q1 with id 7 tracked and Q2 with id 8 not tracked: the starting point of most tests below.
    void standardConfig() { writeConfig({{kDevice1, "7", "1"}, {kDevice2, "8", "0"}}); }
};

// Expects the three queues Q1, Q2 and Q3 of the scheduler as devices named under the host name
// Office that SetUp sets, with both resources giving the same reply.
TEST_F(HandlerDeviceTest, DeviceListOfCupsQueues) {
    std::string devices;
    for (const char* q : {"Q1", "Q2", "Q3"})
        devices += std::string("<device id=\"\" name=\"\\\\Office\\") + q +
                   "\" status=\"0\" monntype=\"2\" uri=\"file:///dev/null\" location=\"\" "
                   "model=\"Local Raw Printer\" info=\"" + q + "\"></device>";
    const std::string reply =
        page("<?xml version=\"1.0\"?>\n<reply status=\"1\"><devices>" + devices + "</devices></reply>\n");
    EXPECT_EQ(get("/getallclientdevices?"), reply);
    EXPECT_EQ(get("/GetDeviceDetails?"), reply);

    // With the scheduler stopped, the reply keeps status 1 and only the device list is empty.
    CupsScheduler::stop();
    EXPECT_EQ(get("/getallclientdevices?"),
              page("<?xml version=\"1.0\"?>\n<reply status=\"1\"><devices></devices></reply>\n"));
}

TEST_F(HandlerDeviceTest, StartStopAndDelete) {
    standardConfig();
    struct Case {
        std::string path;
        const char* reply;
        std::vector<std::string> states;  // the configuration afterwards
    };
    const std::string q1 = kDevice1, q2 = kDevice2;
    // The cases run in order and each starts from the configuration the one before left, so moving
    // a case changes the states the later ones expect.
    const Case cases[] = {
        {std::string("/pwtStartClientTracking.pwt?DeviceName=") + kUrlDevice2 + "&id=8", kSuccess,
         {q1 + "=1", q2 + "=1"}},
        {std::string("/pwtstopclienttracking.pwt?devicename=") + kUrlDevice1, kSuccess, {q1 + "=0", q2 + "=1"}},
        // Already stopped: found, so success.
        {std::string("/pwtstopclienttracking.pwt?devicename=") + kUrlDevice1 + "&id=7", kSuccess,
         {q1 + "=0", q2 + "=1"}},
        {"/pwtstartclienttracking.pwt?devicename=nosuch", kFailed, {q1 + "=0", q2 + "=1"}},
        {"/pwtstartclienttracking.pwt?name=" + std::string(kUrlDevice1), kFailed, {q1 + "=0", q2 + "=1"}},
        // The delete request's marker is "?name=".
        {"/deletedevice?devicename=" + std::string(kUrlDevice1), kNotDeleted, {q1 + "=0", q2 + "=1"}},
        {"/deletedevice?name=" + std::string(kUrlDevice1) + "&id=7", kDeleted, {q2 + "=1"}},
        {"/deletedevice?name=" + std::string(kUrlDevice1) + "&id=7", kNotDeleted, {q2 + "=1"}},
        // A name too long for the request matches nothing.
        {"/pwtstopclienttracking.pwt?devicename=" + std::string(300, 'q'), kFailed, {q2 + "=1"}},
    };
    for (const auto& c : cases) {
        // Cleared first so that a fresh marker can only come from this case's request.
        clearMarker();
        EXPECT_EQ(get(c.path), page(c.reply)) << c.path;
        EXPECT_EQ(trackingStates(), c.states) << c.path;
        // Every case, failed ones included, must leave a recreated marker.
        EXPECT_TRUE(markerIsFresh()) << c.path;
    }
}

TEST_F(HandlerDeviceTest, DeviceStatus) {
    standardConfig();
    const std::string d1 = "\\\\Office\\Q1", d2 = "\\\\Office\\Q2";
    struct Case {
        std::string body;
        std::vector<std::string> reply;
        std::vector<std::string> states;
        bool changed;  // configuration rewritten and marker recreated
    };
    // Traced through the first case: Q1 starts tracked, so the reply shows CurrentStatus 1 while
    // the file afterwards holds Q1=0. The third case turns Q2 from 0 to 1 and its reply shows 0.
    const Case cases[] = {
        // Names match without regard to case; "true" asks for no tracking.
        {statusRequest("\\\\office\\q1", "true"), {statusDevice(d1, "7", 1)}, {d1 + "=0", d2 + "=0"}, true},
        {statusRequest(d1, "0"), {statusDevice(d1, "7", 0)}, {d1 + "=0", d2 + "=0"}, false},
        {statusRequest(d2, "1"), {statusDevice(d2, "8", 0)}, {d1 + "=0", d2 + "=1"}, true},
        // "-1" lists every device and changes none.
        {statusRequest("-1", "1"), {statusDevice(d1, "7", 0), statusDevice(d2, "8", 1)}, {d1 + "=0", d2 + "=1"},
         false},
        {statusRequest("nosuch", "1"), {}, {d1 + "=0", d2 + "=1"}, false},
        // Only the first entry counts.
        {"<DeviceStartStopList><DeviceStartStopInfo DeviceName=\"" + d1 +
             "\" ToStartTracking=\"1\"/><DeviceStartStopInfo DeviceName=\"" + d2 +
             "\" ToStartTracking=\"0\"/></DeviceStartStopList>",
         {statusDevice(d1, "7", 0)}, {d1 + "=1", d2 + "=1"}, true},
        {"<Other><DeviceStartStopInfo DeviceName=\"-1\"/></Other>", {}, {d1 + "=1", d2 + "=1"}, false},
        {"not xml", {}, {d1 + "=1", d2 + "=1"}, false},
        {"", {}, {d1 + "=1", d2 + "=1"}, false},
    };
    for (const auto& c : cases) {
        clearMarker();
        std::string before = config();
        // A request that matches nothing, or a body that cannot be read, is answered with the
        // empty <Response/>.
        EXPECT_EQ(post("/pwtgetclientdevicestatus.pwt?", c.body), page(statusReply(c.reply))) << c.body;
        EXPECT_EQ(trackingStates(), c.states) << c.body;
        EXPECT_EQ(markerIsFresh(), c.changed) << c.body;
        // Where nothing changed, the file's bytes must stay the same, not just the states that
        // trackingStates reads.
        if (!c.changed) {
            EXPECT_EQ(config(), before) << c.body;
        }
    }
}

TEST_F(HandlerDeviceTest, StartOrStopDocument) {
    standardConfig();
    const std::string d1 = "\\\\Office\\Q1", d2 = "\\\\Office\\Q2";
    struct Case {
        std::string body;
        const char* reply;
        std::vector<std::string> states;
    };
    // Runs in order from Q1=1, Q2=0; the case without ToStartTracking stops Q1, and the marker is
    // recreated even for the failing cases.
    const Case cases[] = {
        {statusRequest("\\\\OFFICE\\Q2", "1"), kManageSuccess, {d1 + "=1", d2 + "=1"}},
        // Already in that state: still a success.
        {statusRequest(d2, "1"), kManageSuccess, {d1 + "=1", d2 + "=1"}},
        {statusRequest(d1, nullptr), kManageSuccess, {d1 + "=0", d2 + "=1"}},
        {statusRequest("nosuch", "1"), kManageFail, {d1 + "=0", d2 + "=1"}},
        {"<DeviceStartStopList", kManageFail, {d1 + "=0", d2 + "=1"}},
        // "-1" sets every device of the list.
        {statusRequest("-1", "0"), kManageSuccess, {d1 + "=0", d2 + "=0"}},
    };
    for (const auto& c : cases) {
        clearMarker();
        EXPECT_EQ(post("/pwtstartorstopclienttracking.pwt?", c.body), page(c.reply)) << c.body;
        EXPECT_EQ(trackingStates(), c.states) << c.body;
        EXPECT_TRUE(markerIsFresh()) << c.body;
    }
}

TEST_F(HandlerDeviceTest, AddDevices) {
    const std::string d1 = kDevice1, d3 = kDevice3;
    // No configuration was written, so the first add request builds the file itself.
    clearMarker();
    // No file yet: the file is built from the request.
    EXPECT_EQ(post("/adddevices?", "<devices><device name=\"" + d1 + "\" id=\"7\" status=\"1\"/></devices>"),
              page("<reply status=\"1\"></reply>"));
    EXPECT_EQ(trackingStates(), (std::vector<std::string>{d1 + "=1"}));
    EXPECT_TRUE(markerIsFresh());

    clearMarker();
    EXPECT_EQ(post("/AddDevices?", "<devices><device name=\"" + d3 + "\" id=\"9\" status=\"2\"/></devices>"),
              page("<reply status=\"1\"></reply>"));
    // Traced: status="2" is stored as ISTRACKING 0, and the new entry is appended after Q1's.
    EXPECT_EQ(trackingStates(), (std::vector<std::string>{d1 + "=1", d3 + "=0"}));
    EXPECT_NE(config().find("<DEVICEINFO><NAME>" + d3 + "</NAME><ID>9</ID><ISTRACKING>0</ISTRACKING></DEVICEINFO>"),
              std::string::npos);
    EXPECT_TRUE(markerIsFresh());

    // Without a body, or with one that is not a device list: status 0, the
    // file untouched, the marker recreated all the same.
    for (const std::string& body : {std::string(), std::string("<other/>")}) {
        clearMarker();
        std::string before = config();
        // post always sends a body, so the case without a body goes out as a GET.
        std::string reply = body.empty() ? get("/adddevices?") : post("/adddevices?", body);
        EXPECT_EQ(reply, page("<reply status=\"0\"></reply>")) << body;
        EXPECT_EQ(config(), before);
        EXPECT_TRUE(markerIsFresh());
    }
}

// A name that is no queue of this computer is added all the same, and the
// log says so; a queue's name passes without that line.
TEST_F(HandlerDeviceTest, AddingADeviceThatIsNoQueueIsLogged) {
    // Q2 is one of the scheduler's queues and Q9 is not; both are added with status 1.
    const std::string queue = kDevice2, stranger = "\\\\Office\\Q9";
    const std::string notice = " is no queue of this computer, added all the same";
    for (const std::string& name : {queue, stranger})
        EXPECT_EQ(post("/adddevices?", "<devices><device name=\"" + name + "\" status=\"1\"/></devices>"),
                  page("<reply status=\"1\"></reply>")) << name;
    EXPECT_EQ(trackingStates(), (std::vector<std::string>{queue + "=1", stranger + "=1"}));
    // Waits up to 10 seconds for the log line, because the daemon logs it outside the request.
    EXPECT_TRUE(waitForSyslog("device " + stranger + notice, 10));
    // No log line may carry the notice for the real queue.
    for (const auto& line : syslogLines()) EXPECT_EQ(line.find(queue + notice), std::string::npos) << line;
}

// A save that fails is answered with the failure text.
TEST_F(HandlerDeviceTest, FailedSaveIsReportedAsFailure) {
    writeConfig({{kDevice1, "7", "1"}, {kDevice2, "8", "0"}});
    // Bind-mounts the folder onto itself and then remounts the bind read-only, so every write of
    // the configuration file there fails while the file can still be read.
    ASSERT_EQ(mount("/Applications/Quorix", "/Applications/Quorix", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, "/Applications/Quorix", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    const std::string before = config();
    const std::string d2 = kDevice2;

    EXPECT_EQ(get(std::string("/pwtstopclienttracking.pwt?devicename=") + kUrlDevice1), page(kFailed));
    EXPECT_EQ(get(std::string("/deletedevice?name=") + kUrlDevice1), page(kNotDeleted));
    // Each changing request (stop, delete, start-or-stop, add) must report its failure text.
    EXPECT_EQ(post("/pwtstartorstopclienttracking.pwt?", statusRequest(d2, "1")), page(kManageFail));
    EXPECT_EQ(post("/adddevices?", "<devices><device name=\"" + d2 + "\"/></devices>"),
              page("<reply status=\"0\"></reply>"));
    // Cleared only here: the status request that asks for a change must not recreate the marker
    // when its save fails.
    clearMarker();
    EXPECT_EQ(post("/pwtgetclientdevicestatus.pwt?", statusRequest(d2, "1")),
              page(statusReply({statusDevice(d2, "8", 0)})));
    EXPECT_FALSE(markerIsFresh());
    EXPECT_EQ(config(), before);
    // Undoes the bind mount so the next test can write the folder again.
    umount("/Applications/Quorix");
}

TEST_F(HandlerDeviceTest, JobNotice) {
    const char* path = "/Applications/Quorix/jobnotify.res";
    time_t before = time(nullptr);
    // Everything after the first '?' is kept as sent, a second '?' included.
    EXPECT_EQ(get("/ActivityNotify?Job=5&User=Bob?x=1"), page("<response status=\"1\" error=></response>"));
    std::string text = readFile(path);
    size_t newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos);
    // The first line holds the time in seconds when the notice was written; it must lie between
    // the clock readings taken before and after the request.
    long stamp = atol(text.substr(0, newline).c_str());
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, time(nullptr));
    EXPECT_EQ(text.substr(newline), "\nJob=5&User=Bob?x=1");  // as sent
    // No console user: root's alone.
    struct stat st;
    ASSERT_EQ(stat(path, &st), 0);
    // Without a console user the file belongs to root and only its owner may read or write it.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The console user's popup reads it, and nobody else.
    ASSERT_TRUE(writeFile("/dev/console", ""));
    // With /dev/console owned by uid 65534, the daemon takes that uid as the console user.
    ASSERT_EQ(chown("/dev/console", 65534, 65534), 0);
    EXPECT_EQ(get("/activitynotify?job=7"), page("<response status=\"1\" error=></response>"));
    auto readAs = [&](const char* uid) {
        return runCommand({"setpriv", std::string("--reuid=") + uid, std::string("--regid=") + uid, "--clear-groups",
                           "cat", path});
    };
    CommandResult console = readAs("65534");
    EXPECT_EQ(console.exitStatus, 0);
    EXPECT_NE(console.output.find("\njob=7"), std::string::npos) << console.output;
    // Another uid, 20000, must fail to read the notice.
    EXPECT_NE(readAs("20000").exitStatus, 0);
    ASSERT_EQ(stat(path, &st), 0);
    // The group and other bits stay clear, so the console user's read does not come from them.
    EXPECT_EQ(st.st_mode & 0077, 0u);

    // A long notice is cut to 511 bytes.
    get("/activitynotify?" + std::string(600, 'a'));
    // 600 letters after the timestamp line are cut so that the whole file is 511 bytes.
    EXPECT_EQ(readFile(path).size(), 511u);

    // A symbolic link in its place is replaced, never followed.
    unlink(path);
    writeFile("/tmp/target", "keep");
    // The link points at a file with known content, so writing through the link would show there.
    ASSERT_EQ(symlink("/tmp/target", path), 0);
    EXPECT_EQ(get("/activitynotify?job=6"), page("<response status=\"1\" error=></response>"));
    EXPECT_EQ(readFile("/tmp/target"), "keep");
    ASSERT_EQ(lstat(path, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Nothing is left beside it.
    CommandResult left = runCommand({"ls", "-a", "/Applications/Quorix"});
    // No file whose name begins with jobnotify.res. may remain in the folder.
    EXPECT_EQ(left.output.find("jobnotify.res."), std::string::npos) << left.output;
}

}  // namespace
