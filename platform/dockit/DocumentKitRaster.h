// RasterColourMeter: reads a raster stream, one frame per printed page, and
// tells for every frame whether some pixel carries visible chroma:
// max(R,G,B) - min(R,G,B) above the tolerance. Neutral pixels (white, greys,
// black) never count.
//
// Two streams are understood, told apart by their first bytes:
//  - binary PPM frames (P6, 8 bits per sample), one after another;
//  - a CUPS raster stream (version 3: uncompressed, in this machine's byte
//    order) of 8-bit chunky RGB pages, as the interpreter's cups device
//    writes it. Each page header also says what the page device printed
//    the page with (paper, copies, two-sided, manual feed), kept per frame.
//
// Owns only a small parsing state: pixels are examined as they arrive and
// nothing of a frame is kept, so memory stays flat whatever the page count.
// Used by one thread (the one pumping the interpreter's output).
#ifndef QUORIX_DOCUMENT_KIT_RASTER_H
#define QUORIX_DOCUMENT_KIT_RASTER_H

#include <cstddef>
#include <string>
#include <vector>

namespace quorix {

// What a CUPS raster page header says about its page.
struct RasterPageFacts {
    double widthPt = 0;
    double heightPt = 0;
    int copies = 1;
    bool duplex = false;
    bool manualFeed = false;
};

// What becomes of a raster page larger than the meter's pixel limit.
enum class OversizedPage {
    Stop,          // the reading ends at its header (stopped(), oversizedPage())
    CountAsColour  // a colour page, its pixels passed over unseen
};

class RasterColourMeter {
public:
    explicit RasterColourMeter(int tolerance) : tolerance_(tolerance) {}

    // Pages of a CUPS raster stream with more pixels than `pixels` are
    // handled as `handling` says (0: no limit, the default).
    void limitPagePixels(unsigned long long pixels, OversizedPage handling) {
        pixelLimit_ = pixels;
        oversizedHandling_ = handling;
    }
    // The reading ended at the header of a page beyond the limit; what the
    // header says of that page.
    bool stopped() const { return state_ == State::Stopped; }
    const RasterPageFacts& oversizedPage() const { return oversizedPage_; }

    // Feeds the next bytes of the stream.
    void consume(const char* data, std::size_t size);

    // Frames completed so far, and whether each one is in colour.
    const std::vector<bool>& frames() const { return frameIsColour_; }
    // Page facts of every completed frame of a CUPS raster stream (empty
    // for PPM frames).
    const std::vector<RasterPageFacts>& pageFacts() const { return pageFacts_; }
    int colourFrames() const;
    // Size in pixels of the first frame (0 when none).
    int firstWidth() const { return firstWidth_; }
    int firstHeight() const { return firstHeight_; }
    // The stream ended inside a frame's pixels (the writer was killed while
    // it wrote the page out): whether the part that arrived is in colour,
    // and what the frame's page header said (CUPS raster only).
    bool inFrame() const { return state_ == State::Pixels; }
    bool frameColourSoFar() const { return currentColour_; }
    bool isRaster() const { return raster_; }
    const RasterPageFacts& currentPage() const { return currentFacts_; }
    // The stream broke the format or ended inside a frame.
    bool damaged() const {
        return damaged_ || state_ == State::Pixels || state_ == State::Broken || !header_.empty();
    }

private:
    enum class State { Start, Header, RasterSync, RasterHeader, Pixels, Broken, Stopped };
    bool parseHeader();
    bool parseRasterHeader();
    void beginPixels(unsigned long long width, unsigned long long height);

    int tolerance_;
    State state_ = State::Start;
    bool raster_ = false;         // a CUPS raster stream, not PPM frames
    RasterPageFacts currentFacts_;
    unsigned long long pixelLimit_ = 0;
    OversizedPage oversizedHandling_ = OversizedPage::Stop;
    RasterPageFacts oversizedPage_;
    std::string header_;          // bytes of the current frame header
    unsigned long long pixelBytesLeft_ = 0;
    unsigned char partial_[3] = {0, 0, 0};
    int partialCount_ = 0;
    bool currentColour_ = false;
    bool damaged_ = false;
    int firstWidth_ = 0;
    int firstHeight_ = 0;
    std::vector<bool> frameIsColour_;
    std::vector<RasterPageFacts> pageFacts_;
};

}  // namespace quorix

#endif
