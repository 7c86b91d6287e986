// Real jobs whose document looks at its temporary folder: wherever the job's
// data is run (the queue's filter chain, the document kit), the document
// sees what it sees in the scheduler's own filters, and the scheduler's
// temporary folder is never written by the measurement.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ActivityJobTest.h"
#include "PrintFilterChain.h"
#include "Preferences.h"
#include "Sandbox.h"
#include "TestDocuments.h"

using namespace qxtest;

namespace {

const char kSchedulerTemp[] = "/var/spool/cups/tmp";

// Twenty pages: red where a temporary file of the interpreter lands in the
// scheduler's temporary folder, grey elsewhere.
const char kRedAtTheScheduler[] =
    "%!PS-Adobe-3.0\n%%Pages: 20\n%%EndComments\n"
    "null (w) .tempfile closefile (/var/spool/cups/tmp/) anchorsearch { pop pop true } { pop false } ifelse\n"
    "/atScheduler exch def\n"
    "20 { atScheduler { 1 0 0 setrgbcolor } { 0.5 setgray } ifelse 100 100 200 200 rectfill showpage } repeat\n"
    "%%EOF\n";

// What a document can learn of the run it is in, written on its pages one
// fact a line: its page device, the system parameters, the folder of a
// temporary file, whether it can read the environment. Figures that are a
// run's own use of memory (the caches' fill levels) are left out.
const char kView[] =
    "%!PS-Adobe-3.0\n%%Pages: (atend)\n%%EndComments\n"
    "/Courier findfont 6 scalefont setfont /y 770 def /buffer 2000 string def\n"
    "/text { dup type /stringtype eq { } { dup type /arraytype eq 1 index type /packedarraytype eq or\n"
    "  { ([) exch { text concatstrings ( ) concatstrings } forall (]) concatstrings }\n"
    "  { dup type /dicttype eq { length buffer cvs (dict ) exch concatstrings } { buffer cvs } ifelse } ifelse\n"
    "  } ifelse dup length string copy } def\n"
    "/line { 20 y moveto show /y y 8 sub def y 30 lt { showpage /y 770 def } if } def\n"
    "/fact { exch text ( ) concatstrings exch text concatstrings concatstrings line } def\n"
    "currentpagedevice { (pagedevice ) 3 1 roll fact } forall\n"
    "currentsystemparams { 1 index text (Cur) anchorsearch { pop pop pop pop } { pop (system ) 3 1 roll fact } ifelse"
    " } forall\n"
    "null (w) .tempfile closefile dup length 6 sub 0 exch getinterval (tempfile ) exch concatstrings line\n"
    "(getenv ) systemdict /getenv known text concatstrings line\n"
    "showpage\n%%EOF\n";

// The scheduler's temporary folder's names; the filter chain with its
// filter starter, as the tracking daemon runs it.
class SchedulerTempTest : public ActivityJobTest {
protected:
    void SetUp() override {
        ActivityJobTest::SetUp();
        const std::string tracking = programPath("quorixtracking");
        quorix::PrintFilterChain::useFilterStarter(tracking.substr(0, tracking.rfind('/') + 1) + "quorixfilter");
    }

    static std::vector<std::string> schedulerTempFiles() {
        std::vector<std::string> names;
        DIR* dir = opendir(kSchedulerTemp);
        while (dirent* entry = dir ? readdir(dir) : nullptr)
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        if (dir) closedir(dir);
        std::sort(names.begin(), names.end());
        return names;
    }
};

// C: a colour PDF printer; X: colour PCL-XL. The scheduler turns PostScript
// into PDF on both.
class SchedulerTempJobTest : public SchedulerTempTest, public ::testing::WithParamInterface<const char*> {
protected:
    std::vector<std::string> queues() const override { return {"Q1", "C:colorpdf", "X:pxl"}; }
};

TEST_P(SchedulerTempJobTest, ADocumentFindsTheSchedulersTemporaryFolder) {
    Preferences::g_LogMask = 6;
    ASSERT_TRUE(writeFile("/tmp/red-at-scheduler.ps", kRedAtTheScheduler));
    const int jobId = CupsScheduler::submit(GetParam(), {"/tmp/red-at-scheduler.ps"});
    ASSERT_GT(jobId, 0);
    copyToTemp(jobId);
    const std::vector<std::string> leftByScheduler = schedulerTempFiles();

    EXPECT_EQ(processResult(jobId), kJobHandled);
    auto document = elementAttributes(activityPath(jobId), "document");
    EXPECT_EQ(document["pages"], "20");
    EXPECT_EQ(document["colorsheets"], "20");
    EXPECT_EQ(schedulerTempFiles(), leftByScheduler) << "the measurement wrote in the scheduler's folder";
}

INSTANTIATE_TEST_SUITE_P(QueuesThatInterpretPostScript, SchedulerTempJobTest, ::testing::Values("C", "X"));

// The document's whole view, printed by the scheduler on a PDF printer
// whose output lands in a file, and printed by the tracker's filter chain
// for the same queue: line for line the same.
class DocumentViewTest : public SchedulerTempTest {};

std::vector<std::string> sortedTextLines(const std::string& pdf) {
    std::string data = pdf.substr(std::min(pdf.size(), pdf.find("%PDF")));
    EXPECT_TRUE(writeFile("/tmp/view.pdf", data));
    CommandResult text = runCommand({"pdftotext", "-layout", "/tmp/view.pdf", "-"});
    EXPECT_EQ(text.exitStatus, 0) << text.output;
    std::vector<std::string> lines;
    std::istringstream in(text.output);
    for (std::string line; std::getline(in, line);) {
        line.erase(0, line.find_first_not_of(" \f"));
        if (!line.empty()) lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST_F(DocumentViewTest, TheDocumentSeesTheSameUnderTheSchedulerAndTheTracker) {
    const std::string printed = "/tmp/view-at-scheduler.pdf";
    ASSERT_EQ(runCommand({"lpadmin", "-h", "localhost:631", "-p", "V", "-E", "-v", "file://" + printed, "-P",
                          "/usr/share/ppd/cupsfilters/HP-Color_LaserJet_CM3530_MFP-PDF.ppd"})
                  .exitStatus,
              0);
    ASSERT_TRUE(writeFile("/tmp/view.ps", kView));
    const int jobId = CupsScheduler::submit("V", {"/tmp/view.ps"});
    ASSERT_GT(jobId, 0);
    ASSERT_TRUE(CupsScheduler::waitCompleted(jobId, 60));
    const std::vector<std::string> atScheduler = sortedTextLines(readFile(printed));
    ASSERT_TRUE(std::find(atScheduler.begin(), atScheduler.end(), std::string("tempfile ") + kSchedulerTemp +
                                                                       "/gs_") != atScheduler.end());

    const std::vector<std::string> leftByScheduler = schedulerTempFiles();
    int document = open("/tmp/view.ps", O_RDONLY | O_CLOEXEC);
    int ppd = open("/run/cupsd-sbx/etc/ppd/V.ppd", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(document, 0);
    ASSERT_GE(ppd, 0);
    quorix::FilterChainRequest request;
    request.documentFd = document;
    request.ppdFd = ppd;
    int output = quorix::PrintFilterChain::run(request);
    close(document);
    close(ppd);
    ASSERT_GE(output, 0);
    std::string tracked;
    char buffer[65536];
    for (ssize_t n; (n = read(output, buffer, sizeof buffer)) > 0;) tracked.append(buffer, static_cast<size_t>(n));
    close(output);
    EXPECT_EQ(sortedTextLines(tracked), atScheduler);
    EXPECT_EQ(schedulerTempFiles(), leftByScheduler) << "the measurement wrote in the scheduler's folder";
}

}  // namespace
