/*
 * Opens a spool file and presents its content through a /proc/self/fd path: a plain file is used
 * as it is, while a gzip file is inflated into a sealed memory file. inflateGzip streams the
 * compressed bytes through zlib in 64 KiB chunks, follows concatenated gzip members and stops at a
 * byte cap, reporting an InflateOutcome. The constructor picks the descriptor, logs each failure
 * and, on failure, returns without filling path_.
 */
#include "GzipSpoolFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FileWrite.h"
#include "Preferences.h"

namespace {

// Default cap of 512 MiB on decompressed output; defaultInflateLimit can only lower it.
const size_t kInflateLimit = 512u * 1024 * 1024;
const size_t kChunk = 64 * 1024;
// Together these seals forbid any later change to the memory file's size or bytes, and any further
// change to its seals.
const int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

// pread leaves the file offset at 0, so the later read() calls in inflateGzip still start at the
// first byte.
bool startsWithGzipMagic(int fd) {
    unsigned char magic[2];
    return pread(fd, magic, sizeof magic, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

class Inflater {
public:
    // Adding 16 to MAX_WBITS makes zlib expect a gzip header and trailer; ok_ keeps inflateEnd
    // from running after a failed init.
    Inflater() { ok_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK; }
    ~Inflater() {
        if (ok_) inflateEnd(&stream_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    bool ok() const { return ok_; }
    z_stream& stream() { return stream_; }

private:
    z_stream stream_{};
    bool ok_ = false;
};

}  // namespace

// End of input gives Done only right after a complete member; ending inside a member gives
// Damaged.
InflateOutcome inflateGzip(int input, int output, size_t limit) {
    Inflater inflater;
    if (!inflater.ok()) return InflateOutcome::IoError;
    z_stream& zs = inflater.stream();
    std::vector<unsigned char> in(kChunk), out(kChunk);
    size_t total = 0;
    bool memberEnded = false;
    for (;;) {
        if (zs.avail_in == 0) {
            ssize_t got = read(input, in.data(), in.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return InflateOutcome::IoError;
            if (got == 0) return memberEnded ? InflateOutcome::Done : InflateOutcome::Damaged;
            zs.next_in = in.data();
            zs.avail_in = static_cast<uInt>(got);
        }
        // After a member ends, a next byte other than 0x1f is taken as trailing data and ignored;
        // otherwise the stream is reset to decode the following member.
        if (memberEnded) {
            if (zs.next_in[0] != 0x1f) return InflateOutcome::Done;
            inflateReset(&zs);
            memberEnded = false;
        }
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        int rc = inflate(&zs, Z_NO_FLUSH);
        size_t produced = out.size() - zs.avail_out;
        // Written as limit - total so it cannot overflow, since total never exceeds limit. With
        // limit 100, total 90 and 30 bytes produced, only 10 are written and OverLimit is
        // returned.
        if (produced > limit - total) {
            // The output holds exactly the first limit bytes.
            size_t room = limit - total;
            if (room > 0 && !writeAll(output, out.data(), room)) return InflateOutcome::IoError;
            return InflateOutcome::OverLimit;
        }
        if (produced > 0 && !writeAll(output, out.data(), produced)) return InflateOutcome::IoError;
        total += produced;
        if (rc == Z_STREAM_END) memberEnded = true;
        // Z_BUF_ERROR only asks for more input; with input left it is damage.
        else if (rc != Z_OK && !(rc == Z_BUF_ERROR && zs.avail_in == 0)) return InflateOutcome::Damaged;
    }
}

size_t GzipSpoolFile::defaultInflateLimit() {
    // A value is used only if it is all decimal digits and below the default: "1000" gives 1000,
    // while "12k" or "600000000" give the default.
    const char* text = getenv("QUORIX_TEST_INFLATE_LIMIT");
    if (!text || !*text) return kInflateLimit;
    char* end = nullptr;
    unsigned long long value = strtoull(text, &end, 10);
    return *end == '\0' && value < kInflateLimit ? static_cast<size_t>(value) : kInflateLimit;
}

GzipSpoolFile::GzipSpoolFile(const char* path, size_t inflateLimit) {
    // O_NONBLOCK keeps open from waiting on a FIFO, which S_ISREG then rejects; O_NOFOLLOW refuses
    // a symbolic link as the last path component.
    int file = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st;
    if (file < 0) return;
    if (fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(file);
        return;
    }
    if (!startsWithGzipMagic(file)) {
        content_ = file;
    } else {
        // Sealed once written, so that the document kit hands this very
        // memory to the interpreter instead of copying it again.
        int memory = memfd_create("quorix-spool", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        InflateOutcome outcome = memory >= 0 ? inflateGzip(file, memory, inflateLimit) : InflateOutcome::IoError;
        // errno is kept here because close() may overwrite it.
        int error = errno;
        close(file);
        // A failed seal turns an otherwise usable outcome into IoError, reported with the errno
        // from fcntl.
        bool sealed = memory >= 0 && fcntl(memory, F_ADD_SEALS, kSeals) == 0;
        if (!sealed && outcome != InflateOutcome::IoError) {
            error = errno;
            outcome = InflateOutcome::IoError;
        }
        if (outcome == InflateOutcome::Done || outcome == InflateOutcome::OverLimit) {
            // Beyond the cap the document is measured by what came before
            // it: at least those pages were printed.
            if (outcome == InflateOutcome::OverLimit)
                Preferences::LogMsg(3, "spool file %s decompresses to more than %zu bytes, measured by its first %zu\n",
                                    path, inflateLimit, inflateLimit);
            content_ = memory;
            decompressed_ = true;
            truncated_ = outcome == InflateOutcome::OverLimit;
        } else {
            if (outcome == InflateOutcome::Damaged)
                Preferences::LogMsg(3, "spool file %s holds damaged gzip data, not measured\n", path);
            else
                Preferences::LogMsg(3, "cannot decompress spool file %s: %s\n", path, strerror(error));
            if (memory >= 0) close(memory);
            return;
        }
    }
    // path_ lets other code open the content by name; it stays valid only while this object holds
    // content_ open.
    snprintf(path_, sizeof path_, "/proc/self/fd/%d", content_);
}

GzipSpoolFile::~GzipSpoolFile() {
    if (content_ >= 0) close(content_);
}
