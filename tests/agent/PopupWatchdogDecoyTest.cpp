// The watchdog's search for the popup takes only a process of the console
// user that runs the bundle's program in this mount namespace: the same
// program in another mount namespace (another installation's, a
// container's) and a process that merely names the bundle in its command
// line (a viewer of its files) are not the popup.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "AgentPaths.h"
#include "AgentTestSupport.h"
#include "PopupWatchdog.h"
#include "Preferences.h"
#include "ProcessTable.h"
#include "Sandbox.h"

using namespace qxtest;
using namespace agenttest;
using namespace std::chrono_literals;

namespace {

const std::string kExecutable = std::string(QUORIX_POPUP_BUNDLE) + "/" + QUORIX_POPUP_EXECUTABLE;
const std::string kAsNobody[] = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

void endChild(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST(PopupWatchdogDecoys, OnlyThePopupOfThisMountNamespaceCounts) {
    QX_REQUIRE_SANDBOX();
    ASSERT_TRUE(installPopupStandIn());
    ASSERT_TRUE(setConsoleOwner(kNobody));
    PopupTimings timings;
    timings.lookup = 1ms;
    PopupWatchdog watchdog(timings);

    // The bundle's program, run by the console user in a mount namespace
    // of its own.
    pid_t elsewhere = startProcess({"unshare", "-m", kAsNobody[0], kAsNobody[1], kAsNobody[2], kAsNobody[3], kExecutable});
    ASSERT_TRUE(waitForStandInMain(elsewhere));
    // A process of the console user whose command line names the bundle.
    pid_t viewer = startProcess({kAsNobody[0], kAsNobody[1], kAsNobody[2], kAsNobody[3], "sh", "-c", "sleep 60; :", "sh",
                               kExecutable});
    ASSERT_TRUE(waitFor([&] { return platform::commandLine(viewer).find(kExecutable) != std::string::npos; }, 5));

    EXPECT_EQ(watchdog.getProcessID(), -1);

    // The popup of this mount namespace is found beside them.
    platform::UserAccount nobody;
    ASSERT_TRUE(platform::lookupUser("nobody", &nobody));
    pid_t popup = platform::launchAsUser(nobody, {kExecutable});
    ASSERT_GT(popup, 0);
    EXPECT_EQ(watchdog.getProcessID(), popup);

    stopProcess(popup, SIGKILL, 5);
    endChild(elsewhere);
    endChild(viewer);
}

}  // namespace
