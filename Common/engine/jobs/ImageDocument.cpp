// Image facts from file headers: see ImageDocument.h.
#include "ImageDocument.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace {

// Bounded reads of big- and little-endian numbers; 0 past the end.
class Bytes {
public:
    Bytes(const unsigned char* data, size_t size) : data_(data), size_(size) {}
    size_t size() const { return size_; }
    bool has(size_t at, size_t count) const { return at <= size_ && count <= size_ - at; }
    unsigned byte(size_t at) const { return has(at, 1) ? data_[at] : 0; }
    uint32_t big(size_t at, int width) const {
        uint32_t value = 0;
        for (int i = 0; i < width; ++i) value = value << 8 | byte(at + static_cast<size_t>(i));
        return value;
    }
    uint32_t little(size_t at, int width) const {
        uint32_t value = 0;
        for (int i = width - 1; i >= 0; --i) value = value << 8 | byte(at + static_cast<size_t>(i));
        return value;
    }
    bool startsWith(const char* text) const {
        size_t n = strlen(text);
        return has(0, n) && memcmp(data_, text, n) == 0;
    }
    const unsigned char* at(size_t offset) const { return data_ + offset; }

private:
    const unsigned char* data_;
    size_t size_;
};

// A palette of RGB triplets is colour when one of its entries is not grey.
bool paletteHasColour(const Bytes& bytes, size_t at, size_t entries) {
    for (size_t i = 0; i < entries && bytes.has(at + 3 * i, 3); ++i) {
        unsigned r = bytes.byte(at + 3 * i), g = bytes.byte(at + 3 * i + 1), b = bytes.byte(at + 3 * i + 2);
        if (r != g || g != b) return true;
    }
    return false;
}

ImageDocument image(bool colour, int frames = 1) {
    ImageDocument found;
    found.isImage = true;
    found.frames = frames;
    found.colourFrames = colour ? frames : 0;
    return found;
}

// PNG: the colour type of its header; a palette image by its palette.
ImageDocument readPng(const Bytes& bytes) {
    if (!bytes.has(25, 1)) return image(true);
    const unsigned colourType = bytes.byte(25);  // 8 signature, 8 chunk head, 9 into IHDR
    if (colourType == 0 || colourType == 4) return image(false);
    if (colourType != 3) return image(true);
    // Chunks follow the header one after another up to the image data.
    size_t at = 8;
    for (int chunk = 0; chunk < 10000 && bytes.has(at, 8); ++chunk) {
        uint32_t length = bytes.big(at, 4);
        if (memcmp(bytes.at(at + 4), "PLTE", 4) == 0) return image(paletteHasColour(bytes, at + 8, length / 3));
        if (memcmp(bytes.at(at + 4), "IDAT", 4) == 0 || length > bytes.size()) break;
        at += 12 + static_cast<size_t>(length);
    }
    return image(true);
}

// JPEG: the number of components of its frame header (one: grey).
ImageDocument readJpeg(const Bytes& bytes) {
    size_t at = 2;
    for (int segment = 0; segment < 10000 && bytes.has(at, 4); ++segment) {
        if (bytes.byte(at) != 0xFF) break;
        unsigned marker = bytes.byte(at + 1);
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        bool frameHeader = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frameHeader) return image(bytes.byte(at + 9) != 1);
        if (marker == 0xD9 || marker == 0xDA) break;  // end of image, start of scan
        // Restart and temporary-use markers have no length: a decoder reads
        // the next marker right after them.
        const bool withoutLength = marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7);
        at += withoutLength ? 2 : 2 + bytes.big(at + 2, 2);
    }
    return image(true);
}

// GIF: each image is drawn with its own colour table when it has one, else
// with the global table (no table at all: a decoder's colour one). Neutral
// when every image's table is. Blocks are walked to the end, each byte
// once.
ImageDocument readGif(const Bytes& bytes) {
    auto entries = [](unsigned flags) { return size_t(1) << ((flags & 7) + 1); };
    const unsigned flags = bytes.byte(10);
    const bool hasGlobal = (flags & 0x80) != 0;
    const bool globalColour = !hasGlobal || paletteHasColour(bytes, 13, entries(flags));
    size_t at = 13 + (hasGlobal ? 3 * entries(flags) : 0);
    // Skips sub-blocks from at up to and past the empty one.
    auto skipSubBlocks = [&]() {
        while (bytes.has(at, 1) && bytes.byte(at) != 0) at += 1 + bytes.byte(at);
        ++at;
    };
    bool sawImage = false, colour = false;
    while (bytes.has(at, 1) && !colour) {
        const unsigned kind = bytes.byte(at);
        if (kind == 0x2C) {
            sawImage = true;
            const unsigned local = bytes.byte(at + 9);
            at += 10;
            if (local & 0x80) {
                colour = paletteHasColour(bytes, at, entries(local));
                at += 3 * entries(local);
            } else {
                colour = globalColour;
            }
            ++at;  // the LZW code size, then the image data
            skipSubBlocks();
        } else if (kind == 0x21) {
            at += 2;  // an extension's label, then its sub-blocks
            skipSubBlocks();
        } else {
            break;  // the trailer, or bytes no decoder reads further
        }
    }
    return image(sawImage ? colour : globalColour);
}

// TIFF: one frame per image directory; a frame is neutral when its
// photometric interpretation is black-and-white or grey.
ImageDocument readTiff(const Bytes& bytes) {
    const bool little = bytes.byte(0) == 'I';
    auto number = [&](size_t at, int width) { return little ? bytes.little(at, width) : bytes.big(at, width); };
    constexpr int kMaxFrames = 100000;
    int frames = 0, colourFrames = 0;
    // Directories may lie anywhere, in any order, but no two share a byte
    // (nor one with the file header): a chain that comes back to bytes
    // already read (a loop, or directories laid over one another) ends
    // there. So no byte is read twice, and each frame has bytes of its own.
    std::map<size_t, size_t> read{{0, 8}};  // start -> end of each span read
    size_t directory = number(4, 4);
    while (frames < kMaxFrames && bytes.has(directory, 2)) {
        const size_t entries = number(directory, 2);
        const size_t end = directory + 2 + entries * 12 + 4;
        if (entries == 0 || !bytes.has(directory, end - directory)) break;
        auto after = read.lower_bound(directory);
        const bool overlapsNext = after != read.end() && after->first < end;
        const bool overlapsPrevious = after != read.begin() && std::prev(after)->second > directory;
        if (overlapsNext || overlapsPrevious) break;
        read.emplace_hint(after, directory, end);
        uint32_t photometric = 2;
        for (size_t i = 0; i < entries; ++i) {
            size_t entry = directory + 2 + i * 12;
            if (number(entry, 2) == 262) photometric = number(entry + 2, 2) == 3 ? number(entry + 8, 2) : number(entry + 8, 4);
        }
        ++frames;
        // White-is-zero, black-is-zero and transparency masks are neutral.
        if (photometric != 0 && photometric != 1 && photometric != 4) ++colourFrames;
        directory = number(end - 4, 4);
    }
    if (frames == 0) return image(true);
    ImageDocument found = image(false, frames);
    found.colourFrames = colourFrames;
    return found;
}

// PNM: bitmaps and grey maps are neutral, pixmaps colour. PAM: neutral when
// its header lines (comments aside, up to ENDHDR) give a grey or
// black-and-white tuple type, with or without alpha, of at most two
// samples a pixel.
ImageDocument readPnm(const Bytes& bytes) {
    char kind = static_cast<char>(bytes.byte(1));
    if (kind == '1' || kind == '2' || kind == '4' || kind == '5') return image(false);
    if (kind == '3' || kind == '6') return image(true);
    const size_t headerSize = bytes.size() < 512 ? bytes.size() : 512;
    std::istringstream header(std::string(reinterpret_cast<const char*>(bytes.at(0)), headerSize));
    std::string line, tupleType, depth;
    while (std::getline(header, line)) {
        std::istringstream words(line);
        std::string keyword, value;
        words >> keyword;
        if (keyword == "ENDHDR") break;
        if (keyword == "DEPTH") words >> depth;
        if (keyword != "TUPLTYPE") continue;
        // Several tuple type lines make one type, their values joined by a space.
        std::getline(words >> std::ws, value);
        value.erase(value.find_last_not_of(" \t\r") + 1);
        tupleType += (tupleType.empty() ? "" : " ") + value;
    }
    const bool neutralType = tupleType == "GRAYSCALE" || tupleType == "GRAYSCALE_ALPHA" ||
                             tupleType == "BLACKANDWHITE" || tupleType == "BLACKANDWHITE_ALPHA";
    return image(!(neutralType && (depth == "1" || depth == "2")));
}

// A PNM header: "P1" to "P6", then width, height and (but for bitmaps) the
// largest sample value as numbers among white space and comments, then one
// white space; "P7" with a header that ends in ENDHDR. Text that merely
// begins "P3 " is no image.
bool isPnm(const Bytes& bytes) {
    unsigned kind = bytes.byte(1);
    if (bytes.byte(0) != 'P' || kind < '1' || kind > '7' || !isspace(static_cast<int>(bytes.byte(2)))) return false;
    if (kind == '7') {
        std::string header(reinterpret_cast<const char*>(bytes.at(0)), bytes.size() < 512 ? bytes.size() : 512);
        return header.find("\nENDHDR") != std::string::npos;
    }
    const int numbers = kind == '1' || kind == '4' ? 2 : 3;
    size_t at = 2;
    for (int number = 0; number < numbers; ++number) {
        while (at < 512 && bytes.has(at, 1)) {
            if (bytes.byte(at) == '#') {
                while (bytes.has(at, 1) && bytes.byte(at) != '\n') ++at;
            } else if (isspace(static_cast<int>(bytes.byte(at)))) {
                ++at;
            } else {
                break;
            }
        }
        size_t digits = 0;
        while (bytes.has(at, 1) && isdigit(static_cast<int>(bytes.byte(at))) && digits < 10) ++at, ++digits;
        if (digits == 0) return false;
    }
    return bytes.has(at, 1) && isspace(static_cast<int>(bytes.byte(at)));
}

}  // namespace

ImageDocument readImageDocument(const unsigned char* data, size_t size) {
    Bytes bytes(data, size);
    if (bytes.startsWith("\x89PNG\r\n\x1a\n")) return readPng(bytes);
    if (bytes.has(0, 3) && bytes.byte(0) == 0xFF && bytes.byte(1) == 0xD8 && bytes.byte(2) == 0xFF)
        return readJpeg(bytes);
    if (bytes.startsWith("GIF87a") || bytes.startsWith("GIF89a")) return readGif(bytes);
    if ((bytes.startsWith("II") && bytes.byte(2) == 42 && bytes.byte(3) == 0) ||
        (bytes.startsWith("MM") && bytes.byte(2) == 0 && bytes.byte(3) == 42))
        return readTiff(bytes);
    if (isPnm(bytes)) return readPnm(bytes);
    return ImageDocument();
}
