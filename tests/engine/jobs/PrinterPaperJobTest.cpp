// Real jobs where the printer itself interprets the document (a PostScript
// printer's queue, the raw queue, a job sent raw): the paper is what the
// document asked for, else the job's, else the queue's default; an image
// never prints on no paper; and a document's copies are held to the
// scheduler's bound. One case per job, each in its own scheduler.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "ActivityJobTest.h"
#include "Sandbox.h"
#include "TestDocuments.h"

using namespace qxtest;

namespace {

struct PaperJob {
    const char* name;  // letters, digits and '_' only: the case's name
    const char* queue;
    const char* file;
    std::vector<std::string> options;
    std::map<std::string, std::string> expected;
};

// The case's name, not its bytes, in the test's description.
void PrintTo(const PaperJob& job, std::ostream* out) { *out << job.name; }

// Three red pages that ask for no paper at all.
const char kNoSize[] =
    "%!PS\n1 0 0 setrgbcolor 3 { 100 100 200 200 rectfill showpage } repeat\n";
// One page that asks for more copies than any scheduler lets a job have.
const char kManyCopies[] = "%!PS\n<< /NumCopies 2147483647 >> setpagedevice\n100 100 moveto 200 200 lineto stroke showpage\n";

class PrinterPaperJobTest : public ActivityJobTest, public ::testing::WithParamInterface<PaperJob> {
protected:
    // R: no driver, A4 its default paper. D: Generic PostScript, a
    // PostScript printer whose default paper is Letter.
    std::vector<std::string> queues() const override { return {"Q1", "R", "D:duplex"}; }

    void SetUp() override {
        ActivityJobTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(runCommand({"lpadmin", "-h", "localhost:631", "-p", "R", "-o", "media-default=iso_a4_210x297mm"})
                      .exitStatus,
                  0);
        TestPage a3, a4;
        a3.width = 842;
        a3.height = 1191;
        a3.paint = a4.paint = redBox();
        ASSERT_TRUE(writeDocument("/tmp/a3.ps", makePostScript({a3, a3}), false));
        ASSERT_TRUE(writeDocument("/tmp/a4.ps", makePostScript({a4, a4}), false));
        ASSERT_TRUE(writeFile("/tmp/three.ps", kNoSize));
        ASSERT_TRUE(writeFile("/tmp/copies.ps", kManyCopies));
        CommandResult made = runCommand({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=png16m", "-r20",
                                         "-g160x120", "-sOutputFile=/tmp/photo.png", "-c",
                                         "1 0 0.2 setrgbcolor 0 0 600 600 rectfill showpage"});
        ASSERT_EQ(made.exitStatus, 0) << made.output;
    }
};

TEST_P(PrinterPaperJobTest, BilledAsPrinted) {
    const PaperJob& job = GetParam();
    const int jobId = CupsScheduler::submit(job.queue, {job.file}, job.options);
    ASSERT_GT(jobId, 0);
    copyToTemp(jobId);
    ASSERT_EQ(processResult(jobId), kJobHandled);
    auto document = elementAttributes(activityPath(jobId), "document");
    ASSERT_FALSE(document.empty());
    for (const auto& [key, value] : job.expected) EXPECT_EQ(document[key], value) << key;
}

const std::map<std::string, std::string> kLetter = {{"width", "2159"}, {"length", "2794"}};
const std::map<std::string, std::string> kA4 = {{"width", "2100"}, {"length", "2970"}};

INSTANTIATE_TEST_SUITE_P(
    Jobs, PrinterPaperJobTest,
    ::testing::Values(
        // A PostScript printer takes the paper the document asks for where
        // the job names none; its own default where the document asks none.
        PaperJob{"PostScriptPrinter_DocumentAsksA3", "D", "/tmp/a3.ps", {},
                 {{"width", "2970"}, {"length", "4201"}, {"pages", "2"}}},
        PaperJob{"PostScriptPrinter_DocumentAsksA4", "D", "/tmp/a4.ps", {}, {{"width", "2099"}, {"length", "2970"}}},
        PaperJob{"PostScriptPrinter_DocumentAsksNone", "D", "/tmp/three.ps", {}, kLetter},
        PaperJob{"PostScriptPrinter_JobNamesA4", "D", "/tmp/a3.ps", {"-o", "media=A4"},
                 {{"width", "2099"}, {"length", "2970"}}},
        // A raw job whose document names no size: the job's media, else the
        // queue's default.
        PaperJob{"RawJob_JobsMedia", "R", "/tmp/three.ps", {"-o", "media=na_letter_8.5x11in", "-o", "raw"},
                 {{"width", "2159"}, {"length", "2794"}, {"pages", "3"}}},
        PaperJob{"RawQueue_JobsMedia", "R", "/tmp/three.ps", {"-o", "media=na_letter_8.5x11in"}, kLetter},
        PaperJob{"RawJob_TheQueuesDefault", "D", "/tmp/three.ps", {"-o", "raw"}, kLetter},
        PaperJob{"RawJob_TheDocumentsOwnSize", "R", "/tmp/a3.ps", {"-o", "media=na_letter_8.5x11in", "-o", "raw"},
                 {{"width", "2970"}, {"length", "4201"}}},
        // An image on the raw queue names no paper of its own.
        PaperJob{"RawQueue_ImageOnTheQueuesDefault", "R", "/tmp/photo.png", {}, kA4},
        PaperJob{"RawQueue_ImageOnTheJobsMedia", "R", "/tmp/photo.png", {"-o", "media=iso_a5_148x210mm"},
                 {{"width", "1480"}, {"length", "2100"}}},
        // Copies from any route are held to the scheduler's bound.
        PaperJob{"RawQueue_DocumentCopiesBounded", "R", "/tmp/copies.ps", {}, {{"copies", "9999"}, {"pages", "1"}}},
        PaperJob{"PostScriptPrinter_DocumentCopiesBounded", "D", "/tmp/copies.ps", {}, {{"copies", "9999"}}},
        PaperJob{"RawQueue_PrintDialogCopiesBounded", "R", "/tmp/a4.ps",
                 {"-o", "com.apple.print.PrintSettings.PMCopies..n.=2147483647"},
                 {{"copies", "9999"}, {"pages", "2"}}}),
    [](const ::testing::TestParamInfo<PaperJob>& info) { return std::string(info.param.name); });

}  // namespace
