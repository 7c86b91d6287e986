// Reading and parsing one request: the server's own Get_Request on one end
// of a socket pair, the raw request written into the other.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "HttpRequestLog.h"
#include "HttpServer.h"
#include "HttpTestSupport.h"
#include "Sandbox.h"

using namespace qxtest;

namespace {

struct Parsed {
    int result = 0;
    int method = -1, fullRequest = -1, contentLength = -2, status = 0;
    bool hasResource = false, hasBody = false, hasUserAgent = false, hasReferer = false;
    std::string resource, body, userAgent, referer;
};

// Writes raw into a socket pair (then ends the stream unless keepOpen) and
// reads one request from the other end.
Parsed parse(const std::string& raw, bool keepOpen = false) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int size = 1 << 20;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    std::thread writer([&] {
        size_t sent = 0;
        while (sent < raw.size()) {
            ssize_t n = send(pair[1], raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        if (!keepOpen) shutdown(pair[1], SHUT_WR);
    });
    HttpServer server(nullptr);
    ReqInfo info;
    HttpServer::InitReqInfo(&info);
    Parsed p;
    p.result = server.Get_Request(pair[0], &info);
    writer.join();
    close(pair[0]);
    close(pair[1]);
    p.method = info.method;
    p.fullRequest = info.fullRequest;
    p.contentLength = info.contentLength;
    p.status = info.status;
    if ((p.hasResource = info.resource != nullptr)) p.resource = info.resource;
    if ((p.hasBody = info.body != nullptr)) p.body = info.body;
    if ((p.hasUserAgent = info.userAgent != nullptr)) p.userAgent = info.userAgent;
    if ((p.hasReferer = info.referer != nullptr)) p.referer = info.referer;
    HttpServer::FreeReqInfo(&info);
    return p;
}

// A client that sends its request head a byte every 200 ms: the seconds
// until the server gives the request up (which it must).
double secondsUntilADribbledHeadIsRefused() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return -1;
    std::thread dribble([&] {
        std::string raw = "GET /a HTTP/1.1\r\nX-Slow: " + std::string(100, 's');
        for (char c : raw) {
            if (send(pair[1], &c, 1, MSG_NOSIGNAL) != 1) break;
            usleep(200 * 1000);
        }
    });
    HttpServer server(nullptr);
    ReqInfo info;
    HttpServer::InitReqInfo(&info);
    double start = monotonicSeconds();
    EXPECT_EQ(server.Get_Request(pair[0], &info), -1);
    double seconds = monotonicSeconds() - start;
    HttpServer::FreeReqInfo(&info);
    shutdown(pair[0], SHUT_RDWR);
    close(pair[0]);
    dribble.join();
    close(pair[1]);
    return seconds;
}

class RequestParsingTest : public ::testing::Test {
protected:
    void SetUp() override {
        QX_REQUIRE_SANDBOX();
        HttpServer::limits = HttpServerLimits();
    }
    void TearDown() override { HttpServer::limits = HttpServerLimits(); }
};

TEST_F(RequestParsingTest, RequestLinesAndHeaders) {
    const std::string longValue(1492, 'a');  // "X-Long: " + 1492 = 1500 characters
    struct Case {
        const char* name;
        std::string raw;
        int result, method, fullRequest, contentLength, status;
        const char* resource;  // null: none
        const char* body;
        const char* userAgent;
        const char* referer;
    };
    const Case cases[] = {
        {"report request", "GET /getctreport? HTTP/1.1\r\nHost: x\r\n\r\n", 0, 0, 1, -1, 200, "/getctreport?", nullptr, nullptr, nullptr},
        {"head", "HEAD /a HTTP/1.0\r\n\r\n", 0, 1, 1, -1, 200, "/a", nullptr, nullptr, nullptr},
        {"post with body", "POST /a HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello", 0, 2, 1, 5, 200, "/a", "hello", nullptr, nullptr},
        {"method in lower case", "get /a HTTP/1.1\r\n\r\n", 0, 3, 0, -1, 501, nullptr, nullptr, nullptr, nullptr},
        {"PUT", "PUT /a HTTP/1.1\r\n\r\n", 0, 3, 0, -1, 501, nullptr, nullptr, nullptr, nullptr},
        {"no version: no header read", "GET /a\r\nUser-Agent: u\r\n\r\n", 0, 0, 0, -1, 200, "/a", nullptr, nullptr, nullptr},
        {"blanks before the resource", "GET  \t/a HTTP/1.1\r\n\r\n", 0, 0, 1, -1, 200, "/a", nullptr, nullptr, nullptr},
        {"empty resource", "GET \t\r\n\r\n", 0, 0, 0, -1, 400, nullptr, nullptr, nullptr, nullptr},
        {"user agent after blanks", "GET /a HTTP/1.1\r\nUser-Agent:    curl/8\r\n\r\n", 0, 0, 1, -1, 200, "/a", nullptr, "curl/8", nullptr},
        {"header name in lower case", "GET /a HTTP/1.1\r\nuser-agent: x y\r\nreferer: r\r\n\r\n", 0, 0, 1, -1, 200, "/a", nullptr, "x y", "r"},
        {"blank before the colon", "GET /a HTTP/1.1\r\nReferer : r\r\n\r\n", 0, 0, 1, -1, 200, "/a", nullptr, nullptr, nullptr},
        {"empty value ignored", "GET /a HTTP/1.1\r\nUser-Agent:\r\n\r\n", 0, 0, 1, -1, 200, "/a", nullptr, nullptr, nullptr},
        {"later header wins", "GET /a HTTP/1.1\r\nUser-Agent: 1\r\nUser-Agent: 2\r\n\r\n", 0, 0, 1, -1, 200, "/a", nullptr, "2", nullptr},
        {"header without colon", "GET /a HTTP/1.1\r\nbogus\r\n\r\n", 0, 0, 1, -1, 400, "/a", nullptr, nullptr, nullptr},
        {"length not a number", "POST /a HTTP/1.1\r\nContent-Length: abc\r\n\r\nxyz", 0, 2, 1, 0, 200, "/a", nullptr, nullptr, nullptr},
        {"negative length", "POST /a HTTP/1.1\r\nContent-Length: -5\r\n\r\nxyz", 0, 2, 1, -5, 200, "/a", nullptr, nullptr, nullptr},
        {"bare line feed ends without body", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\nhello", 0, 2, 1, 5, 200, "/a", nullptr, nullptr, nullptr},
        {"body cut by the client", "POST /a HTTP/1.1\r\nContent-Length: 20\r\n\r\n0123456789", 0, 2, 1, 20, 200, "/a", "0123456789", nullptr, nullptr},
        {"NUL in the body", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\n" + std::string("ab\0cd", 5), 0, 2, 1, 5, 200, "/a", "ab", nullptr, nullptr},
        {"oversized length refused", "POST /a HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\nx", 0, 2, 1, 2147483647, 400, "/a", nullptr, nullptr, nullptr},
        {"1500-character header read as two lines", "GET /a HTTP/1.1\r\nX-Long: " + longValue + "\r\n\r\n", 0, 0, 1, -1, 400, "/a", nullptr, nullptr, nullptr},
        {"first line a bare return", "\r\nGET /a HTTP/1.1\r\n\r\n", 0, 3, 0, -1, 200, nullptr, nullptr, nullptr, nullptr},
        {"nothing at all", "", -1, 3, 0, -1, 200, nullptr, nullptr, nullptr, nullptr},
        {"ends inside the headers", "GET /a HTTP/1.1\r\nHost: a", -1, 0, 1, -1, 200, "/a", nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c.raw);
        EXPECT_EQ(p.result, c.result);
        EXPECT_EQ(p.method, c.method);
        EXPECT_EQ(p.fullRequest, c.fullRequest);
        EXPECT_EQ(p.contentLength, c.contentLength);
        EXPECT_EQ(p.status, c.status);
        EXPECT_EQ(p.hasResource, c.resource != nullptr);
        if (c.resource) {
            EXPECT_EQ(p.resource, c.resource);
        }
        EXPECT_EQ(p.hasBody, c.body != nullptr);
        if (c.body) {
            EXPECT_EQ(p.body, c.body);
        }
        EXPECT_EQ(p.hasUserAgent, c.userAgent != nullptr);
        if (c.userAgent) {
            EXPECT_EQ(p.userAgent, c.userAgent);
        }
        EXPECT_EQ(p.hasReferer, c.referer != nullptr);
        if (c.referer) {
            EXPECT_EQ(p.referer, c.referer);
        }
    }
}

TEST_F(RequestParsingTest, LongLinesAreSplit) {
    // A request line longer than the line buffer would be cut before its
    // version and taken for one without: it is refused, with headers.
    std::string path = "/" + std::string(1100, 'p');
    Parsed p = parse("GET " + path + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(p.status, 414);
    EXPECT_EQ(p.fullRequest, 1);
    EXPECT_FALSE(p.hasResource);
    // One that just fits is served.
    std::string fits = "/" + std::string(1006, 'p');
    Parsed q0 = parse("GET " + fits + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(q0.status, 200);
    EXPECT_EQ(q0.resource, fits);
    EXPECT_EQ(q0.fullRequest, 1);

    // A long header whose second part has a colon is simply two headers.
    Parsed q = parse("GET /a HTTP/1.1\r\nX-Long: " + std::string(1014, 'a') + "User-Agent: tail\r\n\r\n");
    EXPECT_EQ(q.status, 200);
    EXPECT_EQ(q.userAgent, "tail");
}

TEST_F(RequestParsingTest, OversizedHeadIsRefused) {
    std::string raw = "GET /a HTTP/1.1\r\n";
    while (raw.size() < 70 * 1024) raw += "X-Filler: " + std::string(100, 'f') + "\r\n";
    raw += "\r\n";
    Parsed p = parse(raw);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.status, 400);

    HttpServer::limits.maxBodyBytes = 10;
    Parsed body = parse("POST /a HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world");
    EXPECT_EQ(body.status, 400);
    EXPECT_FALSE(body.hasBody);
    Parsed fits = parse("POST /a HTTP/1.1\r\nContent-Length: 10\r\n\r\nhelloworld");
    EXPECT_EQ(fits.status, 200);
    EXPECT_EQ(fits.body, "helloworld");
}

TEST_F(RequestParsingTest, SilentAndSlowClientsAreNotAnswered) {
    HttpServer::limits.lineWaitSeconds = 1;
    HttpServer::limits.requestSeconds = 2;
    double start = monotonicSeconds();
    Parsed silent = parse("", true);
    EXPECT_EQ(silent.result, -1);
    EXPECT_GT(monotonicSeconds() - start, 0.9);
    EXPECT_NE(readFile(QUORIX_HTTP_REQUEST_LOG).find("\ninput not valid\n"), std::string::npos);

    // A half line, then silence: the wait for the rest of the line runs out.
    start = monotonicSeconds();
    EXPECT_EQ(parse("GET /a HT", true).result, -1);
    EXPECT_GT(monotonicSeconds() - start, 0.9);

    // A body that stops coming.
    EXPECT_EQ(parse("POST /a HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc", true).result, -1);

    // A client that keeps sending a byte now and then is cut off at the
    // request's time limit, though no single wait runs out (the whole head
    // would take over 20 seconds).
    double seconds = secondsUntilADribbledHeadIsRefused();
    EXPECT_GT(seconds, 1.9);
    EXPECT_LT(seconds, 15.0);
}

TEST_F(RequestParsingTest, TheHeadHasAShorterDeadline) {
    HttpServer::limits.lineWaitSeconds = 1;
    HttpServer::limits.headSeconds = 2;
    HttpServer::limits.requestSeconds = 40;
    // Headers that come a byte now and then: cut off at the head's deadline,
    // long before the whole head (over 20 seconds) or the request's.
    EXPECT_LT(secondsUntilADribbledHeadIsRefused(), 15.0);

    // The body keeps the whole request's time.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::thread slowBody([&] {
        std::string head = "POST /a HTTP/1.1\r\nContent-Length: 20\r\n\r\n";
        send(pair[1], head.data(), head.size(), MSG_NOSIGNAL);
        for (int i = 0; i < 20; ++i) {
            usleep(150 * 1000);
            if (send(pair[1], "b", 1, MSG_NOSIGNAL) != 1) break;
        }
    });
    HttpServer bodyServer(nullptr);
    ReqInfo info;
    HttpServer::InitReqInfo(&info);
    EXPECT_EQ(bodyServer.Get_Request(pair[0], &info), 0);
    EXPECT_STREQ(info.body, std::string(20, 'b').c_str());
    HttpServer::FreeReqInfo(&info);
    slowBody.join();
    close(pair[0]);
    close(pair[1]);
}

TEST_F(RequestParsingTest, LogsAreTheServicesOwn) {
    // A log a user planted, open to everyone: it loses its name to a file
    // of root's own, and the user's file gets nothing.
    unlink(QUORIX_HTTP_REQUEST_LOG);
    ASSERT_TRUE(writeFile(QUORIX_HTTP_REQUEST_LOG, ""));
    ASSERT_EQ(chown(QUORIX_HTTP_REQUEST_LOG, 65534, 65534), 0);
    ASSERT_EQ(chmod(QUORIX_HTTP_REQUEST_LOG, 0666), 0);
    int planted = open(QUORIX_HTTP_REQUEST_LOG, O_RDONLY);
    ASSERT_GE(planted, 0);
    // A FIFO of a user in place of the body log.
    unlink(QUORIX_HTTP_BODY_LOG);
    ASSERT_EQ(mkfifo(QUORIX_HTTP_BODY_LOG, 0666), 0);
    ASSERT_EQ(chown(QUORIX_HTTP_BODY_LOG, 65534, 65534), 0);

    EXPECT_EQ(parse("POST /a HTTP/1.1\r\nContent-Length: 6\r\n\r\nsecret").body, "secret");
    struct stat st;
    ASSERT_EQ(fstat(planted, &st), 0);
    EXPECT_EQ(st.st_size, 0);
    close(planted);
    for (const char* path : {QUORIX_HTTP_REQUEST_LOG, QUORIX_HTTP_BODY_LOG}) {
        ASSERT_EQ(lstat(path, &st), 0) << path;
        ASSERT_TRUE(S_ISREG(st.st_mode)) << path;
        EXPECT_EQ(st.st_uid, 0u) << path;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
    }
    EXPECT_NE(readFile(QUORIX_HTTP_REQUEST_LOG).find("POST /a HTTP/1.1"), std::string::npos);
    EXPECT_EQ(readFile(QUORIX_HTTP_BODY_LOG), "secret\nread big ok\n");

    // A log of root's that others could read (as older versions made it):
    // kept, and closed to them.
    ASSERT_EQ(chmod(QUORIX_HTTP_REQUEST_LOG, 0644), 0);
    ASSERT_EQ(stat(QUORIX_HTTP_REQUEST_LOG, &st), 0);
    ino_t inode = st.st_ino;
    parse("GET /b HTTP/1.1\r\n\r\n");
    ASSERT_EQ(stat(QUORIX_HTTP_REQUEST_LOG, &st), 0);
    EXPECT_EQ(st.st_ino, inode);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(readFile(QUORIX_HTTP_REQUEST_LOG).find("GET /b HTTP/1.1"), std::string::npos);
}

TEST_F(RequestParsingTest, RequestAndBodyLogs) {
    parse("GET /getctreport? HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(readFile(QUORIX_HTTP_REQUEST_LOG),
              "\nbefore select\n\nafter  select\nGET /getctreport? HTTP/1.1\r\n"
              "\nbefore select\n\nafter  select\nHost: x\r\n"
              "\nbefore select\n\nafter  select\n\r\n"
              "\nrequest done\n");

    parse("POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(readFile(QUORIX_HTTP_REQUEST_LOG),
              "\nbefore select\n\nafter  select\nPOST /a HTTP/1.1\r\n"
              "\nbefore select\n\nafter  select\nContent-Length: 5\r\n"
              "\nbefore select\n\nafter  select\n\r\n"
              "\nbefore select\n\nafter  select\n\nreading huge\nhello\nrequest done\n");
    EXPECT_EQ(readFile(QUORIX_HTTP_BODY_LOG), "hello\nread big ok\n");

    parse("POST /a HTTP/1.1\r\nContent-Length: 20\r\n\r\n0123456789");
    EXPECT_EQ(readFile(QUORIX_HTTP_BODY_LOG), "0123456789\ndone read huge\n\nread big ok\n");

    // A request without body leaves the body log alone.
    parse("GET /b HTTP/1.1\r\n\r\n");
    EXPECT_EQ(readFile(QUORIX_HTTP_BODY_LOG), "0123456789\ndone read huge\n\nread big ok\n");
}

TEST_F(RequestParsingTest, LogsNeverFollowLinks) {
    // A symbolic link planted in /tmp: the target stays untouched, and the
    // request is read all the same.
    writeFile("/tmp/precious", "keep me");
    unlink(QUORIX_HTTP_REQUEST_LOG);
    ASSERT_EQ(symlink("/tmp/precious", QUORIX_HTTP_REQUEST_LOG), 0);
    // A hard link to another file in place of the body log.
    writeFile("/tmp/precious2", "keep me too");
    unlink(QUORIX_HTTP_BODY_LOG);
    ASSERT_EQ(link("/tmp/precious2", QUORIX_HTTP_BODY_LOG), 0);

    Parsed p = parse("POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi");
    EXPECT_EQ(p.body, "hi");
    EXPECT_EQ(readFile("/tmp/precious"), "keep me");
    EXPECT_EQ(readFile("/tmp/precious2"), "keep me too");

    // A FIFO does not block the request.
    unlink(QUORIX_HTTP_REQUEST_LOG);
    ASSERT_EQ(mkfifo(QUORIX_HTTP_REQUEST_LOG, 0600), 0);
    EXPECT_EQ(parse("GET /c HTTP/1.1\r\n\r\n").resource, "/c");
}

TEST_F(RequestParsingTest, CleanUrl) {
    const struct {
        const char* in;
        std::string out;
    } cases[] = {
        {"/a+b", "/a b"},
        {"/a%20b", "/a b"},
        {"%2B", "+"},
        {"%2b+", "+ "},
        {"%25", "%"},
        {"%2541", "%41"},
        {"%41%42c", "ABc"},
        {"ab%00cd", "ab"},
        {"%4z", "\x04"},
        {"x%zz1", "x"},
        {"%e9t%C3%A9", "\xe9t\xc3\xa9"},
        {"end%", "end%"},
        {"end%4", "end%4"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        std::vector<char> buffer(text.begin(), text.end());
        buffer.push_back('\0');
        HttpServer::CleanURL(buffer.data());
        EXPECT_EQ(std::string(buffer.data()), c.out) << c.in;
    }

    char trimmed[] = "value \t \r\n\r\n";
    HttpServer::Trim(trimmed);
    EXPECT_STREQ(trimmed, "value \t");
    char upper[] = "Content-length";
    HttpServer::StrUpper(upper);
    EXPECT_STREQ(upper, "CONTENT-LENGTH");
}

}  // namespace
