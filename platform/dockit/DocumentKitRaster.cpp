// RasterColourMeter: see DocumentKitRaster.h.
#include "DocumentKitRaster.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cups/raster.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorix {

namespace {

constexpr std::size_t kMaxHeader = 4096;
// A page may be as large as a document likes (a banner hundreds of metres
// long is still one page); the pixels are examined as they stream past.
constexpr long kMaxSide = 100000000;
// A CUPS raster stream starts with this word, written in the writer's byte
// order: "RaS3" (uncompressed, version 3).
constexpr std::uint32_t kRasterSync = 0x52615333;
static_assert(sizeof(cups_page_header2_t) == 1796, "the CUPS raster page header is 1796 bytes");
static_assert(sizeof(cups_cspace_t) == 4 && sizeof(cups_order_t) == 4 && sizeof(cups_bool_t) == 4,
              "the header's enumerated fields are 32-bit words");

inline bool hasChroma(const unsigned char* p, int tolerance) {
    int hi = std::max(p[0], std::max(p[1], p[2]));
    int lo = std::min(p[0], std::min(p[1], p[2]));
    return hi - lo > tolerance;
}

// Whether any of the `pixels` whole RGB pixels at p has chroma.
//
// The byte stream is compared with itself shifted by one and by two bytes:
// at the red byte of every pixel, the largest and smallest of the three
// give that pixel's max - min. 16 pixels (48 bytes) per step, the lanes
// that do not start a pixel masked out; the largest spread is kept per
// lane and compared with the tolerance once per stretch, so a page costs a
// few instructions per 16 bytes whatever its content.
bool anyChroma(const unsigned char* p, std::size_t pixels, int tolerance) {
    if (tolerance < 0) return pixels > 0;
    if (tolerance >= 255) return false;  // no pixel can differ by more
    const std::size_t bytes = pixels * 3;
    std::size_t i = 0;
#if defined(__SSE2__)
    constexpr std::size_t kStep = 48;
    constexpr std::size_t kStretch = 64 * kStep;  // checked once per stretch
    // Each step reads two bytes beyond its 48: they belong to the next
    // pixel and are masked out, but must lie within the span.
    constexpr std::size_t kReadBeyond = 2;
    alignas(16) static const unsigned char kPixelStart[kStep] = {
        0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF,
        0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0,
        0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0};
    const __m128i limit = _mm_set1_epi8(static_cast<char>(tolerance));
    const __m128i zero = _mm_setzero_si128();
    auto load = [](const unsigned char* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
    const __m128i start0 = load(kPixelStart), start1 = load(kPixelStart + 16), start2 = load(kPixelStart + 32);
    // The spread of every pixel that starts among the 16 bytes at q.
    auto spreadAt = [&load](const unsigned char* q, __m128i starts) {
        const __m128i a = load(q), b = load(q + 1), c = load(q + 2);
        const __m128i hi = _mm_max_epu8(_mm_max_epu8(a, b), c);
        const __m128i lo = _mm_min_epu8(_mm_min_epu8(a, b), c);
        return _mm_and_si128(_mm_sub_epi8(hi, lo), starts);
    };
    while (i + kStep + kReadBeyond <= bytes) {
        const std::size_t stretchEnd = std::min(bytes - kReadBeyond, i + kStretch);
        // Three independent maxima, so that the steps need not wait on
        // one another.
        __m128i largest0 = zero, largest1 = zero, largest2 = zero;
        for (; i + kStep <= stretchEnd; i += kStep) {
            largest0 = _mm_max_epu8(largest0, spreadAt(p + i, start0));
            largest1 = _mm_max_epu8(largest1, spreadAt(p + i + 16, start1));
            largest2 = _mm_max_epu8(largest2, spreadAt(p + i + 32, start2));
        }
        const __m128i largest = _mm_max_epu8(_mm_max_epu8(largest0, largest1), largest2);
        // A lane above the tolerance leaves something after subtracting it.
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_subs_epu8(largest, limit), zero)) != 0xFFFF) return true;
    }
#endif
    for (; i < bytes; i += 3)
        if (hasChroma(p + i, tolerance)) return true;
    return false;
}

}  // namespace

int RasterColourMeter::colourFrames() const {
    return static_cast<int>(std::count(frameIsColour_.begin(), frameIsColour_.end(), true));
}

// Tries to read "P6 <w> <h> <maxval>" plus the single white-space byte that
// ends a header (comments allowed). Returns true when the header is complete.
bool RasterColourMeter::parseHeader() {
    std::size_t pos = 0;
    auto skipSpaceAndComments = [&]() -> bool {
        for (;;) {
            if (pos >= header_.size()) return false;
            char c = header_[pos];
            if (c == '#') {
                std::size_t nl = header_.find('\n', pos);
                if (nl == std::string::npos) return false;
                pos = nl + 1;
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                ++pos;
            } else {
                return true;
            }
        }
    };
    auto readNumber = [&](long& value) -> int {  // 1 ok, 0 need more, -1 bad
        if (!skipSpaceAndComments()) return 0;
        std::size_t start = pos;
        while (pos < header_.size() && std::isdigit(static_cast<unsigned char>(header_[pos]))) ++pos;
        if (pos == header_.size()) return 0;  // number may continue
        if (pos == start || pos - start > 9) return -1;
        value = std::strtol(header_.c_str() + start, nullptr, 10);
        return 1;
    };
    if (header_.size() < 2) return false;
    if (header_[0] != 'P' || header_[1] != '6') {
        state_ = State::Broken;
        return false;
    }
    pos = 2;
    long values[3];
    for (long& v : values) {
        int r = readNumber(v);
        if (r == 0) return false;
        if (r < 0) {
            state_ = State::Broken;
            return false;
        }
    }
    if (pos >= header_.size()) return false;
    if (!std::isspace(static_cast<unsigned char>(header_[pos])) || values[0] < 1 ||
        values[1] < 1 || values[0] > kMaxSide || values[1] > kMaxSide || values[2] != 255) {
        state_ = State::Broken;
        return false;
    }
    ++pos;
    std::string rest = header_.substr(pos);
    header_.clear();
    beginPixels(static_cast<unsigned long long>(values[0]), static_cast<unsigned long long>(values[1]));
    // Bytes already read past the header belong to the pixels.
    if (!rest.empty()) consume(rest.data(), rest.size());
    return true;
}

// Takes a complete page header off the front of header_: 8-bit chunky RGB
// with whole pixels per line (or another layout, see below), of a sane size.
// Returns false when the header is incomplete or broken (state_ says which).
bool RasterColourMeter::parseRasterHeader() {
    if (header_.size() < sizeof(cups_page_header2_t)) return false;
    // Fields are read as the plain words they are: the enumerated ones
    // (colour space, order, booleans) hold whatever number the document
    // asked for, which their enum types cannot.
    auto word = [&](std::size_t offset) {
        std::uint32_t value;
        std::memcpy(&value, header_.data() + offset, sizeof value);
        return value;
    };
    const std::uint32_t colorSpace = word(offsetof(cups_page_header2_t, cupsColorSpace));
    const std::uint32_t colorOrder = word(offsetof(cups_page_header2_t, cupsColorOrder));
    const std::uint32_t bitsPerColor = word(offsetof(cups_page_header2_t, cupsBitsPerColor));
    const std::uint32_t bitsPerPixel = word(offsetof(cups_page_header2_t, cupsBitsPerPixel));
    const std::uint32_t bytesPerLine = word(offsetof(cups_page_header2_t, cupsBytesPerLine));
    const std::uint32_t width = word(offsetof(cups_page_header2_t, cupsWidth));
    const std::uint32_t height = word(offsetof(cups_page_header2_t, cupsHeight));
    const std::uint32_t copies = word(offsetof(cups_page_header2_t, NumCopies));
    currentFacts_ = RasterPageFacts();
    currentFacts_.widthPt = word(offsetof(cups_page_header2_t, PageSize));
    currentFacts_.heightPt = word(offsetof(cups_page_header2_t, PageSize) + sizeof(std::uint32_t));
    currentFacts_.copies = copies < 1 ? 1 : copies > INT_MAX ? INT_MAX : static_cast<int>(copies);
    currentFacts_.duplex = word(offsetof(cups_page_header2_t, Duplex)) != CUPS_FALSE;
    currentFacts_.manualFeed = word(offsetof(cups_page_header2_t, ManualFeed)) != CUPS_FALSE;
    std::string rest = header_.substr(sizeof(cups_page_header2_t));
    header_.clear();
    if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) {
        state_ = State::Broken;
        return false;
    }
    const bool ownLayout = colorSpace == CUPS_CSPACE_RGB && colorOrder == CUPS_ORDER_CHUNKED && bitsPerColor == 8 &&
                           bitsPerPixel == 24 && static_cast<unsigned long long>(bytesPerLine) == 3ULL * width;
    // A document may set the raster device's own colour keys (colour space,
    // bits, order), which no printer takes notice of: the page is rendered
    // in that layout, whose colour cannot be read as ours. It counts as
    // colour, and its bytes are passed over by the header's own measure.
    unsigned long long foreignBytes = 0;
    if (!ownLayout) {
        const std::uint32_t colours = word(offsetof(cups_page_header2_t, cupsNumColors));
        const unsigned long long planes = colorOrder == CUPS_ORDER_PLANAR ? colours : 1;
        const unsigned long long leastLine = (static_cast<unsigned long long>(width) * bitsPerPixel + 7) / 8;
        if (planes < 1 || planes > 16 || bitsPerPixel < 1 || bitsPerPixel > 240 || bytesPerLine < leastLine / planes ||
            bytesPerLine > 64ULL * width) {
            state_ = State::Broken;
            return false;
        }
        foreignBytes = static_cast<unsigned long long>(bytesPerLine) * height * planes;
    }
    const bool oversized = pixelLimit_ > 0 && static_cast<unsigned long long>(width) * height > pixelLimit_;
    if (oversized && oversizedHandling_ == OversizedPage::Stop) {
        oversizedPage_ = currentFacts_;
        state_ = State::Stopped;
        return false;
    }
    beginPixels(width, height);
    if (!ownLayout) pixelBytesLeft_ = foreignBytes;
    // Its pixels are not looked at: the verdict is in before the first one.
    if (oversized || !ownLayout) currentColour_ = true;
    if (!rest.empty()) consume(rest.data(), rest.size());
    return true;
}

void RasterColourMeter::beginPixels(unsigned long long width, unsigned long long height) {
    if (frameIsColour_.empty()) {
        firstWidth_ = static_cast<int>(width);
        firstHeight_ = static_cast<int>(height);
    }
    pixelBytesLeft_ = width * height * 3ULL;
    state_ = State::Pixels;
    currentColour_ = false;
    partialCount_ = 0;
}

void RasterColourMeter::consume(const char* data, std::size_t size) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    while (size > 0) {
        if (state_ == State::Broken) {
            damaged_ = true;
            return;
        }
        if (state_ == State::Stopped) return;
        if (state_ == State::Start) {
            // The first bytes tell PPM frames ("P") from a raster stream.
            header_.push_back(static_cast<char>(*p++));
            --size;
            if (header_[0] == 'P') {
                state_ = State::Header;
            } else if (header_.size() == sizeof kRasterSync) {
                std::uint32_t sync;
                std::memcpy(&sync, header_.data(), sizeof sync);
                header_.clear();
                raster_ = sync == kRasterSync;
                state_ = raster_ ? State::RasterHeader : State::Broken;
            } else if (header_[0] != static_cast<char>(kRasterSync & 0xFF) &&
                       header_[0] != static_cast<char>(kRasterSync >> 24)) {
                state_ = State::Broken;
            }
            continue;
        }
        if (state_ == State::RasterHeader) {
            std::size_t take = std::min(size, sizeof(cups_page_header2_t) - header_.size());
            header_.append(reinterpret_cast<const char*>(p), take);
            p += take;
            size -= take;
            // A complete header hands the bytes after it back to consume().
            parseRasterHeader();
            continue;
        }
        if (state_ == State::Header) {
            // Headers are short: take bytes one line at a time until complete,
            // never past the longest header, so that whether a long one is
            // read does not depend on where the chunks end.
            std::size_t take = std::min<std::size_t>(std::min<std::size_t>(size, 64), kMaxHeader - header_.size());
            header_.append(reinterpret_cast<const char*>(p), take);
            p += take;
            size -= take;
            // A complete header hands the bytes after it back to consume().
            if (parseHeader()) continue;
            if (state_ == State::Broken || header_.size() >= kMaxHeader) {
                state_ = State::Broken;
                damaged_ = true;
                return;
            }
            continue;
        }
        // Pixels: examine whole triplets; keep a split one for the next
        // chunk. Once the page is known to be colour, its remaining bytes
        // are passed over unseen.
        std::size_t take = static_cast<std::size_t>(
            std::min<unsigned long long>(size, pixelBytesLeft_));
        if (!currentColour_) {
            std::size_t i = 0;
            if (partialCount_ > 0) {  // complete the pixel split by the last chunk
                while (partialCount_ < 3 && i < take) partial_[partialCount_++] = p[i++];
                if (partialCount_ == 3) {
                    currentColour_ = hasChroma(partial_, tolerance_);
                    partialCount_ = 0;
                }
            }
            if (!currentColour_) {
                const std::size_t whole = (take - i) / 3;
                currentColour_ = anyChroma(p + i, whole, tolerance_);
                i += whole * 3;
                if (!currentColour_)
                    while (i < take) partial_[partialCount_++] = p[i++];
            }
            if (currentColour_) partialCount_ = 0;
        }
        pixelBytesLeft_ -= take;
        p += take;
        size -= take;
        if (pixelBytesLeft_ == 0) {
            frameIsColour_.push_back(currentColour_);
            if (raster_) pageFacts_.push_back(currentFacts_);
            state_ = raster_ ? State::RasterHeader : State::Header;
            partialCount_ = 0;
        }
    }
}

}  // namespace quorix
