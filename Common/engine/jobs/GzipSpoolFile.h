// GzipSpoolFile: a job's spool copy opened for measuring. CUPS keeps a
// document that a client sent with compression=gzip compressed in its spool
// folder and decompresses it only when it prints, so a copy that holds gzip
// data is measured by its decompressed content: it is inflated, up to a size
// cap, into an anonymous memory file, which leaves nothing behind and is
// sealed against change (the document kit then measures it without a copy
// of its own). Content beyond the cap is left out: the document is measured
// by its first part, which was printed at least. The copy is opened without
// following a link, and only a regular file is read.
//
// One object belongs to one thread; it owns its descriptors and closes them.
#pragma once

#include <cstddef>

enum class InflateOutcome { Done, OverLimit, Damaged, IoError };

// Inflates the gzip data read from input (one member or several in a row)
// into output, writing at most limit bytes (exactly limit when the data is
// longer: OverLimit). Bytes after a member that do
// not begin another one are ignored, as gzip ignores them.
InflateOutcome inflateGzip(int input, int output, size_t limit);

class GzipSpoolFile {
public:
    explicit GzipSpoolFile(const char* path, size_t inflateLimit = defaultInflateLimit());
    ~GzipSpoolFile();
    GzipSpoolFile(const GzipSpoolFile&) = delete;
    GzipSpoolFile& operator=(const GzipSpoolFile&) = delete;

    // False when the copy cannot be opened or is no regular file, and when
    // its gzip data is damaged (logged).
    bool readable() const { return content_ >= 0; }
    // The gzip data decompresses beyond the cap; the content is its first
    // part (logged).
    bool truncated() const { return truncated_; }
    // The content: the copy itself, or its decompressed data.
    int fd() const { return content_; }
    // Where another reader (the document kit) opens the same content.
    const char* path() const { return path_; }
    bool decompressed() const { return decompressed_; }

    // 512 MiB; the environment variable QUORIX_TEST_INFLATE_LIMIT (bytes)
    // lowers it for tests.
    static size_t defaultInflateLimit();

private:
    int content_ = -1;
    bool decompressed_ = false;
    bool truncated_ = false;
    char path_[40] = "";
};
