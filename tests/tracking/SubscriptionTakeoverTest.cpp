// Under a policy that trusts the requesting user's name (Debian's stock
// DefaultPolicy; the private scheduler's lets everyone do everything), a
// plain user can cancel the tracker's job events subscription and make one
// named as it, owned by "root". The tracker follows only the subscription
// it made and recorded: it makes a new one, logs it, and never follows the
// user's.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "CupsScheduler.h"
#include "IPPRequest.h"
#include "JobEndEvents.h"
#include "Sandbox.h"
#include "TrackingTestSupport.h"

using namespace qxtest;
using namespace trackingtest;

namespace {

// A request to the scheduler over TCP that says it comes from root.
ipp_t* requestAsRoot(ipp_op_t operation) {
    ipp_t* request = ipp::newRequest(operation);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "root");
    return request;
}

// The ids of the subscriptions named as the tracker names its own.
std::vector<int> namedSubscriptions() {
    http_t* http = httpConnect2("127.0.0.1", 631, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
    ipp_t* request = requestAsRoot(IPP_OP_GET_SUBSCRIPTIONS);
    ippAddBoolean(request, IPP_TAG_OPERATION, "my-subscriptions", 0);
    ipp_t* response = http ? cupsDoRequest(http, request, "/") : nullptr;
    if (!http) ippDelete(request);
    std::vector<int> ids = trackerNamedSubscriptions(response);
    ippDelete(response);
    if (http) httpClose(http);
    return ids;
}

// As the user nobody, over TCP and naming root: cancels subscription own
// and makes one named and shaped as the tracker's. Its id, 0 on failure.
int takeOverAsNobody(int own) {
    int fds[2];
    if (pipe(fds) != 0) return 0;
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
        http_t* http = httpConnect2("127.0.0.1", 631, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
        if (!http) _exit(1);
        ipp_t* cancel = requestAsRoot(IPP_OP_CANCEL_SUBSCRIPTION);
        ippAddInteger(cancel, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", own);
        ippDelete(cupsDoRequest(http, cancel, "/"));
        if (cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) _exit(1);
        const char* events[] = {"job-created", "job-state-changed", "job-completed"};
        ipp_t* create = requestAsRoot(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
        ippAddString(create, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr, "ippget");
        ippAddStrings(create, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events", 3, nullptr, events);
        ippAddInteger(create, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration", 0);
        const char* name = JobEndEvents::subscriptionName();
        ippAddOctetString(create, IPP_TAG_SUBSCRIPTION, "notify-user-data", name, static_cast<int>(strlen(name)));
        ipp_t* response = cupsDoRequest(http, create, "/");
        ipp_attribute_t* id = ippFindAttribute(response, "notify-subscription-id", IPP_TAG_INTEGER);
        int made = id ? ippGetInteger(id, 0) : 0;
        if (write(fds[1], &made, sizeof made) != sizeof made) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    int made = 0;
    if (read(fds[0], &made, sizeof made) != sizeof made) made = 0;
    close(fds[0]);
    waitpid(child, nullptr, 0);
    return made;
}

class SubscriptionTakeoverTest : public TrackingDaemonFixture {
protected:
    void SetUp() override {
        CupsSchedulerTest::SetUp();
        prepareTrackingHost("6");
        writeConfig({{"Q1", true}});
        writeFile("/tmp/doc.ps", "%!PS\nshowpage\n");
    }
    void TearDown() override {
        if (HasFailure())
            for (const auto& line : syslogLines()) std::cerr << line << "\n";
        if (daemonPid_ > 0) signalTrackingDaemon(SIGTERM, 30);
        CupsSchedulerTest::TearDown();
    }
};

TEST_F(SubscriptionTakeoverTest, TheTrackerKeepsASubscriptionOfItsOwn) {
    startTrackingDaemon({"following how cups jobs end"}, 5, 15);
    std::vector<int> first = namedSubscriptions();
    ASSERT_EQ(first.size(), 1u);
    const int own = first[0];
    EXPECT_EQ(readFile(QUORIX_JOB_EVENTS_RECORD), std::to_string(own) + "\n");

    const int theirs = takeOverAsNobody(own);
    ASSERT_GT(theirs, 0);
    ASSERT_EQ(namedSubscriptions(), std::vector<int>{theirs});

    // The next look at the events (after a change in the spool folder).
    int job = CupsScheduler::submit("Q1", {"/tmp/doc.ps"});
    ASSERT_GT(job, 0);
    ASSERT_TRUE(waitForSyslog("the job events subscription " + std::to_string(own) + " of cups is gone", 20));
    std::vector<int> now;
    EXPECT_TRUE(waitFor([&] {
        now = namedSubscriptions();
        return now.size() == 1 && now[0] != theirs;
    }, 20)) << "the tracker follows the user's subscription";
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], own);
    EXPECT_TRUE(waitForSyslog("subscribed to the job events of cups (subscription " + std::to_string(now[0]) + ")", 10));
    EXPECT_EQ(readFile(QUORIX_JOB_EVENTS_RECORD), std::to_string(now[0]) + "\n");
    // And the job is billed.
    EXPECT_TRUE(waitFor([&] { return activityJobIds().count(job) == 1; }, 60));
}

}  // namespace
