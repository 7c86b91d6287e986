// How jobs end, from the scheduler's own events: one subscription that
// outlives the daemon, ends read with what identifies the job, and an end
// kept only with the job it is of.
#include <gtest/gtest.h>
#include <cups/cups.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "CupsScheduler.h"
#include "IPPPrinterManager.h"
#include "IPPRequest.h"
#include "JobEndEvents.h"
#include "Preferences.h"
#include "Sandbox.h"
#include "TrackingTestSupport.h"

using namespace qxtest;
using trackingtest::trackerNamedSubscriptions;

namespace {

using JobEnd = JobEndEvents::JobEnd;

const std::string kTemp = QUORIX_TEMP_FOLDER;

ipp_t* serverRequest(ipp_op_t operation) {
    ipp_t* request = ipp::newRequest(operation);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    return request;
}

// The ids of the subscriptions named as the tracker names its own.
std::vector<int> namedSubscriptions() {
    ipp_t* request = serverRequest(IPP_OP_GET_SUBSCRIPTIONS);
    ippAddBoolean(request, IPP_TAG_OPERATION, "my-subscriptions", 0);
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    std::vector<int> ids = trackerNamedSubscriptions(response);
    ippDelete(response);
    return ids;
}

bool cancelSubscription(int id) {
    ipp_t* request = serverRequest(IPP_OP_CANCEL_SUBSCRIPTION);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", id);
    ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"));
    return cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE;
}

time_t createdAt(int jobId) {
    ipp_t* attributes = IPPPrinterManager::fetchJobAttributes(jobId);
    ipp_attribute_t* created = attributes ? ippFindAttribute(attributes, "time-at-creation", IPP_TAG_INTEGER) : nullptr;
    time_t at = created ? ippGetInteger(created, 0) : 0;
    ippDelete(attributes);
    return at;
}

// Reads until the end of each job given came (a job's events follow it by a
// moment); the ends by job id.
std::map<int, JobEnd> endsOf(JobEndEvents& events, const std::vector<int>& jobIds) {
    std::map<int, JobEnd> ends;
    waitFor([&] {
        for (const JobEnd& end : events.read()) ends[end.jobId] = end;
        for (int id : jobIds)
            if (!ends.count(id)) return false;
        return true;
    }, 20);
    return ends;
}

class CupsJobEndsTest : public CupsSchedulerTest {
protected:
    void SetUp() override {
        CupsSchedulerTest::SetUp();
        ASSERT_TRUE(makeDirs(kTemp));
        ASSERT_TRUE(writeFile("/tmp/doc.ps", "%!PS\nshowpage\n"));
    }
    static int print(const std::vector<std::string>& options = {}) {
        return CupsScheduler::submit("Q1", {"/tmp/doc.ps"}, options);
    }
};

// The daemon stops; jobs end meanwhile; its next start reads their ends
// from the same subscription, each with when the job was created and
// whether it was ever processed.
TEST_F(CupsJobEndsTest, EndsSentWhileStoppedAreReadFromTheSameSubscription) {
    std::vector<int> before;
    {
        JobEndEvents events;
        events.read();
        before = namedSubscriptions();
        ASSERT_EQ(before.size(), 1u);
    }
    const int held = print({"-H", "hold"});
    ASSERT_GT(held, 0);
    const time_t heldCreated = createdAt(held);
    ASSERT_EQ(runCommand({"cancel", "-h", "localhost:631", std::to_string(held)}).exitStatus, 0);
    const int printed = print();
    ASSERT_GT(printed, 0);
    ASSERT_TRUE(CupsScheduler::waitCompleted(printed, 20));

    JobEndEvents restarted;
    std::map<int, JobEnd> ends = endsOf(restarted, {held, printed});
    ASSERT_EQ(ends.count(held), 1u);
    ASSERT_EQ(ends.count(printed), 1u);
    const JobEnd& cancelled = ends[held];
    EXPECT_EQ(cancelled.state, IPP_JSTATE_CANCELED);
    EXPECT_EQ(cancelled.processed, JobEnd::Processed::No);
    EXPECT_EQ(cancelled.impressions, 0);
    EXPECT_EQ(cancelled.createdAt, heldCreated);
    const JobEnd& completed = ends[printed];
    EXPECT_EQ(completed.state, IPP_JSTATE_COMPLETED);
    EXPECT_EQ(completed.processed, JobEnd::Processed::Yes);
    EXPECT_GE(completed.completedAt, completed.processingAt);
    EXPECT_EQ(namedSubscriptions(), before) << "the subscription is found again, not made twice";
}

// A subscription that CUPS lost (or someone cancelled) is made again; ends
// of jobs that were under way then come without knowing whether they were
// processed.
TEST_F(CupsJobEndsTest, ALostSubscriptionIsMadeAgain) {
    JobEndEvents events;
    events.read();
    std::vector<int> first = namedSubscriptions();
    ASSERT_EQ(first.size(), 1u);
    const int held = print({"-H", "hold"});
    ASSERT_GT(held, 0);
    const time_t heldCreated = createdAt(held);
    EXPECT_TRUE(events.read().empty());
    ASSERT_TRUE(cancelSubscription(first[0]));
    events.read();
    std::vector<int> again = namedSubscriptions();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0], first[0]);
    ASSERT_EQ(runCommand({"cancel", "-h", "localhost:631", std::to_string(held)}).exitStatus, 0);
    std::map<int, JobEnd> ends = endsOf(events, {held});
    ASSERT_EQ(ends.count(held), 1u);
    const JobEnd& end = ends[held];
    EXPECT_EQ(end.state, IPP_JSTATE_CANCELED);
    EXPECT_EQ(end.processed, JobEnd::Processed::Unknown);
    EXPECT_EQ(end.createdAt, heldCreated);
}

// CUPS keeps its latest events only: a job under way while more were sent
// than it keeps ends without knowing whether it was processed.
TEST_F(CupsJobEndsTest, EventsCupsDroppedLeaveProcessingUnknown) {
    JobEndEvents events;
    events.read();
    const int held = print({"-H", "hold"});
    ASSERT_GT(held, 0);
    const time_t heldCreated = createdAt(held);
    EXPECT_TRUE(events.read().empty());
    // Three events a job: more than the 100 CUPS keeps.
    int last = 0;
    for (int i = 0; i < 40; ++i) last = print();
    ASSERT_TRUE(CupsScheduler::waitCompleted(last, 20));
    ASSERT_EQ(runCommand({"cancel", "-h", "localhost:631", std::to_string(held)}).exitStatus, 0);
    std::map<int, JobEnd> ends = endsOf(events, {held, last});
    ASSERT_EQ(ends.count(held), 1u);
    EXPECT_EQ(ends[held].processed, JobEnd::Processed::Unknown);
    EXPECT_EQ(ends[held].createdAt, heldCreated);
    EXPECT_EQ(ends[last].processed, JobEnd::Processed::Yes) << "a job created after the gap is followed whole";
}

// An end is merged into attributes kept before the job ended, and only when
// it is of the job kept: created when it was.
TEST_F(CupsJobEndsTest, AnEndIsKeptOnlyWithTheJobItIsOf) {
    const int job = 9100;
    const time_t created = 1797000000;
    struct Case {
        const char* what;
        int keptState;
        JobEnd end;
        bool merged;
        int processingAt;  // time-at-processing kept afterwards; 0: none
    };
    auto cancelledEnd = [&](time_t createdAt, JobEnd::Processed processed) {
        JobEnd end;
        end.jobId = job;
        end.createdAt = createdAt;
        end.processed = processed;
        end.processingAt = processed == JobEnd::Processed::Yes ? created + 5 : 0;
        end.state = IPP_JSTATE_CANCELED;
        end.reasons = {"job-canceled-by-user"};
        end.impressions = 0;
        end.completedAt = created + 9;
        return end;
    };
    const Case cases[] = {
        {"never processed", IPP_JSTATE_HELD, cancelledEnd(created, JobEnd::Processed::No), true, 0},
        {"created a second later", IPP_JSTATE_HELD, cancelledEnd(created + 1, JobEnd::Processed::No), true, 0},
        {"processed", IPP_JSTATE_PENDING, cancelledEnd(created, JobEnd::Processed::Yes), true, static_cast<int>(created + 5)},
        {"events missed", IPP_JSTATE_HELD, cancelledEnd(created, JobEnd::Processed::Unknown), true, static_cast<int>(created + 9)},
        {"a later job under the id", IPP_JSTATE_HELD, cancelledEnd(created + 3600, JobEnd::Processed::No), false, 0},
        {"an earlier job under the id", IPP_JSTATE_HELD, cancelledEnd(created - 60, JobEnd::Processed::No), false, 0},
        {"no creation read", IPP_JSTATE_HELD, cancelledEnd(0, JobEnd::Processed::No), false, 0},
        {"kept after its end", IPP_JSTATE_COMPLETED, cancelledEnd(created, JobEnd::Processed::No), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ipp_t* attributes = ippNew();
        ippAddInteger(attributes, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", job);
        ippAddString(attributes, IPP_TAG_JOB, IPP_TAG_NAME, "job-name", nullptr, "report");
        ippAddInteger(attributes, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", c.keptState);
        ippAddInteger(attributes, IPP_TAG_JOB, IPP_TAG_INTEGER, "time-at-creation", static_cast<int>(created));
        ippAddOutOfBand(attributes, IPP_TAG_JOB, IPP_TAG_NOVALUE, "time-at-processing");
        ASSERT_TRUE(IPPPrinterManager::keepJobAttributes(job, attributes));
        ippDelete(attributes);

        EXPECT_EQ(IPPPrinterManager::keepJobEnd(c.end), c.merged);
        ipp_t* kept = IPPPrinterManager::readKeptJobAttributes(job);
        ASSERT_NE(kept, nullptr);
        ipp_attribute_t* state = ippFindAttribute(kept, "job-state", IPP_TAG_ENUM);
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(ippGetInteger(state, 0), c.merged ? IPP_JSTATE_CANCELED : c.keptState);
        ipp_attribute_t* processing = ippFindAttribute(kept, "time-at-processing", IPP_TAG_INTEGER);
        EXPECT_EQ(processing ? ippGetInteger(processing, 0) : 0, c.processingAt);
        EXPECT_EQ(ippFindAttribute(kept, "job-name", IPP_TAG_NAME) != nullptr, true) << "the rest stays";
        if (c.merged) {
            ipp_attribute_t* impressions = ippFindAttribute(kept, "job-impressions-completed", IPP_TAG_INTEGER);
            ASSERT_NE(impressions, nullptr);
            EXPECT_EQ(ippGetInteger(impressions, 0), 0);
            ipp_attribute_t* reasons = ippFindAttribute(kept, "job-state-reasons", IPP_TAG_KEYWORD);
            ASSERT_NE(reasons, nullptr);
            EXPECT_STREQ(ippGetString(reasons, 0, nullptr), "job-canceled-by-user");
        }
        ippDelete(kept);
        IPPPrinterManager::deleteSpoolCopies(job);
    }
}

}  // namespace
