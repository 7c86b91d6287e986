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
#include <cctype>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "CaseName.h"
#include "ActivityJobTest.h"
#include "Preferences.h"
#include "Sandbox.h"
#include "TestDocuments.h"
#include "psi_pagecount.h"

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
    // D: Generic PostScript with its duplexer (Letter); the one queue the
    // failing chains print on.
    std::vector<std::string> queues() const override { return {"Q1", "D:duplex"}; }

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

// One real job: the queue it prints on, its documents and options, and the
// document element its bill must have.
struct Row {
    const char* name;
    // R: no driver. D: Generic PostScript with its duplexer (Letter).
    // M: monochrome LaserJet. C: a colour PDF printer (Letter). X: colour
    // PCL-XL, its default paper set to A4. B: C's driver, with an end banner
    // for every job by default. G: X's driver, printing grey by default.
    // P: Generic PostScript, its duplexer not installed. E: X's driver, for a
    // job whose filter fails (the scheduler stops the job). N: a PDF printer
    // without any two-sided option.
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

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// 17 Letter pages, colour on pages 3, 6, 9, 12 and 15.
const char* const kSeventeen = "/tmp/seventeen.pdf";
const char* const kPMCopies = "com.apple.print.PrintSettings.PMCopies..n.=4";
const char* const kPMSides = "com.apple.print.PrintSettings.PMTotalSidesImaged..n.=8";

const std::vector<Row>& billRows() {
    static const std::vector<Row> rows = {
    {"number-up 2", "D", {kSeventeen}, {"-o", "number-up=2"},
     {{"copies", "1"}, {"pages", "9"}, {"colorsheets", "5"}, {"width", "2159"}, {"length", "2794"}}, true},
    {"number-up 4", "D", {kSeventeen}, {"-o", "number-up=4"},
     {{"copies", "1"}, {"pages", "5"}, {"colorsheets", "4"}}, true},
    {"number-up 4, colour detection off", "D", {kSeventeen}, {"-o", "number-up=4"},
     {{"copies", "1"}, {"pages", "5"}, {"colorsheets", "-1"}}, true, false},
    {"page-ranges", "D", {kSeventeen}, {"-o", "page-ranges=2-5"},
     {{"copies", "1"}, {"pages", "4"}, {"colorsheets", "1"}}, true},
    {"page-set odd", "D", {kSeventeen}, {"-o", "page-set=odd"},
     {{"copies", "1"}, {"pages", "9"}, {"colorsheets", "3"}}, true},
    {"page-ranges and number-up with copies", "D", {kSeventeen},
     {"-n", "2", "-o", "page-ranges=2-5", "-o", "number-up=2"},
     {{"copies", "2"}, {"pages", "4"}, {"colorsheets", "6"}}, true},
    {"number-up with duplex", "D", {kSeventeen}, {"-o", "number-up=2", "-o", "sides=two-sided-long-edge"},
     {{"copies", "1"}, {"pages", "9"}, {"colorsheets", "5"}, {"duplex_count", "4"}}, true},
    {"two-sided copies start on a sheet of their own", "D", {kSeventeen},
     {"-n", "2", "-o", "sides=two-sided-long-edge", "-o", "collate=true"},
     {{"copies", "2"}, {"pages", "17"}, {"colorsheets", "10"}, {"duplex_count", "16"}}, false},
    {"odd pages, two-sided copies", "D", {kSeventeen},
     {"-n", "2", "-o", "page-set=odd", "-o", "sides=two-sided-long-edge"},
     {{"copies", "2"}, {"pages", "9"}, {"colorsheets", "6"}, {"duplex_count", "8"}}, false},
    {"A4 PDF on a Letter PDF printer", "C", {"/tmp/three-a4.pdf"}, {},
     {{"pages", "3"}, {"colorsheets", "0"}, {"width", "2159"}, {"length", "2794"}}, true},
    // The PostScript printer prints the document on the A4 it asks for.
    {"start banner", "D", {"/tmp/five.ps"}, {"-o", "job-sheets=standard,none"},
     {{"pages", "6"}, {"colorsheets", "2"}, {"width", "2099"}, {"length", "2970"}}, true},
    {"end banner", "X", {kSeventeen}, {"-o", "job-sheets=none,standard"},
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
    {"media A3", "X", {kSeventeen}, {"-o", "media=A3"},
     {{"pages", "17"}, {"colorsheets", "5"}, {"width", "2970"}, {"length", "4201"}, {"pagesizeref", "A3"}},
     true},
    {"media A4 fit-to-page", "D", {kSeventeen}, {"-o", "media=A4", "-o", "fit-to-page"},
     {{"pages", "17"}, {"colorsheets", "5"}, {"width", "2099"}, {"length", "2970"}, {"pagesizeref", "A4"}},
     true},
    {"monochrome printer with copies", "M", {kSeventeen}, {"-n", "3"},
     {{"copies", "3"}, {"pages", "17"}, {"colorsheets", "0"}, {"color", "0"}}, true},
    {"Mac copies and sides below the scheduler's count", "D", {"/tmp/five.ps"},
     {"-n", "4", "-o", kPMCopies, "-o", kPMSides}, {{"copies", "4"}, {"pages", "5"}, {"colorsheets", "8"}}, true},
    {"a colour model the driver has, with number-up", "X", {kSeventeen}, {"-o", "ColorModel=Gray", "-o", "number-up=2"},
     {{"pages", "9"}, {"colorsheets", "0"}}, true},
    {"a colour model the driver does not have", "D", {kSeventeen}, {"-o", "CNColorMode=mono"},
     {{"pages", "17"}, {"colorsheets", "5"}}, true},
    {"a colour mode the driver turns grey", "X", {kSeventeen}, {"-o", "print-color-mode=monochrome"},
     {{"pages", "17"}, {"colorsheets", "0"}}, true},
    {"a queue that prints grey by default", "G", {kSeventeen}, {}, {{"pages", "17"}, {"colorsheets", "0"}}, true},
    {"a grey colour mode with the job's own colour model", "X", {kSeventeen},
     {"-o", "print-color-mode=monochrome", "-o", "ColorModel=RGB"}, {{"pages", "17"}, {"colorsheets", "5"}}, true},
    {"a grey colour mode the driver has no choice for", "C", {kSeventeen}, {"-o", "print-color-mode=monochrome"},
     {{"pages", "17"}, {"colorsheets", "5"}}, true},
    {"a standard media name", "X", {"/tmp/three-a4.pdf"}, {"-o", "media=na_legal_8.5x14in"},
     {{"pages", "3"}, {"width", "2159"}, {"length", "3556"}}, true},
    {"a standard media name with number-up", "D", {kSeventeen}, {"-o", "media=iso_a3_297x420mm", "-o", "number-up=2"},
     {{"pages", "9"}, {"colorsheets", "5"}, {"width", "2970"}, {"length", "4201"}}, true},
    {"PostScript with page-ranges and number-up", "D", {"/tmp/five.ps"},
     {"-o", "page-ranges=2-5", "-o", "number-up=2"}, {{"pages", "2"}, {"colorsheets", "1"}}, true},
    {"the driver's own two-sided option", "D", {"/tmp/five.ps"}, {"-o", "Duplex=DuplexNoTumble"},
     {{"pages", "5"}, {"colorsheets", "2"}, {"duplex_count", "2"}}, true},
    // Nothing selected: the filters print no page at all.
    {"page-ranges past the document's end", "X", {kSeventeen}, {"-o", "page-ranges=20-30"}, {}, false},
    {"page-ranges past the document's end, with a banner", "X", {kSeventeen},
     {"-o", "page-ranges=20-30", "-o", "job-sheets=standard,none"},
     {{"copies", "1"}, {"pages", "1"}, {"colorsheets", "0"}}, true},
    // A printer whose duplex unit is not installed prints one-sided.
    {"two-sided, the duplexer not installed", "P", {kSeventeen}, {"-o", "sides=two-sided-long-edge"},
     {{"pages", "17"}, {"colorsheets", "5"}, {"duplex_count", "0"}}, true},
    {"two-sided copies, the PCL-XL duplexer not installed", "X", {kSeventeen},
     {"-n", "2", "-o", "sides=two-sided-long-edge"},
     {{"copies", "2"}, {"pages", "17"}, {"colorsheets", "10"}, {"duplex_count", "0"}}, true},
    {"held, then cancelled", "D", {kSeventeen}, {"-H", "hold"}, {}, false},
    {"raw queue: held, then cancelled", "R", {kSeventeen}, {"-H", "hold"}, {}, false},
    // The raw queue and a raw job pass the options to no filter: the
    // document's own figures stay.
    {"raw queue with the same options", "R", {kSeventeen},
     {"-n", "2", "-o", "number-up=4", "-o", "page-ranges=2-5", "-o", "media=A3", "-o", "sides=two-sided-long-edge"},
     {{"copies", "2"}, {"pages", "17"}, {"colorsheets", "10"}, {"width", "2159"}, {"length", "2794"},
      {"duplex_count", "16"}}, false},
    {"two-sided on a printer without a two-sided option", "N", {kSeventeen}, {"-o", "sides=two-sided-long-edge"},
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
    {"a raw job on a driver queue", "D", {kSeventeen},
     {"-n", "2", "-o", "raw", "-o", "number-up=4", "-o", "sides=two-sided-long-edge"},
     {{"copies", "2"}, {"pages", "17"}, {"colorsheets", "10"}, {"width", "2159"}, {"length", "2794"},
      {"duplex_count", "16"}}, false},
    };
    return rows;
}

// An image of the given Ghostscript device, 160 x 120 pixels; three pages
// when the paint repeats itself.
bool writeImage(const std::string& path, const std::string& device, const std::string& paint) {
    CommandResult made = runCommand({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=" + device, "-r20",
                                     "-g160x120", "-sOutputFile=" + path, "-c", paint});
    EXPECT_EQ(made.exitStatus, 0) << made.output;
    return made.exitStatus == 0;
}

// Ten red pages, or one blank page where the document sees that it is not
// in the scheduler's own conversion: the settings it makes by name, the
// kit's page device, or the kit's device.
const std::map<std::string, std::string>& tells() {
    static const std::map<std::string, std::string> byPath = {
        {"/tmp/tell-interpolate.ps", "systemdict /NOINTERPOLATE known not"},
        {"/tmp/tell-fast-colour.ps",
         "currentpagedevice /UseFastColor known { currentpagedevice /UseFastColor get } { false } ifelse"},
        {"/tmp/tell-band-list.ps", "currentpagedevice /BandListStorage known"},
        {"/tmp/tell-device.ps", "currentpagedevice /OutputDevice get /cups eq"},
    };
    return byPath;
}

// Writes the document a row prints, named by its path.
bool makeDocument(const std::string& path) {
    TestPage letter, a4, red, redA4;
    letter.width = red.width = 612;
    letter.height = red.height = 792;
    red.paint = redA4.paint = redBox();
    const std::string redImage = "1 0 0.2 setrgbcolor 0 0 600 600 rectfill showpage";
    const std::string threeBlueImages = "3 { 0 0.5 1 setrgbcolor 0 0 600 600 rectfill showpage } repeat";
    // Three pages that are red only when the resolution passes the test
    // (as it does at the printer) and blank otherwise.
    const std::map<std::string, std::string> resolutionTests = {
        {"/tmp/below-600-blank.ps", "600 ge"}, {"/tmp/below-300-blank.ps", "300 ge"},
        {"/tmp/red-at-300-only.ps", "300 eq"}};
    if (path == kSeventeen) {
        std::vector<TestPage> seventeen(17, letter);
        for (int page = 3; page <= 17; page += 3) seventeen[page - 1] = red;
        return writeDocument(path, makePostScript(seventeen), true);
    }
    // 5 A4 PostScript pages, colour on pages 2 and 4; 3 A4 PDF pages in black.
    if (path == "/tmp/five.ps") return writeDocument(path, makePostScript({a4, redA4, a4, redA4, a4}), false);
    if (path == "/tmp/three-a4.pdf") return writeDocument(path, makePostScript({a4, a4, a4}), true);
    // A red JPEG, a green PNG, a grey PNG, and TIFFs of three pages in colour and in grey.
    if (path == "/tmp/photo.jpg") return writeImage(path, "jpeg", redImage);
    if (path == "/tmp/photo.png") return writeImage(path, "png16m", redImage);
    if (path == "/tmp/grey.png") return writeImage(path, "pnggray", threeBlueImages);
    if (path == "/tmp/three.tif") return writeImage(path, "tiff24nc", threeBlueImages);
    if (path == "/tmp/three-grey.tif") return writeImage(path, "tiffgray", threeBlueImages);
    if (resolutionTests.count(path)) {
        return writeFile(path, "%!PS-Adobe-3.0\n%%Pages: 3\n%%EndComments\n"
                               "3 { currentpagedevice /HWResolution get 0 get " +
                                   resolutionTests.at(path) +
                                   " { 1 0 0 setrgbcolor 100 100 200 200 rectfill } if showpage } repeat\n%%EOF\n");
    }
    if (tells().count(path)) return writeFile(path, measurementAware(tells().at(path)));
    if (path == "/tmp/tell-any.ps") {
        std::string anyTell = "false";
        for (const auto& tell : tells()) anyTell += " " + tell.second + " or";
        return writeFile(path, measurementAware(anyTell));
    }
    // The same as the interpolation's tell, ending in an error: the filters
    // fail after printing it.
    if (path == "/tmp/tell-then-fail.ps") {
        return writeFile(path, "%!PS\n" + tells().at("/tmp/tell-interpolate.ps") +
                                   " { showpage } { 10 { 1 0 0 setrgbcolor 100 100 200 200 rectfill showpage } "
                                   "repeat } ifelse\nnosuchname\n");
    }
    // 130 lines of text.
    if (path == "/tmp/note.txt") {
        std::string text;
        for (int line = 1; line <= 130; ++line) text += "line " + std::to_string(line) + " of a plain text\n";
        return writeFile(path, text);
    }
    ADD_FAILURE() << "no document is made for " << path;
    return false;
}

// Each row is a job of its own on a scheduler of its own, with only the
// queue it prints on and the documents it prints.
class PrintedLayoutJobBill : public PrintedLayoutJobTest, public ::testing::WithParamInterface<Row> {
protected:
    std::vector<std::string> queues() const override {
        const std::map<std::string, std::string> drivers = {
            {"R", "R"},           {"D", "D:duplex"}, {"M", "M:mono"}, {"C", "C:colorpdf"}, {"X", "X:pxl"},
            {"B", "B:colorpdf"}, {"G", "G:pxl"},    {"P", "P:ps"},   {"E", "E:pxl"}};
        auto driver = drivers.find(GetParam().queue);
        if (driver == drivers.end()) return {"Q1"};  // N is made from a PPD of its own
        return {"Q1", driver->second};
    }

    // The queue's own defaults, where the row's queue has any.
    static void setUpQueue(const std::string& queue) {
        auto set = [&](const std::string& option) {
            CommandResult result = runCommand({"lpadmin", "-h", "localhost:631", "-p", queue, "-o", option});
            ASSERT_EQ(result.exitStatus, 0) << result.output;
        };
        if (queue == "X") set("PageSize=A4");
        if (queue == "B") set("job-sheets-default=none,standard");
        if (queue == "G") set("print-color-mode-default=monochrome");
        if (queue == "N") {
            // The generic PDF printer's driver without its two-sided option.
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
            CommandResult made = runCommand({"lpadmin", "-h", "localhost:631", "-p", "N", "-E", "-v",
                                             "file:///dev/null", "-P", "/tmp/one-sided.ppd"});
            ASSERT_EQ(made.exitStatus, 0) << made.output;
        }
    }
};

INSTANTIATE_TEST_SUITE_P(RealJobs, PrintedLayoutJobBill, ::testing::ValuesIn(billRows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return caseName(info.param.name); });

TEST_P(PrintedLayoutJobBill, IsWhatThePrinterPrinted) {
    const Row& row = GetParam();
    // These rows are about what reaches the printer, not about time (the
    // kit's and the chain's limits have tests of their own): on a machine
    // running twice as many tests as cores, a poster of nine pages can
    // take longer than a document's 60 s.
    psi_pagecount_SetTimeLimit(600);
    setenv("QUORIX_TEST_FILTER_CHAIN_SECONDS", "600", 1);
    ASSERT_NO_FATAL_FAILURE(setUpQueue(row.queue));
    for (const auto& file : row.files) ASSERT_TRUE(makeDocument(file)) << file;
    Preferences::g_LogMask = 6;

    const int jobId = CupsScheduler::submit(row.queue, row.files, row.options);
    ASSERT_GT(jobId, 0);
    if (row.cancelledOnceStopped) {
        ASSERT_TRUE(waitFor([&] { return jobInteger(jobId, "job-state") == IPP_JSTATE_STOPPED; }, 60));
    }
    if (row.cancelledOnceStopped || std::find(row.options.begin(), row.options.end(), "-H") != row.options.end()) {
        CommandResult cancelled = runCommand({"cancel", "-h", "localhost:631", std::to_string(jobId)});
        ASSERT_EQ(cancelled.exitStatus, 0) << cancelled.output;
    }
    // The scheduler's filters may take long over a large job on a busy machine.
    ASSERT_TRUE(CupsScheduler::waitCompleted(jobId, 90));
    copyToTemp(jobId);
    Preferences().setValue(QUORIX_SECTION, "disablecolordetection", row.colourDetection ? "false" : "true");
    EXPECT_EQ(processResult(jobId), kJobHandled);
    auto document = elementAttributes(activityPath(jobId), "document");
    if (row.expected.empty()) {
        EXPECT_TRUE(document.empty());
        EXPECT_TRUE(waitForSyslog("job " + std::to_string(jobId) + " printed nothing", 5));
        return;
    }
    ASSERT_FALSE(document.empty());
    for (const auto& [key, value] : row.expected) EXPECT_EQ(document[key], value) << key;
    if (row.matchesSchedulerCount) {
        EXPECT_EQ(atoi(document["copies"].c_str()) * atoi(document["pages"].c_str()), impressionsCounted(jobId));
    }
}


// The print system's filter chain may be missing, fail or run out of time:
// the jobs are still billed, with the document kit's figures and at least
// the sides the scheduler counted. Each stand-in for the chain is a case of
// its own: a chain that fails, one that cannot be started at all, one that
// prints nothing for a job that selects no pages (it failed on the document
// just the same), one that fails and notes each run, and one that runs out
// of time (what it would print at last comes too late to count).
class AFailingFilterChain : public PrintedLayoutJobTest, public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(StandIns, AFailingFilterChain,
                         ::testing::Values("/bin/false", "/dev/null", "/bin/true", "/tmp/noting-chain",
                                           "/tmp/slow-chain"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return caseName(info.param);
                         });

TEST_P(AFailingFilterChain, LeavesTheKitsFigures) {
    const std::string standIn = GetParam();
    Preferences::g_LogMask = 6;
    ASSERT_TRUE(makeDocument(kSeventeen));
    ASSERT_TRUE(makeDocument("/tmp/photo.jpg"));
    // A failed chain is not run again for the same document (one that ran
    // out of time would cost its limit twice).
    const std::string runs = "/tmp/chain-runs";
    if (standIn == "/tmp/noting-chain") {
        ASSERT_TRUE(writeFile(runs, ""));
        ASSERT_EQ(chmod(runs.c_str(), 0666), 0);
        ASSERT_TRUE(writeFile(standIn, "#!/bin/sh\necho run >> " + runs + "\nexit 1\n"));
        ASSERT_EQ(chmod(standIn.c_str(), 0755), 0);
    }
    if (standIn == "/tmp/slow-chain") {
        TestPage letter;
        letter.width = 612;
        letter.height = 792;
        ASSERT_TRUE(writeDocument("/tmp/one-page.pdf", makePostScript({letter}), true));
        ASSERT_EQ(chmod("/tmp/one-page.pdf", 0644), 0);
        ASSERT_TRUE(writeFile(standIn, "#!/bin/sh\nsleep 30\ncat /tmp/one-page.pdf\n"));
        ASSERT_EQ(chmod(standIn.c_str(), 0755), 0);
        setenv("QUORIX_TEST_FILTER_CHAIN_SECONDS", "2", 1);
    }
    ASSERT_EQ(runCommand({"mount", "--bind", standIn, "/usr/sbin/cupsfilter"}).exitStatus, 0);
    const int laidOut = CupsScheduler::submit("D", {kSeventeen}, {"-o", "number-up=4"});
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
    unsetenv("QUORIX_TEST_FILTER_CHAIN_SECONDS");
    if (standIn == "/tmp/noting-chain") {
        EXPECT_EQ(readFile(runs), "run\nrun\n");
    }
}

}  // namespace
