/*
 * Tests HttpClient against a LoopbackHttpServer made fresh for each test or case: the test sets
 * how the server answers (a canned reply, silence, an at-once close, or a handler given the
 * connected socket), then calls post or get and checks the return code, status and response. The
 * cases expect 0 for a 200 reply, -1 for an error status, a failed read or a reply over the limit,
 * -2 for a name that does not resolve and -3 for a refused connection. Some tests shorten the
 * client's overall deadline through QUORIX_TEST_HTTP_DEADLINE and clear it at the end.
 * processResponseHeaders, isIPAddress and the static WriteToFile are also called directly.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "HttpClient.h"
#include "LoopbackHttpServer.h"
#include "Sandbox.h"

using namespace qxtest;

namespace {

TEST(HttpClientTest, PostAndGetSendExactRequests) {
    LoopbackHttpServer server;
    HttpClient poster("127.0.0.1", server.port());
    EXPECT_EQ(poster.post("/a", "x=1&y=2"), 0);
    HttpClient getter("127.0.0.1", server.port());
    EXPECT_EQ(getter.get("/b?id=1", "ignored"), 0);
    // The server records requests on its own side, so the test waits up to 5 seconds for both
    // before reading them.
    ASSERT_TRUE(server.waitForRequests(2, 5));
    auto requests = server.requests();
    // Content-length 7 is the size of "x=1&y=2"; the GET request line is followed at once by the
    // blank line, so get's second argument ("ignored") never reaches the server.
    EXPECT_EQ(requests[0].raw,
              "POST /a HTTP/1.0\r\nHost: 127.0.0.1\r\n"
              "Content-type: application/x-www-form-urlencoded\r\nContent-length: 7\r\n\r\nx=1&y=2");
    EXPECT_EQ(requests[1].raw, "GET /b?id=1 HTTP/1.0\r\n\r\n");
}

TEST(HttpClientTest, LongBodyIsSentWhole) {
    LoopbackHttpServer server;
    // 100000 bytes plus a closing tag must arrive unchanged, so a body longer than one send must
    // be written out in full.
    std::string body(100000, 'a');
    body += "</activities>";
    HttpClient client("127.0.0.1", server.port());
    EXPECT_EQ(client.post("/up", body.c_str()), 0);
    ASSERT_TRUE(server.waitForRequests(1, 5));
    EXPECT_EQ(server.requests()[0].body, body);
}

TEST(HttpClientTest, RepliesAndFailures) {
    struct Case {
        const char* name;
        std::function<void(LoopbackHttpServer&)> arrange;
        int result;
        int status;
        std::string body;
    };
    const std::string big(20000, 'b');
    // Where a connection was made but no status line came back, status is expected as 0; in
    // ConnectionAndAddressFailures, where no connection is made, status stays 200.
    const std::vector<Case> cases = {
        {"200 in one chunk", [](LoopbackHttpServer& s) { s.replyWith(200, "<ok/>"); }, 0, 200, "<ok/>"},
        {"body split across reads", [&](LoopbackHttpServer& s) { s.replyWith(200, big, true); }, 0, 200, big},
        {"404 keeps the error body", [](LoopbackHttpServer& s) { s.replyWith(404, "missing"); }, -1, 404, "missing"},
        {"500", [](LoopbackHttpServer& s) { s.replyWith(500, ""); }, -1, 500, ""},
        {"silence is a failure", [](LoopbackHttpServer& s) { s.staySilent(3); }, -1, 0, ""},
        {"closed without data is a failure", [](LoopbackHttpServer& s) { s.closeAtOnce(); }, -1, 0, ""},
    };
    for (const auto& c : cases) {
        LoopbackHttpServer server;
        c.arrange(server);
        HttpClient client("127.0.0.1", server.port());
        // One second, so the 3-second silence case ends at the read time-out.
        client.readTimeoutSeconds = 1;
        EXPECT_EQ(client.get("/x", nullptr), c.result) << c.name;
        EXPECT_EQ(client.status, c.status) << c.name;
        EXPECT_EQ(client.response, c.body) << c.name;
    }
}

// Sends text at once (no coalescing with what follows); false once the
// client has gone.
bool sendNow(int client, const std::string& text) {
    // TCP_NODELAY sends a short piece on its own instead of holding it back to join the next one.
    int on = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // With MSG_NOSIGNAL a client that has closed gives a failed send rather than a SIGPIPE that
    // would end the test process.
    return send(client, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

TEST(HttpClientTest, AReplyCutIntoPiecesAnywhereIsReadWhole) {
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<reply status=\"success\"/>";
    // The cuts fall inside the version, inside the status code, between a CR and its LF, and
    // between the CR and LF of the blank line that ends the headers; the 200 ms pause makes each
    // piece a separate read.
    for (const char* cutAfter : {"HTT", "HTTP/1.1 2", "HTTP/1.1 200 OK\r", "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r"}) {
        LoopbackHttpServer server;
        server.answerWith([&](int client) {
            sendNow(client, cutAfter);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            sendNow(client, reply.substr(strlen(cutAfter)));
        });
        HttpClient client("127.0.0.1", server.port());
        EXPECT_EQ(client.post("/x", "a=1"), 0) << cutAfter;
        EXPECT_EQ(client.status, 200) << cutAfter;
        EXPECT_EQ(client.response, "<reply status=\"success\"/>") << cutAfter;
    }
}

TEST(HttpClientTest, AnEndlessReplyIsCutOffAtItsLimit) {
    LoopbackHttpServer server;
    // Far more than any reply may hold; the server gives up when the
    // client has hung up.
    server.answerWith([](int client) {
        const std::string block(65536, 'a');
        if (!sendNow(client, "HTTP/1.0 200 OK\r\n\r\n")) return;
        // At most 1024 blocks of 65536 bytes, 64 MiB; the loop stops as soon as a send fails
        // because the client has hung up.
        for (int i = 0; i < 1024 && sendNow(client, block); ++i) {
        }
    });
    HttpClient client("127.0.0.1", server.port());
    EXPECT_EQ(client.get("/x", nullptr), -1);
    // A reply cut off at the limit leaves nothing in response.
    EXPECT_TRUE(client.response.empty());
}

TEST(HttpClientTest, AReplyThatNeverEndsIsGivenUpAtTheDeadline) {
    // A 2-second deadline against a server that sends one byte every 200 ms, 50 times, for 10
    // seconds: each gap is shorter than the read time-out, but the total passes the deadline.
    setenv("QUORIX_TEST_HTTP_DEADLINE", "2", 1);
    LoopbackHttpServer server;
    // Never silent long enough for the read time-out, for 10 seconds.
    server.answerWith([](int client) {
        if (!sendNow(client, "HTTP/1.0 200 OK\r\n\r\n")) return;
        for (int i = 0; i < 50 && sendNow(client, "x"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    HttpClient client("127.0.0.1", server.port());
    EXPECT_EQ(client.get("/x", nullptr), -1);
    EXPECT_TRUE(client.response.empty());
    // Cleared so later tests get the default deadline.
    unsetenv("QUORIX_TEST_HTTP_DEADLINE");
}

// A server that says how long its reply is and then keeps the connection
// open (past the deadline here) has answered: the request succeeds, whatever
// the case of the header's name. A caller that waits out the deadline
// would take an answered upload for a failed one and send it again.
TEST(HttpClientTest, AReplyOfDeclaredLengthIsWholeWithoutTheClose) {
    setenv("QUORIX_TEST_HTTP_DEADLINE", "2", 1);
    // 25 is the length of <reply status="success"/>; the second header is lower case with no space
    // after the colon.
    for (const char* header : {"Content-Length: 25", "content-length:25"}) {
        LoopbackHttpServer server;
        server.answerWith([&](int client) {
            if (!sendNow(client, std::string("HTTP/1.1 200 OK\r\n") + header + "\r\n\r\n<reply status=\"success\"/>"))
                return;
            // Open until the client hangs up, or well past its deadline.
            struct pollfd pfd = {client, POLLIN, 0};
            // Returns when the client closes (a readable end of stream) or after 6 seconds, past
            // the 2-second deadline.
            poll(&pfd, 1, 6000);
        });
        HttpClient client("127.0.0.1", server.port());
        // A read time-out as long as the deadline, so only the declared length can end the read
        // before it.
        client.readTimeoutSeconds = HttpClient::kDeadlineSeconds;
        EXPECT_EQ(client.post("/x", "a=1"), 0) << header;
        EXPECT_EQ(client.status, 200) << header;
        EXPECT_EQ(client.response, "<reply status=\"success\"/>") << header;
    }
    unsetenv("QUORIX_TEST_HTTP_DEADLINE");
}

TEST(HttpClientTest, ConnectionAndAddressFailures) {
    // The port of a server that is destroyed when the block ends, so a connection there is
    // expected to be refused (-3).
    int closedPort;
    {
        LoopbackHttpServer server;
        closedPort = server.port();
    }
    struct Case { const char* host; int port; int result; };
    const Case cases[] = {
        {"", 80, -1},
        {"127.0.0.1", 0, -1},
        {"127.0.0.1", closedPort, -3},
        {"no-such-host.invalid", 80, -2},
        {"a.b.c.d.invalid", 80, -2},  // dots do not make an address: resolved by name
    };
    for (const auto& c : cases) {
        HttpClient client(c.host, c.port);
        EXPECT_EQ(client.post("/x", "a=1"), c.result) << c.host << ":" << c.port;
        // With no connection made, status keeps 200.
        EXPECT_EQ(client.status, 200) << c.host;
        EXPECT_TRUE(client.response.empty());
    }
}

TEST(HttpClientTest, HostNamesAreResolved) {
    LoopbackHttpServer server;
    HttpClient client("localhost", server.port());
    EXPECT_EQ(client.get("/", ""), 0);
    // isIPAddress takes a non-const char pointer, so the literals are cast.
    EXPECT_TRUE(client.isIPAddress(const_cast<char*>("192.168.1.20")));
    EXPECT_FALSE(client.isIPAddress(const_cast<char*>("print.office.example.com")));
}

TEST(HttpClientTest, ProcessResponseHeaders) {
    struct Case { const char* chunk; int rc; int status; };
    // The status line is found after leading text, a non-numeric code gives status 0 with rc 0,
    // and a chunk with no status line gives -1 and leaves status at 200.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n", 0, 200},
        {"HTTP/1.0 500 Internal Server Error\r\n", 0, 500},
        {"garbage HTTP/1.1 404 x", 0, 404},
        {"HTTP/1.1 abc", 0, 0},
        {"nothing here", -1, 200},
    };
    for (const auto& c : cases) {
        HttpClient client("h", 1);
        std::string chunk = c.chunk;
        EXPECT_EQ(client.processResponseHeaders(&chunk[0]), c.rc) << c.chunk;
        EXPECT_EQ(client.status, c.status) << c.chunk;
    }
}

TEST(HttpClientTest, WriteToFile) {
    QX_REQUIRE_SANDBOX();
    const char* path = "/tmp/reply.log";
    // The last argument false appends, as "abcd" shows; true truncates first, leaving "x".
    HttpClient::WriteToFile(path, "ab", 2, false);
    HttpClient::WriteToFile(path, "cd", 2, false);
    EXPECT_EQ(readFile(path), "abcd");
    HttpClient::WriteToFile(path, "x", 1, true);
    EXPECT_EQ(readFile(path), "x");

    struct stat st;
    ASSERT_EQ(stat(path, &st), 0);
    // The file is created readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A link planted in /tmp is not followed but replaced.
    writeFile("/tmp/victim", "keep");
    // After the write the link's target still holds "keep", and the path is now a plain file
    // holding the new text.
    ASSERT_EQ(symlink("/tmp/victim", "/tmp/link.log"), 0);
    HttpClient::WriteToFile("/tmp/link.log", "evil", 4, true);
    EXPECT_EQ(readFile("/tmp/victim"), "keep");
    ASSERT_EQ(lstat("/tmp/link.log", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile("/tmp/link.log"), "evil");
}

}  // namespace
