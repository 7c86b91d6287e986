// quorixhttp as a daemon: where it listens, and its attempts to start the
// web server while the port is taken.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "HttpTestSupport.h"
#include "Preferences.h"
#include "Sandbox.h"

using namespace qxtest;

namespace {

class QuorixHttpDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        QX_REQUIRE_SANDBOX();
        // The daemon becomes our child once it detaches, so its exit status can be read.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        makeDirs("/Applications/Quorix");
    }
    void TearDown() override {
        // Environment changes last for the whole test binary, so they are removed before the next
        // test starts a daemon.
        unsetenv("QUORIX_HTTP_START_ATTEMPTS");
        unsetenv("QUORIX_HTTP_RETRY_SECONDS");
        if (holder_ >= 0) close(holder_);
        // TearDown signals only a daemon that has not already been reaped by waitExit, which
        // resets pid_ to 0.
        if (pid_ > 0 && processAlive(pid_)) stopProcess(pid_, SIGKILL, 5);
    }
    int start() {
        // The launcher exits 0 after detaching; the daemon's pid appears in the lock file a little
        // later, so it is polled for up to 5 s.
        CommandResult r = runCommand({programPath("quorixhttp")});
        EXPECT_EQ(r.exitStatus, 0) << r.output;
        waitFor([&] { return (pid_ = pidFromFile("/tmp/quorixhttp.lock")) > 0; }, 5);
        return pid_;
    }
    int waitExit(double seconds) {
        int status = 0;
        // waitpid can reap the detached daemon only because the test made itself a subreaper in
        // SetUp.
        bool ended = waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, seconds);
        if (!ended) return -1;
        pid_ = 0;
        // Exit code, or 128 plus the signal number (SIGKILL gives 137); -1 means it had not ended
        // in time.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void holdPort(int port) {
        holder_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        // Binding on every address makes the daemon's own bind fail with "Address already in use"
        // for as long as holder_ stays open.
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        ASSERT_EQ(bind(holder_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(holder_, 1), 0);
    }
    // For each captured log line of the daemon, in order, the longest of
    // needles that it contains (lines with none are left out).
    std::vector<std::string> daemonLines(const std::vector<std::string>& needles) {
        std::vector<std::string> found;
        for (const auto& line : syslogLines()) {
            if (line.find("Quorix Http[") == std::string::npos) continue;
            std::string best;
            for (const auto& n : needles)
                if (line.find(n) != std::string::npos && n.size() > best.size()) best = n;
            if (!best.empty()) found.push_back(best);
        }
        return found;
    }
    int pid_ = 0;
    int holder_ = -1;
};

TEST_F(QuorixHttpDaemonTest, ServesPort9091WithoutPreferences) {
    ASSERT_GT(start(), 0);
    ASSERT_TRUE(waitForSyslog("start quorix http server", 5));
    // A failed connect leaves closed false, so the probe repeats until the daemon accepts and
    // answers.
    bool listening = waitFor([] { return rawExchange("GET / HTTP/1.1\r\n\r\n", 5).closed; }, 5);
    ASSERT_TRUE(listening);
    // The printer handler refuses a resource without '/' with 404.
    CommandResult r = runCommand(
        {"curl", "-s", "-i", "--max-time", "10", "--request-target", "info", "http://127.0.0.1:9091/"});
    EXPECT_EQ(r.output, defaultHeaders(404) + errorPage(404));
    EXPECT_NE(readFile("/tmp/quorixhttpreq.log").find("GET info HTTP/1.1\r\n"), std::string::npos);

    // Many short connections later, the daemon holds no zombie and no stray descriptor.
    int descriptors = openDescriptors(pid_);
    // Fifty exchanges send a HTTP/1.0 request and fifty send nothing; all of them half-close.
    for (int i = 0; i < 100; ++i) rawExchange(i % 2 ? "GET /x HTTP/1.0\r\n\r\n" : "", 5, 9091, true);
    // The daemon must end with no child processes at all, neither live nor zombie.
    EXPECT_TRUE(waitFor([&] { return childCount(pid_) == 0; }, 5));
    EXPECT_EQ(openDescriptors(pid_), descriptors);

    // SIGTERM is expected to end the daemon with exit status 0.
    kill(pid_, SIGTERM);
    EXPECT_EQ(waitExit(5), 0);
}

TEST_F(QuorixHttpDaemonTest, ListensOnLocalPort) {
    ASSERT_TRUE(Preferences().setValue(QUORIX_SECTION, "localport", "9099"));
    ASSERT_GT(start(), 0);
    ASSERT_TRUE(waitFor([] { return rawExchange("GET / HTTP/1.1\r\n\r\n", 5, 9099).closed; }, 5));
    EXPECT_EQ(rawExchange("GET x HTTP/1.1\r\n\r\n", 5, 9099).text, defaultHeaders(404) + errorPage(404));
    // Nothing answers on 9091 within 1 s when localport moves the server to 9099.
    EXPECT_FALSE(rawExchange("GET /x HTTP/1.1\r\n\r\n", 1, 9091).closed);
}

TEST_F(QuorixHttpDaemonTest, GivesUpAfterItsAttempts) {
    holdPort(9091);
    setenv("QUORIX_HTTP_START_ATTEMPTS", "3", 1);
    // Three attempts with a 1 s retry pause, in place of the 30 s default.
    setenv("QUORIX_HTTP_RETRY_SECONDS", "1", 1);
    double begin = monotonicSeconds();
    ASSERT_GT(start(), 0);
    // Giving up after its attempts still ends the daemon with status 0.
    EXPECT_EQ(waitExit(25), 0);
    double took = monotonicSeconds() - begin;
    // The lower bound shows the retry pauses are actually waited.
    EXPECT_GT(took, 2.8);
    EXPECT_LT(took, 25);  // far from the 30 s of the default pause
    const std::string bind = "fatal error: Couldn't bind listening socket. (Address already in use-98)";
    // One start line, then three pairs of a bind failure and a failure count, with nothing else
    // matching in between.
    EXPECT_EQ(daemonLines({"start quorix http server", bind, "failed to start quorix http server ("}),
              (std::vector<std::string>{"start quorix http server", bind, "failed to start quorix http server (",
                                        bind, "failed to start quorix http server (", bind,
                                        "failed to start quorix http server ("}));
    for (int n = 1; n <= 3; ++n)
        EXPECT_TRUE(waitForSyslog("failed to start quorix http server (" + std::to_string(n) + ") times", 1)) << n;
    // The count stops at three: no fourth attempt is logged.
    EXPECT_FALSE(waitForSyslog("failed to start quorix http server (4) times", 0.1));
}

TEST_F(QuorixHttpDaemonTest, ServesOnceThePortIsFree) {
    holdPort(9091);
    setenv("QUORIX_HTTP_RETRY_SECONDS", "1", 1);
    ASSERT_GT(start(), 0);
    ASSERT_TRUE(waitForSyslog("failed to start quorix http server (1) times", 5));
    // The port is freed after the first failure; the next retry, 1 s later, must bind and serve.
    close(holder_);
    holder_ = -1;
    ASSERT_TRUE(waitFor([] { return rawExchange("GET / HTTP/1.1\r\n\r\n", 5).closed; }, 5));
    EXPECT_EQ(rawExchange("GET x HTTP/1.1\r\n\r\n").text, defaultHeaders(404) + errorPage(404));
    EXPECT_TRUE(processAlive(pid_));
}

// The start attempts are no preferences: the preferences can be set over
// the web service itself, and setting these once turned it off for good.
TEST_F(QuorixHttpDaemonTest, StartAttemptsAreNoPreferences) {
    holdPort(9091);
    // These preference values must have no effect: the daemon keeps retrying and stays alive after
    // attempt one.
    ASSERT_TRUE(Preferences().setValue(QUORIX_SECTION, "httpstartattempts", "0"));
    ASSERT_TRUE(Preferences().setValue(QUORIX_SECTION, "httpretryseconds", "1"));
    setenv("QUORIX_HTTP_RETRY_SECONDS", "2", 1);
    ASSERT_GT(start(), 0);
    ASSERT_TRUE(waitForSyslog("failed to start quorix http server (1) times", 5));
    close(holder_);
    holder_ = -1;
    // The 8 s window allows for the 2 s pause taken from the environment rather than the 1 s in
    // the preferences.
    ASSERT_TRUE(waitFor([] { return rawExchange("GET / HTTP/1.1\r\n\r\n", 5).closed; }, 8));
    EXPECT_TRUE(processAlive(pid_));
    EXPECT_EQ(rawExchange("GET x HTTP/1.1\r\n\r\n").text, defaultHeaders(404) + errorPage(404));
}

}  // namespace
