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
