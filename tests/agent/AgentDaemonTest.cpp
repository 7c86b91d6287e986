#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "ActivityMonitor.h"
#include "AgentPaths.h"
#include "AgentTestSupport.h"
#include "LoopbackHttpServer.h"
#include "Preferences.h"
#include "Sandbox.h"

using namespace qxtest;
using namespace agenttest;

namespace {

const std::string kFolder = QUORIX_ACTIVITIES_FOLDER;
const char* kAccepted = "<reply status=\"success\"></reply>";

std::string documentPath(int job) { return kFolder + "activity_" + std::to_string(job) + ".xml"; }

int xmlFilesLeft() {
    int count = 0;
    DIR* dir = opendir(kFolder.c_str());
    if (!dir) return -1;
    while (struct dirent* entry = readdir(dir)) count += strstr(entry->d_name, ".xml") != nullptr;
    closedir(dir);
    return count;
}

// Whether a SIGTERM sent to pid still waits to be taken by the process.
bool sigtermPending(int pid) {
    std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("ShdPnd:\t");
    return at != std::string::npos && (strtoull(status.c_str() + at + 8, nullptr, 16) & (1ULL << (SIGTERM - 1)));
}

// The exit status of a child, 128 + the signal when one ended it, -1 when
// it did not end within 10 seconds.
int waitExit(int pid) {
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        usleep(10000);
    }
    return -1;
}

// The real quorixagent against a tracking-server stand-in on loopback.
class AgentDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        QX_REQUIRE_SANDBOX();
        ASSERT_TRUE(makeDirs("/Applications/Quorix"));
        server = std::make_unique<LoopbackHttpServer>();
        server->replyWith(200, kAccepted);
        setPreference("serveraddress", "127.0.0.1");
        setPreference("serverport", std::to_string(server->port()));
        setPreference("monitorpopupdialog", "false");
        setPreference("agentloglevel", "6");
    }
    void TearDown() override {
        if (agent > 0) {
            EXPECT_TRUE(stopProcess(agent, SIGTERM, 5));
        }
        for (pid_t pid : processesWith(QUORIX_POPUP_PATTERN)) stopProcess(pid, SIGKILL, 5);
        for (pid_t pid : processesWith("sleep 600")) stopProcess(pid, SIGKILL, 5);  // handed-over popups
    }
    static void setPreference(const char* key, const std::string& value) {
        ASSERT_TRUE(Preferences().setValue(QUORIX_SECTION, key, value.c_str()));
    }
    void startAgent() {
        CommandResult r = runCommand({programPath("quorixagent")});
        ASSERT_EQ(r.exitStatus, 0) << r.output;
        ASSERT_TRUE(waitFor([&] { return (agent = pidFromFile("/tmp/quorixagent.lock")) > 0; }, 5));
        ASSERT_TRUE(waitForSyslog("starting activity monitor", 30));
    }
    // Bodies the server received from index `from` on, counted.
    std::map<std::string, int> received(size_t from = 0) {
        std::map<std::string, int> bodies;
        auto requests = server->requests();
        for (size_t i = from; i < requests.size(); ++i) ++bodies[requests[i].body];
        return bodies;
    }

    std::unique_ptr<LoopbackHttpServer> server;
    int agent = 0;
};

TEST_F(AgentDaemonTest, EveryCompleteDocumentReachesTheServerOnceAndIsDeleted) {
    ASSERT_TRUE(makeDirs(kFolder));
    for (int job = 1; job <= 3; ++job) ASSERT_TRUE(writeFile(documentPath(job), activityDocument(job)));
    const std::string partial = "<?xml version=\"1.0\"?>\n<activities><activity jobid=\"4\"";
    ASSERT_TRUE(writeFile(documentPath(4), partial));
    startAgent();

    // The pass at start takes the three complete ones and leaves the fourth.
    ASSERT_TRUE(waitFor([&] { return xmlFilesLeft() == 1; }, 10));
    EXPECT_TRUE(fileExists(documentPath(4)));

    // Documents arriving while it runs, one of them large, and the fourth
    // completed by appending its end.
    for (int job = 5; job <= 9; ++job) {
        ASSERT_TRUE(saveAtomically(documentPath(job), activityDocument(job, job == 9 ? 100000 : 0)));
        usleep(150000);
    }
    std::string rest = activityDocument(4).substr(partial.size());
    FILE* file = fopen(documentPath(4).c_str(), "a");
    ASSERT_NE(file, nullptr);
    fputs(rest.c_str(), file);
    fclose(file);

    ASSERT_TRUE(waitFor([&] { return xmlFilesLeft() == 0; }, 15));
    usleep(2500000);  // the passes that the removals cause find nothing more
    std::map<std::string, int> expected;
    for (int job = 1; job <= 9; ++job) expected[activityDocument(job, job == 9 ? 100000 : 0)] = 1;
    EXPECT_EQ(received(), expected);
    EXPECT_GE(logCount("activity changes detected, calling monitor"), 1);
}

// A SIGTERM while the server is taking a document ends the agent only once
// the document is done with: the server's acceptance is read and the file
// removed, so that the next start does not send it again. Started from a
// shell the agent then exits with status 0; started by process 1 (a service
// manager) it ends by the signal, as SIGTERM's default action would.
class AgentTerminationTest : public AgentDaemonTest {
protected:
    // Sends SIGTERM to the agent `start` started while the server holds its
    // reply to the first document, then lets the server answer; returns the
    // agent's process id once that is done.
    int terminateDuringUpload(const std::function<int()>& start) {
        struct Held {
            std::mutex mutex;
            std::condition_variable changed;
            bool released = false;
        };
        auto held = std::make_shared<Held>();
        server->answerWith([held](int client) {
            std::unique_lock<std::mutex> lock(held->mutex);
            held->changed.wait_for(lock, std::chrono::seconds(20), [&] { return held->released; });
            std::string reply = std::string("HTTP/1.0 200 OK\r\n\r\n") + kAccepted;
            send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        });
        EXPECT_TRUE(makeDirs(kFolder));
        EXPECT_TRUE(writeFile(documentPath(1), activityDocument(1)));
        int pid = start();
        EXPECT_TRUE(server->waitForRequests(1, 10));
        kill(pid, SIGTERM);
        EXPECT_TRUE(waitFor([&] { return !sigtermPending(pid); }, 5));  // taken while the reply is held
        {
            std::lock_guard<std::mutex> lock(held->mutex);
            held->released = true;
        }
        held->changed.notify_all();
        return pid;
    }
    // Starts the agent once more and tells whether it sent nothing.
    bool restartSendsNothing(const std::function<int()>& start) {
        server->replyWith(200, kAccepted);
        int pid = start();
        bool passDone = waitForSyslog("Quorix Agent[" + std::to_string(pid) + "]: waiting for new activity", 10);
        stopProcess(pid, SIGKILL, 5);
        return passDone && server->requests().size() == 1;
    }
    // The agent started by process 1: its parent exits before it starts.
    static int startUnderProcessOne() {
        size_t before = logCount("starting quorix agent deamon");
        runCommand({"sh", "-c", "sh -c 'sleep 0.3; exec " + programPath("quorixagent") +
                                    " </dev/null >/dev/null 2>&1' & exit 0"});
        int pid = 0;
        waitFor([&] { return logCount("starting quorix agent deamon") > static_cast<int>(before); }, 10);
        for (const auto& line : syslogLines()) {
            size_t at = line.find("Quorix Agent[");
            if (at != std::string::npos && line.find("starting quorix agent deamon") != std::string::npos)
                pid = atoi(line.c_str() + at + strlen("Quorix Agent["));
        }
        return pid;
    }
};

TEST_F(AgentTerminationTest, StartedFromAShellItExitsWithStatusZero) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);  // the daemon's exit status comes to this process
    auto start = [this] {
        unlink("/tmp/quorixagent.lock");  // the pid of an ended instance must not be taken for the new one
        startAgent();
        return agent;
    };
    int pid = terminateDuringUpload(start);
    EXPECT_EQ(waitExit(pid), 0);
    agent = 0;
    EXPECT_EQ(xmlFilesLeft(), 0);
    EXPECT_TRUE(restartSendsNothing(start));
    agent = 0;
}

TEST_F(AgentTerminationTest, StartedByProcessOneItEndsOnceTheDocumentIsRemoved) {
    int pid = terminateDuringUpload(startUnderProcessOne);
    EXPECT_TRUE(waitFor([&] { return !processAlive(pid); }, 10));
    EXPECT_EQ(xmlFilesLeft(), 0);
    EXPECT_TRUE(restartSendsNothing(startUnderProcessOne));
}

TEST_F(AgentDaemonTest, CreatesTheActivitiesFolderClosedToOtherUsers) {
    startAgent();
    EXPECT_EQ(settledLogCount("activities folder doesnot exist, creating now..", 1), 1);
    struct stat st;
    ASSERT_EQ(stat(kFolder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_TRUE(waitForSyslog("monitoring activity folder", 5));
    ASSERT_TRUE(saveAtomically(documentPath(1), activityDocument(1)));
    ASSERT_TRUE(waitFor([&] { return xmlFilesLeft() == 0; }, 10));
    EXPECT_EQ(received(), (std::map<std::string, int>{{activityDocument(1), 1}}));
}

TEST_F(AgentDaemonTest, DocumentsWaitForAServerThatIsDown) {
    int port = server->port();
    server.reset();
    ASSERT_TRUE(makeDirs(kFolder));
    for (int job = 1; job <= 4; ++job) ASSERT_TRUE(writeFile(documentPath(job), activityDocument(job)));
    startAgent();
    ASSERT_TRUE(waitFor([] { return logCount("failed to connect to server: 127.0.0.1") >= 4; }, 10));
    EXPECT_EQ(xmlFilesLeft(), 4);

    // Back, with nothing new in the folder to wake the agent.
    server = std::make_unique<LoopbackHttpServer>(port);
    server->replyWith(200, kAccepted);
    ASSERT_TRUE(waitFor([&] { return xmlFilesLeft() == 0; }, 20));
    std::map<std::string, int> expected;
    for (int job = 1; job <= 4; ++job) expected[activityDocument(job)] = 1;
    EXPECT_EQ(received(), expected);
}

TEST_F(AgentDaemonTest, DocumentsWaitForAServerThatAnswersAnError) {
    server->replyWith(500, "<reply status=\"error\"/>");
    ASSERT_TRUE(makeDirs(kFolder));
    for (int job = 1; job <= 4; ++job) ASSERT_TRUE(writeFile(documentPath(job), activityDocument(job)));
    startAgent();
    ASSERT_TRUE(server->waitForRequests(4, 10));
    ASSERT_TRUE(waitFor([] { return logCount("failed to upload activity") >= 4; }, 5));
    EXPECT_EQ(xmlFilesLeft(), 4);
    size_t refused = server->requests().size();
    EXPECT_EQ(refused, 4u);

    server->replyWith(200, kAccepted);
    ASSERT_TRUE(waitFor([&] { return xmlFilesLeft() == 0; }, 20));
    std::map<std::string, int> expected;
    for (int job = 1; job <= 4; ++job) expected[activityDocument(job)] = 1;
    EXPECT_EQ(received(refused), expected);
}

// The server stores the document but answers only after a while, longer
// than any pause a reply may take between its pieces: the agent waits for
// the reply instead of taking the silence for a failure and sending the
// document again.
TEST_F(AgentDaemonTest, ASlowReplyIsWaitedForAndTheDocumentSentOnce) {
    server->answerWith([](int client) {
        sleep(7);
        std::string reply = std::string("HTTP/1.0 200 OK\r\n\r\n") + kAccepted;
        send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    });
    ASSERT_TRUE(makeDirs(kFolder));
    ASSERT_TRUE(writeFile(documentPath(1), activityDocument(1)));
    startAgent();
    ASSERT_TRUE(waitFor([&] { return xmlFilesLeft() == 0; }, 25));
    EXPECT_EQ(received(), (std::map<std::string, int>{{activityDocument(1), 1}}));
    EXPECT_EQ(logCount("failed to upload activity"), 0);
}

// A document that can never be sent as it stands is reported by the pass
// that finds it, and the agent does not keep trying it on a timer: only a
// change to the folder brings another pass.
TEST_F(AgentDaemonTest, AnIncompleteDocumentIsReportedOnceAndNotRetried) {
    ASSERT_TRUE(makeDirs(kFolder));
    ASSERT_TRUE(writeFile(documentPath(1), "<?xml version=\"1.0\"?>\n<activities><activity jobid=\"1\""));
    startAgent();
    const std::string reported = "activity file " + documentPath(1) + " is incomplete";
    ASSERT_TRUE(waitForSyslog("waiting for new activity", 10));  // the first pass is done
    // Longer than the first retry after a failed sending.
    usleep((UploadSchedule::kFirstRetrySeconds + 3) * 1000000);
    EXPECT_EQ(logCount("checking for new activity files"), 0);
    EXPECT_EQ(logCount(reported), 1);
    EXPECT_TRUE(server->requests().empty());
    EXPECT_TRUE(fileExists(documentPath(1)));
}

TEST_F(AgentDaemonTest, OpensThePopupAtStartForTheConsoleUser) {
    ASSERT_TRUE(installPopupStandIn());
    ASSERT_TRUE(setConsoleOwner(kNobody));
    setPreference("monitorpopupdialog", "True");
    // A fifth of the pauses around the opening leaves the stand-in ample
    // time to be found once it is opened.
    setenv("QUORIX_POPUP_WAIT_PERCENT", "20", 1);
    startAgent();
    unsetenv("QUORIX_POPUP_WAIT_PERCENT");
    EXPECT_EQ(settledLogCount("starting popup dialog monitor", 1), 1);
    std::vector<pid_t> popups = processesWith(QUORIX_POPUP_PATTERN);
    ASSERT_EQ(popups.size(), 1u);
    EXPECT_EQ(realUid(popups[0]), kNobody);
    EXPECT_EQ(environmentOf(popups[0], "HOME"), "/nonexistent");
    EXPECT_EQ(settledLogCount("current logged user is nobody", 1), 1);
    ASSERT_TRUE(waitForSyslog("monitoring process: " + std::to_string(popups[0]), 5));
    // The uploads run beside the watchdog.
    ASSERT_TRUE(saveAtomically(documentPath(1), activityDocument(1)));
    ASSERT_TRUE(waitFor([&] { return xmlFilesLeft() == 0; }, 10));
}

// The real agent keeps the popup running whenever it ends: at once after
// it was opened (before the start-up lookup), around that lookup, as the
// watch begins, while it is watched, and several times over. Each time it
// is opened again after the pauses of an exit (never through the long road
// of a popup that could not be opened), and the running one is watched.
TEST_F(AgentDaemonTest, ThePopupIsOpenedAgainWheneverItEnds) {
    ASSERT_TRUE(installPopupStandIn());
    ASSERT_TRUE(setConsoleOwner(kNobody));
    setPreference("monitorpopupdialog", "true");
    struct Case {
        const char* what;
        std::vector<std::string> starts;  // of the stand-in, in milliseconds; then it stays
    };
    const Case cases[] = {
        {"ends at once", {"0"}},
        {"ends around the start-up lookup", {"90"}},
        {"ends as the watch begins", {"150"}},
        {"ends while watched", {"600"}},
        {"ends at once, twice", {"0", "0"}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(setPopupStarts(c.starts));
        unlink("/tmp/quorixagent.lock");
        setenv("QUORIX_POPUP_WAIT_PERCENT", "1", 1);
        startAgent();
        unsetenv("QUORIX_POPUP_WAIT_PERCENT");
        const std::string own = "Quorix Agent[" + std::to_string(agent) + "]: ";
        const int ends = static_cast<int>(c.starts.size());
        pid_t popup = 0;
        // Every start that ended was followed by an opening, and the last
        // popup, the one that stays, is watched.
        EXPECT_TRUE(waitFor(
            [&] {
                auto running = processesWith(QUORIX_POPUP_PATTERN);
                popup = running.size() == 1 ? running[0] : 0;
                return popup > 0 && logCount(own + "popup dialog exited, attempting to restart") == ends &&
                       (logCount(own + "monitoring process: " + std::to_string(popup)) > 0 ||
                        logCount(own + "new process id: " + std::to_string(popup)) > 0);
            },
            15))
            << c.what;
        EXPECT_EQ(realUid(popup), kNobody) << c.what;
        EXPECT_EQ(readFile("/tmp/popup-standin-starts"), "") << c.what;
        // Only an opening that ended again is looked for in vain.
        EXPECT_LT(logCount(own + "new process id: -1"), ends) << c.what;
        stopProcess(agent, SIGKILL, 5);
        agent = 0;
        for (pid_t pid : processesWith(QUORIX_POPUP_PATTERN)) stopProcess(pid, SIGKILL, 5);
    }
}

// A popup that hands its process over to another program (as a launcher
// starting the real application does) is found by the real agent all the
// same, and opened again once killed.
TEST_F(AgentDaemonTest, APopupThatHandsOverToAnotherProgramIsStillWatched) {
    ASSERT_TRUE(installPopupStandIn());
    ASSERT_TRUE(setConsoleOwner(kNobody));
    setPreference("monitorpopupdialog", "true");
    ASSERT_TRUE(setPopupStarts({"handover"}));
    setenv("QUORIX_POPUP_WAIT_PERCENT", "1", 1);
    startAgent();
    unsetenv("QUORIX_POPUP_WAIT_PERCENT");
    std::vector<pid_t> handedOver;
    ASSERT_TRUE(waitFor([&] { return (handedOver = processesWith("sleep 600")).size() == 1; }, 10));
    ASSERT_TRUE(waitForSyslog("monitoring process: " + std::to_string(handedOver[0]), 10));
    EXPECT_EQ(logCount("new popup dialog process id: -1"), 0);
    ASSERT_TRUE(stopProcess(handedOver[0], SIGKILL, 5));
    std::vector<pid_t> again;
    EXPECT_TRUE(waitFor([&] { return (again = processesWith(QUORIX_POPUP_PATTERN)).size() == 1; }, 15));
    EXPECT_EQ(settledLogCount("popup dialog exited, attempting to restart", 1), 1);
}

TEST_F(AgentDaemonTest, WithoutPopupMonitoringNothingOpensOrWatchesThePopup) {
    ASSERT_TRUE(installPopupStandIn());
    ASSERT_TRUE(setConsoleOwner(kNobody));
    startAgent();
    // Monitoring would have opened it about 7 seconds after the start
    // (a 2-second lookup, then 5 seconds for the console user).
    usleep(9000000);
    EXPECT_TRUE(processesWith(QUORIX_POPUP_PATTERN).empty());
    EXPECT_EQ(settledLogCount("starting popup dialog monitor", 0), 0);
    EXPECT_EQ(settledLogCount("current logged user is", 0), 0);
}

}  // namespace
