// Image facts from file headers: see ImageDocument.h.
#include "ImageDocument.h"

#include <cctype>
#include <cstdint>
#include <cstring>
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
        at += 2 + bytes.big(at + 2, 2);
    }
    return image(true);
}

// GIF: the global colour table, else the first image's own table.
ImageDocument readGif(const Bytes& bytes) {
    unsigned flags = bytes.byte(10);
    if (flags & 0x80) return image(paletteHasColour(bytes, 13, size_t(1) << ((flags & 7) + 1)));
    size_t at = 13;
    for (int block = 0; block < 10000 && bytes.has(at, 1); ++block) {
        unsigned kind = bytes.byte(at);
        if (kind == 0x2C) {
            unsigned local = bytes.byte(at + 9);
            if (local & 0x80) return image(paletteHasColour(bytes, at + 10, size_t(1) << ((local & 7) + 1)));
            break;
        }
        if (kind != 0x21) break;
        // An extension: its label, then sub-blocks up to an empty one.
        at += 2;
        while (bytes.has(at, 1) && bytes.byte(at) != 0) at += 1 + bytes.byte(at);
        ++at;
    }
    return image(true);
}

// TIFF: one frame per image directory; a frame is neutral when its
// photometric interpretation is black-and-white or grey.
ImageDocument readTiff(const Bytes& bytes) {
    const bool little = bytes.byte(0) == 'I';
    auto number = [&](size_t at, int width) { return little ? bytes.little(at, width) : bytes.big(at, width); };
    constexpr int kMaxFrames = 100000;
    int frames = 0, colourFrames = 0;
    uint32_t directory = number(4, 4);
    uint32_t previous = 0;
    // Directories follow one another forward only: a chain that points back
    // (a loop) ends there.
    while (directory > previous && frames < kMaxFrames && bytes.has(directory, 2)) {
        uint32_t entries = number(directory, 2);
        if (entries == 0 || !bytes.has(directory + 2, static_cast<size_t>(entries) * 12 + 4)) break;
        uint32_t photometric = 2;
        for (uint32_t i = 0; i < entries; ++i) {
            size_t entry = directory + 2 + static_cast<size_t>(i) * 12;
            if (number(entry, 2) == 262) photometric = number(entry + 2, 2) == 3 ? number(entry + 8, 2) : number(entry + 8, 4);
        }
        ++frames;
        // White-is-zero, black-is-zero and transparency masks are neutral.
        if (photometric != 0 && photometric != 1 && photometric != 4) ++colourFrames;
        previous = directory;
        directory = number(directory + 2 + static_cast<size_t>(entries) * 12, 4);
    }
    if (frames == 0) return image(true);
    ImageDocument found = image(false, frames);
    found.colourFrames = colourFrames;
    return found;
}

// PNM: bitmaps and grey maps are neutral, pixmaps colour; PAM by its
// tuple type.
ImageDocument readPnm(const Bytes& bytes) {
    char kind = static_cast<char>(bytes.byte(1));
    if (kind == '1' || kind == '2' || kind == '4' || kind == '5') return image(false);
    if (kind == '3' || kind == '6') return image(true);
    std::string header(reinterpret_cast<const char*>(bytes.at(0)), bytes.size() < 512 ? bytes.size() : 512);
    size_t type = header.find("TUPLTYPE");
    if (type == std::string::npos) return image(true);
    size_t value = header.find_first_not_of(" \t", type + 8);
    bool neutral = value != std::string::npos &&
                   (header.compare(value, 9, "GRAYSCALE") == 0 || header.compare(value, 14, "BLACKANDWHITE") == 0);
    return image(!neutral);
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
