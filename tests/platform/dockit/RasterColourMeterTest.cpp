// The chroma test on PPM frames and on CUPS raster pages, fed in chunks of
// every size.
#include "DocumentKitRaster.h"

#include <cups/raster.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using quorix::RasterColourMeter;

namespace {

std::string frame(int w, int h, unsigned char r, unsigned char g, unsigned char b, const std::string& header = "") {
    std::string f = header.empty() ? "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" : header;
    for (int i = 0; i < w * h; ++i) f += std::string{char(r), char(g), char(b)};
    return f;
}

// Two neutral frames around a frame with one coloured pixel at its end.
std::string stream() {
    std::string s = frame(3, 2, 255, 255, 255, "P6\n# made by a test\n3 2\n255\n");
    std::string c = frame(4, 3, 128, 128, 128);
    c[c.size() - 2] = char(200);  // last pixel 128,200,128
    return s + c + frame(2, 2, 0, 0, 0);
}

TEST(DocumentKitRaster, FindsColourFramesWhateverTheChunking) {
    const std::string s = stream();
    for (std::size_t chunk : {std::size_t(1), std::size_t(2), std::size_t(5), std::size_t(7), s.size()}) {
        SCOPED_TRACE(chunk);
        RasterColourMeter meter(20);
        for (std::size_t i = 0; i < s.size(); i += chunk) meter.consume(s.data() + i, std::min(chunk, s.size() - i));
        ASSERT_EQ(meter.frames().size(), 3u);
        EXPECT_FALSE(meter.frames()[0]);
        EXPECT_TRUE(meter.frames()[1]);
        EXPECT_FALSE(meter.frames()[2]);
        EXPECT_EQ(meter.colourFrames(), 1);
        EXPECT_EQ(meter.firstWidth(), 3);
        EXPECT_EQ(meter.firstHeight(), 2);
        EXPECT_FALSE(meter.damaged());
    }
}

TEST(DocumentKitRaster, ToleranceDecides) {
    struct Case {
        unsigned char r, g, b;
        int tolerance;
        bool colour;
    } cases[] = {
        {30, 28, 32, 20, false}, {240, 240, 255, 20, false}, {230, 240, 255, 20, true},
        {255, 0, 0, 254, true},  {255, 0, 0, 255, false},    {7, 7, 7, 0, false},
    };
    for (const auto& c : cases) {
        RasterColourMeter meter(c.tolerance);
        std::string f = frame(2, 2, c.r, c.g, c.b);
        meter.consume(f.data(), f.size());
        ASSERT_EQ(meter.frames().size(), 1u);
        EXPECT_EQ(meter.frames()[0], c.colour) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
}

// Page-sized frames, where the meter passes over exactly neutral stretches
// in blocks: one pixel anywhere decides, exact or within the tolerance.
TEST(DocumentKitRaster, OnePixelAnywhereInALargeFrame) {
    const int w = 300, h = 5;
    struct Case {
        unsigned char r, g, b;
        bool colour;
    } cases[] = {{255, 0, 0, true}, {128, 128, 150, true}, {40, 30, 35, false}, {200, 200, 201, false}};
    for (int at : {0, 1, 7, 8, 63, 64, 65, 500, w * h - 9, w * h - 2, w * h - 1}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(at) + ": " + std::to_string(c.r) + "," + std::to_string(c.g) + "," +
                         std::to_string(c.b));
            std::string f = frame(w, h, 90, 90, 90);
            std::size_t pixel = f.size() - std::size_t(w * h - at) * 3;
            f[pixel] = char(c.r);
            f[pixel + 1] = char(c.g);
            f[pixel + 2] = char(c.b);
            const std::string s = f + frame(w, h, 255, 255, 255);
            for (std::size_t chunk : {std::size_t(193), std::size_t(1000), s.size()}) {
                RasterColourMeter meter(20);
                for (std::size_t i = 0; i < s.size(); i += chunk)
                    meter.consume(s.data() + i, std::min(chunk, s.size() - i));
                ASSERT_EQ(meter.frames().size(), 2u);
                EXPECT_EQ(meter.frames()[0], c.colour) << chunk;
                EXPECT_FALSE(meter.frames()[1]);
            }
        }
    }
}

TEST(DocumentKitRaster, BrokenStreamsAreDamaged) {
    for (std::string bad : {std::string("P5\n2 2\n255\n...."), std::string("P6\n2 2\n65535\n"),
                            frame(2, 2, 0, 0, 0).substr(0, 15), std::string("P6\n99999999999 1\n255\n"),
                            std::string("Error: /undefined in foo\n")}) {
        RasterColourMeter meter(20);
        meter.consume(bad.data(), bad.size());
        EXPECT_TRUE(meter.damaged()) << bad;
    }
    RasterColourMeter empty(20);
    EXPECT_FALSE(empty.damaged());
    EXPECT_TRUE(empty.frames().empty());
}

// A CUPS raster page as the interpreter's cups device writes it: header,
// then the pixels of 8-bit chunky RGB.
std::string rasterPage(unsigned w, unsigned h, unsigned char r, unsigned char g, unsigned char b,
                       unsigned copies, bool duplex, bool manualFeed, unsigned widthPt, unsigned heightPt,
                       cups_cspace_t space = CUPS_CSPACE_RGB) {
    cups_page_header2_t header;
    std::memset(&header, 0, sizeof header);
    header.cupsWidth = w;
    header.cupsHeight = h;
    header.cupsBitsPerColor = 8;
    header.cupsBitsPerPixel = 24;
    header.cupsBytesPerLine = 3 * w;
    header.cupsColorOrder = CUPS_ORDER_CHUNKED;
    header.cupsColorSpace = space;
    header.NumCopies = copies;
    header.Duplex = duplex ? CUPS_TRUE : CUPS_FALSE;
    header.ManualFeed = manualFeed ? CUPS_TRUE : CUPS_FALSE;
    header.PageSize[0] = widthPt;
    header.PageSize[1] = heightPt;
    std::string page(reinterpret_cast<const char*>(&header), sizeof header);
    for (unsigned i = 0; i < w * h; ++i) page += std::string{char(r), char(g), char(b)};
    return page;
}

std::string rasterSync() {
    const std::uint32_t sync = 0x52615333;  // "RaS3" in this machine's byte order
    return std::string(reinterpret_cast<const char*>(&sync), sizeof sync);
}

TEST(DocumentKitRaster, ReadsCupsRasterPagesAndTheirHeaders) {
    std::string red = rasterPage(40, 3, 90, 90, 90, 1, false, false, 595, 842);
    red[red.size() - 2] = char(200);  // last pixel 90,200,90
    const std::string s = rasterSync() + red + rasterPage(7, 5, 255, 255, 255, 3, true, true, 842, 1191) +
                          rasterPage(2, 2, 0, 0, 0, 4000000000u, false, false, 612, 792);
    for (std::size_t chunk : {std::size_t(1), std::size_t(3), std::size_t(1000), s.size()}) {
        SCOPED_TRACE(chunk);
        RasterColourMeter meter(20);
        for (std::size_t i = 0; i < s.size(); i += chunk) meter.consume(s.data() + i, std::min(chunk, s.size() - i));
        EXPECT_FALSE(meter.damaged());
        ASSERT_EQ(meter.frames().size(), 3u);
        ASSERT_EQ(meter.pageFacts().size(), 3u);
        EXPECT_TRUE(meter.frames()[0]);
        EXPECT_FALSE(meter.frames()[1]);
        EXPECT_FALSE(meter.frames()[2]);
        EXPECT_EQ(meter.firstWidth(), 40);
        EXPECT_EQ(meter.firstHeight(), 3);
        const auto& facts = meter.pageFacts();
        EXPECT_EQ(facts[0].widthPt, 595);
        EXPECT_EQ(facts[0].heightPt, 842);
        EXPECT_EQ(facts[0].copies, 1);
        EXPECT_FALSE(facts[0].duplex);
        EXPECT_EQ(facts[1].widthPt, 842);
        EXPECT_EQ(facts[1].copies, 3);
        EXPECT_TRUE(facts[1].duplex);
        EXPECT_TRUE(facts[1].manualFeed);
        EXPECT_EQ(facts[2].copies, INT_MAX);  // held, not wrapped
    }
}

// Pages beyond the pixel limit: the reading stops at the first one's
// header, or each counts as colour unseen; pages within it are measured.
TEST(DocumentKitRaster, PagesBeyondThePixelLimit) {
    const std::string s = rasterSync() + rasterPage(4, 4, 255, 255, 255, 1, false, false, 595, 842) +
                          rasterPage(5, 4, 0, 0, 0, 2, false, false, 900, 720) +
                          rasterPage(2, 2, 0, 0, 0, 1, false, false, 595, 842);
    for (std::size_t chunk : {std::size_t(1), std::size_t(1000), s.size()}) {
        SCOPED_TRACE(chunk);
        RasterColourMeter stopping(20), counting(20);
        stopping.limitPagePixels(16, quorix::OversizedPage::Stop);
        counting.limitPagePixels(16, quorix::OversizedPage::CountAsColour);
        for (std::size_t i = 0; i < s.size(); i += chunk) {
            stopping.consume(s.data() + i, std::min(chunk, s.size() - i));
            counting.consume(s.data() + i, std::min(chunk, s.size() - i));
        }
        EXPECT_TRUE(stopping.stopped());
        EXPECT_EQ(stopping.frames(), std::vector<bool>({false}));
        EXPECT_EQ(stopping.oversizedPage().widthPt, 900);
        EXPECT_EQ(stopping.oversizedPage().heightPt, 720);
        EXPECT_EQ(stopping.oversizedPage().copies, 2);
        EXPECT_FALSE(counting.stopped());
        EXPECT_FALSE(counting.damaged());
        EXPECT_EQ(counting.frames(), std::vector<bool>({false, true, false}));
        EXPECT_EQ(counting.pageFacts().size(), 3u);
    }
}

TEST(DocumentKitRaster, BrokenCupsRasterIsDamaged) {
    const std::string page = rasterPage(4, 4, 255, 0, 0, 1, false, false, 595, 842);
    std::string swapped = rasterSync();
    std::reverse(swapped.begin(), swapped.end());
    for (const std::string& bad : {rasterSync() + page.substr(0, 100), rasterSync() + page.substr(0, page.size() - 1),
                                   swapped + page, std::string("RaS")}) {
        RasterColourMeter meter(20);
        meter.consume(bad.data(), bad.size());
        EXPECT_TRUE(meter.damaged()) << bad.size();
        EXPECT_TRUE(meter.pageFacts().empty());
    }
}

// A page the document had rendered in another colour layout (its own
// colour-space keys for the raster device) cannot be read as ours: it counts
// as colour, and the pages after it are read as usual.
TEST(DocumentKitRaster, APageInAnotherLayoutCountsAsColour) {
    const std::string s = rasterSync() +
                          rasterPage(4, 4, 255, 255, 255, 1, false, false, 595, 842, CUPS_CSPACE_CMYK) +
                          rasterPage(4, 4, 255, 255, 255, 1, false, false, 595, 842);
    for (std::size_t chunk : {std::size_t(1), s.size()}) {
        RasterColourMeter meter(20);
        for (std::size_t i = 0; i < s.size(); i += chunk) meter.consume(s.data() + i, std::min(chunk, s.size() - i));
        EXPECT_FALSE(meter.damaged());
        EXPECT_EQ(meter.frames(), std::vector<bool>({true, false}));
        EXPECT_EQ(meter.pageFacts().size(), 2u);
    }
}

}  // namespace

// Checks of the meter's block scan against the chroma rule read plainly,
// pixel by pixel, on the very bytes it was given.
namespace {

using Pixels = std::string;  // R, G, B bytes of one frame

bool plainlyColour(const Pixels& pixels, int tolerance) {
    for (std::size_t i = 0; i + 3 <= pixels.size(); i += 3) {
        const int r = static_cast<unsigned char>(pixels[i]), g = static_cast<unsigned char>(pixels[i + 1]),
                  b = static_cast<unsigned char>(pixels[i + 2]);
        if (std::max({r, g, b}) - std::min({r, g, b}) > tolerance) return true;
    }
    return false;
}

// Neutral pixels whose channels are up to `spread` apart (the most a
// neutral pixel may be), the odd channel and the level changing from
// pixel to pixel.
Pixels nearlyNeutral(int count, int spread) {
    Pixels pixels;
    for (int k = 0; k < count; ++k) {
        const int level = (k * 37) % (256 - spread);
        unsigned char pixel[3] = {static_cast<unsigned char>(level), static_cast<unsigned char>(level),
                                  static_cast<unsigned char>(level)};
        pixel[k % 3] = static_cast<unsigned char>(level + spread);
        pixels.append(reinterpret_cast<const char*>(pixel), 3);
    }
    return pixels;
}

// One pixel at `at` whose channel `channel` stands `apart` above (or
// below) the two others.
void setPixel(Pixels& pixels, int at, int channel, int apart, bool above) {
    const int level = (at * 53) % (256 - apart);
    for (int c = 0; c < 3; ++c)
        pixels[3 * at + c] = static_cast<char>((c == channel) == above ? level + apart : level);
}

std::string ppmFrame(int w, int h, const Pixels& pixels) {
    return "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" + pixels;
}

std::string rasterPageOf(int w, int h, const Pixels& pixels) {
    std::string page = rasterPage(w, h, 0, 0, 0, 1, false, false, 595, 842);
    return page.replace(page.size() - pixels.size(), pixels.size(), pixels);
}

std::vector<bool> readInChunks(const std::string& s, std::size_t chunk, int tolerance, bool* damaged = nullptr) {
    RasterColourMeter meter(tolerance);
    for (std::size_t i = 0; i < s.size(); i += chunk) meter.consume(s.data() + i, std::min(chunk, s.size() - i));
    if (damaged) *damaged = meter.damaged();
    return meter.frames();
}

// Every pixel position of frames 1 to 17 pixels wide (and some wider ones,
// across the scan's 16-pixel steps and its stretches), one or three rows
// high, on a nearly neutral ground; the pixel's channels exactly at the
// tolerance or one beyond, any channel standing out up or down; each frame
// followed by a neutral one.
TEST(DocumentKitRaster, EveryPixelPositionAgreesWithAPlainScan) {
    struct Shape {
        int w, h;
        std::vector<int> positions;  // empty: every pixel
    };
    std::vector<Shape> shapes;
    for (int w = 1; w <= 17; ++w)
        for (int h : {1, 3}) shapes.push_back({w, h, {}});
    for (int w : {31, 32, 33, 50}) shapes.push_back({w, 3, {}});
    shapes.push_back({1100, 2, {0, 15, 16, 17, 1023, 1024, 1025, 1099, 1100, 2182, 2183, 2197, 2198, 2199}});
    for (int tolerance : {0, 1, 20, 254, 255}) {
        for (const Shape& shape : shapes) {
            const int count = shape.w * shape.h;
            const Pixels ground = nearlyNeutral(count, tolerance);
            ASSERT_FALSE(plainlyColour(ground, tolerance));
            std::vector<int> positions = shape.positions;
            if (positions.empty())
                for (int at = 0; at < count; ++at) positions.push_back(at);
            for (int at : positions) {
                for (int apart : {tolerance, tolerance + 1}) {
                    if (apart > 255) continue;
                    for (int variant = 0; variant < 6; ++variant) {
                        Pixels pixels = ground;
                        setPixel(pixels, at, variant % 3, apart, variant < 3);
                        const bool colour = plainlyColour(pixels, tolerance);
                        ASSERT_EQ(colour, apart > tolerance);
                        const std::string s =
                            ppmFrame(shape.w, shape.h, pixels) + ppmFrame(shape.w, shape.h, ground);
                        for (std::size_t chunk : {std::size_t(7), std::size_t(64), s.size()}) {
                            bool damaged = true;
                            ASSERT_EQ(readInChunks(s, chunk, tolerance, &damaged), std::vector<bool>({colour, false}))
                                << "tolerance " << tolerance << ", " << shape.w << "x" << shape.h << ", pixel " << at
                                << ", channels " << apart << " apart, variant " << variant << ", chunks of "
                                << chunk;
                            EXPECT_FALSE(damaged);
                        }
                    }
                }
            }
        }
    }
}

// A colour page and a neutral one after it, as CUPS raster, split into
// chunks of every size: the colour pixel first, at a row's end or last.
TEST(DocumentKitRaster, ColourPageThenNeutralPageInChunksOfEverySize) {
    const int w = 17, h = 5, tolerance = 20;
    const Pixels ground = nearlyNeutral(w * h, tolerance);
    for (int at : {0, w - 1, 2 * w, w * h - 1}) {
        Pixels pixels = ground;
        setPixel(pixels, at, 1, tolerance + 1, false);
        const std::string s = rasterSync() + rasterPageOf(w, h, pixels) + rasterPageOf(w, h, ground);
        for (std::size_t chunk = 1; chunk <= s.size(); ++chunk) {
            bool damaged = true;
            ASSERT_EQ(readInChunks(s, chunk, tolerance, &damaged), std::vector<bool>({true, false}))
                << "pixel " << at << ", chunks of " << chunk;
            EXPECT_FALSE(damaged);
        }
    }
    // A page larger than one of the scan's stretches, colour only in its
    // last pixel.
    const int wide = 1400;
    const Pixels wideGround = nearlyNeutral(wide * 2, tolerance);
    Pixels wideColour = wideGround;
    setPixel(wideColour, wide * 2 - 1, 2, tolerance + 1, true);
    const std::string s = rasterSync() + rasterPageOf(wide, 2, wideColour) + rasterPageOf(wide, 2, wideGround);
    for (std::size_t chunk = 1; chunk <= 4096; chunk += chunk < 100 ? 1 : 97) {
        ASSERT_EQ(readInChunks(s, chunk, tolerance), std::vector<bool>({true, false})) << "chunks of " << chunk;
    }
}

}  // namespace
