// RasterColourMeter: reads a stream of binary PPM frames (P6, 8 bits per
// sample), one frame per printed page, and tells for every frame whether some
// pixel carries visible chroma: max(R,G,B) - min(R,G,B) above the tolerance.
// Neutral pixels (white, greys, black) never count.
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

class RasterColourMeter {
public:
    explicit RasterColourMeter(int tolerance) : tolerance_(tolerance) {}

    // Feeds the next bytes of the stream.
    void consume(const char* data, std::size_t size);

    // Frames completed so far, and whether each one is in colour.
    const std::vector<bool>& frames() const { return frameIsColour_; }
    int colourFrames() const;
    // Size in pixels of the first frame (0 when none).
    int firstWidth() const { return firstWidth_; }
    int firstHeight() const { return firstHeight_; }
    // The stream broke the format or ended inside a frame.
    bool damaged() const { return damaged_ || state_ == State::Pixels || !header_.empty(); }

private:
    enum class State { Header, Pixels, Broken };
    bool parseHeader();

    int tolerance_;
    State state_ = State::Header;
    std::string header_;          // bytes of the current frame header
    unsigned long long pixelBytesLeft_ = 0;
    unsigned char partial_[3] = {0, 0, 0};
    int partialCount_ = 0;
    bool currentColour_ = false;
    bool damaged_ = false;
    int firstWidth_ = 0;
    int firstHeight_ = 0;
    std::vector<bool> frameIsColour_;
};

}  // namespace quorix

#endif
