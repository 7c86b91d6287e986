// Who may call which request: the rule as a table, then end to end from a
// second address of the sandbox's own network.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "HttpCallerAccess.h"
#include "HttpServer.h"
#include "HttpTestSupport.h"
#include "Preferences.h"
#include "Sandbox.h"

using namespace qxtest;

namespace {

TEST(CallerAccessTest, Rule) {
    QX_REQUIRE_SANDBOX();
    ASSERT_TRUE(writeFile("/etc/hosts", "127.0.0.1 localhost\n10.9.9.8 trackhost\n10.9.9.7 adminbox\n"));
    using C = CallerClass;
    const struct {
        C c;
        const char* peer;
        const char* server;
        const char* trusted;
        const char* admins;
        bool allowed;
    } cases[] = {
        {C::Anyone, "192.0.2.1", "", "", "", true},
        {C::Anyone, "", "", "", "", true},
        {C::TrackingServer, "127.0.0.1", "", "", "", true},
        {C::TrackingServer, "127.1.2.3", "", "", "", true},
        {C::Administrator, "127.0.0.1", "", "", "", true},
        {C::Administrator, "local", "", "", "", true},
        {C::TrackingServer, "192.0.2.1", "localhost", "", "", false},
        {C::TrackingServer, "10.9.9.8", "10.9.9.8", "", "", true},
        {C::TrackingServer, "10.9.9.8", "trackhost", "", "", true},
        {C::TrackingServer, "10.9.9.9", "trackhost", "", "", false},
        {C::Administrator, "10.9.9.8", "10.9.9.8", "", "", false},
        {C::TrackingServer, "10.9.9.9", "x", "10.1.1.1, 10.9.9.9", "", true},
        {C::TrackingServer, "10.9.9.9", "x", "10.1.1.1;10.9.9.90", "", false},
        {C::Administrator, "10.9.9.9", "x", "10.9.9.9", "", false},
        {C::Administrator, "10.9.9.7", "x", "", "adminbox 10.2.2.2", true},
        {C::TrackingServer, "10.9.9.7", "x", "", "adminbox", true},
        {C::TrackingServer, "", "localhost", "", "", false},
        {C::TrackingServer, "not an address", "not an address", "not an address", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HttpCallerAccess::permits(c.c, c.peer, c.server, c.trusted, c.admins), c.allowed)
            << static_cast<int>(c.c) << " " << c.peer << " server=" << c.server << " trusted=" << c.trusted
            << " admins=" << c.admins;
    }

    // Resource 1 and -1 belong to anyone, 2 through 12 to the tracking server, and 13 and 14 to
    // administrators.
    EXPECT_EQ(HttpCallerAccess::classOfResource(1), C::Anyone);
    EXPECT_EQ(HttpCallerAccess::classOfResource(-1), C::Anyone);
    for (int n = 2; n <= 12; ++n) EXPECT_EQ(HttpCallerAccess::classOfResource(n), C::TrackingServer) << n;
    EXPECT_EQ(HttpCallerAccess::classOfResource(13), C::Administrator);
    EXPECT_EQ(HttpCallerAccess::classOfResource(14), C::Administrator);

    // Cleared first so the check proves that refuse() itself sets EACCES as well as returning -1.
    errno = 0;
    EXPECT_EQ(HttpCallerAccess::refuse(), -1);
    EXPECT_EQ(errno, EACCES);
}

// Refuses through the access helper as the printer handler does.
class GuardedHandler : public HttpHandler {
public:
    // "/admin?" stands for administrator resource 14, "/report?" for tracking resource 10 and any
    // other path for resource 1. A caller the current peer's class does not permit gets refuse()'s
    // -1, which the cases below expect as the 401 page.
    int CheckResource(const char* resource) override {
        int number = strstr(resource, "/admin?") ? 14 : strstr(resource, "/report?") ? 10 : 1;
        if (!HttpCallerAccess::permitsCurrentPeer(HttpCallerAccess::classOfResource(number)))
            return HttpCallerAccess::refuse();
        return number;
    }
    int ProcessResource(int fd, int number, const char*, const char*) override {
        // Naming both the number and the peer lets each expected reply prove which resource ran
        // and which address the server saw.
        std::string text = "served " + std::to_string(number) + " to " + HttpCallerAccess::currentPeer();
        ssize_t ignored = write(fd, text.data(), text.size());
        (void)ignored;
        return 0;
    }
};

TEST(CallerAccessTest, RequestsFromAnotherAddress) {
    QX_REQUIRE_SANDBOX();
    ASSERT_TRUE(makeDirs("/Applications/Quorix"));
    // A /32 on loopback gives the sandbox a second local address that is not 127.x, which the rule
    // would always admit.
    ASSERT_EQ(runCommand({"ip", "addr", "add", "10.9.9.9/32", "dev", "lo"}).exitStatus, 0);
    GuardedHandler handler;
    ServerProcess server(&handler);
    ASSERT_TRUE(server.waitListening());
    const std::string ok = defaultHeaders(200);
    const std::string refused = defaultHeaders(401) + errorPage(401);
    // The expected replies end with "to" and this host, so host is the address the server sees as
    // the peer.
    auto ask = [](const char* path, const char* host) {
        return rawExchange(std::string("GET ") + path + " HTTP/1.1\r\n\r\n", 10, 9091, false, 0, 0, host).text;
    };
    struct Case {
        const char* name;
        const char* prefs;  // key=value lines to set first
        std::string info, report, admin;
    };
    const Case cases[] = {
        {"no preferences", "", ok + "served 1 to 10.9.9.9", refused, refused},
        {"tracking server", "serveraddress=10.9.9.9", ok + "served 1 to 10.9.9.9", ok + "served 10 to 10.9.9.9", refused},
        {"trusted caller", "serveraddress=10.1.1.1\nhttptrustedcallers=10.0.0.1,10.9.9.9", ok + "served 1 to 10.9.9.9",
         ok + "served 10 to 10.9.9.9", refused},
        {"administrator", "httptrustedcallers=\nhttpadmincallers=10.9.9.9", ok + "served 1 to 10.9.9.9",
         ok + "served 10 to 10.9.9.9", ok + "served 14 to 10.9.9.9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each line splits at its first '=' into key and value; "httptrustedcallers=" stores an
        // empty value.
        std::string prefs = c.prefs;
        size_t at = 0;
        while (at < prefs.size()) {
            size_t end = prefs.find('\n', at);
            if (end == std::string::npos) end = prefs.size();
            std::string line = prefs.substr(at, end - at);
            size_t eq = line.find('=');
            ASSERT_TRUE(Preferences().setValue(QUORIX_SECTION, line.substr(0, eq).c_str(), line.substr(eq + 1).c_str()));
            at = end + 1;
        }
        EXPECT_EQ(ask("/info", "10.9.9.9"), c.info);
        EXPECT_EQ(ask("/report?", "10.9.9.9"), c.report);
        EXPECT_EQ(ask("/admin?x", "10.9.9.9"), c.admin);
        // Loopback may always call.
        EXPECT_EQ(ask("/admin?x", "127.0.0.1"), ok + "served 14 to 127.0.0.1");
    }
    // At least one of the refusals above must have reached syslog with the caller's address.
    EXPECT_TRUE(waitForSyslog("refused request from 10.9.9.9", 5));
}

}  // namespace
