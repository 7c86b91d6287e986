// The CSV report of every CUPS job.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "EngineTestSupport.h"

using namespace qxtest;
using namespace enginetest;

namespace {

const std::string kHeader =
    "jobid, jobname, datetime, printer, pm_copies, pm_totalsides, copies, pages, width, length, "
    "pagesize, media\r\n";

class JobReportTest : public CupsSchedulerTest {
protected:
    void SetUp() override {
        CupsSchedulerTest::SetUp();
        setenv("TZ", "UTC", 1);
        tzset();
    }
    static std::vector<std::string> rows(const std::string& report) {
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t end; (end = report.find("\r\n", start)) != std::string::npos; start = end + 2)
            lines.push_back(report.substr(start, end - start));
        EXPECT_EQ(start, report.size()) << "every line ends in CR LF";
        return lines;
    }
    static std::string rowOf(const std::string& report, int job) {
        for (const auto& row : rows(report))
            if (row.rfind("\"" + std::to_string(job) + "\",", 0) == 0) return row;
        return "";
    }
    // Submits a job with exactly these job attributes through ipptool.
    static int submitWithAttributes(const std::string& queue, const std::vector<std::string>& attributes,
                                    const std::string& file = documentFile(), const std::string& format = "text/plain") {
        std::string test = "{\n NAME \"print\"\n OPERATION Print-Job\n GROUP operation-attributes-tag\n"
                           " ATTR charset attributes-charset utf-8\n ATTR language attributes-natural-language en\n"
                           " ATTR uri printer-uri $uri\n ATTR name requesting-user-name bob\n"
                           " ATTR mimeMediaType document-format " + format + "\n GROUP job-attributes-tag\n";
        for (const auto& a : attributes) test += " ATTR " + a + "\n";
        test += " FILE $filename\n STATUS successful-ok\n DISPLAY job-id\n}\n";
        writeFile("/tmp/print.test", test);
        auto r = runCommand({"ipptool", "-t", "-f", file, "ipp://localhost:631/printers/" + queue,
                             "/tmp/print.test"});
        EXPECT_EQ(r.exitStatus, 0) << r.output;
        std::vector<int> ids;
        cups_job_t* jobs = nullptr;
        int n = cupsGetJobs(&jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
        int newest = -1;
        for (int i = 0; i < n; ++i) newest = std::max(newest, jobs[i].id);
        cupsFreeJobs(n, jobs);
        EXPECT_TRUE(CupsScheduler::waitCompleted(newest, 10));
        return newest;
    }
};

TEST_F(JobReportTest, NoJobsGivesTheHeaderAlone) {
    IPPPrinterManager manager("", "");
    EXPECT_EQ(manager.getJobList(), kHeader);
}

TEST_F(JobReportTest, EveryJobOneRow) {
    int plain = printJob("Q1", {"-t", "Plain job"});
    int twoCopies = printJob("Q2", {"-n", "2"});
    int held = holdJob("Q3");
    int cancelled = holdJob("Q3");
    cancelJob(cancelled);
    IPPPrinterManager manager("", "");
    std::string report = manager.getJobList();
    std::vector<std::string> lines = rows(report);
    ASSERT_EQ(lines.size(), 5u) << report;
    EXPECT_EQ(lines[0] + "\r\n", kHeader);
    for (int job : {plain, twoCopies, held, cancelled}) EXPECT_NE(rowOf(report, job), "") << job;

    std::string row = rowOf(report, plain);
    EXPECT_EQ(row.rfind("\"" + std::to_string(plain) + "\", \"Plain job\", \"20", 0), 0u) << row;
    EXPECT_NE(row.find("\", \"\", \"-1\", \"-1\", \"1\", \"1\", \"0\", \"0\", \"\", \"\""), std::string::npos) << row;
    // Twelve fields: eleven separators.
    size_t separators = 0;
    for (size_t at = 0; (at = row.find("\", \"", at)) != std::string::npos; ++at) ++separators;
    EXPECT_EQ(separators, 11u) << row;
    // copies 2 and no sheets counted: 2 copies of 1 page.
    EXPECT_NE(rowOf(report, twoCopies).find("\"-1\", \"-1\", \"2\", \"1\""), std::string::npos);
}

TEST_F(JobReportTest, CountsAndSizesFromJobAttributes) {
    struct Case { std::vector<std::string> attributes; std::string expectedTail; };
    const Case cases[] = {
        {{"name com.apple.print.PrintSettings.PMCopies..n. 3",
          "name com.apple.print.PrintSettings.PMTotalSidesImaged..n. 12", "keyword media iso_a4_210x297mm"},
         "\"3\", \"12\", \"3\", \"4\", \"2100\", \"2970\", \"\", \"iso_a4_210x297mm\""},
        // The print dialog's copies are held to the scheduler's bound.
        {{"name com.apple.print.PrintSettings.PMCopies..n. 2147483647", "keyword media na_letter_8.5x11in"},
         "\"2147483647\", \"-1\", \"9999\", \"1\", \"2159\", \"2794\", \"\", \"na_letter_8.5x11in\""},
        {{"keyword Media 8.5*11", "keyword media Letter", "name HPAutoScaling Fit"},
         "\"-1\", \"-1\", \"1\", \"1\", \"2032\", \"2794\", \"Fit\", \"Letter\""},
        {{"keyword media letter", "name HPAutoScaling off", "name DestinationPrinterID P-17"},
         "\"P-17\", \"-1\", \"-1\", \"1\", \"1\", \"2159\", \"2794\", \"\", \"letter\""},
    };
    IPPPrinterManager manager("", "");
    std::vector<int> ids;
    for (const auto& c : cases) ids.push_back(submitWithAttributes("Q1", c.attributes));
    std::string report = manager.getJobList();
    for (size_t i = 0; i < ids.size(); ++i) {
        std::string row = rowOf(report, ids[i]);
        ASSERT_GE(row.size(), cases[i].expectedTail.size()) << row;
        EXPECT_EQ(row.substr(row.size() - cases[i].expectedTail.size()), cases[i].expectedTail) << row;
    }
}

// A queue with a driver, whose filters count the sheets a job printed.
class JobReportSheetsTest : public JobReportTest {
protected:
    std::vector<std::string> queues() const override { return {"P1:ps"}; }
};

TEST_F(JobReportSheetsTest, MissingCopiesCountAsOneCopy) {
    std::string fivePages = "%!PS-Adobe-3.0\n%%Pages: 5\n%%EndComments\n";
    for (int page = 1; page <= 5; ++page)
        fivePages += "%%Page: " + std::to_string(page) + " " + std::to_string(page) +
                     "\n/Helvetica findfont 12 scalefont setfont 72 72 moveto (page) show showpage\n";
    fivePages += "%%EOF\n";
    const std::string file = documentFile("five.ps", fivePages);
    struct Case { const char* name; std::vector<std::string> attributes; std::string counts; };
    const Case cases[] = {
        {"no copies attribute", {}, "\"-1\", \"-1\", \"1\", \"5\""},
        {"two copies", {"integer copies 2"}, "\"-1\", \"-1\", \"2\", \"5\""},
    };
    std::vector<int> ids;
    for (const auto& c : cases) ids.push_back(submitWithAttributes("P1", c.attributes, file, "application/postscript"));
    IPPPrinterManager manager("", "");
    std::string report = manager.getJobList();
    for (size_t i = 0; i < ids.size(); ++i) {
        std::string row = rowOf(report, ids[i]);
        EXPECT_NE(row.find(cases[i].counts), std::string::npos) << cases[i].name << ": " << row;
    }
}

TEST_F(JobReportTest, QuotesInValuesStayInsideTheirField) {
    int job = printJob("Q1", {"-t", "Budget \"2026\", draft"});
    IPPPrinterManager manager("", "");
    std::string row = rowOf(manager.getJobList(), job);
    EXPECT_NE(row.find("\"Budget \"\"2026\"\", draft\""), std::string::npos) << row;
}

TEST_F(JobReportTest, UnreachableScheduler) {
    CupsScheduler::stop();
    IPPPrinterManager manager("", "");
    EXPECT_EQ(manager.getJobList(), "ERR_IPP_CONNECT");
}

}  // namespace
