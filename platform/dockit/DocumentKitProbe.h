// GhostscriptProbe: one run of Ghostscript over one document and what it
// reported.
//
// The document is handed to the interpreter as an inherited descriptor
// (/dev/fd/3, a sealed copy), so no file name ever reaches its command line.
// The run is -dSAFER, under an unprivileged identity with a private
// temporary folder (DocumentKitSandbox.h), reads no resources from any
// working directory, gets a clean environment and is killed at the time
// limit. Text the interpreter prints (its diagnostics and our report
// lines) arrives on standard error; the page raster of a rendered document
// arrives on standard output, one frame per printed page: a program's as
// CUPS raster, each page with its page header, a PDF's as PPM. Only report
// lines that carry this run's random token are believed, so a document
// cannot forge them by printing text.
//
// The interpreter runs forked from a kit server's, started earlier with the
// same arguments, when one can be had (KitServer.h), and is executed
// otherwise: the document sees the same interpreter either way.
//
// Owns nothing beyond the run; every call is independent and may run on any
// thread.
#ifndef QUORIX_DOCUMENT_KIT_PROBE_H
#define QUORIX_DOCUMENT_KIT_PROBE_H

#include "ChildProcess.h"
#include "DocumentKitComments.h"
#include "DocumentKitSandbox.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorix {

// The interpreter the kit runs unless told otherwise.
constexpr const char* kStandardInterpreter = "/usr/bin/gs";

struct ProbeRequest {
    std::string interpreter = kStandardInterpreter;
    int documentFd = -1;        // open for reading; the caller keeps it
    bool isPdf = false;
    // Begins "%PDF-": the interpreter takes it for PDF and never runs it as
    // a program (one that only carries "%PDF-" further on is a program).
    bool beginsAsPdf = false;
    bool detectColour = true;   // count colour pages (a program is rendered in any case)
    int resolution = 72;        // dpi of the render
    // The printer's paper in points, which a program prints on until it
    // asks for its own; 0: the interpreter's default.
    double paperWidthPt = 0;
    double paperHeightPt = 0;
    // Renders at this resolution instead when above 0 (it may be below 1 dpi).
    double resolutionOverride = 0;
    // A PDF whose largest page would render to more pixels than this is not
    // rendered: the run ends after reporting that page's area
    // (largePageArea). A program's pages show one by one, as their raster
    // headers arrive: the run ends at the header of the first page beyond
    // the limit (largePageInRaster), or, with oversizedPagesAsColour, such
    // a page counts as a colour page without its pixels being looked at.
    // 0: no limit.
    unsigned long long pagePixelLimit = 0;
    bool oversizedPagesAsColour = false;
    int chromaTolerance = 20;   // see RasterColourMeter
    std::chrono::milliseconds timeLimit{60000};
    unsigned long long memoryLimit = 0;  // bytes of address space, 0: none
    // Receives every output line that is not one of ours (diagnostics).
    std::function<void(const std::string&)> diagnostics;
};

// One printed page: as the raster's page header describes it (a program),
// or as the page hook reported it (a PDF, which asks for nothing but its
// paper).
struct ProbePage {
    double widthPt = 0;
    double heightPt = 0;
    int copies = 1;          // copies the page was printed with, by whatever route asked
    bool duplex = false;
    bool manualFeed = false;
};

struct ProbeReport {
    ChildOutcome outcome;
    bool ended = false;  // the interpreter reached the end of the job
    std::string interpreterError;  // the error that ended the document early, if any
    std::vector<ProbePage> pages;  // every page rendered
    // The raster: colour per frame (one frame per page).
    std::vector<bool> frameColour;
    // The run ran out of time while a page's raster was being written out:
    // that page (its showpage had run, a printer prints it) is the last of
    // pages and frameColour, in colour when the part that arrived was.
    bool lastFrameUnfinished = false;
    bool rasterDamaged = false;
    int firstFrameWidth = 0;
    int firstFrameHeight = 0;
    // PDF document facts (isPdf only).
    int pdfPages = -1;
    // A page beyond pagePixelLimit (either kind of document):
    double largePageArea = 0;  // square points; a page beyond pagePixelLimit
    // The run ended at the raster header of a program's page beyond
    // pagePixelLimit, which says what that page is (largePage).
    bool largePageInRaster = false;
    ProbePage largePage;
    bool pdfHasBox = false;
    double pdfBox[4] = {0, 0, 0, 0};
    int pdfRotate = 0;
    double pdfUserUnit = 1;
    CommentList pdfInfo;
};

// The document as the interpreter receives it: the caller's descriptor
// itself when its content is sealed against any change already (the
// decompressed content of a compressed spool copy), else a sealed copy of
// it (SealedCopy). Either way the interpreter reads content that cannot
// change under it, and a document is held in memory once at most.
class InterpreterDocument {
public:
    explicit InterpreterDocument(int fd);
    InterpreterDocument(const InterpreterDocument&) = delete;
    InterpreterDocument& operator=(const InterpreterDocument&) = delete;
    // -1 when no sealed content could be had.
    int fd() const;

private:
    int given_ = -1;
    std::unique_ptr<SealedCopy> copy_;
};

// The run was killed at its time limit or its CPU limit (whichever it met
// first), not because the calling process stops.
bool ranOutOfTime(const ChildOutcome& outcome);

class GhostscriptProbe {
public:
    // The interpreter's raster output: this descriptor of the run, which
    // the stdout sink reads. Its standard output joins its standard error.
    static constexpr int kRasterDescriptor = 4;

    static ProbeReport run(const ProbeRequest& request);

    // Exposed for tests: the argument vector of a run with the given token.
    static std::vector<std::string> arguments(const ProbeRequest& request, const std::string& token);
};

}  // namespace quorix

#endif
