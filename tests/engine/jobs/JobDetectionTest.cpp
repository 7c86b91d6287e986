// The printer list and the job checks against a private CUPS scheduler.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "EngineTestSupport.h"

using namespace qxtest;
using namespace enginetest;

namespace {

// Fixture for the queue-listing tests; the scheduler fixture's setup runs first, and only then is
// the log mask set, so the value 7 holds for the whole test whatever the base setup leaves.
class PrinterListTest : public CupsSchedulerTest {
protected:
    void SetUp() override {
        CupsSchedulerTest::SetUp();
        Preferences::g_LogMask = 7;
    }
};

TEST_F(PrinterListTest, NamesEveryQueueAfterTheComputer) {
    printer_t printers[QUORIX_MAX_PRINTERS];
    // Every byte becomes 0x5a, so an int field nothing wrote reads 0x5a5a5a5a; the check on
    // printers[3] below relies on that.
    memset(printers, 0x5a, sizeof printers);
    IPPPrinterManager manager("Office", "");
    ASSERT_EQ(manager.getPrinterList(printers), 3);

    std::vector<std::string> names, uris;
    for (int i = 0; i < 3; ++i) {
        names.push_back(printers[i].name);
        uris.push_back(printers[i].printerUri);
        EXPECT_STREQ(printers[i].deviceUri, "file:///dev/null");
        EXPECT_STREQ(printers[i].deviceId, "");
        EXPECT_EQ(printers[i].lastJobId, -1);
        EXPECT_FALSE(printers[i].tracked);
        EXPECT_EQ(printers[i].processFlags, 0);
    }
    // Each name is two backslashes, the computer name given to the manager, one backslash and the
    // queue name; the C++ literal "\\\\Office\\Q1" is the text \\Office\Q1.
    EXPECT_EQ(names, (std::vector<std::string>{"\\\\Office\\Q1", "\\\\Office\\Q2", "\\\\Office\\Q3"}));
    EXPECT_EQ(uris, (std::vector<std::string>{"ipp://localhost:631/printers/Q1", "ipp://localhost:631/printers/Q2",
                                               "ipp://localhost:631/printers/Q3"}));
    EXPECT_EQ(printers[3].lastJobId, 0x5a5a5a5a) << "nothing written past the last queue";

    // With an empty computer name the separator follows the two leading backslashes directly,
    // giving the text \\\Q1.
    IPPPrinterManager unnamed("", "");
    ASSERT_EQ(unnamed.getPrinterList(printers), 3);
    EXPECT_STREQ(printers[0].name, "\\\\\\Q1");
    // Both getPrinterList calls log a line for Q1, hence at least two.
    EXPECT_GE(logLinesContaining("printer Q1 ("), 2);
}

TEST_F(PrinterListTest, QueueDescriptionsAndUnreachableScheduler) {
    // The location and description hold &, < and >, to show they come back exactly as set.
    runCommand({"lpadmin", "-h", "localhost:631", "-p", "Q2", "-L", "Room 4 & 5", "-D", "<Front desk>"});
    printer_t printers[QUORIX_MAX_PRINTERS];
    IPPPrinterManager manager("Office", "");
    ASSERT_EQ(manager.getPrinterList(printers), 3);
    EXPECT_STREQ(printers[1].location, "Room 4 & 5");
    EXPECT_STREQ(printers[1].info, "<Front desk>");

    // With the scheduler stopped the call returns -1; the array was zeroed just before, so an
    // empty first name shows nothing was written.
    CupsScheduler::stop();
    memset(printers, 0, sizeof printers);
    EXPECT_EQ(manager.getPrinterList(printers), -1);
    EXPECT_STREQ(printers[0].name, "") << "nothing written on failure";
    EXPECT_GE(logLinesContaining("gpl: Unable to connect to localhost on port 631 - "), 1);
}

// An empty queue list makes the scheduler start without any printer.
class NoQueueTest : public PrinterListTest {
protected:
    std::vector<std::string> queues() const override { return {}; }
};

TEST_F(NoQueueTest, OneRecordWithoutQueueName) {
    printer_t printers[QUORIX_MAX_PRINTERS];
    IPPPrinterManager manager("Office", "");
    // Even with no queue the list yields one record: its queue name is empty, so the device name
    // ends in a backslash and the URI ends in "/printers/".
    ASSERT_EQ(manager.getPrinterList(printers), 1);
    EXPECT_STREQ(printers[0].cupsName, "");
    EXPECT_STREQ(printers[0].name, "\\\\Office\\");
    EXPECT_STREQ(printers[0].printerUri, "ipp://localhost:631/printers/");

    printer_t newest = queueRecord("Q9");
    // With no job on any queue procJobs returns -1 and leaves the record's queue name and
    // lastJobId as they were.
    EXPECT_EQ(IPPPrinterManager::procJobs(&newest), -1);
    EXPECT_STREQ(newest.cupsName, "Q9") << "left untouched";
    EXPECT_EQ(newest.lastJobId, -1);
}

TEST(CupsNameTest, QueueNameOfDeviceName) {
    struct Case { const char* device; const char* expected; };
    // The queue is whatever follows the first backslash after the host: "\\host\a\b" gives "a\b",
    // a name with no leading backslashes is copied whole, and "\\host" with no separator writes
    // nothing.
    const Case cases[] = {
        {"\\\\host\\Queue", "Queue"},
        {"\\\\host", "untouched"},
        {"Plain", "Plain"},
        {"\\\\\\Q1", "Q1"},
        {"\\\\host\\a\\b", "a\\b"},
    };
    IPPPrinterManager manager("host", "");
    for (const auto& c : cases) {
        // Pre-filled so a case that writes nothing shows up as "untouched".
        char queue[255] = "untouched";
        manager.getCUPSName(c.device, queue);
        EXPECT_STREQ(queue, c.expected) << c.device;
    }
    char queue[255];
    std::string longName(400, 'q');
    manager.getCUPSName(longName.c_str(), queue);
    // A 400-character name is cut to 254 characters plus the terminator, the size of a 255-byte
    // field.
    EXPECT_EQ(strlen(queue), 254u) << "cut to the field";
}

TEST(PrinterUriTest, QueueNamesAreEncoded) {
    char uri[255];
    ASSERT_TRUE(makePrinterUri("Q1", uri, sizeof uri));
    EXPECT_STREQ(uri, "ipp://localhost:631/printers/Q1");
    ASSERT_TRUE(makePrinterUri("a b/../x?y#z", uri, sizeof uri));
    // Space, '/', '?' and '#' are percent-encoded (%20, %2F, %3F, %23) while the dots stay, so
    // "../" cannot climb out of /printers/.
    EXPECT_STREQ(uri, "ipp://localhost:631/printers/a%20b%2F..%2Fx%3Fy%23z");
    // A 300-character name cannot fit the 255-byte buffer: the call returns false and leaves an
    // empty string.
    EXPECT_FALSE(makePrinterUri(std::string(300, 'q').c_str(), uri, sizeof uri));
    EXPECT_STREQ(uri, "");
}

// ---------------------------------------------------------------------------
// The job checks, run through the CUPS job list (true) and Get-Jobs (false).

class JobCheckTest : public CupsSchedulerTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        CupsSchedulerTest::SetUp();
        Preferences::g_LogMask = 7;
        // The received records and the completed-job processor are reset for each test, so nothing
        // from an earlier test is counted or called.
        received().clear();
        setCompletedJobProcessor(nullptr);
    }
    bool useCupsJobList() const { return GetParam(); }
    // handOver false is the baseline run that only records the newest job; true hands over newly
    // finished jobs.
    int check(IPPPrinterManager& manager, printer_t* printer, bool handOver = true, const char* extra = nullptr) {
        return manager.checkJobs(printer, extra, handOver, useCupsJobList(), &waiting);
    }
    // Held by the fixture so consecutive checks in one test share the ids of older jobs that had
    // not ended when a later job was handed over.
    WaitingJobList waiting;
    // The CUPS job list gives no URI, so the check forms one; Get-Jobs
    // hands over the URI that CUPS gives.
    std::string jobUriOf(int job) const {
        return (useCupsJobList() ? "http://localhost:631/jobs/" : "ipp://localhost:631/jobs/") + std::to_string(job);
    }
    static IPPPrinterManager trackingManager() {
        IPPPrinterManager manager("Office", "");
        // With this callback each handed-over record is collected in received() instead of being
        // processed.
        manager.activityCallback = receiveRecord;
        return manager;
    }
};

// Every JobCheckTest runs twice, once named CupsJobList and once GetJobs.
INSTANTIATE_TEST_SUITE_P(BothListings, JobCheckTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "CupsJobList" : "GetJobs"; });

TEST_P(JobCheckTest, BaselineTakesListedJobsAsKnown) {
    IPPPrinterManager manager = trackingManager();
    printer_t q1 = queueRecord("Q1");
    EXPECT_EQ(check(manager, &q1, false), 0);
    // An empty Get-Jobs answer still forms one run, read as job 0.
    EXPECT_EQ(q1.lastJobId, useCupsJobList() ? -1 : 0);

    int first = printJob("Q1");
    int second = printJob("Q1");
    int held = holdJob("Q1");
    printJob("Q2");
    q1 = queueRecord("Q1");
    EXPECT_EQ(check(manager, &q1, false), 0);
    // The baseline takes the newest Q1 job as lastJobId, here the held one created last; Q2's job
    // plays no part and nothing is handed over.
    EXPECT_EQ(q1.lastJobId, held);
    EXPECT_TRUE(received().empty());
    EXPECT_LT(first, second);

    // Nothing new: nothing handed over, also once the held job finishes.
    EXPECT_EQ(check(manager, &q1), 0);
    releaseJob(held);
    ASSERT_TRUE(CupsScheduler::waitCompleted(held, 10));
    // The released job is not newer than lastJobId and was never on the waiting list, so it is not
    // handed over.
    EXPECT_EQ(check(manager, &q1), 0);
    EXPECT_TRUE(received().empty());
}

TEST_P(JobCheckTest, CompletedJobHandedOverExactlyOnce) {
    IPPPrinterManager manager = trackingManager();
    PaperSizeList sizes;
    // The record carries this pointer through unchanged, compared by address below.
    manager.paperSizes = &sizes;
    printer_t q1 = queueRecord("Q1");
    printJob("Q1");
    check(manager, &q1, false);
    // After the baseline over one printed job, this is that job's id.
    const int baseline = q1.lastJobId;

    int job = printJob("Q1");
    printJob("Q2");  // another queue's job is not this printer's
    // Right after completion CUPS 2.4.2 may still call the job
    // "processing-to-stop-point"; load it on purpose to be sure it does.
    cups_job_t* jobs = nullptr;
    int listed = cupsGetJobs(&jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
    cupsFreeJobs(listed, jobs);

    // The return value counts the jobs handed over: only the new Q1 job, not Q2's.
    EXPECT_EQ(check(manager, &q1, true, "extra text"), 1);
    ASSERT_EQ(receivedIds(), std::vector<int>{job});
    const activity_process_t& record = received()[0];
    EXPECT_EQ(record.printer.lastJobId, baseline) << "the record keeps the previous lastJobId";
    EXPECT_STREQ(record.printer.cupsName, "Q1");
    EXPECT_EQ(std::string(record.jobUri), jobUriOf(job));
    EXPECT_STREQ(record.extra, "extra text");
    EXPECT_STREQ(record.computerName, "Office");
    EXPECT_EQ(record.paperSizes, &sizes);
    EXPECT_EQ(q1.lastJobId, job);

    // lastJobId now equals the job, so later checks find nothing newer and hand over nothing.
    for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(check(manager, &q1), 0);
    EXPECT_EQ(received().size(), 1u);
    EXPECT_EQ(logLinesContaining("new job detected " + std::to_string(job)), 1);
    if (!useCupsJobList()) {  // the job state decided, not the reason
        EXPECT_EQ(logLinesContaining("new job detected " + std::to_string(job) + " (processing-to-stop-point)"), 1);
    }
}

TEST_P(JobCheckTest, HeldJobHandedOverOnlyAfterReleaseAndEnd) {
    IPPPrinterManager manager = trackingManager();
    printer_t q1 = queueRecord("Q1");
    check(manager, &q1, false);

    int held = holdJob("Q1");
    int later = printJob("Q1");
    // The later job finished and is handed over; lastJobId moves to it, and the older held job,
    // not yet ended, goes on the waiting list.
    EXPECT_EQ(check(manager, &q1), 1);
    EXPECT_EQ(receivedIds(), std::vector<int>{later});
    EXPECT_EQ(q1.lastJobId, later);
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0], held);

    EXPECT_EQ(check(manager, &q1), 0) << "still held";
    releaseJob(held);
    ASSERT_TRUE(CupsScheduler::waitCompleted(held, 10));
    // Once the held job completes it is handed over from the waiting list and removed from it;
    // lastJobId stays at the later, higher id.
    EXPECT_EQ(check(manager, &q1), 1);
    EXPECT_EQ(receivedIds(), (std::vector<int>{later, held}));
    EXPECT_EQ(received()[1].jobUri, jobUriOf(held));
    EXPECT_EQ(waiting.size(), 0u);
    EXPECT_EQ(q1.lastJobId, later);

    EXPECT_EQ(check(manager, &q1), 0);
    EXPECT_EQ(received().size(), 2u);
}

TEST_P(JobCheckTest, CancelledJobsHandedOver) {
    IPPPrinterManager manager = trackingManager();
    printer_t q1 = queueRecord("Q1");
    check(manager, &q1, false);

    int heldThenCancelled = holdJob("Q1");
    int waitingThenCancelled = holdJob("Q1");
    // Neither held job has ended, so nothing is handed over and lastJobId keeps its baseline
    // value.
    EXPECT_EQ(check(manager, &q1), 0);
    EXPECT_EQ(q1.lastJobId, useCupsJobList() ? -1 : 0);
    cancelJob(heldThenCancelled);
    ASSERT_TRUE(CupsScheduler::waitCompleted(heldThenCancelled, 10));
    // A cancelled job counts as ended and is handed over, though it is newer than lastJobId rather
    // than waiting.
    EXPECT_EQ(check(manager, &q1), 1);
    EXPECT_EQ(receivedIds(), std::vector<int>{heldThenCancelled});
    ASSERT_EQ(waiting.size(), 0u) << "the other held job is newer than lastJobId";

    cancelJob(waitingThenCancelled);
    ASSERT_TRUE(CupsScheduler::waitCompleted(waitingThenCancelled, 10));
    EXPECT_EQ(check(manager, &q1), 1);
    EXPECT_EQ(receivedIds(), (std::vector<int>{heldThenCancelled, waitingThenCancelled}));
    EXPECT_EQ(check(manager, &q1), 0);
}

TEST_P(JobCheckTest, BaselineForgetsWaitingJobs) {
    IPPPrinterManager manager = trackingManager();
    printer_t q1 = queueRecord("Q1");
    check(manager, &q1, false);
    int held = holdJob("Q1");
    printJob("Q1");
    check(manager, &q1);
    ASSERT_EQ(waiting.size(), 1u);
    // A reload of the configuration takes every present job as handled.
    check(manager, &q1, false);
    EXPECT_EQ(waiting.size(), 0u);
    releaseJob(held);
    ASSERT_TRUE(CupsScheduler::waitCompleted(held, 10));
    EXPECT_EQ(check(manager, &q1), 0);
}

// One job list of all queues, read once, serves the check of every printer.
TEST_P(JobCheckTest, OneJobListServesEveryPrinter) {
    IPPPrinterManager manager = trackingManager();
    printer_t q1 = queueRecord("Q1");
    printer_t q2 = queueRecord("Q2");
    WaitingJobList waiting2;
    check(manager, &q1, false);
    // Q2 gets its own waiting list; each printer's list holds only its own jobs.
    manager.checkJobs(&q2, nullptr, false, useCupsJobList(), &waiting2);

    int held = holdJob("Q1");
    int onQ1 = printJob("Q1");
    int onQ2 = printJob("Q2");
    CupsJobList list;
    // One read fetches the jobs of all queues; the newest id is onQ2, created last, and each entry
    // keeps its queue, state and creation time.
    ASSERT_TRUE(list.read());
    EXPECT_EQ(list.newestId(), onQ2);
    ASSERT_NE(list.find(held), nullptr);
    EXPECT_EQ(list.find(held)->queue, "Q1");
    EXPECT_EQ(list.find(held)->state, IPP_JSTATE_HELD);
    EXPECT_GT(list.find(onQ2)->createdAt, 0);
    // The same list serves both printers, each taking only its own queue's finished job.
    EXPECT_EQ(manager.checkListedJobs(&q1, list, nullptr, true, useCupsJobList(), &waiting), 1);
    EXPECT_EQ(manager.checkListedJobs(&q2, list, nullptr, true, useCupsJobList(), &waiting2), 1);
    EXPECT_EQ(receivedIds(), (std::vector<int>{onQ1, onQ2}));
    EXPECT_EQ(waiting, WaitingJobList{held});
    EXPECT_EQ(q1.lastJobId, onQ1);

    // A list that could not be had hands nothing over and moves nothing.
    CupsJobList failed;
    CupsScheduler::stop();
    EXPECT_FALSE(failed.read());
    // A list whose read failed makes checkListedJobs return -2 and leaves the waiting list and
    // lastJobId alone.
    EXPECT_EQ(manager.checkListedJobs(&q1, failed, nullptr, true, useCupsJobList(), &waiting), -2);
    EXPECT_EQ(waiting, WaitingJobList{held});
    EXPECT_EQ(q1.lastJobId, onQ1);
}

TEST_P(JobCheckTest, JobsAlwaysReadFromTheLocalScheduler) {
    IPPPrinterManager manager = trackingManager();
    printer_t q1 = queueRecord("Q1");
    // The record's URI names a host under the reserved .invalid domain, which never resolves; the
    // job is still found and its URI names localhost.
    snprintf(q1.printerUri, sizeof q1.printerUri, "ipp://printserver.invalid:8631/printers/Q1");
    check(manager, &q1, false);
    int job = printJob("Q1");
    EXPECT_EQ(check(manager, &q1), 1);
    EXPECT_EQ(receivedIds(), std::vector<int>{job});
    EXPECT_EQ(received()[0].jobUri, jobUriOf(job));
}

TEST_P(JobCheckTest, UnreachableSchedulerLeavesRecord) {
    IPPPrinterManager manager = trackingManager();
    printer_t q1 = queueRecord("Q1");
    q1.lastJobId = 7;
    CupsScheduler::stop();
    // With the scheduler stopped the check returns -1 and keeps lastJobId at 7.
    EXPECT_EQ(check(manager, &q1), -1);
    EXPECT_EQ(q1.lastJobId, 7);
    // The system's reason varies with the address family tried last.
    syncLog();
    // Counts syslog lines holding both the connection error and this printer's URI: one failed
    // check logs exactly one such line.
    int lines = 0;
    for (const auto& line : syslogLines())
        if (line.find("Unable to connect to localhost on port 631 - ") != std::string::npos &&
            line.find("), ipp://localhost:631/printers/Q1") != std::string::npos)
            ++lines;
    EXPECT_EQ(lines, 1);
}

int g_processedInPlace = 0;
bool g_connectionGiven = false;
// Completed-job processor for the test: checks the manager and the job id, notes whether a
// connection was passed, and counts its calls.
int processInPlace(IPPPrinterManager* manager, activity_process_t* record, http_t* connection) {
    EXPECT_STREQ(manager->computerName, "Office");
    EXPECT_GT(record->jobId, 0);
    g_connectionGiven = connection != nullptr;
    ++g_processedInPlace;
    return 0;
}

TEST_P(JobCheckTest, WithoutCallbackJobsAreProcessedInPlace) {
    ASSERT_TRUE(makeDirs(QUORIX_TEMP_FOLDER));  // the daemon makes it at start
    // No activityCallback is set, so completed jobs are processed on the calling thread.
    IPPPrinterManager manager("Office", "");
    printer_t q1 = queueRecord("Q1");
    check(manager, &q1, false);

    int first = printJob("Q1");
    EXPECT_EQ(check(manager, &q1), 1);
    EXPECT_EQ(q1.lastJobId, first);
    // By default the completed-job processing measures the job on this thread.
    EXPECT_GE(logLinesContaining("job: " + std::to_string(first) + ", "), 1);

    g_processedInPlace = 0;
    // From here checkJobs calls processInPlace, once per completed job, passing it a connection.
    setCompletedJobProcessor(processInPlace);
    int second = printJob("Q1");
    EXPECT_EQ(check(manager, &q1), 1);
    EXPECT_EQ(g_processedInPlace, 1);
    EXPECT_TRUE(g_connectionGiven);
    EXPECT_EQ(q1.lastJobId, second);
    // Reset so later tests get the default processing again.
    setCompletedJobProcessor(nullptr);
}

TEST_F(PrinterListTest, NewestJobOfAllQueues) {
    printJob("Q3");
    int newest = printJob("Q2");
    holdJob("Q1");
    int held = holdJob("Q3");
    printer_t record = {};
    // procJobs looks across all queues: the newest job is the held one on Q3, created last, and
    // both its id and its queue go into the record.
    EXPECT_EQ(IPPPrinterManager::procJobs(&record), held);
    EXPECT_EQ(record.lastJobId, held);
    EXPECT_STREQ(record.cupsName, "Q3");
    EXPECT_GT(held, newest);
    EXPECT_GE(logLinesContaining("most recent job is " + std::to_string(held) + ", Q3"), 1);
}

TEST_F(PrinterListTest, HoldAndReleaseJob) {
    int job = holdJob("Q1");
    // Passing false lets the held job go on, which the completion wait then shows.
    EXPECT_TRUE(IPPPrinterManager::controlJob(job, false));
    EXPECT_TRUE(CupsScheduler::waitCompleted(job, 10));
    EXPECT_TRUE(IPPPrinterManager::controlPrinter("Q1", true));
    CupsScheduler::stop();
    // With the scheduler stopped the call fails and returns false.
    EXPECT_FALSE(IPPPrinterManager::controlJob(job, true));
}

}  // namespace

namespace {

// Queue names may hold characters that have a meaning in URIs.
class OddQueueNameTest : public JobCheckTest {
protected:
    // The one queue's name holds +, @, %, & and =, each of which means something in a URI.
    std::vector<std::string> queues() const override { return {"Desk+2@Room%41&x=y"}; }
};

INSTANTIATE_TEST_SUITE_P(BothListings, OddQueueNameTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "CupsJobList" : "GetJobs"; });

TEST_P(OddQueueNameTest, JobsFoundThroughTheEncodedPrinterUri) {
    printer_t printers[QUORIX_MAX_PRINTERS];
    IPPPrinterManager manager("Office", "");
    manager.activityCallback = receiveRecord;
    ASSERT_EQ(manager.getPrinterList(printers), 1);
    EXPECT_STREQ(printers[0].cupsName, "Desk+2@Room%41&x=y");
    // Each of these is percent-encoded: + as %2B, @ as %40, % as %25, & as %26 and = as %3D.
    EXPECT_STREQ(printers[0].printerUri, "ipp://localhost:631/printers/Desk%2B2%40Room%2541%26x%3Dy");
    printer_t& desk = printers[0];
    check(manager, &desk, false);
    int job = printJob("Desk+2@Room%41&x=y");
    CupsJobList list;
    ASSERT_TRUE(list.read());
    ASSERT_NE(list.find(job), nullptr);
    EXPECT_EQ(list.find(job)->queue, "Desk+2@Room%41&x=y");
    // A copy keeps the pre-check lastJobId, so checkListedJobs sees the same job as new and it is
    // handed over twice, once per path.
    printer_t listed = desk;
    WaitingJobList none;
    EXPECT_EQ(check(manager, &desk), 1);
    EXPECT_EQ(manager.checkListedJobs(&listed, list, nullptr, true, useCupsJobList(), &none), 1);
    EXPECT_EQ(receivedIds(), (std::vector<int>{job, job}));
}

}  // namespace

namespace {

// Adds raw queues in-process (far quicker than one lpadmin per queue).
void addQueues(const std::vector<std::string>& names) {
    // One connection is shared by every request; each queue is added with CUPS-Add-Modify-Printer
    // sent to /admin/.
    http_t* http = httpConnect2("localhost", 631, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000, nullptr);
    ASSERT_NE(http, nullptr);
    for (const auto& name : names) {
        char uri[256];
        // HTTP_URI_CODING_ALL percent-encodes the queue name inside the URI path.
        httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 631, "/printers/%s",
                         name.c_str());
        ipp_t* request = ippNewRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
        ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr, "file:///dev/null");
        ippAddBoolean(request, IPP_TAG_PRINTER, "printer-is-accepting-jobs", 1);
        ippAddInteger(request, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", IPP_PSTATE_IDLE);
        ippDelete(cupsDoRequest(http, request, "/admin/"));
        // Any status up to IPP_STATUS_OK_EVENTS_COMPLETE is a success code.
        ASSERT_LE(cupsLastError(), IPP_STATUS_OK_EVENTS_COMPLETE) << name << ": " << cupsLastErrorString();
    }
    httpClose(http);
}

// Held jobs submitted in-process.
std::vector<int> holdJobs(const std::string& queue, int count) {
    std::string file = documentFile();
    cups_option_t* options = nullptr;
    // "indefinite" holds each job until it is released; the one option set is reused for every
    // submission.
    int optionCount = cupsAddOption("job-hold-until", "indefinite", 0, &options);
    std::vector<int> ids;
    for (int i = 0; i < count; ++i) ids.push_back(cupsPrintFile(queue.c_str(), file.c_str(), "held", optionCount, options));
    cupsFreeOptions(optionCount, options);
    return ids;
}

class ManyQueuesTest : public PrinterListTest {
protected:
    std::vector<std::string> queues() const override { return {}; }
};

TEST_F(ManyQueuesTest, ListStopsAtItsBoundAndLongNamesAreCut) {
    std::vector<std::string> names;
    // With the bound of 100 the log line below names, the names run from P1000 to P1101, so the
    // last record kept is P1099.
    for (int i = 0; i < QUORIX_MAX_PRINTERS + 2; ++i) names.push_back("P" + std::to_string(1000 + i));
    addQueues(names);
    std::vector<printer_t> printers(QUORIX_MAX_PRINTERS + 1);
    // Sentinel in the one element past the bound, to show getPrinterList stops at
    // QUORIX_MAX_PRINTERS.
    printers[QUORIX_MAX_PRINTERS].lastJobId = 4242;
    std::string longComputerName(250, 'c');
    IPPPrinterManager manager(longComputerName.c_str(), "");
    ASSERT_EQ(manager.getPrinterList(printers.data()), QUORIX_MAX_PRINTERS);
    EXPECT_EQ(printers[QUORIX_MAX_PRINTERS].lastJobId, 4242) << "nothing written past the array";
    EXPECT_STREQ(printers[QUORIX_MAX_PRINTERS - 1].cupsName, "P1099");
    // The 250-character computer name makes "\\ccc…\P1000" longer than the name field, so it is
    // cut to the field size minus the terminator.
    EXPECT_EQ(strlen(printers[0].name), sizeof printers[0].name - 1);
    EXPECT_EQ(std::string(printers[0].name).rfind("\\\\ccc", 0), 0u);
    EXPECT_EQ(logLinesContaining("gpl: more than 100 queues, the list is cut"), 1);
    EXPECT_GE(logLinesContaining("device name cut"), 1);
}

// However many unfinished jobs a finished later job passes, each one is
// kept and handed over once it ends.
TEST_F(PrinterListTest, WaitingJobsAreNotBounded) {
    IPPPrinterManager manager("Office", "");
    manager.activityCallback = receiveRecord;
    received().clear();
    printer_t q1 = queueRecord("Q1");
    WaitingJobList waiting;
    manager.checkJobs(&q1, nullptr, false, true, &waiting);
    std::vector<int> held = holdJobs("Q1", 70);
    ASSERT_GT(held.back(), held.front());
    int later = printJob("Q1");
    // All 70 held jobs are older than the finished later job, so each one is kept on the waiting
    // list and none is dropped.
    EXPECT_EQ(manager.checkJobs(&q1, nullptr, true, true, &waiting), 1);
    EXPECT_EQ(q1.lastJobId, later);
    EXPECT_EQ(waiting, WaitingJobList(held.begin(), held.end()));
    EXPECT_EQ(logLinesContaining("will not be tracked"), 0);
    releaseJob(held.back());
    ASSERT_TRUE(CupsScheduler::waitCompleted(held.back(), 10));
    EXPECT_EQ(manager.checkJobs(&q1, nullptr, true, true, &waiting), 1);
    EXPECT_EQ(receivedIds(), (std::vector<int>{later, held.back()}));
    // Releasing the last held job hands it over alone, leaving 69 of the 70 waiting.
    EXPECT_EQ(waiting.size(), 69u);
}

}  // namespace
