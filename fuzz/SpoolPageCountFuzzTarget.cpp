// Fuzz target: one spool copy, as raw bytes, measured the way page counting
// measures it: decompressed first when it holds gzip data (into memory
// files, under a small cap), then counted with its comments collected. The
// object-stream budget is small, so that its fallback is reached too. A
// count over its budget logs to the system log: run it inside the sandbox.
// An image read from its header must have each frame in bytes of its own.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "GzipSpoolFile.h"
#include "ImageDocument.h"
#include "SpoolPageCounting.h"

namespace {

const PageCountBudget kBudget{1u << 20, std::chrono::seconds(2)};
const size_t kInflateLimit = 4u << 20;

void count(const char* data, size_t size) {
    char creator[255] = "", author[255] = "";
    countSpoolPages(data, size, true, creator, author, kBudget);
}

void countDecompressed(const uint8_t* data, size_t size) {
    int input = memfd_create("fuzz-input", MFD_CLOEXEC);
    int output = memfd_create("fuzz-output", MFD_CLOEXEC);
    if (input >= 0 && output >= 0 && write(input, data, size) == static_cast<ssize_t>(size) &&
        lseek(input, 0, SEEK_SET) == 0 && inflateGzip(input, output, kInflateLimit) == InflateOutcome::Done) {
        off_t length = lseek(output, 0, SEEK_END);
        void* map = length > 0 ? mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_PRIVATE, output, 0)
                               : MAP_FAILED;
        if (map != MAP_FAILED) {
            count(static_cast<const char*>(map), static_cast<size_t>(length));
            munmap(map, static_cast<size_t>(length));
        }
    }
    if (input >= 0) close(input);
    if (output >= 0) close(output);
}

// The smallest frame a file can hold on its own is a TIFF directory of one
// entry: 18 bytes.
void checkImage(const uint8_t* data, size_t size) {
    const ImageDocument image = readImageDocument(data, size);
    if (!image.isImage) return;
    if (image.frames < 1 || image.colourFrames < 0 || image.colourFrames > image.frames ||
        static_cast<size_t>(image.frames - 1) * 18 > size) {
        fprintf(stderr, "image of %zu bytes read as %d frames, %d in colour\n", size, image.frames, image.colourFrames);
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    checkImage(data, size);
    count(reinterpret_cast<const char*>(data), size);
    if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) countDecompressed(data, size);
    return 0;
}
