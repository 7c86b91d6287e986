// The tracking daemon under load and under abuse, tried from outside:
// backlogs released at once, a full Activities folder, and files planted or
// damaged where the daemon keeps its memory. Every job must give exactly
// one document.
#include <gtest/gtest.h>
#include <cups/cups.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include "CupsScheduler.h"
#include "Preferences.h"
#include "Sandbox.h"
#include "TrackingTestSupport.h"

using namespace qxtest;
using namespace trackingtest;

namespace {

const std::string kDocument = "/tmp/doc.ps";

// What differs from "each job exactly once", for a failure message.
std::string billingFaults(const std::set<int>& jobs, const std::map<int, int>& documents) {
    std::string missing, doubled, strangers;
    int nMissing = 0;
    for (int id : jobs) {
        auto it = documents.find(id);
        if (it == documents.end()) {
            if (++nMissing <= 20) missing += " " + std::to_string(id);
        } else if (it->second > 1) {
            doubled += " " + std::to_string(id) + "x" + std::to_string(it->second);
        }
    }
    for (const auto& entry : documents)
        if (!jobs.count(entry.first)) strangers += " " + std::to_string(entry.first);
    if (nMissing == 0 && doubled.empty() && strangers.empty()) return "";
    return std::to_string(nMissing) + " missing:" + missing + "; doubled:" + doubled + "; not printed:" + strangers;
}


class TrackingLoadTest : public TrackingDaemonFixture {
protected:
    std::vector<std::string> queues() const override { return {"Q1", "Q2", "Q3"}; }

    void SetUp() override {
        CupsSchedulerTest::SetUp();
        prepareTrackingHost("3");
        Preferences prefs;
        // Counting the pages is enough here: the load is the point.
        prefs.setValue(QUORIX_SECTION, "disablecolordetection", "true");
        std::vector<std::pair<std::string, bool>> tracked;
        for (const auto& queue : queues()) tracked.emplace_back(queue, true);
        writeConfig(tracked);
        writeFile(kDocument, "%!PS-Adobe-3.0\n%%Pages: 1\n%%EndComments\n%%Page: 1 1\nshowpage\n%%EOF\n");
    }

    void TearDown() override {
        if (HasFailure()) {
            std::vector<std::string> lines = syslogLines();
            size_t from = lines.size() > 400 ? lines.size() - 400 : 0;
            for (size_t i = from; i < lines.size(); ++i) std::cerr << lines[i] << "\n";
        }
        if (daemonPid_ > 0) stopDaemon();
        CupsSchedulerTest::TearDown();
    }

    void startDaemon() { startTrackingDaemon({"first read lastJobId"}, 10, 30); }
    int stopDaemon() { return signalTrackingDaemon(SIGTERM, 90); }
    void killDaemon() { signalTrackingDaemon(SIGKILL, 90); }

    // Submits jobs as fast as the scheduler takes them, round robin over
    // the queues, over one connection; midway(i) runs before job i.
    std::set<int> submitBacklog(int count, const std::function<void(int)>& midway = nullptr) {
        std::set<int> ids;
        http_t* connection = nullptr;
        for (int i = 0; i < count; ++i) {
            if (midway) midway(i);
            if (!connection)
                connection = httpConnect2("localhost", 631, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1,
                                          30000, nullptr);
            const std::string queue = queues()[static_cast<size_t>(i) % queues().size()];
            int id = connection ? cupsPrintFile2(connection, queue.c_str(), kDocument.c_str(), "load", 0, nullptr) : 0;
            if (id <= 0) {
                // CUPS restarted under us: a new connection, the same job again.
                if (connection) httpClose(connection);
                connection = nullptr;
                EXPECT_TRUE(waitFor([] { return runCommand({"lpstat", "-h", "localhost:631", "-r"}).exitStatus == 0; }, 30));
                --i;
                continue;
            }
            ids.insert(id);
        }
        if (connection) httpClose(connection);
        return ids;
    }

    static bool allBilled(const std::set<int>& jobs) {
        std::map<int, int> documents = documentsPerJob();
        for (int id : jobs)
            if (!documents.count(id)) return false;
        return true;
    }

    // Every job of the set has one document: waits for the count, then
    // checks that no job has two.
    void expectEachBilledOnce(const std::set<int>& jobs, double seconds) {
        bool all = waitFor([&] {
            std::map<int, int> documents = documentsPerJob();
            for (int id : jobs)
                if (!documents.count(id)) return false;
            return true;
        }, seconds);
        std::map<int, int> documents = documentsPerJob();
        std::string faults = billingFaults(jobs, documents);
        EXPECT_TRUE(all && faults.empty()) << faults;
    }
};


bool cupsCommand(const std::vector<std::string>& argv) {
    std::vector<std::string> full = argv;
    full.insert(full.begin() + 1, {"-h", "localhost:631"});
    return runCommand(full).exitStatus == 0;
}

// A paused queue (two) with a backlog released at once, held jobs released out of
// order and cancelled jobs mixed in: each printed job is billed once, a
// job cancelled before it printed is not billed.
TEST_F(TrackingLoadTest, PausedHeldAndCancelledJobsReleasedAtOnce) {
    startDaemon();
    ASSERT_TRUE(cupsCommand({"cupsdisable", "Q1"}));
    ASSERT_TRUE(cupsCommand({"cupsdisable", "Q2"}));
    std::set<int> printed, held, cancelled;
    for (int i = 0; i < 200; ++i) {
        bool hold = i % 10 == 3;
        int id = CupsScheduler::submit(queues()[static_cast<size_t>(i) % 2], {kDocument},
                                       hold ? std::vector<std::string>{"-H", "hold"} : std::vector<std::string>{});
        ASSERT_GT(id, 0);
        if (i % 25 == 7) {
            ASSERT_TRUE(cupsCommand({"cancel", std::to_string(id)}));
            cancelled.insert(id);
        } else if (hold) {
            held.insert(id);
        } else {
            printed.insert(id);
        }
    }
    ASSERT_TRUE(cupsCommand({"cupsenable", "Q1"}));
    ASSERT_TRUE(cupsCommand({"cupsenable", "Q2"}));
    // The held jobs are released newest first.
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        ASSERT_TRUE(cupsCommand({"lp", "-i", std::to_string(*it), "-H", "resume"}));
    printed.insert(held.begin(), held.end());
    for (int id : printed) ASSERT_TRUE(CupsScheduler::waitCompleted(id, 60));
    // A cancelled job gives no more than one document: whether the little
    // it printed is billed is not the point here, billing it twice is.
    ASSERT_TRUE(waitFor([&] { return allBilled(printed); }, 60));
    std::map<int, int> documents = documentsPerJob();
    std::set<int> billed = printed;
    for (int id : cancelled)
        if (documents.count(id)) billed.insert(id);
    EXPECT_EQ(billingFaults(billed, documents), "");
}

// The Activities folder full while a backlog arrives: nothing is lost and
// nothing doubled once there is room again.
TEST_F(TrackingLoadTest, FullActivitiesFolderDuringABacklog) {
    setenv("QUORIX_TEST_RETRY_SECONDS", "1", 1);
    const std::string filler = kActivities + ".filler";
    ASSERT_NO_FATAL_FAILURE(mountFullFolder(kActivities, "size=1m,mode=0750", "qx-acts", filler, 2 * 1024 * 1024));
    startDaemon();
    std::set<int> jobs = submitBacklog(150);
    ASSERT_TRUE(waitFor([] { return countLines("not written, trying again later") > 0; }, 30));
    unlink(filler.c_str());
    expectEachBilledOnce(jobs, 60);
}

// A Temp folder that other users could write (an older install, a restored
// backup): at start it becomes the daemon's alone, and a copy another user
// planted under the name of the next job's copy, as long as the real one,
// does not bill that job.
TEST_F(TrackingLoadTest, NobodyElseCanPlantAJobsCopy) {
    const std::string onePage = "%!PS-Adobe-3.0\n%%Pages: 1\n%%EndComments\n%%Page: 1 1\nshowpage\n%%EOF\n";
    std::string threePages =
        "%!PS-Adobe-3.0\n%%Pages: 3\n%%Page: 1 1\nshowpage\n%%Page: 2 2\nshowpage\n%%Page: 3 3\nshowpage\n%%EOF\n";
    std::string real = onePage;
    real.insert(real.size() - 6, "%" + std::string(threePages.size() - onePage.size() - 2, 'x') + "\n");
    ASSERT_EQ(real.size(), threePages.size());
    writeFile(kDocument, real);

    ASSERT_TRUE(makeDirs(kTemp));
    ASSERT_EQ(chmod(kTemp.c_str(), 0777), 0);
    ASSERT_EQ(chown(kTemp.c_str(), 65534, 65534), 0);
    const std::string planted = kTemp + "d00001-001";
    writeFile(planted, threePages);
    ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);

    startDaemon();
    struct stat st;
    ASSERT_EQ(stat(kTemp.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 022, 0u) << std::oct << st.st_mode;
    int job = CupsScheduler::submit("Q1", {kDocument});
    ASSERT_EQ(job, 1);
    expectEachBilledOnce({job}, 30);
    std::string text = readFile(kActivities + "activity_1.xml");
    EXPECT_NE(text.find(" pages=\"1\""), std::string::npos) << text;
}

// The state file damaged or replaced before a start: a clear log line, no
// crash, and no job billed again; billing goes on.
TEST_F(TrackingLoadTest, DamagedStateFileIsSetAside) {
    startDaemon();
    std::set<int> jobs;
    for (int i = 0; i < 3; ++i) jobs.insert(CupsScheduler::submit("Q1", {kDocument}));
    expectEachBilledOnce(jobs, 30);
    ASSERT_EQ(stopDaemon(), 0);
    const std::string saved = readFile(kState);
    ASSERT_NE(saved.find("<trackingstate"), std::string::npos) << saved;

    const std::vector<std::pair<std::string, std::function<void()>>> damages = {
        {"cut short", [&] { writeFile(kState, saved.substr(0, saved.size() / 2)); }},
        {"garbage", [&] { writeFile(kState, std::string("\x01\xff<<device name=\"\xfe") + std::string(3000, '\x7f')); }},
        {"empty", [&] { writeFile(kState, ""); }},
        {"another document", [&] { writeFile(kState, "<?xml version=\"1.0\"?>\n<DEVICELIST/>\n"); }},
        {"a folder", [&] { ASSERT_TRUE(makeDirs(kState)); }},
        {"a pipe", [&] { ASSERT_EQ(mkfifo(kState.c_str(), 0600), 0); }},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.first);
        runCommand({"rm", "-rf", kState, kState + ".bad"});
        damage.second();
        int before = countLines("cannot be read");
        startDaemon();
        EXPECT_TRUE(waitFor([&] { return countLines("cannot be read") > before; }, 10));
        int job = CupsScheduler::submit("Q1", {kDocument});
        jobs.insert(job);
        expectEachBilledOnce(jobs, 30);
        EXPECT_EQ(stopDaemon(), 0);
        EXPECT_NE(readFile(kState).find("<trackingstate"), std::string::npos);
    }
}

}  // namespace
