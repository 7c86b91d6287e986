// Who may call which request: the rule as a table, then end to end from a
// second address of the sandbox's own network.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "HttpCallerAccess.h"
#include "HttpServer.h"
#include "HttpTestSupport.h"
#include "Preferences.h"
#include "RemoteHost.h"
#include "Sandbox.h"

using namespace qxtest;

namespace {

TEST(CallerAccessTest, Rule) {
    QX_REQUIRE_SANDBOX();
    ASSERT_TRUE(writeFile("/etc/hosts", "127.0.0.1 localhost\n10.9.9.8 trackhost\n10.9.9.6 trackhost\n10.9.9.7 adminbox\n"));
    using C = CallerClass;
    const RequestAccess info{C::Anyone, false}, read{C::TrackingServer, false}, change = kTrackingChange,
                        page{C::Administrator, false}, admin{C::Administrator, true};
    const struct {
        RequestAccess access;
        const char* peer;
        bool root;
        const char* server;
        const char* trusted;
        const char* admins;
        bool allowed;
    } cases[] = {
        {info, "192.0.2.1", false, "", "", "", true},
        {info, "", false, "", "", "", true},
        // On this machine every user may read, only root may change.
        {read, "127.0.0.1", false, "", "", "", true},
        {read, "127.1.2.3", false, "", "", "", true},
        {change, "127.0.0.1", false, "", "", "", false},
        {change, "127.0.0.1", true, "", "", "", true},
        {page, "127.0.0.1", false, "", "", "", true},
        {admin, "127.0.0.1", false, "", "", "", false},
        {admin, "127.0.0.1", true, "", "", "", true},
        {admin, "local", true, "", "", "", true},
        {admin, "local", false, "", "", "", false},
        // Other machines by their address; a local user's root means nothing there.
        {read, "192.0.2.1", false, "localhost", "", "", false},
        {change, "192.0.2.1", true, "localhost", "", "", false},
        {read, "10.9.9.8", false, "10.9.9.8", "", "", true},
        {change, "10.9.9.8", false, "trackhost", "", "", true},
        {read, "10.9.9.9", false, "trackhost", "", "", false},
        {read, "10.9.9.6", false, "trackhost", "", "", true},
        {change, "10.9.9.6", false, "x", "adminbox trackhost", "", true},
        // The tracking server makes the maintenance requests too; a trusted caller does not.
        {admin, "10.9.9.8", true, "10.9.9.8", "", "", true},
        {page, "10.9.9.8", false, "trackhost", "", "", true},
        {admin, "10.9.9.9", false, "trackhost", "", "", false},
        {change, "10.9.9.9", false, "x", "10.1.1.1, 10.9.9.9", "", true},
        {read, "10.9.9.9", false, "x", "10.1.1.1;10.9.9.90", "", false},
        {admin, "10.9.9.9", false, "x", "10.9.9.9", "", false},
        {admin, "10.9.9.7", false, "x", "", "adminbox 10.2.2.2", true},
        {change, "10.9.9.7", false, "x", "", "adminbox", true},
        {read, "", false, "localhost", "", "", false},
        {read, "not an address", false, "not an address", "not an address", "", false},
        // An address of this machine is a local caller, whatever the lists say.
        {change, "10.99.0.3", false, "10.99.0.3", "10.99.0.3", "10.99.0.3", false},
        {read, "10.99.0.3", false, "", "", "", true},
        {change, "10.99.0.3", true, "", "", "", true},
    };
    ASSERT_EQ(runCommand({"ip", "addr", "add", "10.99.0.3/32", "dev", "lo"}).exitStatus, 0);
    for (const auto& c : cases) {
        EXPECT_EQ(HttpCallerAccess::permits(c.access, c.peer, c.root, c.server, c.trusted, c.admins), c.allowed)
            << static_cast<int>(c.access.remote) << "/" << c.access.rootOnly << " " << c.peer << " root=" << c.root
            << " server=" << c.server << " trusted=" << c.trusted << " admins=" << c.admins;
    }

    struct Kind {
        int number;
        RequestAccess access;
    };
    const Kind kinds[] = {
        {-1, info}, {1, info}, {2, read}, {3, read}, {4, read}, {10, read}, {5, change}, {6, change},
        {7, change}, {8, change}, {9, change}, {11, change}, {12, change}, {13, page}, {14, admin},
    };
    for (const Kind& k : kinds) {
        RequestAccess a = HttpCallerAccess::accessOfResource(k.number);
        EXPECT_EQ(a.remote, k.access.remote) << k.number;
        EXPECT_EQ(a.rootOnly, k.access.rootOnly) << k.number;
    }

    errno = 0;
    EXPECT_EQ(HttpCallerAccess::refuse(), -1);
    EXPECT_EQ(errno, EACCES);
}

// A request made by a web page names another host in its Host (a name
// rebound to this machine), Origin or Referer.
TEST(CallerAccessTest, RequestsOfWebPages) {
    QX_REQUIRE_SANDBOX();
    ASSERT_EQ(sethostname("Office.example.org", 18), 0);
    ASSERT_TRUE(writeFile("/etc/hosts", "127.0.0.1 localhost\n192.0.2.7 Office.example.org Office\n"));
    ASSERT_EQ(runCommand({"ip", "addr", "add", "192.0.2.7/32", "dev", "lo"}).exitStatus, 0);
    const struct {
        const char* host;
        const char* origin;
        const char* referer;
        bool allowed;
    } cases[] = {
        {nullptr, nullptr, nullptr, true},
        {"127.0.0.1:9091", nullptr, nullptr, true},
        {"127.0.0.1", nullptr, nullptr, true},
        {"127.8.9.10:80", nullptr, nullptr, true},
        {"localhost:9091", nullptr, nullptr, true},
        {"LocalHost.", nullptr, nullptr, true},
        {"[::1]:9091", nullptr, nullptr, true},
        {"office:9091", nullptr, nullptr, true},
        {"Office.example.org", nullptr, nullptr, true},
        {"office.local", nullptr, nullptr, true},
        {"192.0.2.7:9091", nullptr, nullptr, true},
        {"192.0.2.8:9091", nullptr, nullptr, false},
        {"evil.example:9091", nullptr, nullptr, false},
        {"office.evil.example", nullptr, nullptr, false},
        {"localhost.evil.example", nullptr, nullptr, false},
        {"127.0.0.1.nip.io", nullptr, nullptr, false},
        {"[::2]:9091", nullptr, nullptr, false},
        {"127.0.0.1:9091", "http://127.0.0.1:9091", nullptr, true},
        {"127.0.0.1:9091", "http://localhost:8080", nullptr, true},
        {"127.0.0.1:9091", "https://evil.example", nullptr, false},
        {"127.0.0.1:9091", "null", nullptr, false},
        {"127.0.0.1:9091", nullptr, "http://127.0.0.1:9091/quorixdiagnostics?", true},
        {"127.0.0.1:9091", nullptr, "http://user@office:9091/x", true},
        {"127.0.0.1:9091", nullptr, "http://evil.example/page?next=http://127.0.0.1/", false},
        {"127.0.0.1:9091", nullptr, "http://127.0.0.1@evil.example/", false},
        {"127.0.0.1:9091", nullptr, "/relative", false},
        {nullptr, "http://evil.example", nullptr, false},
        {nullptr, nullptr, "http://evil.example/", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HttpCallerAccess::permitsRequestFrom(c.host, c.origin, c.referer), c.allowed)
            << (c.host ? c.host : "-") << " " << (c.origin ? c.origin : "-") << " " << (c.referer ? c.referer : "-");
    }
}

// Refuses through the access helper as the printer handler does.
class GuardedHandler : public HttpHandler {
public:
    int CheckResource(const char* resource) override {
        int number = strstr(resource, "/admin?") ? 14 : strstr(resource, "/report?") ? 10 : 1;
        if (!HttpCallerAccess::permitsCurrentPeer(HttpCallerAccess::accessOfResource(number)))
            return HttpCallerAccess::refuse();
        return number;
    }
    int ProcessResource(int fd, int number, const char*, const char*) override {
        std::string text = "served " + std::to_string(number) + " to " + HttpCallerAccess::currentPeer();
        ssize_t ignored = write(fd, text.data(), text.size());
        (void)ignored;
        return 0;
    }
};

TEST(CallerAccessTest, RequestsFromAnotherAddress) {
    QX_REQUIRE_SANDBOX();
    ASSERT_TRUE(makeDirs("/Applications/Quorix"));
    RemoteHost remote;
    QX_START_REMOTE_HOST(remote, {"10.99.1.9"});
    GuardedHandler handler;
    ServerProcess server(&handler);
    ASSERT_TRUE(server.waitListening());
    const std::string ok = defaultHeaders(200);
    const std::string refused = defaultHeaders(401) + errorPage(401);
    auto ask = [&](const char* path, const char* from) {
        std::string request = std::string("GET ") + path + " HTTP/1.1\r\n\r\n";
        if (strcmp(from, "127.0.0.1") == 0) return rawExchange(request).text;
        return remote.exchange(from, request);
    };
    struct Case {
        const char* name;
        const char* prefs;  // key=value lines to set first
        std::string info, report, admin;
    };
    const Case cases[] = {
        // An address on no list is not served at all.
        {"no preferences", "", refused, refused, refused},
        {"tracking server", "serveraddress=10.99.1.9", ok + "served 1 to 10.99.1.9", ok + "served 10 to 10.99.1.9",
         ok + "served 14 to 10.99.1.9"},
        {"trusted caller", "serveraddress=10.1.1.1\nhttptrustedcallers=10.0.0.1,10.99.1.9", ok + "served 1 to 10.99.1.9",
         ok + "served 10 to 10.99.1.9", refused},
        {"administrator", "httptrustedcallers=\nhttpadmincallers=10.99.1.9", ok + "served 1 to 10.99.1.9",
         ok + "served 10 to 10.99.1.9", ok + "served 14 to 10.99.1.9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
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
        EXPECT_EQ(ask("/info", "10.99.1.9"), c.info);
        EXPECT_EQ(ask("/report?", "10.99.1.9"), c.report);
        EXPECT_EQ(ask("/admin?x", "10.99.1.9"), c.admin);
        // Loopback may always call.
        EXPECT_EQ(ask("/admin?x", "127.0.0.1"), ok + "served 14 to 127.0.0.1");
    }
    EXPECT_TRUE(waitForSyslog("refused request from 10.99.1.9", 5));
}

// A caller on no list is answered as it connects, before it says anything,
// and holds no serving process; any other caller, an address or a local
// user, holds no more than its share of them, so that the rest are served
// while slow clients hold theirs.
TEST(CallerAccessTest, SlowCallersHoldOnlyTheirShare) {
    QX_REQUIRE_SANDBOX();
    ASSERT_TRUE(makeDirs("/Applications/Quorix"));
    RemoteHost remote;
    QX_START_REMOTE_HOST(remote, {"10.99.1.9", "10.99.1.10"});
    ASSERT_TRUE(Preferences().setValue(QUORIX_SECTION, "serveraddress", "10.99.1.10"));
    GuardedHandler handler;
    HttpServerLimits limits;
    limits.maxServingProcesses = 8;
    limits.maxPerCaller = 3;
    limits.lineWaitSeconds = 60;  // the silent connections outlast every wait of the test
    limits.headSeconds = 60;
    limits.requestSeconds = 60;
    ServerProcess server(&handler, limits);
    ASSERT_TRUE(server.waitListening());

    // Answered before it says anything: the page comes though nothing is sent.
    EXPECT_EQ(remote.exchange("10.99.1.9", "", 9091, 30), defaultHeaders(401) + errorPage(401));

    // Silent connections: five of the user nobody's, five of the tracking server's.
    auto connectFrom = [](const char* to) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(9091);
        inet_pton(AF_INET, to, &a.sin_addr);
        return connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? s : -1;
    };
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t nobody = fork();
    if (nobody == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
        std::vector<int> held;
        for (int i = 0; i < 5; ++i) held.push_back(connectFrom("127.0.0.1"));
        ssize_t ignored = write(ready[1], "r", 1);
        (void)ignored;
        pause();
        _exit(0);
    }
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    std::vector<int> server10;
    for (int i = 0; i < 5; ++i) server10.push_back(remote.connect("10.99.1.10", kLanAddress, 9091));
    // Three of each are served (and wait for their requests); the rest are closed at once.
    EXPECT_TRUE(waitFor([&] { return childCount(server.pid()) == 6; }, 20)) << childCount(server.pid());
    auto closed = [&] {
        int n = 0;
        for (int s : server10) {
            char c;
            n += recv(s, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
        }
        return n;
    };
    EXPECT_TRUE(waitFor([&] { return closed() == 2; }, 20)) << closed();
    // Root on loopback is served meanwhile, as is the tracking server's next
    // connection once one of its own has ended.
    RawReply probe = rawExchange("GET /report? HTTP/1.1\r\n\r\n", 30);
    EXPECT_EQ(probe.text, defaultHeaders(200) + "served 10 to 127.0.0.1");
    EXPECT_TRUE(waitFor([&] { return childCount(server.pid()) == 6; }, 20)) << childCount(server.pid());
    close(server10.back());
    server10.pop_back();
    for (int s : server10) close(s);
    EXPECT_TRUE(waitFor([&] { return childCount(server.pid()) == 3; }, 20)) << childCount(server.pid());
    EXPECT_EQ(remote.exchange("10.99.1.10", "GET /report? HTTP/1.1\r\n\r\n"), defaultHeaders(200) + "served 10 to 10.99.1.10");
    kill(nobody, SIGKILL);
    waitpid(nobody, nullptr, 0);
}

}  // namespace
