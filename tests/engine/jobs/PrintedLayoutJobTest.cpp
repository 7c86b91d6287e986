// Real jobs on driver queues of the private scheduler, made from PPDs the
// system ships: the bill is what the printer printed. Pages per sheet, page
// selection, banners, images and text, the paper printed on, monochrome
// printers, jobs stopped before they printed and two-sided copies, each
// checked against the scheduler's own count of printed sides where it keeps
// one; and the raw queue, where the options do not reach a filter.
#include <gtest/gtest.h>

#include <cups/cups.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "ActivityJobTest.h"
#include "Preferences.h"
#include "Sandbox.h"
#include "TestDocuments.h"

using namespace qxtest;

namespace {

// PostScript that prints ten red pages, or one blank page when the test
// (PostScript that leaves a boolean) holds.
std::string measurementAware(const std::string& test) {
    return "%!PS-Adobe-3.0\n%%Pages: (atend)\n%%EndComments\n" + test +
           " { showpage } { 10 { 1 0 0 setrgbcolor 100 100 200 200 rectfill showpage } repeat } ifelse\n"
           "%%Trailer\n%%EOF\n";
}

class PrintedLayoutJobTest : public ActivityJobTest {
protected:
    // R: no driver. D: Generic PostScript with its duplexer (Letter).
    // M: monochrome LaserJet. C: a colour PDF printer (Letter). X: colour
    // PCL-XL, its default paper set to A4 below. B: C's driver, with an end
    // banner for every job by default. G: X's driver, printing grey by
    // default. P: Generic PostScript, its duplexer not installed. E: X's
    // driver, for a job whose filter fails (the scheduler stops the job).
    // N (made below): a PDF printer without any two-sided option.
    std::vector<std::string> queues() const override {
        return {"Q1", "R", "D:duplex", "M:mono", "C:colorpdf", "X:pxl", "B:colorpdf", "G:pxl", "P:ps", "E:pxl"};
    }

    // The scheduler's count of the job's printed sides (-1 when it has none).
    static int impressionsCounted(int jobId) { return jobInteger(jobId, "job-impressions-completed"); }

    // An integer or enum attribute of the job (-1 when it has none).
    static int jobInteger(int jobId, const char* name) {
        http_t* http = httpConnect2("localhost", 631, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000,
                                    nullptr);
        if (!http) return -1;
        ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
        std::string uri = "ipp://localhost:631/jobs/" + std::to_string(jobId);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
        ipp_t* response = cupsDoRequest(http, request, "/");
        ipp_attribute_t* attr = response ? ippFindAttribute(response, name, IPP_TAG_ZERO) : nullptr;
        int count = attr ? ippGetInteger(attr, 0) : -1;
        ippDelete(response);
        httpClose(http);
        return count;
    }
};

struct Row {
    const char* name;
    const char* queue;
    std::vector<std::string> files;
    std::vector<std::string> options;
    // Attributes of the document element; an empty map: no document at all.
    std::map<std::string, std::string> expected;
    // The scheduler counts the sides the bill names (copies x pages).
    bool matchesSchedulerCount;
    bool colourDetection = true;
    // The scheduler stops the job (its filter failed); it is then cancelled.
    bool cancelledOnceStopped = false;
};

TEST_F(PrintedLayoutJobTest, TheBillIsWhatThePrinterPrinted) {
    ASSERT_EQ(runCommand({"lpadmin", "-h", "localhost:631", "-p", "X", "-o", "PageSize=A4"}).exitStatus, 0);
    ASSERT_EQ(runCommand({"lpadmin", "-h", "localhost:631", "-p", "B", "-o", "job-sheets-default=none,standard"})
                  .exitStatus,
              0);
    ASSERT_EQ(runCommand({"lpadmin", "-h", "localhost:631", "-p", "G", "-o", "print-color-mode-default=monochrome"})
                  .exitStatus,
              0);
    // N: the generic PDF printer's driver without its two-sided option.
    const std::string pdfDriver = readFile("/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd");
    ASSERT_FALSE(pdfDriver.empty());
    std::string oneSided;
    for (size_t at = 0, end; at < pdfDriver.size(); at = end + 1) {
        end = pdfDriver.find('\n', at);
        if (end == std::string::npos) end = pdfDriver.size();
        std::string line = pdfDriver.substr(at, end - at);
        if (line.find("Duplex") == std::string::npos) oneSided += line + "\n";
    }
    ASSERT_TRUE(writeFile("/tmp/one-sided.ppd", oneSided));
    ASSERT_EQ(runCommand({"lpadmin", "-h", "localhost:631", "-p", "N", "-E", "-v", "file:///dev/null", "-P",
                          "/tmp/one-sided.ppd"})
                  .exitStatus,
              0);
    Preferences::g_LogMask = 6;

    // 17 Letter pages, colour on pages 3, 6, 9, 12 and 15; 5 A4 PostScript
    // pages, colour on pages 2 and 4; 3 A4 PDF pages in black; a red JPEG, a
    // green PNG and 130 lines of text.
    TestPage letter, a4, red, redA4;
    letter.width = red.width = 612;
    letter.height = red.height = 792;
    red.paint = redA4.paint = redBox();
    std::vector<TestPage> seventeen(17, letter);
    for (int page = 3; page <= 17; page += 3) seventeen[page - 1] = red;
    ASSERT_TRUE(writeDocument("/tmp/seventeen.pdf", makePostScript(seventeen), true));
    ASSERT_TRUE(writeDocument("/tmp/five.ps", makePostScript({a4, redA4, a4, redA4, a4}), false));
    ASSERT_TRUE(writeDocument("/tmp/three-a4.pdf", makePostScript({a4, a4, a4}), true));
    for (const auto& image : {std::make_pair("jpeg", "/tmp/photo.jpg"), std::make_pair("png16m", "/tmp/photo.png")}) {
        CommandResult made = runCommand({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE",
                                         std::string("-sDEVICE=") + image.first, "-r20", "-g160x120",
                                         std::string("-sOutputFile=") + image.second, "-c",
                                         "1 0 0.2 setrgbcolor 0 0 600 600 rectfill showpage"});
        ASSERT_EQ(made.exitStatus, 0) << made.output;
    }
    // A grey PNG, and TIFFs of three pages in colour and in grey.
    const std::vector<std::pair<std::string, std::string>> images = {
        {"pnggray", "/tmp/grey.png"}, {"tiff24nc", "/tmp/three.tif"}, {"tiffgray", "/tmp/three-grey.tif"}};
    for (const auto& image : images) {
        CommandResult made = runCommand({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=" + image.first,
                                         "-r20", "-g160x120", "-sOutputFile=" + image.second, "-c",
                                         "3 { 0 0.5 1 setrgbcolor 0 0 600 600 rectfill showpage } repeat"});
        ASSERT_EQ(made.exitStatus, 0) << made.output;
    }
    // Three pages that are red only when the resolution passes the test
    // (as it does at the printer) and blank otherwise.
    for (const auto& test : {std::make_pair("/tmp/below-600-blank.ps", "600 ge"),
                             std::make_pair("/tmp/below-300-blank.ps", "300 ge"),
                             std::make_pair("/tmp/red-at-300-only.ps", "300 eq")}) {
        ASSERT_TRUE(writeFile(test.first, std::string("%!PS-Adobe-3.0\n%%Pages: 3\n%%EndComments\n"
                                                      "3 { currentpagedevice /HWResolution get 0 get ") +
                                              test.second +
                                              " { 1 0 0 setrgbcolor 100 100 200 200 rectfill } if showpage } "
                                              "repeat\n%%EOF\n"));
    }
    // Ten red pages, or one blank page where the document sees that it is
    // not in the scheduler's own conversion: the settings it makes by name,
    // the kit's page device, or the kit's device.
    const std::vector<std::pair<std::string, std::string>> tells = {
        {"/tmp/tell-interpolate.ps", "systemdict /NOINTERPOLATE known not"},
        {"/tmp/tell-fast-colour.ps",
         "currentpagedevice /UseFastColor known { currentpagedevice /UseFastColor get } { false } ifelse"},
        {"/tmp/tell-band-list.ps", "currentpagedevice /BandListStorage known"},
        {"/tmp/tell-device.ps", "currentpagedevice /OutputDevice get /cups eq"},
    };
    std::string anyTell = "false";
    for (const auto& tell : tells) {
        ASSERT_TRUE(writeFile(tell.first, measurementAware(tell.second)));
        anyTell += " " + tell.second + " or";
    }
    ASSERT_TRUE(writeFile("/tmp/tell-any.ps", measurementAware(anyTell)));
    // The same, ending in an error: the filters fail after printing it.
    ASSERT_TRUE(writeFile("/tmp/tell-then-fail.ps", "%!PS\n" + tells[0].second +
                                                         " { showpage } { 10 { 1 0 0 setrgbcolor 100 100 200 200 "
                                                         "rectfill showpage } repeat } ifelse\nnosuchname\n"));
    std::string text;
    for (int line = 1; line <= 130; ++line) text += "line " + std::to_string(line) + " of a plain text\n";
    ASSERT_TRUE(writeFile("/tmp/note.txt", text));

    const std::string pdf17 = "/tmp/seventeen.pdf";
    const char* const kPMCopies = "com.apple.print.PrintSettings.PMCopies..n.=4";
    const char* const kPMSides = "com.apple.print.PrintSettings.PMTotalSidesImaged..n.=8";
    const std::vector<Row> rows = {
        {"number-up 2", "D", {pdf17}, {"-o", "number-up=2"},
         {{"copies", "1"}, {"pages", "9"}, {"colorsheets", "5"}, {"width", "2159"}, {"length", "2794"}}, true},
        {"number-up 4", "D", {pdf17}, {"-o", "number-up=4"},
         {{"copies", "1"}, {"pages", "5"}, {"colorsheets", "4"}}, true},
        {"number-up 4, colour detection off", "D", {pdf17}, {"-o", "number-up=4"},
         {{"copies", "1"}, {"pages", "5"}, {"colorsheets", "-1"}}, true, false},
        {"page-ranges", "D", {pdf17}, {"-o", "page-ranges=2-5"},
         {{"copies", "1"}, {"pages", "4"}, {"colorsheets", "1"}}, true},
        {"page-set odd", "D", {pdf17}, {"-o", "page-set=odd"},
         {{"copies", "1"}, {"pages", "9"}, {"colorsheets", "3"}}, true},
        {"page-ranges and number-up with copies", "D", {pdf17},
         {"-n", "2", "-o", "page-ranges=2-5", "-o", "number-up=2"},
         {{"copies", "2"}, {"pages", "4"}, {"colorsheets", "6"}}, true},
        {"number-up with duplex", "D", {pdf17}, {"-o", "number-up=2", "-o", "sides=two-sided-long-edge"},
         {{"copies", "1"}, {"pages", "9"}, {"colorsheets", "5"}, {"duplex_count", "4"}}, true},
        {"two-sided copies start on a sheet of their own", "D", {pdf17},
         {"-n", "2", "-o", "sides=two-sided-long-edge", "-o", "collate=true"},
         {{"copies", "2"}, {"pages", "17"}, {"colorsheets", "10"}, {"duplex_count", "16"}}, false},
        {"odd pages, two-sided copies", "D", {pdf17},
         {"-n", "2", "-o", "page-set=odd", "-o", "sides=two-sided-long-edge"},
         {{"copies", "2"}, {"pages", "9"}, {"colorsheets", "6"}, {"duplex_count", "8"}}, false},
        {"A4 PDF on a Letter PDF printer", "C", {"/tmp/three-a4.pdf"}, {},
         {{"pages", "3"}, {"colorsheets", "0"}, {"width", "2159"}, {"length", "2794"}}, true},
        {"start banner", "D", {"/tmp/five.ps"}, {"-o", "job-sheets=standard,none"},
         {{"pages", "6"}, {"colorsheets", "2"}, {"width", "2159"}, {"length", "2794"}}, true},
        {"end banner", "X", {pdf17}, {"-o", "job-sheets=none,standard"},
         {{"pages", "18"}, {"colorsheets", "5"}, {"width", "2099"}, {"length", "2970"}}, true},
        // Banners are sheets of the job, printed once whatever its copies.
        {"banners at both ends with copies", "D", {"/tmp/five.ps"}, {"-n", "2", "-o", "job-sheets=standard,standard"},
         {{"copies", "1"}, {"pages", "12"}, {"colorsheets", "4"}}, true},
        {"the queue's default end banner", "B", {"/tmp/three-a4.pdf"}, {},
         {{"pages", "4"}, {"colorsheets", "0"}, {"width", "2159"}, {"length", "2794"}}, true},
        {"JPEG", "D", {"/tmp/photo.jpg"}, {},
         {{"pages", "1"}, {"colorsheets", "1"}, {"width", "2159"}, {"length", "2794"}}, true},
        {"PNG", "C", {"/tmp/photo.png"}, {},
         {{"pages", "1"}, {"colorsheets", "1"}, {"width", "2159"}, {"length", "2794"}}, true},
        {"plain text", "D", {"/tmp/note.txt"}, {},
         {{"pages", "3"}, {"colorsheets", "0"}, {"width", "2159"}, {"length", "2794"}}, true},
        {"pretty-printed text", "D", {"/tmp/note.txt"}, {"-o", "prettyprint"},
         {{"pages", "2"}, {"colorsheets", "0"}}, true},
        {"an image at three times the page", "C", {"/tmp/photo.jpg"}, {"-o", "scaling=300"},
         {{"pages", "9"}, {"colorsheets", "9"}}, true},
        {"media A3", "X", {pdf17}, {"-o", "media=A3"},
         {{"pages", "17"}, {"colorsheets", "5"}, {"width", "2970"}, {"length", "4201"}, {"pagesizeref", "A3"}},
         true},
        {"media A4 fit-to-page", "D", {pdf17}, {"-o", "media=A4", "-o", "fit-to-page"},
         {{"pages", "17"}, {"colorsheets", "5"}, {"width", "2099"}, {"length", "2970"}, {"pagesizeref", "A4"}},
         true},
        {"monochrome printer with copies", "M", {pdf17}, {"-n", "3"},
         {{"copies", "3"}, {"pages", "17"}, {"colorsheets", "0"}, {"color", "0"}}, true},
        {"Mac copies and sides below the scheduler's count", "D", {"/tmp/five.ps"},
         {"-n", "4", "-o", kPMCopies, "-o", kPMSides}, {{"copies", "4"}, {"pages", "5"}, {"colorsheets", "8"}}, true},
        {"a colour model the driver has, with number-up", "X", {pdf17}, {"-o", "ColorModel=Gray", "-o", "number-up=2"},
         {{"pages", "9"}, {"colorsheets", "0"}}, true},
        {"a colour model the driver does not have", "D", {pdf17}, {"-o", "CNColorMode=mono"},
         {{"pages", "17"}, {"colorsheets", "5"}}, true},
        {"a colour mode the driver turns grey", "X", {pdf17}, {"-o", "print-color-mode=monochrome"},
         {{"pages", "17"}, {"colorsheets", "0"}}, true},
        {"a queue that prints grey by default", "G", {pdf17}, {}, {{"pages", "17"}, {"colorsheets", "0"}}, true},
        {"a grey colour mode with the job's own colour model", "X", {pdf17},
         {"-o", "print-color-mode=monochrome", "-o", "ColorModel=RGB"}, {{"pages", "17"}, {"colorsheets", "5"}}, true},
        {"a grey colour mode the driver has no choice for", "C", {pdf17}, {"-o", "print-color-mode=monochrome"},
         {{"pages", "17"}, {"colorsheets", "5"}}, true},
        {"a standard media name", "X", {"/tmp/three-a4.pdf"}, {"-o", "media=na_legal_8.5x14in"},
         {{"pages", "3"}, {"width", "2159"}, {"length", "3556"}}, true},
        {"a standard media name with number-up", "D", {pdf17}, {"-o", "media=iso_a3_297x420mm", "-o", "number-up=2"},
         {{"pages", "9"}, {"colorsheets", "5"}, {"width", "2970"}, {"length", "4201"}}, true},
        {"PostScript with page-ranges and number-up", "D", {"/tmp/five.ps"},
         {"-o", "page-ranges=2-5", "-o", "number-up=2"}, {{"pages", "2"}, {"colorsheets", "1"}}, true},
        {"the driver's own two-sided option", "D", {"/tmp/five.ps"}, {"-o", "Duplex=DuplexNoTumble"},
         {{"pages", "5"}, {"colorsheets", "2"}, {"duplex_count", "2"}}, true},
        // Nothing selected: the filters print no page at all.
        {"page-ranges past the document's end", "X", {pdf17}, {"-o", "page-ranges=20-30"}, {}, false},
        {"page-ranges past the document's end, with a banner", "X", {pdf17},
         {"-o", "page-ranges=20-30", "-o", "job-sheets=standard,none"},
         {{"copies", "1"}, {"pages", "1"}, {"colorsheets", "0"}}, true},
        // A printer whose duplex unit is not installed prints one-sided.
        {"two-sided, the duplexer not installed", "P", {pdf17}, {"-o", "sides=two-sided-long-edge"},
         {{"pages", "17"}, {"colorsheets", "5"}, {"duplex_count", "0"}}, true},
        {"two-sided copies, the PCL-XL duplexer not installed", "X", {pdf17},
         {"-n", "2", "-o", "sides=two-sided-long-edge"},
         {{"copies", "2"}, {"pages", "17"}, {"colorsheets", "10"}, {"duplex_count", "0"}}, true},
        {"held, then cancelled", "D", {pdf17}, {"-H", "hold"}, {}, false},
        {"raw queue: held, then cancelled", "R", {pdf17}, {"-H", "hold"}, {}, false},
        // The raw queue and a raw job pass the options to no filter: the
        // document's own figures stay.
        {"raw queue with the same options", "R", {pdf17},
         {"-n", "2", "-o", "number-up=4", "-o", "page-ranges=2-5", "-o", "media=A3", "-o", "sides=two-sided-long-edge"},
         {{"copies", "2"}, {"pages", "17"}, {"colorsheets", "10"}, {"width", "2159"}, {"length", "2794"},
          {"duplex_count", "16"}}, false},
        {"two-sided on a printer without a two-sided option", "N", {pdf17}, {"-o", "sides=two-sided-long-edge"},
         {{"pages", "17"}, {"duplex_count", "0"}}, true},
        // Images reach the printer as they are: a page per frame, colour as
        // the image stores it.
        {"PNG on the raw queue", "R", {"/tmp/photo.png"}, {}, {{"pages", "1"}, {"colorsheets", "1"}}, false},
        {"JPEG on the raw queue", "R", {"/tmp/photo.jpg"}, {}, {{"pages", "1"}, {"colorsheets", "1"}}, false},
        {"grey PNG on the raw queue", "R", {"/tmp/grey.png"}, {}, {{"pages", "1"}, {"colorsheets", "0"}}, false},
        {"three-page TIFF on the raw queue", "R", {"/tmp/three.tif"}, {},
         {{"pages", "3"}, {"colorsheets", "3"}}, false},
        {"three-page grey TIFF on the raw queue", "R", {"/tmp/three-grey.tif"}, {},
         {{"pages", "3"}, {"colorsheets", "0"}}, false},
        // A program is rendered at the printer's resolution: the queue's
        // driver's, the one the job chose, else the setting for printers
        // without a driver (300 dpi).
        {"PostScript that looks at the resolution, on a 600 dpi printer", "X", {"/tmp/below-600-blank.ps"}, {},
         {{"pages", "3"}, {"colorsheets", "3"}}, true},
        {"PostScript that looks at the resolution the job chose", "X", {"/tmp/red-at-300-only.ps"},
         {"-o", "Resolution=300dpi"}, {{"pages", "3"}, {"colorsheets", "3"}}, true},
        {"PostScript that looks at the resolution, a job choosing 1200 dpi", "X", {"/tmp/below-600-blank.ps"},
         {"-o", "Resolution=1200dpi"}, {{"pages", "3"}, {"colorsheets", "3"}}, true},
        {"PostScript that looks at the resolution, on the raw queue", "R", {"/tmp/below-300-blank.ps"}, {},
         {{"pages", "3"}, {"colorsheets", "3"}}, false},
        // A program runs in the scheduler's own interpreter, with its own
        // settings, as it does at the printer: it cannot tell it is being
        // measured.
        {"PostScript that looks for the interpolation setting", "X", {"/tmp/tell-interpolate.ps"}, {},
         {{"copies", "1"}, {"pages", "10"}, {"colorsheets", "10"}}, true},
        {"PostScript that looks at the colour mapping", "C", {"/tmp/tell-fast-colour.ps"}, {},
         {{"copies", "1"}, {"pages", "10"}, {"colorsheets", "10"}}, true},
        {"PostScript that looks for band lists", "X", {"/tmp/tell-band-list.ps"}, {},
         {{"copies", "1"}, {"pages", "10"}, {"colorsheets", "10"}}, true},
        {"PostScript that looks at the output device", "X", {"/tmp/tell-device.ps"}, {},
         {{"copies", "1"}, {"pages", "10"}, {"colorsheets", "10"}}, true},
        {"PostScript that looks for any of them", "C", {"/tmp/tell-any.ps"}, {},
         {{"copies", "1"}, {"pages", "10"}, {"colorsheets", "10"}}, true},
        // The filters fail after the pages, which the scheduler prints all
        // the same: the document is not measured by what it shows the kit.
        {"PostScript that looks for the interpolation setting, then fails", "E", {"/tmp/tell-then-fail.ps"}, {},
         {{"copies", "1"}, {"pages", "10"}, {"colorsheets", "10"}}, true, true, true},
        {"a raw job on a driver queue", "D", {pdf17},
         {"-n", "2", "-o", "raw", "-o", "number-up=4", "-o", "sides=two-sided-long-edge"},
         {{"copies", "2"}, {"pages", "17"}, {"colorsheets", "10"}, {"width", "2159"}, {"length", "2794"},
          {"duplex_count", "16"}}, false},
    };

    // All jobs at once: the scheduler prints them while the first are measured.
    std::vector<int> jobs;
    for (const auto& row : rows) {
        jobs.push_back(CupsScheduler::submit(row.queue, row.files, row.options));
        ASSERT_GT(jobs.back(), 0) << row.name;
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const int jobId = jobs[i];
        SCOPED_TRACE(row.name);
        if (row.cancelledOnceStopped) {
            ASSERT_TRUE(waitFor([&] { return jobInteger(jobId, "job-state") == IPP_JSTATE_STOPPED; }, 60));
        }
        if (row.cancelledOnceStopped || std::find(row.options.begin(), row.options.end(), "-H") != row.options.end()) {
            CommandResult cancelled = runCommand({"cancel", "-h", "localhost:631", std::to_string(jobId)});
            ASSERT_EQ(cancelled.exitStatus, 0) << cancelled.output;
        }
        copyToTemp(jobId);
        Preferences().setValue(QUORIX_SECTION, "disablecolordetection", row.colourDetection ? "false" : "true");
        EXPECT_EQ(processResult(jobId), kJobHandled);
        auto document = elementAttributes(activityPath(jobId), "document");
        if (row.expected.empty()) {
            EXPECT_TRUE(document.empty());
            EXPECT_TRUE(waitForSyslog("job " + std::to_string(jobId) + " printed nothing", 5));
            continue;
        }
        ASSERT_FALSE(document.empty());
        for (const auto& [key, value] : row.expected) EXPECT_EQ(document[key], value) << key;
        if (row.matchesSchedulerCount) {
            EXPECT_EQ(atoi(document["copies"].c_str()) * atoi(document["pages"].c_str()), impressionsCounted(jobId));
        }
    }
}

}  // namespace

namespace {

// The print system's filter chain may be missing, fail or run out of time:
// the jobs are still billed, with the document kit's figures and at least
// the sides the scheduler counted.
TEST_F(PrintedLayoutJobTest, AFailingFilterChainLeavesTheKitsFigures) {
    Preferences::g_LogMask = 6;
    TestPage letter, red;
    letter.width = red.width = 612;
    letter.height = red.height = 792;
    red.paint = redBox();
    std::vector<TestPage> seventeen(17, letter);
    for (int page = 3; page <= 17; page += 3) seventeen[page - 1] = red;
    ASSERT_TRUE(writeDocument("/tmp/seventeen.pdf", makePostScript(seventeen), true));
    CommandResult made = runCommand({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=jpeg", "-r20",
                                     "-g160x120", "-sOutputFile=/tmp/photo.jpg", "-c",
                                     "1 0 0.2 setrgbcolor 0 0 600 600 rectfill showpage"});
    ASSERT_EQ(made.exitStatus, 0) << made.output;

    // A chain that fails, one that cannot be started at all, and one that
    // fails and notes each run: a failed chain is not run again for the
    // same document (one that ran out of time would cost its limit twice).
    const std::string runs = "/tmp/chain-runs";
    ASSERT_TRUE(writeFile(runs, ""));
    ASSERT_EQ(chmod(runs.c_str(), 0666), 0);
    ASSERT_TRUE(writeFile("/tmp/noting-chain", "#!/bin/sh\necho run >> " + runs + "\nexit 1\n"));
    ASSERT_EQ(chmod("/tmp/noting-chain", 0755), 0);
    // A chain that runs out of time: what it would print at last comes too
    // late to count.
    ASSERT_TRUE(writeDocument("/tmp/one-page.pdf", makePostScript({letter}), true));
    ASSERT_EQ(chmod("/tmp/one-page.pdf", 0644), 0);
    ASSERT_TRUE(writeFile("/tmp/slow-chain", "#!/bin/sh\nsleep 30\ncat /tmp/one-page.pdf\n"));
    ASSERT_EQ(chmod("/tmp/slow-chain", 0755), 0);
    setenv("QUORIX_TEST_FILTER_CHAIN_SECONDS", "2", 1);
    // A chain that prints nothing for a job that selects no pages failed
    // on the document just the same.
    for (const char* standIn : {"/bin/false", "/dev/null", "/bin/true", "/tmp/noting-chain", "/tmp/slow-chain"}) {
        SCOPED_TRACE(standIn);
        ASSERT_EQ(runCommand({"mount", "--bind", standIn, "/usr/sbin/cupsfilter"}).exitStatus, 0);
        const int laidOut = CupsScheduler::submit("D", {"/tmp/seventeen.pdf"}, {"-o", "number-up=4"});
        const int image = CupsScheduler::submit("D", {"/tmp/photo.jpg"}, {});
        ASSERT_GT(laidOut, 0);
        ASSERT_GT(image, 0);
        for (int jobId : {laidOut, image}) {
            copyToTemp(jobId);
            EXPECT_EQ(processResult(jobId), kJobHandled);
            auto document = elementAttributes(activityPath(jobId), "document");
            ASSERT_FALSE(document.empty());
            EXPECT_GE(atoi(document["pages"].c_str()), impressionsCounted(jobId));
            EXPECT_GE(atoi(document["pages"].c_str()), 1);
        }
        auto document = elementAttributes(activityPath(laidOut), "document");
        EXPECT_EQ(document["pages"], "17");
        EXPECT_EQ(document["colorsheets"], "5");
        ASSERT_EQ(runCommand({"umount", "/usr/sbin/cupsfilter"}).exitStatus, 0);
    }
    unsetenv("QUORIX_TEST_FILTER_CHAIN_SECONDS");
    EXPECT_EQ(readFile(runs), "run\nrun\n");
}

}  // namespace
