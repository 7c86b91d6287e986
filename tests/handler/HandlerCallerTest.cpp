// Who may call quorixhttp: requests from an address other than loopback are
// refused with 401 unless that address is the tracking server's (device,
// tracking, report and notification requests) or listed by the preferences;
// an address on no list is refused as it connects. On this machine every
// user may read, and only root may change anything or make an admin
// request. Requests of web pages (another host in Host, Origin or Referer)
// are refused whoever sends them.
#include <gtest/gtest.h>

#include <string>

#include "HandlerTestSupport.h"
#include "Preferences.h"
#include "Sandbox.h"

using namespace qxtest;

namespace {

class HandlerCallerTest : public QuorixHttpTest {
protected:
    void SetUp() override {
        QuorixHttpTest::SetUp();
        // A second address of this machine, which curl calls from.
        CommandResult r = runCommand({"ip", "addr", "add", "192.0.2.50/32", "dev", "lo"});
        ASSERT_EQ(r.exitStatus, 0) << r.output;
    }
    std::string fromOutside(const std::string& path) {
        return get(path, {"--interface", "192.0.2.50"});
    }
    // curl for path on loopback, as the user nobody or as root; with a body, a POST.
    std::string askAs(bool nobody, const std::string& path, const std::string& body) {
        std::vector<std::string> argv;
        if (nobody) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        for (const char* a : {"curl", "-s", "-i", "-g", "--path-as-is", "--max-time", "30"}) argv.push_back(a);
        if (!body.empty()) {
            for (const char* a : {"--data-binary", "@-", "-H", "Content-Type: text/xml"}) argv.push_back(a);
        }
        argv.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
        return runCommand(argv, body).output;
    }
};

TEST_F(HandlerCallerTest, OnlyLoopbackAndTheTrackingServer) {
    enum Who { Anyone, Server, Admin };
    struct Case { const char* path; Who who; bool download; };
    const Case cases[] = {
        {"/", Anyone, false},
        {"/getctreport?", Server, false},
        {"/getallclientdevices?", Server, false},
        {"/pwtstopclienttracking.pwt?devicename=x", Server, false},
        {"/activitynotify?job=1", Server, false},
        {"/changenotify?", Server, false},
        {"/quorixdiagnostics?", Admin, false},
        {"/adminrequest?exec=comp", Admin, true},
    };
    Preferences prefs;
    struct Setting { const char* serveraddress; const char* admins; bool serverAllowed, adminAllowed; };
    const Setting settings[] = {
        {"localhost", "", false, false},
        {"192.0.2.50", "", true, false},
        {"localhost", "192.0.2.9, 192.0.2.50", true, true},
    };
    for (const auto& s : settings) {
        ASSERT_TRUE(prefs.setValue(QUORIX_SECTION, "serveraddress", s.serveraddress));
        ASSERT_TRUE(prefs.setValue(QUORIX_SECTION, "httpadmincallers", s.admins));
        bool admitted = s.serverAllowed || s.adminAllowed;
        for (const auto& c : cases) {
            bool allowed = (c.who == Anyone && admitted) || (c.who == Server && s.serverAllowed) ||
                           (c.who == Admin && s.adminAllowed);
            std::string reply = fromOutside(c.path);
            // An address on no list hears the refusal before its request is read.
            std::string refused = c.download && admitted ? download(errorPage(401), 401) : page(errorPage(401), 401);
            if (allowed)
                EXPECT_EQ(reply.find("HTTP/1.1 200 OK\r\n"), 0u) << c.path << " " << s.serveraddress << reply;
            else
                EXPECT_EQ(reply, refused) << c.path << " " << s.serveraddress;
            // Loopback may always call.
            EXPECT_EQ(get(c.path).find("HTTP/1.1 200 OK\r\n"), 0u) << c.path;
        }
    }
    // A refused request changes nothing.
    unlink("/Applications/Quorix/jobnotify.res");
    ASSERT_TRUE(prefs.setValue(QUORIX_SECTION, "serveraddress", "localhost"));
    ASSERT_TRUE(prefs.setValue(QUORIX_SECTION, "httpadmincallers", ""));
    fromOutside("/activitynotify?job=2");
    fromOutside("/adminrequest?exec=setpref&arg=serveraddress=192.0.2.50");
    EXPECT_FALSE(fileExists("/Applications/Quorix/jobnotify.res"));
    char value[64] = {0};
    prefs.getValue(QUORIX_SECTION, "serveraddress", value, "");
    EXPECT_STREQ(value, "localhost");
}

// Every request that changes something, or is an admin request, asked as
// the user nobody is refused and changes nothing; root gets through.
// Requests that only read are open to every local user.
TEST_F(HandlerCallerTest, LocalUsersMayOnlyRead) {
    const std::string deviceRequest =
        std::string("<DeviceStartStopList><DeviceStartStopInfo DeviceName=\"") + kDevice2 +
        "\" ToStartTracking=\"1\"/></DeviceStartStopList>";
    const std::string addRequest =
        "<devices><device name=\"\\\\Office\\Q3\" id=\"9\" status=\"1\"></device></devices>";
    struct Case {
        std::string path;
        std::string body;  // sent with POST when not empty
        bool readOnly;     // nobody gets through too
        bool changes;      // root's request changes what the snapshot shows
    };
    const Case cases[] = {
        {"/", "", true, false},
        {"/getctreport?", "", true, false},
        {"/getallclientdevices?", "", true, false},
        {"/quorixdiagnostics?", "", true, false},
        {"/pwtgetclientdevicestatus.pwt?", std::string("<DeviceStartStopList><DeviceStartStopInfo DeviceName=\"-1\"/>") +
                                               "</DeviceStartStopList>", true, false},
        {"/adminrequest?exec=setpref&arg=serveraddress=10.6.6.6", "", false, true},
        {"/adminrequest?exec=logfile&arg=/applications/quorix/quorixpreferences.xml", "", false, false},
        {"/adminrequest?exec=removeconfig&arg=quorixtrackingconfig.xml", "", false, true},
        {"/adminrequest?exec=restart&arg=quorixagentservice", "", false, true},
        {"/adminrequest?exec=comp", "", false, false},
        {"/adminrequest?exec=joblist", "", false, false},
        {"/changenotify?", "", false, true},
        {"/activitynotify?job=1", "", false, true},
        {std::string("/deletedevice?name=") + kDevice1 + "&id=7", "", false, true},
        {std::string("/pwtstopclienttracking.pwt?devicename=") + kDevice1, "", false, true},
        {std::string("/pwtstartclienttracking.pwt?devicename=") + kDevice2, "", false, true},
        {"/pwtstartorstopclienttracking.pwt?", deviceRequest, false, true},
        {"/adddevices?", addRequest, false, true},
    };
    auto reset = [] {
        writeConfig({{kDevice1, "7", "1"}, {kDevice2, "8", "0"}});
        ASSERT_TRUE(Preferences().setValue(QUORIX_SECTION, "serveraddress", "localhost"));
        unlink("/tmp/service-calls");
        unlink("/tmp/tracking-starts");
        unlink("/Applications/Quorix/jobnotify.res");
        clearMarker();
    };
    auto snapshot = [this] {
        char server[64] = {0};
        Preferences().getValue(QUORIX_SECTION, "serveraddress", server, "");
        return config() + "|" + server + "|" + serviceCalls() + "|" + trackingStarts() + "|" +
               (fileExists("/Applications/Quorix/jobnotify.res") ? "notice" : "") + "|" +
               (fileExists("/var/spool/cups/oktoremove.tmp") ? "marker" : "");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        bool admin = c.path.find("/adminrequest?") == 0;
        reset();
        std::string before = snapshot();
        std::string asNobody = askAs(true, c.path, c.body);
        if (c.readOnly) {
            EXPECT_EQ(asNobody.find("HTTP/1.1 200 OK\r\n"), 0u) << asNobody;
        } else {
            EXPECT_EQ(asNobody, admin ? download(errorPage(401), 401) : page(errorPage(401), 401));
            EXPECT_EQ(snapshot(), before);
        }
        reset();
        std::string asRoot = askAs(false, c.path, c.body);
        EXPECT_EQ(asRoot.find("HTTP/1.1 200 OK\r\n"), 0u) << asRoot;
        if (c.changes) {
            EXPECT_NE(snapshot(), before);
        }
        if (c.readOnly) {
            EXPECT_EQ(asNobody, asRoot);
        }
    }
    EXPECT_TRUE(waitForSyslog("refused request from 127.0.0.1 (user 65534)", 5));

    // The device status lists the devices for every local user; only root's
    // request changes tracking.
    const std::string statusRequest = deviceRequest;
    reset();
    std::string listed = askAs(true, "/pwtgetclientdevicestatus.pwt?", statusRequest);
    EXPECT_NE(listed.find("CurrentStatus=\"0\""), std::string::npos) << listed;
    EXPECT_EQ(trackingStates(), (std::vector<std::string>{std::string(kDevice1) + "=1", std::string(kDevice2) + "=0"}));
    EXPECT_FALSE(markerIsFresh());
    EXPECT_EQ(askAs(false, "/pwtgetclientdevicestatus.pwt?", statusRequest), listed);
    EXPECT_EQ(trackingStates(), (std::vector<std::string>{std::string(kDevice1) + "=1", std::string(kDevice2) + "=1"}));
    EXPECT_TRUE(markerIsFresh());
}

// A request a web page made names another host: refused with 401 and
// without effect, whoever sent it; requests naming this computer are served.
TEST_F(HandlerCallerTest, RequestsOfWebPagesAreRefused) {
    ASSERT_EQ(runCommand({"ip", "addr", "add", "192.0.2.7/32", "dev", "lo"}).exitStatus, 0);
    const std::string port = std::to_string(port_);
    struct Case {
        std::vector<std::string> headers;
        bool served;
    };
    const Case cases[] = {
        {{}, true},
        {{"Host: 127.0.0.1:" + port}, true},
        {{"Host: localhost:" + port}, true},
        {{"Host: Office:" + port}, true},
        {{"Host: office.local"}, true},
        {{"Host: 192.0.2.7:" + port}, true},
        {{"Host: evil.example:" + port}, false},
        {{"Host: 127.0.0.1.evil.example"}, false},
        {{"Origin: http://127.0.0.1:" + port}, true},
        {{"Origin: http://evil.example"}, false},
        {{"Origin: null"}, false},
        {{"Referer: http://127.0.0.1:" + port + "/quorixdiagnostics?"}, true},
        {{"Referer: http://evil.example/attack.html"}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string key = "probe" + std::to_string(++n);
        std::vector<std::string> extra;
        for (const auto& h : c.headers) {
            extra.push_back("-H");
            extra.push_back(h);
        }
        std::string reply = get("/adminrequest?exec=setpref&arg=" + key + "=1", extra);
        char value[16] = {0};
        Preferences().getValue(QUORIX_SECTION, key.c_str(), value, "");
        std::string what = c.headers.empty() ? "no header" : c.headers[0];
        if (c.served) {
            EXPECT_EQ(reply, download("operation complete")) << what;
            EXPECT_STREQ(value, "1") << what;
        } else {
            EXPECT_EQ(reply, download(errorPage(401), 401)) << what;
            EXPECT_STREQ(value, "") << what;
        }
        // What a page may read is refused the same way.
        std::string report = get("/getctreport?", extra);
        EXPECT_EQ(report.find(c.served ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 401 OK\r\n"), 0u) << what << report;
    }
}

}  // namespace
