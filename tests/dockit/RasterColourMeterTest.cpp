// The chroma test on PPM frames, fed in chunks of every size.
#include "DocumentKitRaster.h"

#include <gtest/gtest.h>

#include <string>

using quorix::RasterColourMeter;

namespace {

// Builds a binary P6 frame of w by h pixels in one colour with maxval 255. A given header replaces
// the generated one and must name the same size: 3 by 2 gives "P6\n3 2\n255\n" followed by 18
// bytes of samples.
std::string frame(int w, int h, unsigned char r, unsigned char g, unsigned char b, const std::string& header = "") {
    std::string f = header.empty() ? "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" : header;
    for (int i = 0; i < w * h; ++i) f += std::string{char(r), char(g), char(b)};
    return f;
}

// Two neutral frames around a frame with one coloured pixel at its end.
std::string stream() {
    // The meter must skip the comment line in this header.
    std::string s = frame(3, 2, 255, 255, 255, "P6\n# made by a test\n3 2\n255\n");
    std::string c = frame(4, 3, 128, 128, 128);
    // size - 2 is the green sample of the last pixel.
    c[c.size() - 2] = char(200);  // last pixel 128,200,128
    return s + c + frame(2, 2, 0, 0, 0);
}

TEST(DocumentKitRaster, FindsColourFramesWhateverTheChunking) {
    const std::string s = stream();
    // Chunks of 1, 2, 5 and 7 bytes split headers, pixels and frame ends across consume calls; the
    // last size feeds the whole stream at once.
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
    // The cases fit a rule where a pixel is colour when its channels differ by more than the
    // tolerance. At 20, 30,28,32 differ by 4 and 240,240,255 by 15, so both are neutral, while
    // 230,240,255 differ by 25. Pure red differs by 255, so it is colour at 254 but not at 255.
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
    // Positions on either side of 8 and 64, and near both frame ends, probe the edges of the
    // blocks the meter passes over.
    for (int at : {0, 1, 7, 8, 63, 64, 65, 500, w * h - 9, w * h - 2, w * h - 1}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(at) + ": " + std::to_string(c.r) + "," + std::to_string(c.g) + "," +
                         std::to_string(c.b));
            std::string f = frame(w, h, 90, 90, 90);
            // The header's length is f.size() minus the w*h*3 sample bytes, so this is the offset
            // of pixel at; for at 0 it is the first sample after the header.
            std::size_t pixel = f.size() - std::size_t(w * h - at) * 3;
            f[pixel] = char(c.r);
            f[pixel + 1] = char(c.g);
            f[pixel + 2] = char(c.b);
            // A white frame follows, so the meter must close the first frame at its exact byte
            // count and judge the next one on its own.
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
    // Each of these must mark the meter damaged: a P5 greyscale frame, a 16-bit maxval, a frame
    // cut after 15 of its 23 bytes, a width too large to count, and plain text.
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

}  // namespace
