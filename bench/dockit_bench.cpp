// Document kit benchmark.
//
// On a generated 200-page A4 PDF with 20 colour pages it times, interleaved
// and repeated (median of wall time and of the children's CPU time):
//   kit     psi_pagecount_ex (colour detection)
//   inkcov  gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=inkcov -o - file
//   bare    the very gs command line the kit runs, output read and dropped
//   pages   psi_pagecount_nocolor_ex (no colour detection)
//   kit and bare gs on the same 200 pages as PostScript, which runs
//           untouched through the cups device at the kit's resolution
//   spool   the in-process spool page count, which the tracking daemon runs
//           when colour detection is off
// and then measures 1,000 small documents through the kit, reporting the
// process's resident memory along the way.
//
// The kit on the same 200 PostScript pages rendered at 72, 150, 300 and
// 600 dpi (printers' resolutions), with the CPU time split between the
// interpreter and the kit's own process (the raster pipe and the colour
// meter), and the colour meter alone on raster pages held in memory
// (exactly neutral, nearly neutral, colour in the first row).
//
// Then the layout step of a job whose options change its pages, on a queue
// with filters (the colour PCL-XL PPD): the print system's filter chain,
// confined as the kit is, makes the print-ready PDF, and the kit measures
// it. Timed against the kit alone on the same document (today's cost):
// a 17-page PDF with number-up=4, a 5-page PostScript with page-ranges=2-4,
// and a JPEG (which the kit alone cannot read).
//
// Then a PostScript job without layout options on that queue, by the two
// routes: the kit alone, rendering the program at the printer's 600 dpi
// (the route of a PostScript printer's queue), against the scheduler's own
// interpreter into PDF (the filter chain) and the kit over that PDF (the
// route of a queue that interprets PostScript into PDF), on a 1-page and a
// 100-page document.
//
// Goals: kit <= 0.7 x inkcov; kit <= 1.1 x bare; page counting without
// colour detection (the spool page count) >= 10 x faster than the kit;
// resident memory flat over the documents.
//
//   dockit_bench [--runs N] [--docs N]
#include "ChildProcess.h"
#include "DocumentKitRaster.h"
#include "DocumentKitProbe.h"
#include "PrintFilterChain.h"
#include "SpoolPageCounting.h"
#include "psi_pagecount.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cups/raster.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace quorix;

namespace {

struct Sample {
    double wall;    // seconds
    double cpu;     // seconds of user + system time, this process and its reaped children
    double ownCpu;  // of that, this process's own
};

double childrenCpu() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

double selfCpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

Sample timed(const std::function<void()>& work) {
    double children0 = childrenCpu(), self0 = selfCpu();
    auto t0 = std::chrono::steady_clock::now();
    work();
    auto t1 = std::chrono::steady_clock::now();
    double children = childrenCpu() - children0, self = selfCpu() - self0;
    return {std::chrono::duration<double>(t1 - t0).count(), children + self, self};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

long residentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

std::string benchDocumentPs() {
    std::ostringstream ps;
    ps << "%!PS-Adobe-3.0\n%%Title: Benchmark document\n%%Pages: 200\n%%EndComments\n"
          "/Helvetica findfont 14 scalefont setfont\n";
    for (int i = 1; i <= 200; ++i) {
        ps << "%%Page: " << i << " " << i << "\n<< /PageSize [595 842] >> setpagedevice\n"
           << "0 setgray 72 760 moveto (Page " << i << " of the benchmark document) show\n"
           << "1 1 40 { 72 exch 16 mul 60 add moveto (Lorem ipsum dolor sit amet, consectetur "
              "adipiscing elit, sed do eiusmod tempor.) show } for\n"
           << "0.6 setgray 72 80 450 20 rectfill\n";
        if (i % 10 == 0) ps << "1 0 0 setrgbcolor 400 600 120 80 rectfill\n";
        ps << "showpage\n";
    }
    ps << "%%EOF\n";
    return ps.str();
}

bool writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    return bool(out);
}

bool runGs(const std::vector<std::string>& args, int documentFd = -1) {
    ChildProcess child(args, {"PATH=/usr/bin:/bin", "LC_ALL=C", "TMPDIR=/tmp"});
    if (documentFd >= 0) {
        // The kit's own command line: the document on 3, the raster on 4.
        child.passDescriptor(documentFd, 3);
        child.setStdoutSinkDescriptor(GhostscriptProbe::kRasterDescriptor);
    }
    std::size_t bytes = 0;
    child.setStdoutSink([&](const char*, std::size_t n) { bytes += n; });
    child.setStderrSink([&](const char*, std::size_t n) { bytes += n; });
    ChildOutcome o = child.run();
    return o.started && o.exitCode == 0;
}

int measureKit(const std::string& path, bool colour, int* colourPages = nullptr) {
    psi_pagecount_result r;
    std::vector<char> p(path.begin(), path.end());
    p.push_back('\0');
    int rc = colour ? psi_pagecount_ex(p.data(), &r, nullptr, nullptr, nullptr)
                    : psi_pagecount_nocolor_ex(p.data(), &r, nullptr, nullptr, nullptr);
    int pages = rc == 0 ? r.pages : -1;
    if (colourPages) *colourPages = rc == 0 ? r.colorPages : -1;
    if (rc == 0) psi_pagecount_Discard(&r);
    return pages;
}

int countPagesInProcess(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string bytes = text.str();
    char creator[255] = {0}, author[255] = {0};
    return countSpoolPages(bytes.data(), bytes.size(), true, creator, author);
}

// The filter chain and the kit over its print-ready output, as the layout
// step runs them; the pages and colour pages of one copy, -1 on failure.
int measureLaidOut(const std::string& path, const std::string& ppd,
                   const std::vector<std::pair<std::string, std::string>>& options, int* colourPages) {
    int document = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int description = open(ppd.c_str(), O_RDONLY | O_CLOEXEC);
    FilterChainRequest request;
    request.documentFd = document;
    request.ppdFd = description;
    request.options = options;
    int ready = document >= 0 && description >= 0 ? PrintFilterChain::run(request) : -1;
    if (document >= 0) close(document);
    if (description >= 0) close(description);
    if (ready < 0) return -1;
    int pages = measureKit("/proc/self/fd/" + std::to_string(ready), true, colourPages);
    close(ready);
    return pages;
}

// Times the layout step against the kit alone on three documents.
void benchLayoutStep(const std::string& folder, int runs) {
    const std::string ppd = "/usr/share/ppd/cupsfilters/pxlcolor.ppd";
    const std::string pdf17 = folder + "/seventeen.pdf", ps5 = folder + "/five.ps", jpeg = folder + "/photo.jpg";
    std::string program = "1 1 17 { /n exch def n 3 mod 0 eq { 1 0 0 setrgbcolor } { 0 setgray } ifelse "
                          "100 100 300 300 rectfill showpage } for";
    runGs({"/usr/bin/gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite", "-sOutputFile=" + pdf17,
           "-c", program});
    std::ostringstream five;
    five << "%!PS-Adobe-3.0\n%%Pages: 5\n%%EndComments\n";
    for (int i = 1; i <= 5; ++i)
        five << "%%Page: " << i << " " << i << "\n" << (i % 2 == 0 ? "0 0 1" : "0 0 0")
             << " setrgbcolor 100 100 300 300 rectfill showpage\n";
    five << "%%EOF\n";
    writeFile(ps5, five.str());
    runGs({"/usr/bin/gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=jpeg", "-r20", "-g160x120",
           "-sOutputFile=" + jpeg, "-c", "1 0 0 setrgbcolor 0 0 600 600 rectfill showpage"});
    struct Case {
        const char* name;
        std::string path;
        std::vector<std::pair<std::string, std::string>> options;
    };
    const Case cases[] = {
        {"17-page PDF, number-up=4", pdf17, {{"number-up", "4"}}},
        {"5-page PostScript, page-ranges=2-4", ps5, {{"page-ranges", "2-4"}}},
        {"JPEG", jpeg, {}},
    };
    std::printf("layout step (filter chain + kit) against the kit alone, %d runs (median wall):\n", runs);
    for (const auto& c : cases) {
        std::vector<double> kitWall, layoutWall;
        int kitPages = 0, kitColour = 0, laidPages = 0, laidColour = 0;
        for (int i = 0; i < runs; ++i) {
            kitWall.push_back(timed([&] { kitPages = measureKit(c.path, true, &kitColour); }).wall);
            layoutWall.push_back(timed([&] { laidPages = measureLaidOut(c.path, ppd, c.options, &laidColour); }).wall);
        }
        std::printf("  %-36s kit alone %7.1f ms (%d pages, %d colour)   layout step %7.1f ms (%d pages, %d colour)\n",
                    c.name, median(kitWall) * 1e3, kitPages, kitColour, median(layoutWall) * 1e3, laidPages,
                    laidColour);
    }
}

// A PostScript job without layout options: the kit alone at the printer's
// resolution against the filter chain and the kit over its PDF.
void benchPostScriptRoutes(const std::string& folder, int runs) {
    const std::string ppd = "/usr/share/ppd/cupsfilters/pxlcolor.ppd";
    struct Case {
        const char* name;
        std::string path;
    };
    std::vector<Case> cases;
    for (int pages : {1, 100}) {
        std::ostringstream ps;
        ps << "%!PS-Adobe-3.0\n%%Pages: " << pages << "\n%%EndComments\n/Helvetica findfont 14 scalefont setfont\n";
        for (int i = 1; i <= pages; ++i) {
            ps << "%%Page: " << i << " " << i << "\n0 setgray 72 760 moveto (Page " << i << ") show\n"
               << "1 1 40 { 72 exch 16 mul 60 add moveto (Lorem ipsum dolor sit amet, consectetur "
                  "adipiscing elit, sed do eiusmod tempor.) show } for\n";
            if (i % 10 == 1) ps << "1 0 0 setrgbcolor 400 600 120 80 rectfill\n";
            ps << "showpage\n";
        }
        ps << "%%EOF\n";
        const std::string path = folder + "/route-" + std::to_string(pages) + ".ps";
        writeFile(path, ps.str());
        cases.push_back({pages == 1 ? "1-page PostScript" : "100-page PostScript", path});
    }
    std::printf("PostScript without layout options on the PCL-XL queue, %d interleaved runs (median wall / cpu):\n",
                runs);
    for (const auto& c : cases) {
        std::vector<double> kitWall, kitCpu, chainWall, chainCpu;
        int kitPages = 0, kitColour = 0, chainPages = 0, chainColour = 0;
        for (int i = 0; i < runs; ++i) {
            auto kitRoute = [&] {
                psi_pagecount_SetPrinterResolution(600);
                Sample s = timed([&] { kitPages = measureKit(c.path, true, &kitColour); });
                psi_pagecount_SetPrinterResolution(0);
                kitWall.push_back(s.wall);
                kitCpu.push_back(s.cpu);
            };
            auto chainRoute = [&] {
                Sample s = timed([&] { chainPages = measureLaidOut(c.path, ppd, {}, &chainColour); });
                chainWall.push_back(s.wall);
                chainCpu.push_back(s.cpu);
            };
            if (i % 2 == 0) {
                kitRoute();
                chainRoute();
            } else {
                chainRoute();
                kitRoute();
            }
        }
        std::printf("  %-20s kit at 600 dpi %7.1f / %7.1f ms (%d pages, %d colour)   "
                    "filter chain + kit %7.1f / %7.1f ms (%d pages, %d colour)   ratio %.2f\n",
                    c.name, median(kitWall) * 1e3, median(kitCpu) * 1e3, kitPages, kitColour,
                    median(chainWall) * 1e3, median(chainCpu) * 1e3, chainPages, chainColour,
                    median(chainWall) / median(kitWall));
    }
}

// The kit on the 200-page PostScript document at a printer's resolution
// against its own: the interpreter's CPU and the kit process's (reading the
// raster pipe, judging the pixels) shown apart.
void benchResolutions(const std::string& ps, int runs) {
    const int resolutions[] = {72, 150, 300, 600};
    constexpr int kCount = sizeof resolutions / sizeof resolutions[0];
    std::vector<double> wall[kCount], interpreterCpu[kCount], ownCpu[kCount];
    int pages[kCount] = {}, colour[kCount] = {};
    for (int i = 0; i < runs; ++i) {
        for (int k = 0; k < kCount; ++k) {
            const int r = (i + k) % kCount;
            psi_pagecount_SetResolution(resolutions[r]);
            Sample s = timed([&] { pages[r] = measureKit(ps, true, &colour[r]); });
            wall[r].push_back(s.wall);
            interpreterCpu[r].push_back(s.cpu - s.ownCpu);
            ownCpu[r].push_back(s.ownCpu);
        }
    }
    psi_pagecount_SetResolution(0);  // the kit's own again
    std::printf("200-page PostScript by resolution, %d interleaved runs (median):\n", runs);
    for (int r = 0; r < kCount; ++r)
        std::printf("  kit at %3d dpi (%d pages, %d colour)   wall %7.1f ms   cpu: interpreter %7.1f ms, "
                    "kit process %7.1f ms\n",
                    resolutions[r], pages[r], colour[r], median(wall[r]) * 1e3, median(interpreterCpu[r]) * 1e3,
                    median(ownCpu[r]) * 1e3);
}

// The colour meter alone, on A4 raster pages at 300 dpi held in memory and
// fed in the pipe's 64 KiB pieces: what judging the pixels costs apart
// from carrying them.
void benchMeter(int runs) {
    const unsigned w = 2480, h = 3508;
    cups_page_header2_t header;
    std::memset(&header, 0, sizeof header);
    header.cupsWidth = w;
    header.cupsHeight = h;
    header.cupsBitsPerColor = 8;
    header.cupsBitsPerPixel = 24;
    header.cupsBytesPerLine = 3 * w;
    header.cupsColorOrder = CUPS_ORDER_CHUNKED;
    header.cupsColorSpace = CUPS_CSPACE_RGB;
    header.PageSize[0] = 595;
    header.PageSize[1] = 842;
    const std::uint32_t sync = 0x52615333;
    struct Page {
        const char* name;
        std::function<void(unsigned char*, std::size_t)> fill;  // pixel k
    };
    const Page kinds[] = {
        {"exactly neutral (text, greys)", [](unsigned char* p, std::size_t k) { p[0] = p[1] = p[2] = k % 7 ? 255 : 0; }},
        {"nearly neutral (a grey photo)",
         [](unsigned char* p, std::size_t k) {
             p[0] = static_cast<unsigned char>(k * 7);
             p[1] = static_cast<unsigned char>(p[0] > 200 ? p[0] - k % 19 : p[0] + k % 19);
             p[2] = p[0];
         }},
        {"colour in its first row (rest unseen)", [](unsigned char* p, std::size_t k) {
             p[0] = 255;
             p[1] = p[2] = k == 100 ? 0 : 255;
         }},
    };
    std::printf("colour meter alone, 20 A4 pages at 300 dpi in memory (median of %d):\n", runs);
    for (const Page& kind : kinds) {
        std::string page(reinterpret_cast<const char*>(&header), sizeof header);
        page.resize(sizeof header + 3ULL * w * h);
        unsigned char* pixels = reinterpret_cast<unsigned char*>(&page[sizeof header]);
        for (std::size_t k = 0; k < std::size_t(w) * h; ++k) kind.fill(pixels + 3 * k, k);
        std::vector<double> wall;
        int colourPages = 0;
        const int pagesPerRun = 20;
        for (int i = 0; i < runs; ++i) {
            wall.push_back(timed([&] {
                RasterColourMeter meter(20);
                meter.consume(reinterpret_cast<const char*>(&sync), sizeof sync);
                for (int n = 0; n < pagesPerRun; ++n)
                    for (std::size_t at = 0; at < page.size(); at += 65536)
                        meter.consume(page.data() + at, std::min<std::size_t>(65536, page.size() - at));
                colourPages = meter.colourFrames();
            }).wall);
        }
        const double bytes = double(page.size()) * pagesPerRun;
        std::printf("  %-38s %7.1f ms  %8.1f GB/s  (%d colour)\n", kind.name, median(wall) * 1e3,
                    bytes / median(wall) / 1e9, colourPages);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 7, docs = 1000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--docs")) docs = std::max(0, std::atoi(argv[i + 1]));
    }
    char folderPattern[] = "/tmp/dockit-bench-XXXXXX";
    if (!mkdtemp(folderPattern)) return 2;
    const std::string folder = folderPattern;
    const std::string ps = folder + "/bench.ps", pdf = folder + "/bench.pdf";
    writeFile(ps, benchDocumentPs());
    if (!runGs({"/usr/bin/gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                "-sOutputFile=" + pdf, ps})) {
        std::fprintf(stderr, "cannot make the benchmark PDF\n");
        return 2;
    }
    int colourPages = 0;
    int pages = measureKit(pdf, true, &colourPages);
    std::printf("document: 200-page A4 PDF, kit found %d pages, %d in colour\n", pages, colourPages);
    if (pages != 200 || colourPages != 20) return 1;
    if (countPagesInProcess(pdf) != 200) {
        std::fprintf(stderr, "the spool page count does not find the 200 pages\n");
        return 1;
    }

    // The kit's own command line for this document.
    ProbeRequest request;
    request.isPdf = true;
    request.beginsAsPdf = true;
    request.resolution = 24;  // what the kit renders a file beginning "%PDF-" at
    std::vector<std::string> bare = GhostscriptProbe::arguments(request, "QX0000000000000000");
    ProbeRequest psRequest;
    psRequest.resolution = 72;
    std::vector<std::string> barePs = GhostscriptProbe::arguments(psRequest, "QX0000000000000000");
    const std::vector<std::string> inkcov = {"/usr/bin/gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE",
                                             "-sDEVICE=inkcov", "-o", "-", pdf};

    // Four contenders, run round-robin with the starting one rotating, so
    // that load changes on the machine hit all of them alike.
    struct Contender {
        const char* name;
        std::function<void()> work;
        std::vector<double> wall, cpu;
    };
    std::vector<Contender> contenders = {
        {"kit, colour detection", [&] { measureKit(pdf, true); }, {}, {}},
        {"gs -sDEVICE=inkcov", [&] { runGs(inkcov); }, {}, {}},
        {"bare gs of the kit",
         [&] {
             int fd = open(pdf.c_str(), O_RDONLY | O_CLOEXEC);
             runGs(bare, fd);
             close(fd);
         },
         {}, {}},
        {"kit, pages only", [&] { measureKit(pdf, false); }, {}, {}},
        {"kit, colour, PostScript", [&] { measureKit(ps, true); }, {}, {}},
        {"bare gs of the kit, PS",
         [&] {
             int fd = open(ps.c_str(), O_RDONLY | O_CLOEXEC);
             runGs(barePs, fd);
             close(fd);
         },
         {}, {}},
        // What the tracking daemon runs when colour detection is off: the
        // in-process page count of the spool copy, no interpreter at all.
        {"spool page count", [&] { countPagesInProcess(pdf); }, {}, {}},
    };
    for (int i = 0; i < runs; ++i) {
        for (std::size_t k = 0; k < contenders.size(); ++k) {
            Contender& c = contenders[(i + k) % contenders.size()];
            Sample s = timed(c.work);
            c.wall.push_back(s.wall);
            c.cpu.push_back(s.cpu);
        }
    }
    auto minimum = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    std::printf("%d interleaved runs each (median / minimum):\n", runs);
    for (const auto& c : contenders)
        std::printf("  %-24s wall %7.1f / %7.1f ms   cpu %7.1f / %7.1f ms\n", c.name, median(c.wall) * 1e3,
                    minimum(c.wall) * 1e3, median(c.cpu) * 1e3, minimum(c.cpu) * 1e3);

    auto verdict = [](const char* what, double value, double goal, bool atMost) {
        bool ok = atMost ? value <= goal : value >= goal;
        std::printf("  %-34s %6.2f  (goal %s %.2f)  %s\n", what, value, atMost ? "<=" : ">=", goal,
                    ok ? "met" : "NOT met");
        return ok;
    };
    const Contender &kit = contenders[0], &ink = contenders[1], &bareGs = contenders[2], &pagesOnly = contenders[3];
    std::printf("ratios (goals judged on the median wall time):\n");
    bool ok = true;
    ok &= verdict("kit / inkcov, wall median", median(kit.wall) / median(ink.wall), 0.7, true);
    verdict("kit / inkcov, cpu median", median(kit.cpu) / median(ink.cpu), 0.7, true);
    ok &= verdict("kit / bare gs, wall median", median(kit.wall) / median(bareGs.wall), 1.1, true);
    verdict("kit / bare gs, wall minimum", minimum(kit.wall) / minimum(bareGs.wall), 1.1, true);
    verdict("kit / bare gs, cpu median", median(kit.cpu) / median(bareGs.cpu), 1.1, true);
    const Contender& spoolCount = contenders[6];
    verdict("colour / kit pages only, wall median", median(kit.wall) / median(pagesOnly.wall), 10, false);
    ok &= verdict("colour / spool page count, wall", median(kit.wall) / median(spoolCount.wall), 10, false);
    verdict("colour / pages only, cpu median", median(kit.cpu) / median(pagesOnly.cpu), 10, false);

    benchResolutions(ps, runs);
    benchMeter(runs);
    benchLayoutStep(folder, runs);
    benchPostScriptRoutes(folder, runs);

    if (docs > 0) {
        // Many small documents, four at a time; resident memory must not grow.
        const std::string small = folder + "/small.ps";
        writeFile(small, "%!PS-Adobe-3.0\n%%Title: small\n%%For: bench\n%%Pages: 2\n%%EndComments\n"
                         "1 0 0 setrgbcolor 100 100 50 50 rectfill showpage 0.5 setgray "
                         "100 100 50 50 rectfill showpage\n%%EOF\n");
        std::atomic<int> next{0}, failures{0};
        long peak = 0;
        auto worker = [&](int count, bool report) {
            for (int i; (i = next++) < count;) {
                int colour = 0;
                if (measureKit(small, i % 2 == 0, &colour) != 2) ++failures;
                if (report && i % 100 == 99) {
                    long now = residentKb();
                    if (now > peak) peak = now;
                    if (i % 200 == 199) std::printf("  after %4d documents: RSS %ld kB\n", i + 1, now);
                }
            }
        };
        auto runThreads = [&](int count, bool report) {
            next = 0;
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t) threads.emplace_back(worker, count, report);
            for (auto& t : threads) t.join();
        };
        runThreads(16, false);  // warm-up: thread arenas and the like exist afterwards
        long start = residentKb();
        peak = start;
        auto t0 = std::chrono::steady_clock::now();
        runThreads(docs, true);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        long end = residentKb();
        std::printf("memory over %d documents (%.1f s, %d failures): RSS start %ld kB, peak %ld kB, end %ld kB\n",
                    docs, secs, failures.load(), start, peak, end);
        ok &= verdict("RSS growth, kB", double(end - start), 1024, true);
        ok &= failures == 0;
    }
    runGs({"/bin/rm", "-rf", folder});
    return ok ? 0 : 1;
}
