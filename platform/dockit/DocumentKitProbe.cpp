// GhostscriptProbe: see DocumentKitProbe.h.
#include "DocumentKitProbe.h"

#include "DocumentKitRaster.h"
#include "DocumentKitSandbox.h"
#include "KitServer.h"
#include "KitServerProtocol.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <locale>
#include <random>
#include <sstream>

namespace quorix {

namespace {

constexpr std::size_t kMaxLine = 65536;
static_assert(GhostscriptProbe::kRasterDescriptor == kitserver::kRunOutputFd,
              "both ways of running the interpreter put its output at one number");
// The raster goes down a descriptor of its own, so that the program's
// standard output (what it prints, our report lines) and the interpreter's
// messages share the other pipe without a redirection on the command line
// (which would be a name in systemdict).
const std::string kRasterPath = "/dev/fd/" + std::to_string(GhostscriptProbe::kRasterDescriptor);
// The interpreter writes its output down pipes and keeps band lists in
// memory: any file it writes is the document's doing.
constexpr unsigned long long kFileSizeLimit = 1 << 20;

std::string makeToken() {
    std::random_device random;
    char text[40];
    std::snprintf(text, sizeof text, "QX%08x%08x", random(), random());
    return text;
}

// Every report line starts with a line feed and is flushed at its end: the
// interpreter's own messages go to the same stream through another buffer
// and may stop mid-line, and must neither swallow nor split our lines.
//
// The interpreter takes at most about 2,000 characters per command-line
// argument and a procedure cannot span two of them, so the programs below
// come as lists of short statements, each one argument.
//
// The document may redefine any name, in userdict, globaldict or a
// dictionary it begins. So every procedure of ours is bound before the
// document runs (operators by bind, everything else by //name), and none of
// it looks a name up afterwards. Every procedure that holds the token is
// execute-only, and the argument that starts the document holds no token
// (the document can read the rest of the argument it was started from).

// Private objects of the programs below: a text buffer and a state
// dictionary, reached only through //name; their names are removed before
// the document runs.
//  - qx.num prints a number, boolean or name (a string or a long name, which
//    only a document can put there, prints as "?").
std::vector<std::string> privateState() {
    return {
        "/qx.buf 128 string def /qx.state 4 dict def",
        "/qx.num { dup type /stringtype eq { pop (?) } if "
        "dup type /nametype eq { dup length 100 gt { pop (?) } if } if //qx.buf cvs print } bind executeonly def",
    };
}

// A built-in default halftone for a PDF, so that the interpreter does not
// search the disk for one at every page (which costs several ms per page).
//
// Nothing else of ours stands between a program and the interpreter: no
// operator is redefined, no page-device procedure installed, systemdict
// stays read-only. What the program printed, and how (paper, copies,
// two-sided, manual feed), comes from the page headers of the raster the
// cups device writes, the device CUPS itself renders jobs through.
const char* const kDefaultHalftone =
    "/Default << /HalftoneType 1 /Frequency 60 /Angle 45 /SpotFunction {pop} >> /Halftone defineresource pop";

// A PDF, which cannot look at anything of the interpreter, is rendered as
// PPM frames; an EndPage procedure reports each printed page's size (P).
std::vector<std::string> pdfPageHook(const std::string& t) {
    return {
        "<< /EndPage { exch pop 2 ne dup { (\\n" + t + " P ) print currentpagedevice /PageSize get "
        "dup 0 get //qx.num exec ( ) print 1 get //qx.num exec (\\n) print flush } if } bind >> setpagedevice",
    };
}

// The run of the document, as qx.run. The document runs at the save level
// of any job the interpreter runs (a save of our own would show in
// vmstatus). An interpreter error ends the document early and is reported
// (X). Then the null device takes over, so that nothing the document left
// behind (a procedure the interpreter's shutdown finds under a name it
// looks up, an EndPage) prints another page; and every name of systemdict
// is put into userdict, which lies above globaldict on the dictionary
// stack, so that the shutdown finds its own definitions. Only then is the
// end reported (E); a run that ends otherwise (quit, a failed clean-up, a
// kill) reports none.
std::vector<std::string> documentRun(const std::string& t) {
    return {
        "/qx.run { //qx.state /dicts countdictstack put "
        "{ (/dev/fd/3) //run } stopped "
        "{ (\\n" + t + " X ) print //$error /errorname get //qx.num exec (\\n) print flush } if "
        "{ nulldevice clear countdictstack //qx.state /dicts get sub { end } repeat "
        "//systemdict { //userdict 3 1 roll put } forall } stopped "
        "not { (\\n" + t + " E\\n) print flush } if } bind executeonly def",
    };
}

// Removes the names of the private objects; the last statement starts the
// document.
const char* const kStartDocument =
    "userdict /qx.run get userdict /qx.num undef userdict /qx.buf undef "
    "userdict /qx.state undef userdict /qx.run undef exec";

// PostScript that reads the PDF's page count, information dictionary and
// first page's box through the interpreter's PDF parser, without rendering.
// Errors are caught: a PDF the parser rejects just reports nothing here.
//  - With a page area limit (square points): the area of the largest page
//    (its MediaBox, which is what is rendered, times its UserUnit squared);
//    beyond the limit it is reported and the run ends before any page is
//    rendered.
std::vector<std::string> pdfFacts(const std::string& t, const std::string& areaLimit) {
    // The largest page's area is looked at only when there is a limit.
    const std::string largePageLimit = areaLimit.empty() ? "-1" : areaLimit;
    return {
        "/qx.info { dup /NumPages known { (\\n" + t + " N ) print dup /NumPages get =print () = flush } if "
        "[ /Title /Author /Subject /Keywords /Creator /Producer /CreationDate /ModDate ] { "
        "2 copy known { 2 copy get dup type /stringtype eq "
        "{ (\\n" + t + " I ) print 1 index =print ( ) print == flush } { pop } ifelse } if pop } forall "
        "} bind def",
        "/qx.box { dup /MediaBox known { (\\n" + t + " B) print dup /MediaBox get { ( ) print =print } forall "
        "() = flush } if dup /Rotate known { (\\n" + t + " R ) print dup /Rotate get =print () = flush } if "
        "dup /UserUnit known { (\\n" + t + " U ) print dup /UserUnit get =print () = flush } if pop } bind def",
        "/qx.area { 0 0 1 qx.ctx .PDFInfo /NumPages get 1 sub { qx.ctx exch .PDFPageInfoExt "
        "dup /MediaBox known { dup /MediaBox get aload pop 3 -1 roll sub abs 3 1 roll exch sub abs mul exch "
        "dup /UserUnit known { /UserUnit get dup mul mul } { pop } ifelse } { pop 0 } ifelse "
        "2 copy lt { exch } if pop } for } bind def",
        "/qx.large { " + largePageLimit + " 0 ge { qx.area dup " + largePageLimit + " gt "
        "{ (\\n" + t + " A ) print =print () = flush quit } if pop } if } bind def",
        "mark { /qx.ctx << >> .PDFInit def "
        "{ (/dev/fd/3) (r) file qx.ctx .PDFStream } stopped not { "
        "qx.ctx .PDFInfo qx.info "
        "dup /NumPages known { /NumPages get } { pop 0 } ifelse 0 gt { qx.ctx 0 .PDFPageInfoExt qx.box } if "
        "qx.large qx.ctx .PDFClose } if } stopped cleartomark flush "
        "userdict /qx.info undef userdict /qx.box undef userdict /qx.area undef userdict /qx.large undef "
        "userdict /qx.ctx undef",
    };
}

// A number as the interpreter reads it (C locale).
std::string postScriptNumber(double value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.precision(10);
    out << value;
    return out.str();
}

// Reads numbers from a line in the C locale; false when one is missing.
bool readNumbers(const std::string& text, double* out, int count) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    for (int i = 0; i < count; ++i)
        if (!(in >> out[i])) return false;
    return true;
}

// Splits the interpreter's text output into lines and files the ones that
// carry our token into the report; the rest goes to the diagnostics sink.
class ProbeLineParser {
public:
    ProbeLineParser(const std::string& token, ProbeReport& report,
                    const std::function<void(const std::string&)>& diagnostics)
        : prefix_(token + " "), report_(report), diagnostics_(diagnostics) {}

    void consume(const char* data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            char c = data[i];
            if (c == '\n') {
                finishLine();
                continue;
            }
            if (line_.size() < kMaxLine) line_.push_back(c);
            else overlong_ = true;
        }
    }
    void finish() {
        if (!line_.empty()) finishLine();
    }

private:
    void finishLine() {
        std::string line;
        line.swap(line_);
        bool overlong = overlong_;
        overlong_ = false;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) return;  // our lines start with a line feed of their own
        if (overlong || line.compare(0, prefix_.size(), prefix_) != 0 || line.size() < prefix_.size() + 1) {
            if (diagnostics_ && started_) diagnostics_(line);
            return;
        }
        char kind = line[prefix_.size()];
        std::string rest = line.size() > prefix_.size() + 2 ? line.substr(prefix_.size() + 2) : "";
        take(kind, rest, line);
    }

    void take(char kind, const std::string& rest, const std::string& whole) {
        double v[4];
        switch (kind) {
            case 'S':
                started_ = true;
                return;
            case 'E':
                report_.ended = true;
                return;
            case 'X':
                report_.interpreterError = rest.empty() ? "?" : rest;
                if (diagnostics_) diagnostics_("Error: /" + report_.interpreterError);
                return;
            case 'P': {
                if (!readNumbers(rest, v, 2)) break;
                ProbePage page;
                page.widthPt = v[0];
                page.heightPt = v[1];
                report_.pages.push_back(page);
                return;
            }
            case 'N': {
                char* end = nullptr;
                long n = std::strtol(rest.c_str(), &end, 10);
                if (end && *end == '\0' && n >= 0 && n < 100000000) report_.pdfPages = static_cast<int>(n);
                return;
            }
            case 'I': {
                std::size_t space = rest.find(' ');
                if (space == std::string::npos) break;
                std::string bytes;
                if (!decodePostScriptString(rest.substr(space + 1), bytes)) break;
                report_.pdfInfo.add(rest.substr(0, space), pdfTextToUtf8(bytes));
                return;
            }
            case 'B':
                if (!readNumbers(rest, v, 4)) break;
                for (int i = 0; i < 4; ++i) report_.pdfBox[i] = v[i];
                report_.pdfHasBox = true;
                return;
            case 'A':
                if (!readNumbers(rest, v, 1) || !(v[0] > 0)) break;
                report_.largePageArea = v[0];
                return;
            case 'R':
                if (!readNumbers(rest, v, 1)) break;
                report_.pdfRotate = static_cast<int>(v[0]);
                return;
            case 'U':
                if (!readNumbers(rest, v, 1) || !(v[0] > 0 && v[0] < 1000)) break;
                report_.pdfUserUnit = v[0];
                return;
            default:
                break;
        }
        if (diagnostics_) diagnostics_(whole);
    }

    std::string prefix_;
    ProbeReport& report_;
    const std::function<void(const std::string&)>& diagnostics_;
    std::string line_;
    bool overlong_ = false;
    bool started_ = false;  // our program has begun
};

bool runChild(ChildProcess& child, ChildOutcome& outcome) {
    outcome = child.run();
    return true;
}

bool runChild(KitServerRun& child, ChildOutcome& outcome) { return child.run(outcome); }

ProbePage pageOf(const RasterPageFacts& facts) {
    ProbePage page;
    page.widthPt = facts.widthPt;
    page.heightPt = facts.heightPt;
    page.copies = facts.copies;
    page.duplex = facts.duplex;
    page.manualFeed = facts.manualFeed;
    return page;
}

}  // namespace

bool ranOutOfTime(const ChildOutcome& outcome) {
    return (outcome.timedOut && !outcome.stopped) || outcome.termSignal == SIGXCPU;
}

InterpreterDocument::InterpreterDocument(int fd) {
    constexpr int kSealed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    int seals = ::fcntl(fd, F_GET_SEALS);
    if (seals >= 0 && (seals & kSealed) == kSealed) given_ = fd;
    else copy_ = std::make_unique<SealedCopy>(fd);
}

int InterpreterDocument::fd() const { return copy_ ? copy_->fd() : given_; }

std::vector<std::string> GhostscriptProbe::arguments(const ProbeRequest& request, const std::string& token) {
    std::vector<std::string> args = {request.interpreter, "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE",
                                     "-P-", "--permit-file-read=/dev/fd/3",
                                     "--permit-file-write=" + kRasterPath};
    // A program is always rendered: its pages and how it asked for them
    // are read from the raster, so that nothing of the measurement shows
    // to it. A PDF is rendered only for its colour, into PPM frames, which
    // cost less per page.
    const bool render = request.detectColour || !request.isPdf;
    const bool pdfFrames = request.isPdf && request.beginsAsPdf;
    // Band lists stay in memory (the interpreter writes no file at all);
    // images are averaged, not sampled, into the device pixels, so that a
    // colour image cannot hide behind neutral samples (aliasing).
    //
    // Every name given on the command line stays in systemdict, where a
    // program can look for it. So a program's page device is set up by
    // setpagedevice before it runs: its settings show only as the page
    // device's, as a printer's own settings do. A PDF cannot look, and the
    // rare reruns of large pages at a resolution of their own take theirs
    // on the command line.
    std::string pageDevice;
    if (!render) {
        args.insert(args.end(), {"-dUseFastColor", "-sBandListStorage=memory", "-dNODISPLAY"});
    } else if (!pdfFrames && request.resolutionOverride <= 0) {
        const std::string dpi = std::to_string(request.resolution);
        pageDevice = "<< /HWResolution [" + dpi + " " + dpi +
                     "] /InterpolateControl -1 /UseFastColor true /BandListStorage (memory) "
                     "/cupsColorSpace 1 /cupsBitsPerColor 8 >> setpagedevice";  // RGB, 8 bits
        args.insert(args.end(), {"-sDEVICE=cups", "-sOutputFile=" + kRasterPath});
    } else {
        args.insert(args.end(), {"-dUseFastColor", "-sBandListStorage=memory", "-dDOINTERPOLATE"});
        if (pdfFrames) {
            args.push_back("-sDEVICE=ppmraw");
        } else {
            args.insert(args.end(), {"-sDEVICE=cups", "-dcupsColorSpace=1", "-dcupsBitsPerColor=8"});  // RGB
        }
        if (request.resolutionOverride > 0) {
            // Below about 2 dpi the interpreter's default screens refuse
            // the resolution; a colour raster uses no screen at all.
            args.push_back("-dDITHERPPI=1");
            args.push_back("-r" + postScriptNumber(request.resolutionOverride));
        } else {
            args.push_back("-r" + std::to_string(request.resolution));
        }
        args.push_back("-sOutputFile=" + kRasterPath);
    }
    // A program starts on the printer's paper, as the printer's own setup
    // puts it before a job.
    if (!pdfFrames && request.paperWidthPt > 0 && request.paperHeightPt > 0) {
        const std::string paper = "/PageSize [" + postScriptNumber(request.paperWidthPt) + " " +
                                  postScriptNumber(request.paperHeightPt) + "]";
        if (!pageDevice.empty()) pageDevice.insert(3, paper + " ");
        else if (render) pageDevice = "<< " + paper + " >> setpagedevice";
    }
    // The interpreter's start-up text precedes this line and is not the
    // document's.
    std::vector<std::string> program = {"(\\n" + token + " S\\n) print flush"};
    if (request.isPdf) {
        std::string areaLimit;
        if (render && request.pagePixelLimit > 0) {
            double dpi = request.resolutionOverride > 0 ? request.resolutionOverride : request.resolution;
            areaLimit = postScriptNumber(static_cast<double>(request.pagePixelLimit) * 72.0 * 72.0 / (dpi * dpi));
        }
        std::vector<std::string> facts = pdfFacts(token, areaLimit);
        program.insert(program.end(), facts.begin(), facts.end());
    }
    if (render) {
        std::vector<std::string> pageHook;
        if (pdfFrames) {
            program.push_back(kDefaultHalftone);
            pageHook = pdfPageHook(token);
        }
        if (!pageDevice.empty()) program.push_back(pageDevice);
        for (const auto& part : {privateState(), pageHook, documentRun(token)})
            program.insert(program.end(), part.begin(), part.end());
        program.push_back(kStartDocument);
    } else {
        program.push_back("(\\n" + token + " E\\n) print flush");
    }
    args.push_back("-c");
    args.insert(args.end(), program.begin(), program.end());
    return args;
}

namespace {

// Runs that go through a kit server (KitServer.h): those of the standard
// interpreter at a resolution of the settings, when servers can be had.
// The reruns of a program's large pages, at resolutions of their own, are
// rare and would each need a server of their own.
bool throughServer(const ProbeRequest& request, const KitIdentity& identity) {
    return request.interpreter == kStandardInterpreter && request.resolutionOverride <= 0 && identity.switchUser &&
           KitServers::available();
}

}  // namespace

ProbeReport GhostscriptProbe::run(const ProbeRequest& request) {
    ProbeReport report;
    const KitIdentity& identity = kitIdentity();
    RunFolder folder(identity);
    InterpreterDocument document(request.documentFd);
    if (!folder.ready() || document.fd() < 0) return report;

    const std::string token = makeToken();
    const std::vector<std::string> args = arguments(request, token);
    // Everything of a run and its report, with either way of running the
    // interpreter (ChildProcess or KitServerRun); false when the run did
    // not take place.
    auto measure = [&](auto& child) {
        report = ProbeReport{};
        child.setTimeLimit(request.timeLimit);
        child.setMemoryLimit(request.memoryLimit);
        child.setFileSizeLimit(kFileSizeLimit);
        if (identity.switchUser) child.setIdentity(identity.uid, identity.gid);

        ProbeLineParser lines(token, report, request.diagnostics);
        child.setStderrSink([&](const char* data, std::size_t size) { lines.consume(data, size); });

        // A PDF without colour detection writes no raster;
        // should anything arrive, the runner reads and drops it.
        RasterColourMeter meter(request.chromaTolerance);
        const bool render = request.detectColour || !request.isPdf;
        if (render && request.pagePixelLimit > 0)
            meter.limitPagePixels(request.pagePixelLimit, request.oversizedPagesAsColour ? OversizedPage::CountAsColour
                                                                                          : OversizedPage::Stop);
        if (render)
            child.setStdoutSink([&](const char* data, std::size_t size) {
                meter.consume(data, size);
                // Rendering the page would take what the limit is there to spare.
                if (meter.stopped()) child.endRun();
            });

        if (!runChild(child, report.outcome)) return false;
        lines.finish();
        if (render) {
            // A program's pages are those of its raster; a PDF's were reported.
            for (const RasterPageFacts& facts : meter.pageFacts()) report.pages.push_back(pageOf(facts));
            report.frameColour = meter.frames();
            if (meter.inFrame() && ranOutOfTime(report.outcome)) {
                report.frameColour.push_back(meter.frameColourSoFar());
                // A PDF's page was reported before its frame was written.
                if (meter.isRaster()) report.pages.push_back(pageOf(meter.currentPage()));
                report.lastFrameUnfinished = true;
            }
            report.rasterDamaged = meter.damaged();
            report.firstFrameWidth = meter.firstWidth();
            report.firstFrameHeight = meter.firstHeight();
            if (meter.stopped()) {
                report.largePageInRaster = true;
                report.largePage = pageOf(meter.oversizedPage());
                report.largePageArea = report.largePage.widthPt * report.largePage.heightPt;
            }
        }
        return true;
    };

    if (throughServer(request, identity)) {
        // The start-up arguments, then the statements after "-c".
        auto program = std::find(args.begin(), args.end(), std::string("-c"));
        if (program != args.end()) {
            KitServerRun served({args.begin(), program}, {program + 1, args.end()}, folder.tempPath());
            served.setDocument(document.fd());
            if (measure(served)) return report;
        }
    }
    ChildProcess child(args, {"PATH=/usr/bin:/bin", "LC_ALL=C", "TMPDIR=" + folder.seenPath()});
    if (folder.bound()) child.setPrivateFolder(folder.tempPath(), folder.seenPath());
    child.passDescriptor(document.fd(), 3);
    child.setStdoutSinkDescriptor(kRasterDescriptor);
    measure(child);
    return report;
}

}  // namespace quorix
