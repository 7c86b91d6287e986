// What quorixhttp takes from a request's text: only the path and the names
// that pick the operation are read without regard to case, the values keep
// their letters; a restart says when it restarted nothing; the popup's
// restart reaches only this installation's popup.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "HandlerTestSupport.h"
#include "Preferences.h"
#include "Sandbox.h"

using namespace qxtest;

namespace {

const std::string kComplete = "operation complete";
const std::string kPopup = "/Applications/Quorix/QuorixBillingPopup.app/Contents/MacOS/JavaApplicationStub";

std::string elevenTimesComplete() {
    std::string s;
    for (int i = 0; i < 11; ++i) s += kComplete;
    return s;
}

class HandlerRequestTextTest : public QuorixHttpTest {
protected:
    std::string restart(const std::string& arg) { return get("/adminrequest?exec=restart&arg=" + arg); }
    // Runs argv as our child with SIGTERM blocked (the mask outlives exec):
    // a SIGTERM sent to it stays pending, to be seen in its status.
    static pid_t startShielded(const std::vector<std::string>& argv) { return startProcess(argv, {SIGTERM}); }
    // Whether a SIGTERM was sent to pid (pending, as it is blocked there).
    static bool termPending(pid_t pid) {
        std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
        const unsigned long long bit = 1ull << (SIGTERM - 1);
        for (const char* field : {"\nSigPnd:", "\nShdPnd:"}) {
            size_t at = status.find(field);
            if (at != std::string::npos && (strtoull(status.c_str() + at + strlen(field), nullptr, 16) & bit)) return true;
        }
        return false;
    }
    static void endChild(pid_t pid) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

// Capitals in the query reach the job notice and the preferences as sent;
// the path and the names that pick the operation are read in any case.
TEST_F(HandlerRequestTextTest, ValuesKeepTheirLetters) {
    EXPECT_EQ(get("/ActivityNotify?Document=Annual%20Report.PDF&User=Bob"),
              page("<response status=\"1\" error=></response>"));
    std::string notice = readFile("/Applications/Quorix/jobnotify.res");
    EXPECT_EQ(notice.substr(notice.find('\n') + 1), "Document=Annual Report.PDF&User=Bob");

    struct Case { std::string path, key, value; };
    const Case cases[] = {
        {"/adminrequest?exec=setpref&arg=serveraddress=Tracking.Example.ORG", "serveraddress", "Tracking.Example.ORG"},
        {"/AdminRequest?EXEC=SetPref&ARG=ForceUserName=Mixed%20Case", "forceusername", "Mixed Case"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get(c.path), download(kComplete)) << c.path;
        char value[256] = {0};
        Preferences().getValue(QUORIX_SECTION, c.key.c_str(), value, "<absent>");
        EXPECT_EQ(std::string(value), c.value) << c.path;
    }
}

// A name that is no service restarts nothing and says so; the daemons'
// program names are names of their services.
TEST_F(HandlerRequestTextTest, RestartNames) {
    makeDirs("/run/systemd/system");
    struct Case { std::string arg, reply, calls; };
    const Case cases[] = {
        {"quorixtracking", elevenTimesComplete(), "restart\nquorixtracking.service\n--\n"},
        {"QuorixAgent", elevenTimesComplete(), "restart\nquorixagent.service\n--\n"},
        {"QuorixAgentService", elevenTimesComplete(), "restart\nquorixagent.service\n--\n"},
        {"quorixhttp", elevenTimesComplete(), "restart\nquorixhttp.service\n--\n"},
        {"tracking", "operation failed: no service named tracking (QuorixTrackingService, QuorixHttpService, "
                     "QuorixAgentService, QuorixBillingPopup)", ""},
    };
    for (const auto& c : cases) {
        unlink("/tmp/service-calls");
        EXPECT_EQ(restart(c.arg), download(c.reply)) << c.arg;
        EXPECT_TRUE(waitFor([&] { return serviceCalls() == c.calls; }, 20)) << c.arg << ": " << serviceCalls();
    }
    EXPECT_TRUE(waitForSyslog("admin request: restart failed: no service named tracking", 10));
}

// The popup's restart stops the processes of this mount namespace that run
// the popup's program file; the same program in another mount namespace and
// another user's process whose command line names the file are left alone.
TEST_F(HandlerRequestTextTest, PopupRestartReachesOnlyThisInstallationsPopup) {
    makeDirs("/Applications/Quorix/QuorixBillingPopup.app/Contents/MacOS");
    ASSERT_EQ(runCommand({"cp", "/bin/sleep", kPopup}).exitStatus, 0);
    pid_t elsewhere = startShielded({"unshare", "-m", kPopup, "60"});
    pid_t viewer = startShielded({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
                                  "sleep 60; :", "sh", kPopup});
    pid_t popup = startShielded({kPopup, "60"});
    // Each runs its last program (the popup's, or the viewer's shell).
    auto runs = [](pid_t pid, const std::string& name) {
        return waitFor([&] { return readFile("/proc/" + std::to_string(pid) + "/comm") == name + "\n"; }, 5);
    };
    ASSERT_TRUE(runs(elsewhere, "JavaApplication"));
    ASSERT_TRUE(runs(popup, "JavaApplication"));
    ASSERT_TRUE(runs(viewer, "sh"));
    // The new program's name shows a moment before its arguments do.
    ASSERT_TRUE(waitFor(
        [&] { return readFile("/proc/" + std::to_string(viewer) + "/cmdline").find(kPopup) != std::string::npos; },
        5));

    EXPECT_EQ(restart("QuorixBillingPopup"), download(elevenTimesComplete()));
    EXPECT_TRUE(termPending(popup));
    EXPECT_FALSE(termPending(elsewhere));
    EXPECT_FALSE(termPending(viewer));
    for (pid_t pid : {elsewhere, viewer, popup}) endChild(pid);
}

}  // namespace
