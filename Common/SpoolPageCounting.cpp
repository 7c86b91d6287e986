/*
 * Counts the pages of a spooled print file and can also pull out its creator and author, then
 * deletes the file unless debug mode is on. processSpoolFilePages maps the file read-only and
 * hands it to countSpoolPages. That function sends PostScript, found by its header, to the DSC
 * comment reader and everything else to the PDF object counter. For PDF, deflated object streams
 * are inflated, up to kMaxExpandedBytes in total, and appended to a copy of the file so that page
 * objects inside them are counted too. Searches go through __strstr, which is bounded by the
 * buffer's size rather than by a terminating zero.
 */
#include "SpoolPageCounting.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "IPPPrinterManager.h"
#include "PDFProcessor.h"
#include "Preferences.h"

namespace {

const size_t kMaxExpandedBytes = 64u * 1024 * 1024;

bool debugModeOn() { return Preferences::valueIs("debugmode", "false", "true"); }

// The value after a needle: leading blanks skipped, then up to stop, the end
// of the buffer or 254 characters.
void readValue(const char* from, const char* end, char stop, char* out) {
    while (from < end && *from == ' ') ++from;
    // out must hold 255 bytes: at most 254 characters plus the terminator.
    size_t n = 0;
    while (from < end && *from != stop && n < 254) out[n++] = *from++;
    out[n] = '\0';
}

int countPostScriptPages(const char* data, long size, bool collect, char* creator, char* author) {
    const char* end = data + size;
    char value[255] = {0};
    int count = 0;
    const char* pages = __strstr(data, "\n%%Pages:", data, size);
    if (pages) {
        readValue(pages + 9, end, '\n', value);
        // "(atend)" means the real count is in the trailer. Without a later "%%Pages:" the value
        // stays "(atend)" and atoi gives 0.
        if (strcasecmp(value, "(atend)") == 0) {
            const char* trailer = __strstr(pages, "\n%%Trailer", data, size);
            const char* late = trailer ? __strstr(trailer, "\n%%Pages:", data, size) : nullptr;
            if (late) readValue(late + 9, end, '\n', value);
        }
        count = atoi(value);
    }
    if (collect) {
        const char* forComment = __strstr(data, "\n%%For:", data, size);
        // Author is written straight from readValue, so the caller's buffer needs 255 bytes.
        if (forComment) readValue(forComment + 7, end, '\n', author);
        const char* creatorComment = __strstr(data, "\n%%Creator:", data, size);
        if (creatorComment) {
            readValue(creatorComment + 11, end, '\n', value);
            // A leading '(' of the DSC text is dropped; the rest of the line is copied.
            strcpy(creator, value[0] == '(' ? value + 1 : value);
        }
    }
    return count;
}

// Author or Creator of a PDF: a literal string after " /Key" (else "\n/Key").
void readPdfEntry(const char* from, const char* data, long size, const char* key, char* out) {
    std::string spaced = std::string(" /") + key;
    std::string newline = std::string("\n/") + key;
    const char* found = __strstr(from, spaced.c_str(), data, size);
    if (!found) found = __strstr(from, newline.c_str(), data, size);
    if (!found) return;
    // Both needle forms have the same length, so this offset suits whichever one matched.
    const char* after = found + spaced.size();
    const char* end = data + size;
    // Only a literal string is read; a hexadecimal or indirect value is not.
    if (after >= end || !memchr(after, '(', static_cast<size_t>(std::min<long>(5, end - after)))) return;
    char value[255];
    readValue(after, end, ')', value);
    // Example: after = " (Jo)": the blank is skipped, "(Jo" is copied up to ')', and the '(' is
    // dropped, giving "Jo".
    strcpy(out, value[0] == '(' ? value + 1 : value);
}

int countPdfPages(const char* data, long size, bool collect, char* creator, char* author) {
    // Page objects are marked "/Type /Page" or "/Type/Page"; writers mix the
    // two (Ghostscript marks its page tree "/Type /Pages" and its pages
    // "/Type/Page"), so both forms count. "/Pages" marks a page-tree node.
    const char* end = data + size;
    int count = 0;
    const char* last = nullptr;
    // With no page marker, Author and Creator are searched from the start of the buffer.
    const char* lastEnd = data;
    for (const char* needle : {"/Type /Page", "/Type/Page"}) {
        size_t needleLength = strlen(needle);
        for (const char* at = __strstr(data, needle, data, size); at;
             at = __strstr(at + needleLength, needle, data, size)) {
            // last tracks the furthest marker across both needle passes; metadata is searched only
            // after it.
            if (!last || at > last) {
                last = at;
                lastEnd = at + needleLength;
            }
            const char* next = at + needleLength;
            // "/Type /Pages" is excluded by its trailing 's'; a marker ending exactly at the
            // buffer's end still counts.
            if (next >= end || *next != 's') ++count;
        }
    }
    if (collect) {
        readPdfEntry(lastEnd, data, size, "Author", author);
        readPdfEntry(lastEnd, data, size, "Creator", creator);
    }
    return count;
}

// Inflates one zlib stream starting at data, appending at most room bytes.
void inflateInto(const char* data, size_t size, std::string& out, size_t room) {
    // Stops at the stream's end, on an error, or when room runs out; size is only an upper bound,
    // because inflate stops at the end of the stream.
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    if (inflateInit(&zs) != Z_OK) return;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    // avail_in is a uInt, so the input length is clamped.
    zs.avail_in = static_cast<uInt>(std::min<size_t>(size, 0x7fffffff));
    char chunk[65536];
    int rc = Z_OK;
    while (rc == Z_OK && room > 0) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof chunk;
        rc = inflate(&zs, Z_NO_FLUSH);
        size_t produced = sizeof chunk - zs.avail_out;
        if (produced > room) produced = room;
        out.append(chunk, produced);
        room -= produced;
        // A Z_OK call that produced nothing ends the loop, which stops it from spinning without
        // progress.
        if (produced == 0 && rc == Z_OK) break;
    }
    inflateEnd(&zs);
}

}  // namespace

int GetSpoolFileSize(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    return static_cast<int>(st.st_size);
}

// Null when text lies outside [base, base + size); an empty needle matches at text itself.
const char* __strstr(const char* text, const char* needle, const char* base, long size) {
    if (!text || !needle || !base || size <= 0) return nullptr;
    const char* end = base + size;
    if (text < base || text >= end) return nullptr;
    size_t needleLength = strlen(needle);
    if (needleLength == 0) return text;
    if (static_cast<size_t>(end - text) < needleLength) return nullptr;
    const void* found = memmem(text, static_cast<size_t>(end - text), needle, needleLength);
    return static_cast<const char*>(found);
}

const char* __strnstr(const char* text, const char* needle, unsigned long n) {
    if (!text || !needle || n == 0) return nullptr;
    size_t needleLength = strlen(needle);
    // Reading n + needleLength characters lets a match that starts before n run past it. Example:
    // n 3, "xxab", needle "ab" is found at index 2.
    size_t textLength = strnlen(text, n + needleLength);
    for (size_t i = 0; i < n && i + needleLength <= textLength; ++i) {
        if (memcmp(text + i, needle, needleLength) == 0) return text + i;
    }
    return nullptr;
}

// src is copied from its first non-blank character up to delim, a NUL or size - 1 characters. dst
// is always terminated, and a null src gives an empty string.
void readTillChar(char* src, char delim, char* dst, int size) {
    if (!dst || size < 1) return;
    int n = 0;
    if (src) {
        while (*src == ' ') ++src;
        while (*src && *src != delim && n < size - 1) dst[n++] = *src++;
    }
    dst[n] = '\0';
}

std::string expandObjectStreams(const char* data, size_t size) {
    std::string expanded;
    const char* end = data + size;
    long total = static_cast<long>(size);
    // The scan ends once the inflated text reaches the cap.
    for (const char* at = __strstr(data, "/ObjStm", data, total); at && expanded.size() < kMaxExpandedBytes;
         at = __strstr(at + 7, "/ObjStm", data, total)) {
        // The stream's data follows its dictionary's "stream" keyword and line end.
        const char* keyword = __strstr(at, "stream", data, total);
        if (!keyword) break;
        const char* dictionary = at;
        while (dictionary > data && !(dictionary[0] == '<' && dictionary[1] == '<')) --dictionary;
        std::string dict(dictionary, static_cast<size_t>(keyword - dictionary));
        // Only Flate streams without a predictor are inflated; for the others a plain inflate
        // would not give object text.
        if (dict.find("/FlateDecode") == std::string::npos || dict.find("/Predictor") != std::string::npos) continue;
        const char* body = keyword + 6;
        if (body < end && *body == '\r') ++body;
        if (body < end && *body == '\n') ++body;
        if (body >= end) break;
        // The newline keeps each stream's text apart from what precedes it.
        expanded += '\n';
        inflateInto(body, static_cast<size_t>(end - body), expanded, kMaxExpandedBytes - expanded.size());
    }
    return expanded;
}

int countSpoolPages(const char* data, size_t size, bool collect, char* creator, char* author) {
    long length = static_cast<long>(size);
    if (size >= 11 && memcmp(data, "%!PS-Adobe-", 11) == 0)
        return countPostScriptPages(data, length, collect, creator, author);
    // Page objects may sit in compressed object streams: measure the file
    // with their contents added.
    std::string expanded = expandObjectStreams(data, size);
    // With nothing expanded, the mapping is counted directly and no copy is made.
    if (expanded.empty()) return countPdfPages(data, length, collect, creator, author);
    // The mapping is read-only, so the file and its expansions are joined in one new buffer.
    std::string whole(data, size);
    whole += expanded;
    return countPdfPages(whole.data(), static_cast<long>(whole.size()), collect, creator, author);
}

int IPPPrinterManager::processSpoolFilePages(const char* path, job_addl_info_t* addl) {
    if (access(path, F_OK) != 0) return -1;
    int count = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st;
        // Mapped rather than read, so that a large copy costs no memory of its own.
        if (fstat(fd, &st) == 0 && st.st_size > 0) {
            void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (map != MAP_FAILED) {
                // With addl null or not asking for collection, the creator and author pointers are
                // never written.
                bool collect = addl && addl->collectDocInfo;
                count = countSpoolPages(static_cast<const char*>(map), static_cast<size_t>(st.st_size), collect,
                                        addl ? addl->creator : nullptr, addl ? addl->author : nullptr);
                munmap(map, static_cast<size_t>(st.st_size));
            }
        }
        close(fd);
    }
    // The file is deleted even when it could not be mapped and the count is 0.
    if (!debugModeOn()) unlink(path);
    return count;
}

int IPPPrinterManager::parseSpoolFile(const char* path, APDFInfo* info, job_addl_info_t* /*addl*/) {
    if (access(path, F_OK) != 0) return -1;
    // On -2 the file is kept; it is deleted only after a successful parse, and never in debug
    // mode.
    if (PDFProcessor().ProcessFile(path, info) != 0) return -2;
    if (!debugModeOn()) unlink(path);
    return 0;
}
