// Who may call quorixhttp: requests from another machine are refused with
// 401 unless its address is the tracking server's (device, tracking, report,
// notification and admin requests), or listed by the preferences; an address
// on no list is refused as it connects. On this machine (loopback or any of
// its addresses) every user may read, and only root may change anything or
// make an admin request. Requests of web pages (another host in Host, Origin
// or Referer, or a changing request from another site) are refused whoever
// sends them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "HandlerTestSupport.h"
#include "HttpTestSupport.h"
#include "Preferences.h"
#include "RemoteHost.h"
#include "Sandbox.h"

using namespace qxtest;

namespace {

class HandlerCallerTest : public QuorixHttpTest {
protected:
    void SetUp() override {
        QuorixHttpTest::SetUp();
        // Another machine with two addresses, which requests come from.
        QX_START_REMOTE_HOST(remote_, {"10.99.1.2", "10.99.1.3"});
    }
    // The request curl makes for path (a POST of body when there is one),
    // sent on plain sockets: the tables below make many requests, and a
    // program started for each would make them slow on a busy machine. A
    // header of headers that names Host replaces curl's own.
    std::string request(const std::string& host, const std::string& path, const std::string& body = "",
                        const std::vector<std::string>& headers = {}) const {
        std::string hostLine = "Host: " + host + ":" + std::to_string(port_);
        std::string more;
        for (const auto& h : headers) {
            if (h.compare(0, 5, "Host:") == 0)
                hostLine = h;
            else
                more += h + "\r\n";
        }
        std::string head = (body.empty() ? "GET " : "POST ") + path + " HTTP/1.1\r\n" + hostLine +
                           "\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n" + more;
        if (!body.empty())
            head += "Content-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        return head + "\r\n" + body;
    }
    std::string fromOutside(const std::string& path, const char* from = "10.99.1.2") {
        return remote_.exchange(from, request(kLanAddress, path), port_, 30);
    }
    RemoteHost remote_;
    // The reply to a request for path on loopback, asked as the user nobody
    // (from a process of that user) or as root; with a body, a POST.
    std::string askAs(bool nobody, const std::string& path, const std::string& body = "") {
        const std::string text = request("127.0.0.1", path, body);
        if (!nobody) return raw(text);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return "";
        pid_t pid = fork();
        if (pid == 0) {
            close(out[0]);
            if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                _exit(1);
            const std::string reply = raw(text);
            _exit(write(out[1], reply.data(), reply.size()) == static_cast<ssize_t>(reply.size()) ? 0 : 1);
        }
        close(out[1]);
        std::string reply;
        char buffer[8192];
        ssize_t n;
        while (pid > 0 && (n = read(out[0], buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<size_t>(n));
        close(out[0]);
        if (pid > 0) waitpid(pid, nullptr, 0);
        return reply;
    }
};

// Who may call from outside under each setting of the preferences; loopback
// always may. One case per setting, side by side.
struct CallerSetting {
    const char* name;
    const char* serveraddress;
    const char* trusted;
    const char* admins;
    bool serverAllowed, adminAllowed;
};
void PrintTo(const CallerSetting& setting, std::ostream* out) { *out << setting.name; }

class HandlerCallerSettingTest : public HandlerCallerTest, public ::testing::WithParamInterface<CallerSetting> {};

TEST_P(HandlerCallerSettingTest, OnlyLoopbackAndTheTrackingServer) {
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
    const CallerSetting& s = GetParam();
    Preferences prefs;
    ASSERT_TRUE(prefs.setValue(QUORIX_SECTION, "serveraddress", s.serveraddress));
    ASSERT_TRUE(prefs.setValue(QUORIX_SECTION, "httptrustedcallers", s.trusted));
    ASSERT_TRUE(prefs.setValue(QUORIX_SECTION, "httpadmincallers", s.admins));
    bool admitted = s.serverAllowed || s.adminAllowed;
    for (const auto& c : cases) {
        bool allowed = (c.who == Anyone && admitted) || (c.who == Server && s.serverAllowed) ||
                       (c.who == Admin && s.adminAllowed);
        std::string reply = fromOutside(c.path);
        // An address on no list hears the refusal before its request is read.
        std::string refused = c.download && admitted ? download(errorPage(401), 401) : page(errorPage(401), 401);
        if (allowed)
            EXPECT_EQ(reply.find("HTTP/1.1 200 OK\r\n"), 0u) << c.path << reply;
        else
            EXPECT_EQ(reply, refused) << c.path;
        // Loopback may always call.
        EXPECT_EQ(askAs(false, c.path).find("HTTP/1.1 200 OK\r\n"), 0u) << c.path;
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, HandlerCallerSettingTest,
                         ::testing::Values(CallerSetting{"NoCallerListed", "localhost", "", "", false, false},
                                           // The tracking server runs the maintenance requests too.
                                           CallerSetting{"TheTrackingServer", "10.99.1.2", "", "", true, true},
                                           CallerSetting{"ATrustedCaller", "localhost", "10.99.1.2", "", true, false},
                                           CallerSetting{"AnAdminCaller", "localhost", "", "10.99.1.9, 10.99.1.2",
                                                         true, true}),
                         [](const ::testing::TestParamInfo<CallerSetting>& info) { return info.param.name; });

TEST_F(HandlerCallerTest, TheTrackingServersRequestsRunRefusedOnesChangeNothing) {
    Preferences prefs;
    // An admin request of the tracking server runs.
    ASSERT_TRUE(prefs.setValue(QUORIX_SECTION, "serveraddress", "10.99.1.2"));
    ASSERT_TRUE(prefs.setValue(QUORIX_SECTION, "httpadmincallers", ""));
    EXPECT_EQ(fromOutside("/adminrequest?exec=setpref&arg=byserver=1"), download("operation complete"));
    char set[8] = {0};
    prefs.getValue(QUORIX_SECTION, "byserver", set, "");
    EXPECT_STREQ(set, "1");
    // A refused request changes nothing.
    unlink("/Applications/Quorix/jobnotify.res");
    ASSERT_TRUE(prefs.setValue(QUORIX_SECTION, "serveraddress", "localhost"));
    ASSERT_TRUE(prefs.setValue(QUORIX_SECTION, "httpadmincallers", ""));
    fromOutside("/activitynotify?job=2");
    EXPECT_FALSE(fileExists("/Applications/Quorix/jobnotify.res"));
    ASSERT_TRUE(prefs.setValue(QUORIX_SECTION, "httptrustedcallers", "10.99.1.2"));
    EXPECT_EQ(fromOutside("/adminrequest?exec=setpref&arg=serveraddress=10.99.1.2"), download(errorPage(401), 401));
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
        {"/adminrequest?exec=restart&arg=quorixtrackingservice", "", false, true},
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
        std::string reply = raw(request("127.0.0.1", "/adminrequest?exec=setpref&arg=" + key + "=1", "", c.headers));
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
        std::string report = raw(request("127.0.0.1", "/getctreport?", "", c.headers));
        EXPECT_EQ(report.find(c.served ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 401 OK\r\n"), 0u) << what << report;
    }
}

// A tracking server known by a name with several addresses may call from
// any of them; a name that does not resolve yet is looked up again at the
// next connection.
TEST_F(HandlerCallerTest, TrackingServerByAnyOfItsAddresses) {
    std::string hosts = readFile("/etc/hosts");
    ASSERT_TRUE(writeFile("/etc/hosts", hosts + "10.99.1.2 trackhost\n10.99.1.3 trackhost\n"));
    ASSERT_TRUE(Preferences().setValue(QUORIX_SECTION, "serveraddress", "trackhost"));
    for (const char* from : {"10.99.1.2", "10.99.1.3", "10.99.1.2", "10.99.1.3"})
        EXPECT_EQ(fromOutside("/getctreport?", from).find("HTTP/1.1 200 OK\r\n"), 0u) << from;

    ASSERT_TRUE(Preferences().setValue(QUORIX_SECTION, "serveraddress", "laterhost"));
    EXPECT_EQ(fromOutside("/getctreport?", "10.99.1.3"), page(errorPage(401), 401));
    ASSERT_TRUE(writeFile("/etc/hosts", hosts + "10.99.1.3 laterhost\n"));
    EXPECT_EQ(fromOutside("/getctreport?", "10.99.1.3").find("HTTP/1.1 200 OK\r\n"), 0u);
}

// A local user who calls through an address of this machine that the
// preferences name as the tracking server and an administrator is still a
// local user: may read, changes nothing.
TEST_F(HandlerCallerTest, LocalUsersThroughThisMachinesAddress) {
    ASSERT_EQ(runCommand({"ip", "addr", "add", "10.99.0.3/32", "dev", "lo"}).exitStatus, 0);
    ASSERT_TRUE(Preferences().setValue(QUORIX_SECTION, "serveraddress", "10.99.0.3"));
    ASSERT_TRUE(Preferences().setValue(QUORIX_SECTION, "httpadmincallers", "10.99.0.3"));
    const std::string base = "http://10.99.0.3:" + std::to_string(port_);
    auto ask = [&](bool nobody, const std::string& path) {
        std::vector<std::string> argv;
        if (nobody) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        for (const char* a : {"curl", "-s", "-i", "-g", "--max-time", "30", "--interface", "10.99.0.3"}) argv.push_back(a);
        argv.push_back(base + path);
        return runCommand(argv).output;
    };
    const std::string stop = std::string("/pwtstopclienttracking.pwt?devicename=") + kDevice1;
    const std::string tracked = std::string(kDevice1) + "=1";
    writeConfig({{kDevice1, "7", "1"}});
    unlink("/Applications/Quorix/jobnotify.res");

    EXPECT_EQ(ask(true, "/getctreport?").find("HTTP/1.1 200 OK\r\n"), 0u);
    EXPECT_EQ(ask(true, stop), page(errorPage(401), 401));
    EXPECT_EQ(ask(true, "/activitynotify?job=3"), page(errorPage(401), 401));
    EXPECT_EQ(ask(true, "/adminrequest?exec=setpref&arg=serveraddress=x"), download(errorPage(401), 401));
    EXPECT_EQ(trackingStates(), std::vector<std::string>{tracked});
    EXPECT_FALSE(fileExists("/Applications/Quorix/jobnotify.res"));
    EXPECT_TRUE(waitForSyslog("refused request from 10.99.0.3 (user 65534)", 5));

    EXPECT_EQ(ask(false, stop).find("HTTP/1.1 200 OK\r\n"), 0u);
    EXPECT_EQ(trackingStates(), std::vector<std::string>{std::string(kDevice1) + "=0"});
    EXPECT_EQ(ask(false, "/activitynotify?job=3"), page("<response status=\"1\" error=></response>"));
}

// A page of another site that makes the browser send a changing request
// without Origin and Referer still betrays itself by Sec-Fetch-Site.
TEST_F(HandlerCallerTest, ChangesFromAnotherSiteAreRefused) {
    struct Case {
        const char* site;
        bool changeServed;
    };
    const Case cases[] = {
        {"cross-site", false}, {"same-site", false}, {"Cross-Site", false}, {"other", false},
        {"none", true}, {"same-origin", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.site);
        const std::vector<std::string> header = {"-H", std::string("Sec-Fetch-Site: ") + c.site};
        std::string key = "site" + std::to_string(++n);
        std::string reply = get("/adminrequest?exec=setpref&arg=" + key + "=1", header);
        char value[16] = {0};
        Preferences().getValue(QUORIX_SECTION, key.c_str(), value, "");
        EXPECT_EQ(reply, c.changeServed ? download("operation complete") : download(errorPage(401), 401));
        EXPECT_STREQ(value, c.changeServed ? "1" : "");
        writeConfig({{kDevice1, "7", "1"}});
        get(std::string("/pwtstopclienttracking.pwt?devicename=") + kDevice1, header);
        EXPECT_EQ(trackingStates(), std::vector<std::string>{std::string(kDevice1) + (c.changeServed ? "=0" : "=1")});
        // Reading is no harm: a link of the tracking server's pages opens the report.
        EXPECT_EQ(get("/getctreport?", header).find("HTTP/1.1 200 OK\r\n"), 0u);
    }
    EXPECT_TRUE(waitForSyslog("refused request from 127.0.0.1 with sec-fetch-site cross-site", 5));
}

// Names by which callers know this computer besides its own: only those
// the preference httphostaliases lists, never one merely resolving to it.
TEST_F(HandlerCallerTest, HostAliases) {
    std::string hosts = readFile("/etc/hosts");
    ASSERT_TRUE(writeFile("/etc/hosts", hosts + "127.0.0.1 rebound.example\n"));
    const std::string port = std::to_string(port_);
    struct Case {
        std::string header;
        bool served;
    };
    auto check = [&](const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            std::string reply = get("/getctreport?", {"-H", c.header});
            EXPECT_EQ(reply.find(c.served ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 401 OK\r\n"), 0u) << c.header;
        }
    };
    check({{"Host: pc42.corp.example.com:" + port, false}, {"Host: rebound.example", false}});
    ASSERT_TRUE(Preferences().setValue(QUORIX_SECTION, "httphostaliases", "PC42.corp.example.com; print-42"));
    check({
        {"Host: pc42.corp.example.com:" + port, true},
        {"Host: PC42.Corp.Example.Com.", true},
        {"Host: print-42", true},
        {"Origin: http://pc42.corp.example.com:" + port, true},
        {"Referer: http://print-42:" + port + "/quorixdiagnostics?", true},
        {"Host: corp.example.com", false},
        {"Host: pc42.corp.example.com.evil.example", false},
        {"Host: rebound.example", false},
        {"Origin: http://evil.example", false},
    });
}

// However many local accounts hold connections, root and the tracking
// server are served at once; the refusals this brings are logged at a
// bounded rate.
TEST_F(HandlerCallerTest, RootAndTheServerKeepTheirShare) {
    const int kUsers = 8, kEach = 16;
    // Each account keeps kEach connections that say half a request line;
    // when the server ends one, the account connects again.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::vector<pid_t> users;
    for (int u = 0; u < kUsers; ++u) {
        pid_t pid = fork();
        if (pid == 0) {
            uid_t uid = static_cast<uid_t>(20000 + u);
            if (setgid(uid) != 0 || setuid(uid) != 0) _exit(1);
            auto open = [&] {
                int s = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(static_cast<uint16_t>(port_));
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) send(s, "GET /", 5, MSG_NOSIGNAL);
                return s;
            };
            std::vector<pollfd> held;
            for (int i = 0; i < kEach; ++i) held.push_back({open(), POLLIN, 0});
            ssize_t ignored = write(ready[1], "r", 1);
            (void)ignored;
            for (;;) {
                if (poll(held.data(), held.size(), 1000) <= 0) continue;
                for (auto& p : held) {
                    if (!p.revents) continue;
                    close(p.fd);
                    usleep(200 * 1000);
                    p.fd = open();
                }
            }
        }
        users.push_back(pid);
    }
    close(ready[1]);
    char byte;
    for (int u = 0; u < kUsers; ++u) ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    // The accounts hold the serving processes they may, and no more: room
    // is left for root and the tracking server.
    EXPECT_TRUE(waitFor([&] { return childCount(pid_) >= 60; }, 30)) << childCount(pid_);
    int most = 0;
    waitFor([&] {
        most = std::max(most, childCount(pid_));
        return false;
    }, 1);
    EXPECT_LE(most, 64) << "the local accounts took more than their share";
    ASSERT_TRUE(Preferences().setValue(QUORIX_SECTION, "serveraddress", "10.99.1.2"));
    EXPECT_EQ(get("/getctreport?").find("HTTP/1.1 200 OK\r\n"), 0u);
    EXPECT_EQ(fromOutside("/getctreport?").find("HTTP/1.1 200 OK\r\n"), 0u);
    EXPECT_TRUE(waitFor([&] { return childCount(pid_) >= 60; }, 30)) << childCount(pid_);

    // Refusals as fast as curl goes, each with a header of a kilobyte: the
    // log holds a bounded number of short lines, then says how many it held back.
    const size_t before = syslogLines().size();
    const std::string longHost = "Host: " + std::string(900, 'h') + ".evil.example";
    int sent = 0;
    bool summarised = waitFor([&] {
        raw("GET / HTTP/1.1\r\n" + longHost + "\r\n\r\n");
        ++sent;
        return sent > 30 && waitForSyslog("further refusals were not logged", 0);
    }, 60);
    EXPECT_TRUE(summarised) << "no line tells of the refusals held back";
    int logged = 0;
    std::vector<std::string> lines = syslogLines();
    for (size_t i = before; i < lines.size(); ++i) {
        if (lines[i].find("further refusals were not logged") != std::string::npos) break;
        if (lines[i].find("refused request from 127.0.0.1 with host") == std::string::npos) continue;
        ++logged;
        EXPECT_LT(lines[i].size(), 200u) << lines[i];
    }
    EXPECT_GE(logged, 1);
    EXPECT_LE(logged, 20);
    EXPECT_GT(sent, logged);
    for (pid_t pid : users) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

}  // namespace
