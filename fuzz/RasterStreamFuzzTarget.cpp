// Fuzz target: a raster stream as the interpreter's output would bring it
// (a CUPS raster stream, or PPM frames), read by the colour meter straight
// from the bytes. The same stream is read in one piece and again in small
// pieces, without a pixel limit and with one that stops the reading or
// turns the pages beyond it to colour. The readings must agree: chunking
// changes nothing, a stopping limit only ends the reading early, a
// colour-counting limit only turns pages to colour.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "DocumentKitRaster.h"

namespace {

using quorix::OversizedPage;
using quorix::RasterColourMeter;
using quorix::RasterPageFacts;

constexpr int kTolerance = 20;
constexpr unsigned long long kPixelLimit = 1024;

void require(bool holds, const char* what) {
    if (holds) return;
    fprintf(stderr, "raster meter readings disagree: %s\n", what);
    abort();
}

bool sameFacts(const RasterPageFacts& a, const RasterPageFacts& b) {
    return a.widthPt == b.widthPt && a.heightPt == b.heightPt && a.copies == b.copies && a.duplex == b.duplex &&
           a.manualFeed == b.manualFeed;
}

bool sameFacts(const std::vector<RasterPageFacts>& a, const std::vector<RasterPageFacts>& b, size_t count) {
    if (a.size() < count || b.size() < count) return false;
    for (size_t i = 0; i < count; ++i)
        if (!sameFacts(a[i], b[i])) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    RasterColourMeter whole(kTolerance), pieces(kTolerance), stopping(kTolerance), counting(kTolerance);
    stopping.limitPagePixels(kPixelLimit, OversizedPage::Stop);
    counting.limitPagePixels(kPixelLimit, OversizedPage::CountAsColour);

    whole.consume(bytes, size);
    // Byte by byte for a stream of a size divisible by 8, else uneven pieces.
    const size_t piece = size % 8 == 0 ? 1 : 1 + size % 97;
    for (size_t at = 0; at < size; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        pieces.consume(bytes + at, n);
        stopping.consume(bytes + at, n);
        counting.consume(bytes + at, n);
    }

    const std::vector<bool>& frames = whole.frames();
    require(!whole.stopped() && !pieces.stopped() && !counting.stopped(), "stopped without a stopping limit");
    require(pieces.frames() == frames, "frames depend on the chunking");
    require(pieces.damaged() == whole.damaged(), "damage depends on the chunking");
    require(pieces.firstWidth() == whole.firstWidth() && pieces.firstHeight() == whole.firstHeight(),
            "first frame size depends on the chunking");
    require(whole.pageFacts().empty() || whole.pageFacts().size() == frames.size(), "a page without its facts");
    require(pieces.pageFacts().size() == whole.pageFacts().size() &&
                sameFacts(pieces.pageFacts(), whole.pageFacts(), whole.pageFacts().size()),
            "page facts depend on the chunking");

    const std::vector<bool>& stopped = stopping.frames();
    if (stopping.stopped()) {
        require(stopped.size() < frames.size() || (stopped.size() == frames.size() && whole.damaged()),
                "stopped at a page the stream does not have");
        require(std::vector<bool>(frames.begin(), frames.begin() + static_cast<long>(stopped.size())) == stopped &&
                    sameFacts(stopping.pageFacts(), whole.pageFacts(), stopping.pageFacts().size()),
                "pages before the stop differ");
    } else {
        require(stopped == frames && stopping.damaged() == whole.damaged(),
                "a limit that never stopped changed the reading");
    }

    require(counting.frames().size() == frames.size() && counting.damaged() == whole.damaged() &&
                counting.pageFacts().size() == whole.pageFacts().size() &&
                sameFacts(counting.pageFacts(), whole.pageFacts(), whole.pageFacts().size()),
            "pages beyond the limit changed the pages read");
    for (size_t i = 0; i < frames.size(); ++i)
        require(counting.frames()[i] || !frames[i], "a limit turned a colour page neutral");
    return 0;
}
