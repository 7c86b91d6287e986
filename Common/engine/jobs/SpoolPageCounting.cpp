#include "SpoolPageCounting.h"
#include "TextEscape.h"

#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CountArithmetic.h"
#include "GzipSpoolFile.h"
#include "IPPPrinterManager.h"
#include "ImageDocument.h"
#include "PDFProcessor.h"
#include "Preferences.h"

namespace {

using Clock = std::chrono::steady_clock;

// How far before "/ObjStm" its dictionary may begin, and how far after it
// the dictionary's "stream" keyword may stand.
const long kDictionaryReach = 4096;

bool debugModeOn() { return Preferences::valueIs("debugmode", "false", "true"); }

// The value after a needle: leading blanks skipped, then up to stop, the end
// of the buffer or 254 characters.
void readValue(const char* from, const char* end, char stop, char* out) {
    while (from < end && *from == ' ') ++from;
    size_t n = 0;
    while (from < end && *from != stop && n < 254) out[n++] = *from++;
    out[n] = '\0';
}

// The leading decimal integer of a declared count, as atoi reads it, but
// held to 0..INT_MAX: a document may declare any number it likes.
int declaredCount(const char* value) {
    long long count = strtoll(value, nullptr, 10);
    if (count < 0) return 0;
    return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}

int countPostScriptPages(const char* data, long size, bool collect, char* creator, char* author) {
    const char* end = data + size;
    char value[255] = {0};
    int count = 0;
    const char* pages = __strstr(data, "\n%%Pages:", data, size);
    if (pages) {
        readValue(pages + 9, end, '\n', value);
        if (strcasecmp(value, "(atend)") == 0) {
            const char* trailer = __strstr(pages, "\n%%Trailer", data, size);
            const char* late = trailer ? __strstr(trailer, "\n%%Pages:", data, size) : nullptr;
            if (late) readValue(late + 9, end, '\n', value);
        }
        count = declaredCount(value);
    }
    if (collect) {
        const char* forComment = __strstr(data, "\n%%For:", data, size);
        if (forComment) readValue(forComment + 7, end, '\n', author);
        const char* creatorComment = __strstr(data, "\n%%Creator:", data, size);
        if (creatorComment) {
            readValue(creatorComment + 11, end, '\n', value);
            strcpy(creator, value[0] == '(' ? value + 1 : value);
        }
    }
    return count;
}

// A stretch of the bytes that PDF counting reads: the file, or the contents
// of its object streams, which count as if they followed the file.
struct Span {
    const char* begin;
    const char* end;
    long size() const { return static_cast<long>(end - begin); }
};

// Author or Creator of a PDF: a literal string after " /Key" (else "\n/Key"),
// the first found in the spans in their order.
void readPdfEntry(const Span* spans, size_t spanCount, const char* key, char* out) {
    std::string spaced = std::string(" /") + key;
    std::string newline = std::string("\n/") + key;
    for (const std::string& needle : {spaced, newline}) {
        for (const Span* span = spans; span < spans + spanCount; ++span) {
            const char* found = __strstr(span->begin, needle.c_str(), span->begin, span->size());
            if (!found) continue;
            const char* after = found + needle.size();
            // Only a literal string is read; a hexadecimal or indirect value is not.
            if (after >= span->end || !memchr(after, '(', static_cast<size_t>(std::min<long>(5, span->end - after))))
                return;
            char value[255];
            readValue(after, span->end, ')', value);
            strcpy(out, value[0] == '(' ? value + 1 : value);
            return;
        }
    }
}

// The page objects of one span: how many count, and where the last one
// (counted or not) ends, null when there is none.
struct PageObjects {
    int count = 0;
    const char* lastEnd = nullptr;
};

// PDF white space and delimiters end a name.
bool endsName(unsigned char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '(' || c == ')' ||
           c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' || c == '%';
}

// Reads the name whose characters start at from (after its "/"), with its
// #xx escapes decoded, as a PDF reader reads it: /P#61ge is /Page. Keeps
// at most its first 8 bytes, enough to tell the names compared here apart
// (a longer name keeps a ninth marker byte, so it equals none of them).
// Returns where the name ends.
const char* readName(const char* from, const char* end, std::string& name) {
    name.clear();
    const char* at = from;
    while (at < end && !endsName(static_cast<unsigned char>(*at))) {
        char c = *at++;
        if (c == '#' && end - at >= 2 && quorix::hexValue(at[0]) >= 0 && quorix::hexValue(at[1]) >= 0) {
            c = static_cast<char>(quorix::hexValue(at[0]) * 16 + quorix::hexValue(at[1]));
            at += 2;
        }
        if (name.size() < 9) name.push_back(name.size() < 8 ? c : '\0');
    }
    return at;
}

// Skips PDF white space and comments.
const char* skipSpace(const char* at, const char* end) {
    while (at < end) {
        unsigned char c = static_cast<unsigned char>(*at);
        if (c == '%') {
            const void* lineEnd = memchr(at, '\n', static_cast<size_t>(end - at));
            at = lineEnd ? static_cast<const char*>(lineEnd) : end;
        } else if (c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') {
            ++at;
        } else {
            break;
        }
    }
    return at;
}

PageObjects findPageObjects(Span span) {
    // A page object's dictionary holds /Type /Page; /Type /Pages marks a
    // page-tree node. Names are compared as a PDF reader decodes them, so
    // any spacing and any escaped spelling (/T#79pe /P#61ge) counts alike.
    PageObjects found;
    std::string name;
    const char* at = span.begin;
    while (at < span.end) {
        const void* slash = memchr(at, '/', static_cast<size_t>(span.end - at));
        if (!slash) break;
        at = readName(static_cast<const char*>(slash) + 1, span.end, name);
        if (name != "Type") continue;
        const char* value = skipSpace(at, span.end);
        if (value >= span.end || *value != '/') continue;
        const char* valueEnd = readName(value + 1, span.end, name);
        if (name != "Page" && name != "Pages") continue;
        found.lastEnd = valueEnd;
        if (name == "Page" && found.count < INT_MAX) ++found.count;
        at = valueEnd;
    }
    return found;
}

int countPdfPages(Span file, Span streams, bool collect, char* creator, char* author) {
    PageObjects inFile = findPageObjects(file);
    PageObjects inStreams = findPageObjects(streams);
    if (collect) {
        // The entries are read after the last page object.
        Span after[2] = {{inFile.lastEnd ? inFile.lastEnd : file.begin, file.end}, streams};
        size_t spanCount = 2;
        if (inStreams.lastEnd) {
            after[0] = {inStreams.lastEnd, streams.end};
            spanCount = 1;
        }
        readPdfEntry(after, spanCount, "Author", author);
        readPdfEntry(after, spanCount, "Creator", creator);
    }
    return saturatingAdd(inFile.count, inStreams.count);
}

// Inflates the zlib streams of one file, one after another, with one
// inflater (a crafted file may hold a great many tiny streams).
class StreamInflater {
public:
    StreamInflater() { ok_ = inflateInit(&zs_) == Z_OK; }
    ~StreamInflater() {
        if (ok_) inflateEnd(&zs_);
    }
    StreamInflater(const StreamInflater&) = delete;
    StreamInflater& operator=(const StreamInflater&) = delete;

    // Inflates the stream starting at data and appends what it gives to
    // out. Returns the bytes of input it used (0 when the stream is
    // damaged), or -1 when out would grow beyond limit or the deadline passed.
    long inflateInto(const char* data, const char* end, std::string& out, size_t limit, Clock::time_point deadline) {
        if (!ok_ || inflateReset(&zs_) != Z_OK) return 0;
        zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        zs_.avail_in = static_cast<uInt>(std::min<long>(end - data, 0x7fffffff));
        char chunk[16384];
        for (;;) {
            zs_.next_out = reinterpret_cast<Bytef*>(chunk);
            zs_.avail_out = sizeof chunk;
            int rc = inflate(&zs_, Z_NO_FLUSH);
            size_t produced = sizeof chunk - zs_.avail_out;
            if (out.size() + produced > limit || Clock::now() >= deadline) return -1;
            out.append(chunk, produced);
            if (rc == Z_STREAM_END) return static_cast<long>(zs_.total_in);
            if (rc != Z_OK) return 0;
        }
    }

private:
    z_stream zs_{};
    bool ok_ = false;
};

// Appends the decompressed contents of every PDF object stream (/Type
// /ObjStm, /FlateDecode, no predictor) to expanded, each after a line feed.
// One pass: the searches for "/ObjStm" and for "stream" only move forward,
// and a dictionary is looked at only after the last stream handled, so no
// byte is read more than a few times. False when the budget ran out.
bool expandObjectStreams(Span file, std::string& expanded, const PageCountBudget& budget) {
    const Clock::time_point deadline = Clock::now() + budget.time;
    const char* data = file.begin;
    const char* end = file.end;
    const char* handled = data;  // end of the last dictionary or stream handled
    const char* resume = data;   // where the search for "/ObjStm" goes on
    const char* keyword = data;  // the next "stream" after the last search, null when none
    StreamInflater inflater;
    while (const char* at = __strstr(resume, "/ObjStm", data, file.size())) {
        if (Clock::now() >= deadline) return false;
        resume = at + 7;
        if (keyword < resume) keyword = __strstr(resume, "stream", data, file.size());
        if (!keyword) return true;
        if (keyword - at > kDictionaryReach) continue;

        const char* dictionary = at;
        const char* reach = std::max(handled, at - std::min<long>(at - data, kDictionaryReach));
        while (dictionary > reach && !(dictionary[0] == '<' && dictionary[1] == '<')) --dictionary;
        Span dict{dictionary, keyword};
        resume = handled = keyword + 6;
        if (!__strstr(dict.begin, "/FlateDecode", dict.begin, dict.size()) ||
            __strstr(dict.begin, "/Predictor", dict.begin, dict.size()))
            continue;
        const char* body = keyword + 6;
        if (body < end && *body == '\r') ++body;
        if (body < end && *body == '\n') ++body;
        if (body >= end) return true;
        if (expanded.size() >= budget.expandedBytes) return false;
        expanded += '\n';
        long used = inflater.inflateInto(body, end, expanded, budget.expandedBytes, deadline);
        if (used < 0) return false;
        resume = handled = body + used;
    }
    return true;
}

// Plain text, as a printer takes it on a raw queue: no PDF header within
// the first kilobyte (where a PDF reader looks for it), no "%" first (the
// mark of PostScript and PDF, whole or cut short), and no control bytes but
// tab, line feed, carriage return, form feed and backspace (escape
// sequences make printer languages, not text).
bool isPlainText(const char* data, size_t size) {
    if (size == 0 || data[0] == '%') return false;
    if (__strstr(data, "%PDF-", data, static_cast<long>(std::min<size_t>(size, 1024)))) return false;
    for (size_t i = 0; i < size; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\b') return false;
        if (c == 0x7f) return false;
    }
    return true;
}

}  // namespace

int countTextPages(const char* data, size_t size) {
    // A printer fills a page with kTextLinesPerPage lines and ejects it, or
    // ejects it early at a form feed; a form feed on an unmarked page, and
    // the end of the text, eject nothing more.
    long long pages = 0;
    int lines = 0;
    bool marked = false;
    for (size_t i = 0; i < size; ++i) {
        char c = data[i];
        if (c == '\f') {
            if (marked) ++pages;
            lines = 0;
            marked = false;
        } else if (c == '\n') {
            marked = true;
            if (++lines == kTextLinesPerPage) {
                ++pages;
                lines = 0;
                marked = false;
            }
        } else if (c != '\r') {
            marked = true;
        }
    }
    if (marked) ++pages;
    return pages > INT_MAX ? INT_MAX : static_cast<int>(pages);
}

PageCountBudget PageCountBudget::standard() { return {64u * 1024 * 1024, std::chrono::seconds(5)}; }

int GetSpoolFileSize(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    return static_cast<int>(st.st_size);
}

const char* __strstr(const char* text, const char* needle, const char* base, long size) {
    if (!text || !needle || !base || size <= 0) return nullptr;
    const char* end = base + size;
    if (text < base || text >= end) return nullptr;
    size_t needleLength = strlen(needle);
    if (needleLength == 0) return text;
    // Searched window by window, so that finding a match costs what lies
    // before it, never the rest of the file (a sanitizer build checks every
    // byte of the range handed to memmem).
    const size_t window = 64 * 1024;
    for (const char* from = text; static_cast<size_t>(end - from) >= needleLength; from += window) {
        size_t span = std::min(static_cast<size_t>(end - from), window + needleLength - 1);
        if (const void* found = memmem(from, span, needle, needleLength)) return static_cast<const char*>(found);
        if (span < window + needleLength - 1) break;
    }
    return nullptr;
}

const char* __strnstr(const char* text, const char* needle, unsigned long n) {
    if (!text || !needle || n == 0) return nullptr;
    size_t needleLength = strlen(needle);
    size_t textLength = strnlen(text, n + needleLength);
    for (size_t i = 0; i < n && i + needleLength <= textLength; ++i) {
        if (memcmp(text + i, needle, needleLength) == 0) return text + i;
    }
    return nullptr;
}

void readTillChar(char* src, char delim, char* dst, int size) {
    if (!dst || size < 1) return;
    int n = 0;
    if (src) {
        while (*src == ' ') ++src;
        while (*src && *src != delim && n < size - 1) dst[n++] = *src++;
    }
    dst[n] = '\0';
}

int countSpoolPages(const char* data, size_t size, bool collect, char* creator, char* author,
                    const PageCountBudget& budget) {
    if (size >= 11 && memcmp(data, "%!PS-Adobe-", 11) == 0)
        return countPostScriptPages(data, static_cast<long>(size), collect, creator, author);
    // An image prints a page per frame (its ASCII forms would pass for text).
    ImageDocument picture = readImageDocument(reinterpret_cast<const unsigned char*>(data), size);
    if (picture.isImage) return picture.frames;
    if (isPlainText(data, size)) return countTextPages(data, size);
    // Page objects may sit in compressed object streams: they count as if
    // their contents followed the file.
    Span file{data, data + size};
    std::string expanded;
    if (!expandObjectStreams(file, expanded, budget)) {
        Preferences::LogMsg(3, "page count: object streams beyond %zu bytes or %lld ms, counted without them\n",
                            budget.expandedBytes, static_cast<long long>(budget.time.count()));
        expanded.clear();
    }
    Span streams{expanded.data(), expanded.data() + expanded.size()};
    return countPdfPages(file, streams, collect, creator, author);
}

int IPPPrinterManager::processSpoolFilePages(const char* path, job_addl_info_t* addl) {
    if (access(path, F_OK) != 0) return -1;
    int count = 0;
    GzipSpoolFile content(path);
    struct stat st;
    // Mapped rather than read, so that a large copy costs no memory of its own.
    if (content.readable() && fstat(content.fd(), &st) == 0 && st.st_size > 0) {
        void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, content.fd(), 0);
        if (map != MAP_FAILED) {
            bool collect = addl && addl->collectDocInfo;
            count = countSpoolPages(static_cast<const char*>(map), static_cast<size_t>(st.st_size), collect,
                                    addl ? addl->creator : nullptr, addl ? addl->author : nullptr);
            munmap(map, static_cast<size_t>(st.st_size));
        }
    }
    if (!debugModeOn()) unlink(path);
    return count;
}

namespace {

// Pages per paper size, whatever the orientation; sizes within half a
// millimetre count as one.
class PaperTally {
public:
    void add(int width, int length, int pages) {
        if (width <= 0 || length <= 0 || pages <= 0) return;
        for (Paper& p : papers_)
            if (same(p, width, length)) {
                p.pages = saturatingAdd(p.pages, pages);
                return;
            }
        papers_.push_back({width, length, pages});
    }
    // The size with the most pages; on a tie the one measured first.
    bool mostPages(int& width, int& length) const {
        const Paper* best = nullptr;
        for (const Paper& p : papers_)
            if (!best || p.pages > best->pages) best = &p;
        if (!best) return false;
        width = best->width;
        length = best->length;
        return true;
    }

private:
    struct Paper {
        int width, length, pages;
    };
    static bool same(const Paper& p, int width, int length) {
        int a1 = std::min(p.width, p.length), a2 = std::max(p.width, p.length);
        int b1 = std::min(width, length), b2 = std::max(width, length);
        return std::abs(a1 - b1) <= 5 && std::abs(a2 - b2) <= 5;
    }
    std::vector<Paper> papers_;
};

}  // namespace

JobSpoolMeasurement measureJobSpoolCopies(const std::vector<std::string>& documents, const DocumentMeasures& how,
                                          bool colourDetection, APDFInfo* info, job_addl_info_t* addl) {
    JobSpoolMeasurement measured;
    PaperTally paper;
    Preferences::LogMsg(6, colourDetection ? "process spool for color" : "process spool for pages");
    for (size_t document = 0; document < documents.size(); ++document) {
        const std::string& copy = documents[document];
        if (access(copy.c_str(), F_OK) != 0) continue;
        if (colourDetection) {
            APDFInfo one;
            memset(&one, 0, sizeof one);
            one.collectDocInfo = measured.byKit ? 0 : info->collectDocInfo;
            one.maxCopies = info->maxCopies;
            if (how.measure(copy, &one, addl) == 0) {
                if (!measured.byKit) *info = one;
                measured.byKit = true;
                measured.pages = saturatingAdd(std::max(measured.pages, 0), one.pages);
                measured.colourPages = saturatingAdd(measured.colourPages, one.colorPages);
                paper.add(one.width, one.length, one.pages);
                continue;
            }
            Preferences::LogMsg(6, "color process failed for document %zu, its pages are counted", document + 1);
        }
        int counted = how.count(copy, addl);
        if (counted >= 0) measured.pages = saturatingAdd(std::max(measured.pages, 0), counted);
    }
    if (colourDetection && !measured.byKit) Preferences::LogMsg(3, "color process failed, use default");
    paper.mostPages(measured.width, measured.length);
    return measured;
}

int IPPPrinterManager::parseSpoolFile(const char* path, APDFInfo* info, job_addl_info_t* /*addl*/) {
    if (access(path, F_OK) != 0) return -1;
    if (PDFProcessor().ProcessFile(path, info) != 0) return -2;
    if (!debugModeOn()) unlink(path);
    return 0;
}
