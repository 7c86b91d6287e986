#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <thread>

#include "ActivityUploader.h"
#include "AgentTestSupport.h"
#include "LoopbackHttpServer.h"
#include "Preferences.h"
#include "Sandbox.h"

using namespace qxtest;
using namespace agenttest;

namespace {

const std::string kFolder = "/tmp/activities";
const char* kAccepted = "<reply status=\"success\"></reply>";

// A server for one request that runs a step of the test between reading the
// request and answering it with kAccepted.
class HookedServer {
public:
    explicit HookedServer(std::function<void()> hook) : hook_(std::move(hook)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 4);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serveOne(); });
    }
    ~HookedServer() {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    int port() const { return port_; }

private:
    void serveOne() {
        int client = accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        std::string request;
        char buffer[4096];
        struct pollfd pfd = {client, POLLIN, 0};
        // Enough for the small documents used here: read until a pause.
        while (poll(&pfd, 1, 200) == 1) {
            ssize_t n = recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<size_t>(n));
        }
        hook_();
        std::string reply = std::string("HTTP/1.0 200 OK\r\n\r\n") + kAccepted;
        send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        close(client);
    }
    std::function<void()> hook_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

class ActivityUploaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        QX_REQUIRE_SANDBOX();
        ASSERT_TRUE(makeDirs(kFolder));
        server.replyWith(200, kAccepted);
    }
    std::string path(const std::string& name) { return kFolder + "/" + name; }
    ActivityUploader::PassResult pass() { return uploader.checkActivityFolder("127.0.0.1", server.port()); }
    // Bodies received, counted.
    std::map<std::string, int> received() {
        std::map<std::string, int> bodies;
        for (const auto& r : server.requests()) ++bodies[r.body];
        return bodies;
    }

    LoopbackHttpServer server;
    ActivityUploader uploader{kFolder};
};

TEST_F(ActivityUploaderTest, ActivityFileNames) {
    struct Case {
        const char* name;
        bool taken;
    };
    const Case cases[] = {
        {"activity_42.xml", true}, {"ACTIVITY_43.XML", true}, {"activity_44.xml.bak", true},
        {"notes.Xml.txt", true},   {"activity_45.txt", false}, {"xml", false},
        {"activity_46xml", false}, {".hidden.xml", true},
    };
    for (const auto& c : cases) ASSERT_TRUE(writeFile(path(c.name), "x"));
    ASSERT_TRUE(makeDirs(path("folder")));
    std::list<std::string> paths;
    ASSERT_TRUE(ActivityUploader::getActivityFiles(kFolder.c_str(), &paths));
    for (const auto& c : cases) {
        bool listed = std::find(paths.begin(), paths.end(), path(c.name)) != paths.end();
        EXPECT_EQ(listed, c.taken) << c.name;
    }
    EXPECT_EQ(paths.size(), 5u);
    // With or without the trailing slash, the same paths.
    std::list<std::string> again;
    ASSERT_TRUE(ActivityUploader::getActivityFiles((kFolder + "/").c_str(), &again));
    EXPECT_EQ(again, paths);
    EXPECT_FALSE(ActivityUploader::getActivityFiles("/tmp/no-such-folder", &paths));
}

TEST_F(ActivityUploaderTest, CompleteDocumentsAreSentWholeAndRemoved) {
    const std::string small = activityDocument(1);
    const std::string large = activityDocument(2, 200000);  // far beyond one read or one request buffer
    ASSERT_TRUE(writeFile(path("activity_1.xml"), small));
    ASSERT_TRUE(writeFile(path("activity_2.xml"), large));
    ASSERT_TRUE(writeFile(path("activity_3.xml"), "<activities><activity jobid=\"3\">"));  // still being written
    ASSERT_TRUE(writeFile(path("activity_4.xml"), ""));
    ASSERT_TRUE(writeFile(path("activity_5.txt"), small));

    ActivityUploader::PassResult result = pass();
    EXPECT_TRUE(result.listed);
    EXPECT_EQ(result.found, 4);
    EXPECT_EQ(result.uploaded, 2);
    EXPECT_EQ(result.left, 2);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/QuorixWebservices/QuorixWebServicesExt.dll?AddQuorixActivity");
        EXPECT_NE(r.headers.find("Content-type: application/x-www-form-urlencoded"), std::string::npos);
    }
    EXPECT_EQ(received(), (std::map<std::string, int>{{small, 1}, {large, 1}}));
    EXPECT_FALSE(fileExists(path("activity_1.xml")));
    EXPECT_FALSE(fileExists(path("activity_2.xml")));
    EXPECT_TRUE(fileExists(path("activity_3.xml")));
    EXPECT_TRUE(fileExists(path("activity_4.xml")));
    EXPECT_TRUE(fileExists(path("activity_5.txt")));
    EXPECT_EQ(settledLogCount("failed to upload activity", 2), 2);

    // Once complete, the document goes at the next pass; nothing goes twice.
    ASSERT_TRUE(writeFile(path("activity_3.xml"), activityDocument(3)));
    result = pass();
    EXPECT_EQ(result.uploaded, 1);
    EXPECT_EQ(result.left, 1);
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(received()[activityDocument(3)], 1);
}

// A document that can never be sent as it stands is reported at level 3 by
// the first pass and at level 6 by the later ones, and is no failed
// sending: only documents the server did not take are worth a timed retry.
TEST_F(ActivityUploaderTest, ADocumentThatCannotBeSentIsReportedOnceAndIsNoFailure) {
    ASSERT_TRUE(writeFile(path("activity_1.xml"), activityDocument(1)));
    ASSERT_TRUE(writeFile(path("activity_3.xml"), "<activities><activity jobid=\"3\">"));
    ASSERT_TRUE(writeFile(path("activity_4.xml"), ""));
    const std::string incomplete = "activity file " + path("activity_3.xml") + " is incomplete";
    const std::string empty = "activity file " + path("activity_4.xml") + " is empty";

    ActivityUploader::PassResult result = pass();
    EXPECT_EQ(result.uploaded, 1);
    EXPECT_EQ(result.left, 2);
    EXPECT_EQ(result.failed, 0);
    EXPECT_EQ(settledLogCount(incomplete, 1), 1);
    EXPECT_EQ(settledLogCount(empty, 1), 1);
    EXPECT_EQ(settledLogCount("failed to upload activity", 2), 2);

    // Later passes: not at level 3 ...
    result = pass();
    EXPECT_EQ(result.left, 2);
    EXPECT_EQ(result.failed, 0);
    EXPECT_EQ(settledLogCount(incomplete, 1), 1);
    EXPECT_EQ(settledLogCount("failed to upload activity", 2), 2);
    // ... but at level 6.
    Preferences::g_LogMask = 6;
    pass();
    Preferences::g_LogMask = 3;
    EXPECT_EQ(settledLogCount(incomplete, 2), 2);
    EXPECT_EQ(settledLogCount(empty, 2), 2);

    // A server that is down is a failure, beside the unsendable two.
    ASSERT_TRUE(writeFile(path("activity_5.xml"), activityDocument(5)));
    int port;
    {
        LoopbackHttpServer gone;
        port = gone.port();
    }
    result = uploader.checkActivityFolder("127.0.0.1", port);
    EXPECT_EQ(result.left, 3);
    EXPECT_EQ(result.failed, 1);

    // Completed, it goes; made unsendable again later, it is reported again.
    ASSERT_TRUE(writeFile(path("activity_3.xml"), activityDocument(3)));
    EXPECT_EQ(pass().uploaded, 2);
    ASSERT_TRUE(writeFile(path("activity_3.xml"), "<activities>"));
    pass();
    EXPECT_EQ(settledLogCount(incomplete, 3), 3);
}

TEST_F(ActivityUploaderTest, OnlyAnAcceptingReplyRemovesTheDocument) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"success in quotes", 200, "<reply status=\"success\"/>", true},
        {"any case of success", 200, "<reply>\"SuCcEsS\"</reply>", true},
        {"reply and success apart", 200, "\"success\" ... reply", true},
        {"success without quotes", 200, "<reply status=success/>", false},
        {"reply in capitals", 200, "<REPLY status=\"success\"/>", false},
        {"no reply word", 200, "\"success\"", false},
        {"error status", 500, "<reply status=\"success\"/>", false},
        {"not found", 404, "", false},
    };
    for (const auto& c : cases) {
        server.replyWith(c.status, c.body);
        ASSERT_TRUE(writeFile(path("activity_7.xml"), activityDocument(7)));
        ActivityUploader::PassResult result = pass();
        EXPECT_EQ(result.uploaded, c.accepted ? 1 : 0) << c.name;
        EXPECT_EQ(fileExists(path("activity_7.xml")), !c.accepted) << c.name;
    }
    EXPECT_EQ(settledLogCount("failed to send activity to server (response invalid) ", 3), 3);
    EXPECT_EQ(settledLogCount("failed to connect to server: 127.0.0.1", 2), 2);

    // A connection closed without a reply is no acceptance either.
    server.closeAtOnce();
    ASSERT_TRUE(writeFile(path("activity_7.xml"), activityDocument(7)));
    EXPECT_EQ(pass().uploaded, 0);
    EXPECT_TRUE(fileExists(path("activity_7.xml")));
}

TEST_F(ActivityUploaderTest, UnreachableServerRemovesNothing) {
    for (int job = 1; job <= 3; ++job) ASSERT_TRUE(writeFile(path("activity_" + std::to_string(job) + ".xml"), activityDocument(job)));
    int port;
    {
        LoopbackHttpServer gone;
        port = gone.port();
    }
    for (int round = 1; round <= 2; ++round) {
        ActivityUploader::PassResult result = uploader.checkActivityFolder("127.0.0.1", port);
        EXPECT_EQ(result.left, 3);
        EXPECT_EQ(settledLogCount("failed to connect to server: 127.0.0.1", 3 * round), 3 * round);
        EXPECT_EQ(settledLogCount("failed to upload activity", 3 * round), 3 * round);
    }
    EXPECT_EQ(uploader.checkActivityFolder("no-such-host.invalid", 80).left, 3);
    EXPECT_EQ(uploader.checkActivityFolder("127.0.0.1", 0).left, 3);
    for (int job = 1; job <= 3; ++job) EXPECT_TRUE(fileExists(path("activity_" + std::to_string(job) + ".xml")));

    // The server of the preferences.
    ASSERT_TRUE(makeDirs("/Applications/Quorix"));
    ASSERT_TRUE(Preferences().setValue(QUORIX_SECTION, "serveraddress", "127.0.0.1"));
    ASSERT_TRUE(Preferences().setValue(QUORIX_SECTION, "serverport", std::to_string(server.port()).c_str()));
    EXPECT_EQ(uploader.checkActivityFolder().uploaded, 3);
}

TEST_F(ActivityUploaderTest, ADocumentChangedDuringItsUploadStays) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;
        bool stays;
    };
    const std::vector<Case> cases = {
        {"unchanged", [](const std::string&) {}, false},
        {"replaced by a newer document", [](const std::string& p) { saveAtomically(p, activityDocument(9, 300)); }, true},
        {"rewritten in place", [](const std::string& p) { writeFile(p, activityDocument(9, 300)); }, true},
        {"removed by someone else", [](const std::string& p) { unlink(p.c_str()); }, false},
    };
    for (const auto& c : cases) {
        std::string document = path("activity_9.xml");
        ASSERT_TRUE(writeFile(document, activityDocument(9)));
        HookedServer hooked([&] { c.change(document); });
        ActivityUploader::PassResult result = uploader.checkActivityFolder("127.0.0.1", hooked.port());
        EXPECT_EQ(fileExists(document), c.stays) << c.name;
        EXPECT_EQ(result.left, c.stays ? 1 : 0) << c.name;
        if (c.stays) {
            EXPECT_EQ(readFile(document), activityDocument(9, 300)) << c.name;
        }
        unlink(document.c_str());
    }
}

TEST_F(ActivityUploaderTest, OddEntriesAreLeftAlone) {
    // A link (to a complete document elsewhere), a pipe that would block a
    // reader, a folder and a document holding a zero byte.
    ASSERT_TRUE(writeFile("/tmp/elsewhere.xml", activityDocument(1)));
    ASSERT_EQ(symlink("/tmp/elsewhere.xml", path("activity_1.xml").c_str()), 0);
    ASSERT_EQ(mkfifo(path("activity_2.xml").c_str(), 0600), 0);
    ASSERT_TRUE(makeDirs(path("activity_3.xml")));
    std::string withZero = activityDocument(4);
    withZero[10] = '\0';
    ASSERT_TRUE(writeFile(path("activity_4.xml"), withZero));
    ASSERT_TRUE(writeFile(path("activity_5.xml"), activityDocument(5)));

    ActivityUploader::PassResult result = pass();
    EXPECT_EQ(result.found, 5);
    EXPECT_EQ(result.uploaded, 1);
    EXPECT_EQ(received(), (std::map<std::string, int>{{activityDocument(5), 1}}));
    EXPECT_TRUE(fileExists("/tmp/elsewhere.xml"));
    struct stat st;
    EXPECT_EQ(lstat(path("activity_1.xml").c_str(), &st), 0);
    EXPECT_EQ(lstat(path("activity_2.xml").c_str(), &st), 0);
    EXPECT_EQ(settledLogCount("activity file " + path("activity_4.xml") + " holds a zero byte", 1), 1);
}

}  // namespace
