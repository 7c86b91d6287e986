// The forking server on loopback port 9091 of the test's own network
// namespace, with a small test handler, reached by curl and raw sockets.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "HttpCallerAccess.h"
#include "HttpServer.h"
#include "HttpTestSupport.h"
#include "Sandbox.h"

using namespace qxtest;

namespace {

// Serves "resource=<text>;number=<n>;body=<body>" and a few special paths.
class EchoHandler : public HttpHandler {
public:
    // The number returned here is what ProcessResource receives; -1 with errno picks the error
    // page, EACCES (through refuse) giving 401 and ENOENT giving 404. The /refuse and /missing
    // checks come first, so they win over every later match.
    int CheckResource(const char* resource) override {
        // The const is cast away because /lower rewrites the resource in place. The "handler
        // rewrites the resource" case shows that ProcessResource then sees the lowered text.
        char* text = const_cast<char*>(resource);
        if (strstr(text, "/refuse")) return HttpCallerAccess::refuse();
        if (strstr(text, "/missing")) {
            errno = ENOENT;
            return -1;
        }
        // strcasestr also matches "/LOWER". The whole string is lowered, query included:
        // "/LOWER?X=Y" becomes "/lower?x=y".
        if (strcasestr(text, "/lower")) {
            for (char* p = text; *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
            return 2;
        }
        // Number 3 makes ProcessResource sleep 2 s, which gives the reset test a window to drop
        // the connection before the reply is written.
        if (strstr(text, "/slow")) return 3;
        // Number 4 parks the serving process in meet() until the test releases it.
        if (strstr(text, "/meet")) return 4;
        // /track? and /admin? consult the access rule for the connection's peer. /admin? needs an
        // Administrator who is root, so a loopback caller that is not root is refused with 401.
        if (strstr(text, "/track?") && !HttpCallerAccess::permitsCurrentPeer({CallerClass::TrackingServer, false}))
            return HttpCallerAccess::refuse();
        if (strstr(text, "/admin?") && !HttpCallerAccess::permitsCurrentPeer({CallerClass::Administrator, true}))
            return HttpCallerAccess::refuse();
        return 1;
    }
    // The reply echoes resource, number and body. A request without a body (GET, HEAD) shows
    // "(none)".
    int ProcessResource(int fd, int number, const char* resource, const char* body) override {
        // The 2 s sleep is long enough for a client to reset before the write happens.
        if (number == 3) sleep(2);
        if (number == 4) meet();
        std::string reply = std::string("resource=") + resource + ";number=" + std::to_string(number) +
                            ";body=" + (body ? body : "(none)");
        ssize_t ignored = write(fd, reply.data(), reply.size());
        (void)ignored;
        return 0;
    }
    // Returning -1 lets the server write its default headers. Returning 0 says the handler wrote
    // its own, and the server's status is passed through: a bad request gives "HTTP/1.1 400 OK"
    // here.
    int WriteResponseHeaders(int fd, const char* resource, int status) override {
        if (!strstr(resource, "/download")) return -1;
        std::string headers = "HTTP/1.1 " + std::to_string(status) + " OK\r\nContent-Disposition: attachment\r\n\r\n";
        ssize_t ignored = write(fd, headers.data(), headers.size());
        (void)ignored;
        return 0;
    }

    // The serving processes that are inside meet() at once, and the most
    // there were; release lets them all go. Shared by every process forked
    // after the test made it.
    struct Meeting {
        // The number of serving processes inside meet() right now.
        std::atomic<int> inside{0};
        // The highest value inside has reached, which shows whether the serving cap was ever
        // exceeded.
        std::atomic<int> most{0};
        // Set by the test to let every waiting process leave meet().
        std::atomic<bool> release{false};
    };
    // Points into anonymous shared memory, so counts made in forked serving processes are visible
    // to the test.
    static Meeting* meeting;

private:
    // Each caller raises inside, then lifts most to at least its own count. For example, with now
    // 2 and most 1, the CAS stores 2. On failure compare_exchange_weak reloads most, and the loop
    // ends once now is no longer above it.
    static void meet() {
        int now = ++meeting->inside;
        int most = meeting->most.load();
        while (now > most && !meeting->most.compare_exchange_weak(most, now)) {
        }
        // Waits for the test's word; a deadline keeps a failed test from hanging.
        for (int i = 0; i < 6000 && !meeting->release; ++i) usleep(10 * 1000);
        // Leaving lowers the count, so inside returns to 0 once all have been released.
        --meeting->inside;
    }
};

// Built during static initialisation, before any test forks a server. MAP_SHARED with
// MAP_ANONYMOUS keeps the page shared across fork, and placement new constructs the atomics in it.
EchoHandler::Meeting* EchoHandler::meeting = [] {
    void* shared = mmap(nullptr, sizeof(Meeting), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return new (shared) Meeting();
}();

// A single handler is shared by every test; servers forked from it inherit the meeting pointer.
EchoHandler gEcho;

class HttpServerTest : public ::testing::Test {
protected:
    // Every test here needs the sandbox's own network namespace and files.
    void SetUp() override { QX_REQUIRE_SANDBOX(); }
};

TEST_F(HttpServerTest, RepliesByRequestForm) {
    ServerProcess server(&gEcho);
    ASSERT_TRUE(server.waitListening());
    const std::string ok = defaultHeaders(200);
    struct Case {
        const char* name;
        std::string request;
        std::string reply;
    };
    // The 1020-character line is 4 ("GET ") + 1 ("/") + 1006 + 9 (" HTTP/1.1") characters; one
    // more x gives 1021 and a 414.
    const Case cases[] = {
        {"GET", "GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n", ok + "resource=/hello;number=1;body=(none)"},
        {"HEAD is answered like GET", "HEAD /hello HTTP/1.1\r\n\r\n", ok + "resource=/hello;number=1;body=(none)"},
        {"POST body reaches the handler", "POST /p HTTP/1.0\r\nContent-Length: 7\r\n\r\na=1&b=2",
         ok + "resource=/p;number=1;body=a=1&b=2"},
        {"no version: no headers", "GET /hello\r\n", "resource=/hello;number=1;body=(none)"},
        {"resource decoded", "GET /a%20b+c%2B HTTP/1.1\r\n\r\n", ok + "resource=/a b c+;number=1;body=(none)"},
        {"handler rewrites the resource", "GET /LOWER?X=Y HTTP/1.1\r\n\r\n", ok + "resource=/lower?x=y;number=2;body=(none)"},
        {"refused with EACCES", "GET /refuse HTTP/1.1\r\n\r\n", defaultHeaders(401) + errorPage(401)},
        {"refused otherwise", "GET /missing HTTP/1.1\r\n\r\n", defaultHeaders(404) + errorPage(404)},
        {"refused, no version", "GET /missing\r\n", errorPage(404)},
        // An unknown method leaves the version unread: the page has no headers.
        {"unknown method", "PUT /hello HTTP/1.1\r\n\r\n", errorPage(501)},
        {"bad header", "GET /hello HTTP/1.1\r\nno colon\r\n\r\n", defaultHeaders(400) + errorPage(400)},
        {"no request line", "\r\n", errorPage(400)},
        {"handler's own headers", "GET /download HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Disposition: attachment\r\n\r\nresource=/download;number=1;body=(none)"},
        {"handler's headers on a bad request", "GET /download HTTP/1.1\r\nbad\r\n\r\n",
         "HTTP/1.1 400 OK\r\nContent-Disposition: attachment\r\n\r\n" + errorPage(400)},
        {"request line too long", "GET /" + std::string(1100, 'x') + " HTTP/1.1\r\n\r\n",
         defaultHeaders(414) + errorPage(414)},
        // A request line of 1020 characters is taken, one of 1021 is not.
        {"request line of 1020", "GET /" + std::string(1006, 'x') + " HTTP/1.1\r\n\r\n",
         ok + "resource=/" + std::string(1006, 'x') + ";number=1;body=(none)"},
        {"request line of 1021", "GET /" + std::string(1007, 'x') + " HTTP/1.1\r\n\r\n",
         defaultHeaders(414) + errorPage(414)},
        {"changing request of another site", "GET /admin?x HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\n\r\n",
         defaultHeaders(401) + errorPage(401)},
        {"changing request of this site", "GET /admin?x HTTP/1.1\r\nSec-Fetch-Site: same-origin\r\n\r\n",
         ok + "resource=/admin?x;number=1;body=(none)"},
        {"Host of another site", "GET /hello HTTP/1.1\r\nHost: evil.example:9091\r\n\r\n",
         defaultHeaders(401) + errorPage(401)},
        {"Origin of another site", "POST /p HTTP/1.1\r\nOrigin: http://evil.example\r\nContent-Length: 1\r\n\r\nx",
         defaultHeaders(401) + errorPage(401)},
        {"Referer of this computer", "GET /hello HTTP/1.1\r\nReferer: http://127.0.0.1:9091/x\r\n\r\n",
         ok + "resource=/hello;number=1;body=(none)"},
        {"oversized body refused", "POST /p HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n" + std::string(200000, 'x'),
         defaultHeaders(400) + errorPage(400)},
    };
    // Each case is one exchange on a fresh connection, and the server must close it after
    // answering.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawReply r = rawExchange(c.request);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.text, c.reply);
    }
}

TEST_F(HttpServerTest, RealClient) {
    ServerProcess server(&gEcho);
    ASSERT_TRUE(server.waitListening());
    // curl sends "%21" as it stands; the server's decoding turns it into "!" before the handler
    // sees it.
    CommandResult get = runCommand({"curl", "-s", "-i", "--max-time", "10", "http://127.0.0.1:9091/Hello%21?a=b"});
    EXPECT_EQ(get.exitStatus, 0);
    EXPECT_EQ(get.output, defaultHeaders(200) + "resource=/Hello!?a=b;number=1;body=(none)");
    // Without -i only the body is printed, so the headers are left out of the expected text.
    CommandResult post = runCommand({"curl", "-s", "--max-time", "10", "--data-binary", "<x a=\"1\"/>",
                                     "http://127.0.0.1:9091/post"});
    EXPECT_EQ(post.output, "resource=/post;number=1;body=<x a=\"1\"/>");
    // -w prints only the status code, which shows that the 404 page carries a real status line.
    CommandResult missing = runCommand({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                                        "http://127.0.0.1:9091/missing"});
    EXPECT_EQ(missing.output, "404");
}

TEST_F(HttpServerTest, DefaultAndMissingHandler) {
    // The base HttpHandler answers every request with a bare 200 and no body.
    HttpHandler defaults;
    {
        ServerProcess server(&defaults);
        ASSERT_TRUE(server.waitListening());
        EXPECT_EQ(rawExchange("GET /anything HTTP/1.1\r\n\r\n").text, defaultHeaders(200));
        EXPECT_EQ(rawExchange("POST /x HTTP/1.1\r\nContent-Length: 1\r\n\r\nz").text, defaultHeaders(200));
    }
    // With no handler at all, every request gets 404. Without a version, the page comes without
    // headers.
    ServerProcess server(nullptr);
    ASSERT_TRUE(server.waitListening());
    EXPECT_EQ(rawExchange("GET /anything HTTP/1.1\r\n\r\n").text, defaultHeaders(404) + errorPage(404));
    EXPECT_EQ(rawExchange("GET /anything\r\n").text, errorPage(404));
}

TEST_F(HttpServerTest, SilentClientGetsNothingAfterFiveSeconds) {
    ServerProcess server(&gEcho);
    ASSERT_TRUE(server.waitListening());
    // The server ends the connection: the client would wait far longer.
    RawReply r = rawExchange("", 60);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.text, "");
    EXPECT_GT(r.seconds, 4.8);
}

TEST_F(HttpServerTest, SlowClientsWithinAndBeyondTheLimits) {
    HttpServerLimits limits;
    // lineWaitSeconds bounds the gap between arrivals and requestSeconds bounds the whole request;
    // the drip case shows that 3 s is enough to cut it off.
    limits.lineWaitSeconds = 1;
    limits.requestSeconds = 3;
    ServerProcess server(&gEcho, limits);
    ASSERT_TRUE(server.waitListening());
    // Slow but steady: answered.
    RawReply steady = rawExchange("GET /steady HTTP/1.1\r\nHost: localhost:9091\r\n\r\n", 10, 9091, false, 8, 0.2);
    EXPECT_EQ(steady.text, defaultHeaders(200) + "resource=/steady;number=1;body=(none)");
    // A byte every 0.5 s never completes its headers: dropped at 3 s.
    std::string endless = "GET /drip HTTP/1.1\r\n" + std::string(200, 'h');
    RawReply drip = rawExchange(endless, 10, 9091, false, 1, 0.5);
    EXPECT_EQ(drip.text, "");
    // The 20-byte request line plus 200 bytes would take 110 s at 0.5 s a byte, so any time under
    // 50.5 s shows the server dropped it.
    EXPECT_LT(drip.seconds, 101 * 0.5);
    // The body stalls half way.
    RawReply stall = rawExchange("POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", 5);
    EXPECT_TRUE(stall.closed);
    EXPECT_EQ(stall.text, "");
    // A client that closes its side after a short body is still answered.
    RawReply cut = rawExchange("POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", 5, 9091, true);
    EXPECT_EQ(cut.text, defaultHeaders(200) + "resource=/p;number=1;body=abc");
}

TEST_F(HttpServerTest, ServesConnectionsSideBySideUpToTheCap) {
    HttpServerLimits limits;
    // With at most two serving processes, the third connection must wait until one of them ends.
    limits.maxServingProcesses = 2;
    ServerProcess server(&gEcho, limits);
    ASSERT_TRUE(server.waitListening());
    EchoHandler::Meeting& meeting = *EchoHandler::meeting;
    // The shared meeting outlives earlier tests, so release must be cleared first.
    meeting.release = false;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 3; ++i)
        clients.emplace_back([&] {
            if (rawExchange("GET /meet HTTP/1.1\r\n\r\n", 90).text.find("number=4") != std::string::npos) ++answered;
        });
    // Two are served side by side, both inside the handler at once; the
    // third waits in the backlog for one of them to end.
    EXPECT_TRUE(waitFor([&] { return meeting.inside == 2; }, 30)) << meeting.inside;
    // The short pause shows that the third connection is still not admitted while two are held.
    usleep(300 * 1000);
    EXPECT_EQ(meeting.inside, 2);
    meeting.release = true;
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered, 3);
    // most being 2 proves that the cap of two was never exceeded.
    EXPECT_EQ(meeting.most, 2);
    EXPECT_EQ(meeting.inside, 0);
}

TEST_F(HttpServerTest, ManyConnectionsLeaveNoZombiesNorDescriptors) {
    ServerProcess server(&gEcho);
    ASSERT_TRUE(server.waitListening());
    // A first exchange and an empty child list make sure the descriptor baseline holds no
    // connection.
    ASSERT_NE(rawExchange("GET /first HTTP/1.1\r\n\r\n").text, "");
    ASSERT_TRUE(waitFor([&] { return childCount(server.pid()) == 0; }, 5));
    int descriptorsBefore = openDescriptors(server.pid());
    ASSERT_GT(descriptorsBefore, 0);

    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t)
        clients.emplace_back([&, t] {
            for (int i = 0; i < 30; ++i) {
                // Every third client gives up without a word; the others ask properly.
                std::string request = (i % 3 == 0) ? std::string() : "GET /n" + std::to_string(t) + " HTTP/1.1\r\n\r\n";
                // Connections with i a multiple of 3 send nothing and close at once, 10 per
                // thread, and expect an empty reply; the others expect the echo. 8 threads times
                // 30 gives 240.
                RawReply r = rawExchange(request, 10, 9091, i % 3 == 0);
                if (i % 3 == 0 ? r.text.empty() : r.text.find("resource=/n") != std::string::npos) ++good;
            }
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(good, 8 * 30);
    // Every serving process is collected as it ends, without a further connection.
    EXPECT_TRUE(waitFor([&] { return childCount(server.pid()) == 0; }, 5)) << childCount(server.pid());
    EXPECT_EQ(zombieChildren(server.pid()), 0);
    // An unchanged count shows that no accepted socket stays open in the listening process.
    EXPECT_EQ(openDescriptors(server.pid()), descriptorsBefore);
}

TEST_F(HttpServerTest, ClientsThatResetDoNotHarmTheServer) {
    ServerProcess server(&gEcho);
    ASSERT_TRUE(server.waitListening());
    for (int i = 0; i < 10; ++i) {
        // Ask for a slow reply, then reset the connection before it comes:
        // the serving process's write fails and it ends on its own. Or
        // reset half way through the request: its read fails.
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(9091);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // Odd rounds wait on /slow; even rounds send a request line with no end.
        const std::string request = i % 2 ? "GET /slow HTTP/1.1\r\n\r\n" : "GET /half";
        ASSERT_EQ(send(s, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        // The pause lets the server start reading before the reset.
        if (i % 2 == 0) usleep(100 * 1000);
        // SO_LINGER with a zero timeout makes close send a reset instead of an orderly end.
        linger reset = {1, 0};
        setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(s);
    }
    EXPECT_TRUE(waitFor([&] { return childCount(server.pid()) == 0; }, 5));
    EXPECT_TRUE(processAlive(server.pid()));
    // Any host could fill the system log with errors else.
    for (const auto& line : syslogLines()) EXPECT_EQ(line.find("fatal error"), std::string::npos) << line;
    EXPECT_EQ(rawExchange("GET /after HTTP/1.1\r\n\r\n").text, defaultHeaders(200) + "resource=/after;number=1;body=(none)");
}

TEST_F(HttpServerTest, OutOfDescriptorsForAWhile) {
    ServerProcess server(&gEcho);
    ASSERT_TRUE(server.waitListening());
    // Once a real request has been answered, the listening process holds no
    // connection of the probes any more: its descriptors are its own.
    ASSERT_NE(rawExchange("GET /first HTTP/1.1\r\n\r\n").text, "");
    ASSERT_TRUE(waitFor([&] { return childCount(server.pid()) == 0; }, 5));
    // With no descriptor left for it, accept fails; the connection waits.
    rlimit saved;
    int lowestFree = 0;
    while (fileExists("/proc/" + std::to_string(server.pid()) + "/fd/" + std::to_string(lowestFree))) ++lowestFree;
    rlimit none = {static_cast<rlim_t>(lowestFree), 0};
    // The current limits are read first; the hard limit is kept so the soft limit can be restored.
    ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
    none.rlim_max = saved.rlim_max;
    ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, &none, nullptr), 0);
    std::string reply;
    std::thread client([&] { reply = rawExchange("GET /patient HTTP/1.1\r\n\r\n", 10).text; });
    // 24 is EMFILE on Linux. The server logs it and waits instead of ending, so the connection
    // stays queued.
    EXPECT_TRUE(waitForSyslog("web server short of resources (24), waiting", 5));
    usleep(300 * 1000);
    EXPECT_TRUE(processAlive(server.pid()));
    // Descriptors free again: the waiting connection is served.
    ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
    client.join();
    EXPECT_EQ(reply, defaultHeaders(200) + "resource=/patient;number=1;body=(none)");
}

TEST_F(HttpServerTest, StartFailuresAreReportedAndReleaseTheSocket) {
    // The port is taken: bind fails, reported on standard error and in the log.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9091);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);

    // LOG_NDELAY opens the log connection now, so its descriptor is already part of the baseline
    // counted below.
    openlog("http-test", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    int descriptors = openDescriptors(getpid());
    // Standard error is sent to a file and restored afterwards, so the start messages can be
    // compared.
    int savedError = dup(2);
    int errFile = open("/tmp/stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(errFile, 2);
    int result = HttpServer::StartWebServer(9091, &gEcho);
    // 70000 is outside the 16-bit port range, and it fails with the same bind message.
    int outOfRange = HttpServer::StartWebServer(70000, &gEcho);
    dup2(savedError, 2);
    close(savedError);
    close(errFile);
    EXPECT_EQ(result, -2);
    EXPECT_EQ(outOfRange, -2);
    EXPECT_EQ(readFile("/tmp/stderr.txt"), "WEBSERV: Couldn't bind listening socket.\nWEBSERV: Couldn't bind listening socket.\n");
    // 98 is EADDRINUSE on Linux.
    EXPECT_TRUE(waitForSyslog("fatal error: Couldn't bind listening socket. (Address already in use-98)", 5));
    // An equal count shows that each failed start closed its socket.
    EXPECT_EQ(openDescriptors(getpid()), descriptors);
    // Releasing the port lets the ServerProcess below bind it.
    close(holder);

    // Once the port is free again, the next start serves.
    ServerProcess server(&gEcho);
    ASSERT_TRUE(server.waitListening());
    EXPECT_EQ(rawExchange("GET /again HTTP/1.1\r\n\r\n").text, defaultHeaders(200) + "resource=/again;number=1;body=(none)");
}

}  // namespace
