// The page-information kit's C interface (psi_pagecount.h) on top of
// GhostscriptProbe and DscCommentReader: opens the document, runs the probe,
// and folds what it reported into the result record.
//
// How a document is measured:
//  - Pages and colour: Ghostscript renders every page into RGB and hands
//    us the raster through a pipe; a page is colour when some pixel has
//    max(R,G,B) - min(R,G,B) above the chroma tolerance. Fills and strokes
//    mark every pixel they touch and images are averaged into the pixels,
//    so small marks and finely striped images still show.
//    -dUseFastColor maps DeviceGray/RGB/CMYK without ICC profiles, so greys,
//    RGB black and rich CMYK black stay exactly neutral.
//  - A program (PostScript) is rendered through the cups device, the one
//    CUPS itself renders jobs through for a driver, and nothing of ours
//    stands in its way: no operator redefined, no page-device procedure
//    installed. It prints just as it would for a printer, and each page's
//    raster header says the paper, copies (NumCopies or #copies), duplex
//    and manual feed it was printed with. This holds with or without
//    colour detection. It is rendered at the resolution of the printer it
//    goes to (psi_pagecount_SetPrinterResolution), so that the resolution
//    it reads is the one the printer gives it.
//  - No page is rendered to more than pagePixelLimit(): a larger page is
//    rendered at a lower resolution (a mark still colours every pixel it
//    touches), and one too large at any resolution counts as colour. A
//    PDF's pages are known before rendering; a program's only as it prints
//    them (renderLargePages).
//  - A PDF, which cannot look at anything of the interpreter, is rendered
//    at 24 dpi into PPM frames, an EndPage procedure reporting each page's
//    size; without colour detection it is only parsed (page count and first
//    page's box).
//  - Structuring comments (%%Requirements, %%BeginFeature, PJL) fill in
//    what the page device leaves at its default. The size is the one most
//    pages have; the copies the most that any page was printed with.
//  - Comments: DSC comments of PostScript are read here from the file; the
//    information dictionary of a PDF comes from the interpreter's parser.
//  - A document that ends early (an interpreter error, a quit) is measured
//    by the pages it printed until then. So is one that runs out of the
//    kit's time (or CPU) limit, which a printer does not have: it would go
//    on printing, so where the document announces more pages than it
//    printed in time (%%Pages, a PDF's page count), those count, their
//    colour unknown. Only a run that printed nothing in time is no
//    measurement.
//
// Settings live in atomics (and a mutex for the interpreter path), so every
// function may be called from any thread.
#include "psi_pagecount.h"

#include "DocumentKitComments.h"
#include "DocumentKitProbe.h"
#include "KitJobBudget.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace quorix {
namespace {

constexpr int kDefaultTimeLimit = 60;
constexpr int kDefaultResolution = 72;
constexpr int kPdfResolution = 24;
constexpr int kMaxResolution = 600;
constexpr int kDefaultTolerance = 20;
constexpr int kDefaultMemoryMegabytes = 3072;
// The most pixels a page is rendered to at low resolutions (about 100 MB
// of raster, streamed): a larger page is rendered at a lower resolution
// rather than not at all, down to the lowest one the interpreter renders
// at. From kFullPageResolution up, the limit is a page area instead (that
// of kMaxPagePixels at that resolution, about A2), so that every usual
// paper renders whole at a printer's resolution.
constexpr unsigned long long kMaxPagePixels = 1ull << 25;
constexpr int kFullPageResolution = 300;
constexpr double kLowestResolution = 1.0;
// Runs again after the first, when a program's pages are too large for it.
constexpr int kLargePageReruns = 2;
const char* const kDefaultInterpreter = "/usr/bin/gs";

std::atomic<int> gTimeLimitSeconds{kDefaultTimeLimit};
std::atomic<int> gResolution{kDefaultResolution};
thread_local int tPrinterResolution = 0;
thread_local double tPrinterPaperWidthPt = 0;
thread_local double tPrinterPaperHeightPt = 0;
std::atomic<int> gTolerance{kDefaultTolerance};
std::atomic<int> gMemoryMegabytes{kDefaultMemoryMegabytes};
std::mutex gInterpreterMutex;
std::string gInterpreter = kDefaultInterpreter;

enum KitError { kOk = 0, kCannotOpen = 1, kCannotStart = 2, kNotInterpreted = 3, kTimeLimit = 4 };

// Closes the document when the measurement ends.
class DocumentFile {
public:
    explicit DocumentFile(const char* path) : fd_(path ? ::open(path, O_RDONLY | O_CLOEXEC) : -1) {}
    ~DocumentFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    DocumentFile(const DocumentFile&) = delete;
    DocumentFile& operator=(const DocumentFile&) = delete;
    int fd() const { return fd_; }
    bool isRegular() const {
        struct stat st;
        return fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    }
    // PDF when "%PDF-" appears in the first kilobyte (the interpreter looks
    // for its header the same way).
    bool looksLikePdf() const {
        char head[1024];
        ssize_t got = ::pread(fd_, head, sizeof head, 0);
        if (got < 5) return false;
        for (ssize_t i = 0; i + 5 <= got; ++i)
            if (std::memcmp(head + i, "%PDF-", 5) == 0) return true;
        return false;
    }

    // The interpreter takes a file that begins "%PDF-" for PDF and never
    // runs it as a program.
    bool beginsAsPdf() const {
        char head[5];
        return ::pread(fd_, head, sizeof head, 0) == 5 && std::memcmp(head, "%PDF-", 5) == 0;
    }

private:
    int fd_;
};

struct NamedSize {
    const char* name;
    double width, height;
};
const NamedSize kSizes[] = {
    {"Letter", 612, 792}, {"Legal", 612, 1008}, {"Tabloid", 792, 1224}, {"Executive", 522, 756},
    {"A3", 842, 1191},    {"A4", 595, 842},     {"A5", 420, 595},       {"B4", 729, 1032},
    {"B5", 516, 729},     {"A6", 297, 420},     {"Statement", 396, 612}};

void namePaper(double w, double h, char* out, std::size_t size) {
    const char* name = "Custom";
    if (w > h) std::swap(w, h);
    for (const auto& s : kSizes)
        if (std::fabs(s.width - w) <= 2 && std::fabs(s.height - h) <= 2) name = s.name;
    if (w <= 0 || h <= 0) name = "";
    std::snprintf(out, size, "%s", name);
}

// Counts pages and colour pages: one raster frame per printed page; a PDF
// that was not rendered by the page count its parser found.
void countPages(const ProbeReport& r, bool colour, bool isPdf, int& pages, int& colourPages) {
    colourPages = 0;
    if (isPdf && !colour) {
        pages = r.pdfPages >= 0 ? r.pdfPages : 0;
        return;
    }
    pages = static_cast<int>(r.frameColour.size());
    if (colour)
        for (bool c : r.frameColour) colourPages += c ? 1 : 0;
}

// The page of the size most pages have, whatever their orientation (sizes
// within a point count as one); on a tie the size that came first.
const ProbePage& mostCommonSize(const std::vector<ProbePage>& pages) {
    auto sameSize = [](const ProbePage& a, const ProbePage& b) {
        double a1 = std::min(a.widthPt, a.heightPt), a2 = std::max(a.widthPt, a.heightPt);
        double b1 = std::min(b.widthPt, b.heightPt), b2 = std::max(b.widthPt, b.heightPt);
        return std::fabs(a1 - b1) <= 1 && std::fabs(a2 - b2) <= 1;
    };
    // Documents use a handful of sizes: count each against the distinct ones.
    std::vector<std::pair<std::size_t, std::size_t>> sizes;  // first page of a size, pages of it
    constexpr std::size_t kMaxSizes = 64;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        bool known = false;
        for (auto& s : sizes)
            if (sameSize(pages[s.first], pages[i])) {
                ++s.second;
                known = true;
                break;
            }
        if (!known && sizes.size() < kMaxSizes) sizes.push_back({i, 1});
    }
    std::size_t best = 0;
    for (std::size_t k = 1; k < sizes.size(); ++k)
        if (sizes[k].second > sizes[best].second) best = k;
    return pages[sizes[best].first];
}

void fillSize(const ProbeReport& r, bool colour, int resolution, psi_pagecount_result* out) {
    double w = 0, h = 0;
    if (!r.pages.empty()) {
        const ProbePage& page = mostCommonSize(r.pages);
        w = page.widthPt;
        h = page.heightPt;
    } else if (r.pdfHasBox) {
        w = std::fabs(r.pdfBox[2] - r.pdfBox[0]) * r.pdfUserUnit;
        h = std::fabs(r.pdfBox[3] - r.pdfBox[1]) * r.pdfUserUnit;
        int turn = ((r.pdfRotate % 360) + 360) % 360;
        if (turn == 90 || turn == 270) std::swap(w, h);
    } else if (colour && r.firstFrameWidth > 0 && resolution > 0) {
        w = std::round(r.firstFrameWidth * 72.0 / resolution);
        h = std::round(r.firstFrameHeight * 72.0 / resolution);
    }
    if (!(w > 0 && h > 0 && w < 1e9 && h < 1e9)) w = h = 0;
    out->pageWidthPt = w;
    out->pageHeightPt = h;
    namePaper(w, h, out->paperName, sizeof out->paperName);
}

// Duplex and manual feed as the first page was printed; copies the most
// that any page was printed with (a document may ask for more after its
// first page, by any route: NumCopies, #copies). What the page device leaves
// at its default (one copy, one-sided, no manual feed), the structuring
// comments may fill in.
void fillRequests(const ProbeReport& r, const DscFindings& dsc, psi_pagecount_result* out) {
    int copies = 1, duplex = -1, manual = -1;
    if (!r.pages.empty()) {
        if (r.pages[0].duplex) duplex = 1;
        if (r.pages[0].manualFeed) manual = 1;
        for (const ProbePage& page : r.pages) copies = std::max(copies, page.copies);
    }
    if (copies == 1 && dsc.copiesHint > 0) copies = dsc.copiesHint;
    if (duplex < 0) duplex = dsc.duplexHint;
    if (manual < 0) manual = dsc.manualFeedHint;
    out->copies = copies;
    out->duplex = duplex == 1 ? 1 : 0;
    out->manualFeed = manual == 1 ? 1 : 0;
}

void attachComments(const CommentList& source, psi_pagecount_result* out) {
    if (source.size() == 0) return;
    auto* list = new CommentList(source);
    out->dscCount = static_cast<int>(list->size());
    out->dscKeys = list;
    out->dscValues = list;
}

const CommentList* commentsOf(const psi_pagecount_result* result) {
    return result ? static_cast<const CommentList*>(result->dscKeys) : nullptr;
}

// Passes a diagnostic line to the caller's character callback on channel 2.
std::function<void(const std::string&)> diagnosticsFor(psi_output_callback callback, void* context) {
    if (!callback) return {};
    return [callback, context](const std::string& line) {
        for (char c : line) callback(2, context, static_cast<unsigned char>(c));
        callback(2, context, '\n');
    };
}

// Whether the run measured the document, and its pages and colour pages.
// announced: the pages the document says it has (0: unknown).
int judge(const ProbeReport& report, const ProbeRequest& request, int announced, int& pages, int& colourPages) {
    if (!report.outcome.started) return kCannotStart;
    // The CPU limit is the time limit too: whichever the child meets first.
    // A run killed because the process stops, or lost with its kit server
    // meanwhile, measured nothing.
    const bool outOfTime = ranOutOfTime(report.outcome);
    if (outOfTime && report.outcome.lost) return kTimeLimit;
    if (report.outcome.timedOut && !outOfTime) return kTimeLimit;
    // The run died with the kit server that ran it: its pages so far are
    // no measurement of anything.
    if (report.outcome.lost) return kNotInterpreted;
    bool exitedCleanly = !report.outcome.statusKnown ||
                         (report.outcome.termSignal == 0 && report.outcome.exitCode == 0);
    bool complete = report.ended && exitedCleanly && report.interpreterError.empty();
    // A run cut short leaves at most its last frame unfinished; a complete
    // run with a broken raster is not to be trusted.
    if (complete && report.rasterDamaged) return kNotInterpreted;

    countPages(report, request.detectColour, request.isPdf, pages, colourPages);
    if (pages <= 0) return outOfTime ? kTimeLimit : kNotInterpreted;
    if (outOfTime) {
        // A printer has no time limit: it prints what the document printed
        // in time and goes on. Where the document announces more pages,
        // that is what would have been billed without a measurement, and
        // the bill is no less; their colour is not known.
        if (request.diagnostics)
            request.diagnostics("the document ran out of time; its " + std::to_string(pages) + " printed pages count" +
                                (announced > pages ? ", of the " + std::to_string(announced) + " it announces" : ""));
        pages = std::max(pages, announced);
        return kOk;
    }
    // The pages printed before an error (or a quit) are what a printer
    // prints; the document's own comments would only be its claim.
    if (!complete && request.diagnostics)
        request.diagnostics("the document ended early; its " + std::to_string(pages) + " printed pages count");
    return kOk;
}

// The time limit of a further run of a document: what is left of the
// document's own, and no more than its job has left.
std::chrono::milliseconds timeLeft(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return KitJobBudget::limitRun(std::max(left, std::chrono::milliseconds(1)));
}

bool acceptedResolution(int dpi) { return dpi >= 8 && dpi <= kMaxResolution; }

unsigned long long pagePixelLimit(int resolution) {
    if (resolution <= kFullPageResolution) return kMaxPagePixels;
    const double scale = static_cast<double>(resolution) / kFullPageResolution;
    return static_cast<unsigned long long>(static_cast<double>(kMaxPagePixels) * scale * scale);
}

// The resolution at which a page of that many square points renders within
// the pixel limit.
double fittingResolution(double area) {
    return 0.98 * std::sqrt(static_cast<double>(kMaxPagePixels) / area) * 72.0;
}

// Keeps what an earlier run of a program saw in the later one: a page is
// colour when either run saw colour on it, and the pages the earlier run
// printed count even when the later run printed fewer (a document may
// print less at another resolution). The page the earlier run stopped at
// was not looked at: it counts as colour unless the later run measured it
// (to its end: a page the later run ran out of time on keeps the earlier
// verdict too).
void keepEarlierPages(const ProbeReport& earlier, ProbeReport& later) {
    std::vector<ProbePage> pages = earlier.pages;
    std::vector<bool> colour = earlier.frameColour;
    if (earlier.largePageInRaster) {
        pages.push_back(earlier.largePage);
        colour.push_back(true);
    }
    const std::size_t measured = earlier.frameColour.size();
    const std::size_t laterFrames = later.frameColour.size();
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (i < laterFrames) {
            const bool unfinished = later.lastFrameUnfinished && i + 1 == laterFrames;
            if ((i < measured || unfinished) && colour[i]) later.frameColour[i] = true;
            if (i < later.pages.size()) later.pages[i].copies = std::max(later.pages[i].copies, pages[i].copies);
            continue;
        }
        later.frameColour.push_back(colour[i]);
        if (later.pages.size() == i) later.pages.push_back(pages[i]);
    }
}

// A program shows the size of a page only as it prints it (its raster
// header arrives before the pixels), so a run that met a page beyond the
// pixel limit ended there. The document is rendered again at the
// resolution where the largest page seen fits; should a still larger page
// come later, once more at the lowest resolution, where a page still
// beyond the limit counts as colour without being looked at (the
// interpreter's largest page is then a bounded number of pixels). The
// runs share the document's time limit; each keeps what the runs before
// it saw.
ProbeReport renderLargePages(ProbeRequest request, ProbeReport report,
                             std::chrono::steady_clock::time_point deadline) {
    double largest = 0;
    for (int rerun = 0; rerun < kLargePageReruns && report.largePageInRaster; ++rerun) {
        largest = std::max(largest, report.largePageArea);
        const double fitting = fittingResolution(largest);
        const bool last = rerun + 1 == kLargePageReruns || fitting < kLowestResolution;
        request.resolutionOverride = last ? kLowestResolution : fitting;
        request.oversizedPagesAsColour = last;
        if (request.diagnostics)
            request.diagnostics("a page of " + std::to_string(static_cast<long long>(largest)) +
                                " square points: rendered again at a lower resolution");
        request.timeLimit = timeLeft(deadline);
        ProbeReport again = GhostscriptProbe::run(request);
        keepEarlierPages(report, again);
        report = std::move(again);
    }
    return report;
}

int measure(const char* path, psi_pagecount_result* result, psi_output_callback callback,
            void* context, bool colour) {
    if (!result) return kCannotOpen;
    std::memset(result, 0, sizeof *result);
    DocumentFile file(path);
    if (!file.isRegular()) return kCannotOpen;

    ProbeRequest request;
    {
        std::lock_guard<std::mutex> lock(gInterpreterMutex);
        request.interpreter = gInterpreter;
    }
    request.documentFd = file.fd();
    request.isPdf = file.looksLikePdf();
    request.beginsAsPdf = file.beginsAsPdf();
    request.detectColour = colour;
    // A PDF cannot ask the device anything, so it is rendered at a low
    // resolution (which costs a ninth of the pixels), its images averaged
    // all the same.
    request.resolution = tPrinterResolution > 0 ? tPrinterResolution : gResolution.load();
    if (file.beginsAsPdf()) request.resolution = std::min(request.resolution, kPdfResolution);
    request.paperWidthPt = tPrinterPaperWidthPt;
    request.paperHeightPt = tPrinterPaperHeightPt;
    request.chromaTolerance = gTolerance.load();
    request.timeLimit = KitJobBudget::limitRun(std::chrono::seconds(gTimeLimitSeconds.load()));
    request.memoryLimit = static_cast<unsigned long long>(gMemoryMegabytes.load()) << 20;
    request.diagnostics = diagnosticsFor(callback, context);

    DscFindings dsc;
    if (!request.isPdf && !DscCommentReader::read(file.fd(), dsc)) return kCannotOpen;

    // Whatever is rendered is rendered within the pixel limit.
    if (colour || !request.isPdf) request.pagePixelLimit = pagePixelLimit(request.resolution);
    const auto deadline = std::chrono::steady_clock::now() + request.timeLimit;
    ProbeReport report = GhostscriptProbe::run(request);
    if (report.largePageInRaster) report = renderLargePages(request, std::move(report), deadline);
    bool unrenderable = false;
    if (report.largePageArea > 0 && !report.largePageInRaster) {
        // A page too large to render in time: the document is rendered at
        // the resolution that brings that page within the limit (a mark
        // still colours every pixel it touches), not measured without
        // colour.
        double fitting = fittingResolution(report.largePageArea);
        const int pdfPages = report.pdfPages;
        if (fitting >= kLowestResolution) {
            if (request.diagnostics)
                request.diagnostics("a page of " + std::to_string(static_cast<long long>(report.largePageArea)) +
                                    " square points: rendered at a lower resolution");
            request.resolutionOverride = fitting;
            request.timeLimit = timeLeft(deadline);
            report = GhostscriptProbe::run(request);
        }
        // Too large at any resolution: its colour cannot be seen, so every
        // page counts as colour rather than none.
        unrenderable = report.largePageArea > 0 && pdfPages > 0;
        if (unrenderable && request.diagnostics)
            request.diagnostics("the pages cannot be rendered; they count as colour");
        if (unrenderable) report.pdfPages = pdfPages;
    }
    int pages = 0, colourPages = 0;
    int verdict = kOk;
    if (unrenderable) pages = colourPages = report.pdfPages;
    else verdict = judge(report, request, request.isPdf ? std::max(report.pdfPages, 0) : dsc.announcedPages,
                         pages, colourPages);
    if (callback) callback(2, context, -1);
    if (verdict != kOk) return verdict;

    result->pages = pages;
    result->colorPages = colourPages;
    fillRequests(report, dsc, result);
    fillSize(report, colour, request.resolution, result);
    if (request.isPdf) {
        if (report.pdfHasBox)
            for (int i = 0; i < 4; ++i) result->box[i] = report.pdfBox[i] * report.pdfUserUnit / 72.0;
        attachComments(report.pdfInfo, result);
    } else {
        if (dsc.hasBoundingBox)
            for (int i = 0; i < 4; ++i) result->box[i] = dsc.boundingBox[i] / 72.0;
        attachComments(dsc.comments, result);
    }
    return kOk;
}

}  // namespace
}  // namespace quorix

using quorix::CommentList;

extern "C" {

int psi_pagecount_ex(char* path, psi_pagecount_result* result, char* /*resourcePath*/,
                     psi_output_callback callback, void* context) {
    return quorix::measure(path, result, callback, context, true);
}

int psi_pagecount_nocolor_ex(char* path, psi_pagecount_result* result, char* /*resourcePath*/,
                             psi_output_callback callback, void* context) {
    return quorix::measure(path, result, callback, context, false);
}

const char* psi_pagecount_GetNthKey(psi_pagecount_result* result, int i) {
    const CommentList* list = quorix::commentsOf(result);
    if (!list || i < 0 || i >= result->dscCount) return nullptr;
    return list->key(static_cast<std::size_t>(i));
}

const char* psi_pagecount_GetNthValue(psi_pagecount_result* result, int i) {
    const CommentList* list = quorix::commentsOf(result);
    if (!list || i < 0 || i >= result->dscCount) return nullptr;
    return list->value(static_cast<std::size_t>(i));
}

const char* psi_pagecount_FindValue(psi_pagecount_result* result, const char* key) {
    const CommentList* list = quorix::commentsOf(result);
    return list ? list->find(key) : nullptr;
}

void psi_pagecount_Discard(psi_pagecount_result* result) {
    if (!result) return;
    delete static_cast<CommentList*>(result->dscKeys);
    result->dscKeys = nullptr;
    result->dscValues = nullptr;
    result->dscCount = 0;
}

int rt_strlen(const char* text) { return text ? static_cast<int>(std::strlen(text)) : 0; }

void psi_pagecount_SetTimeLimit(int seconds) {
    quorix::gTimeLimitSeconds = seconds >= 1 ? seconds : quorix::kDefaultTimeLimit;
}

void psi_pagecount_SetResolution(int dpi) {
    quorix::gResolution = quorix::acceptedResolution(dpi) ? dpi : quorix::kDefaultResolution;
}

void psi_pagecount_SetPrinterResolution(int dpi) {
    // Above the kit's highest resolution, that one: the nearest it comes.
    if (dpi > quorix::kMaxResolution) dpi = quorix::kMaxResolution;
    quorix::tPrinterResolution = quorix::acceptedResolution(dpi) ? dpi : 0;
}

void psi_pagecount_SetPrinterPaper(double widthPt, double heightPt) {
    const bool usable = widthPt > 0 && heightPt > 0 && widthPt <= 100000 && heightPt <= 100000;
    quorix::tPrinterPaperWidthPt = usable ? widthPt : 0;
    quorix::tPrinterPaperHeightPt = usable ? heightPt : 0;
}

void psi_pagecount_SetChromaTolerance(int tolerance) {
    quorix::gTolerance = (tolerance >= 0 && tolerance <= 255) ? tolerance : quorix::kDefaultTolerance;
}

void psi_pagecount_SetMemoryLimit(int megabytes) {
    quorix::gMemoryMegabytes = megabytes >= 64 ? megabytes : quorix::kDefaultMemoryMegabytes;
}

void psi_pagecount_SetInterpreter(const char* program) {
    std::lock_guard<std::mutex> lock(quorix::gInterpreterMutex);
    quorix::gInterpreter = (program && *program) ? program : quorix::kDefaultInterpreter;
}

}  // extern "C"
