// Who may call quorixhttp: requests from an address other than loopback are
// refused with 401 unless that address is the tracking server's (device,
// tracking, report and notification requests) or listed by the preferences.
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
        for (const auto& c : cases) {
            bool allowed = c.who == Anyone || (c.who == Server && s.serverAllowed) || (c.who == Admin && s.adminAllowed);
            std::string reply = fromOutside(c.path);
            std::string refused = c.download ? download(errorPage(401), 401) : page(errorPage(401), 401);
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

}  // namespace
