// Document comments: see DocumentKitComments.h.
#include "DocumentKitComments.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>
#include <unistd.h>

namespace quorix {

// ---------------------------------------------------------------- CommentList

void CommentList::add(const std::string& key, const std::string& value) {
    // Silently drops an entry with an empty key, and every entry once 512 keys (kMaxEntries) are
    // held, so a long document keeps only its first 512 distinct keys.
    if (key.empty() || keys_.size() >= kMaxEntries) return;
    // The duplicate check is a linear, case-sensitive scan, so the first value stored for a key is
    // the one that stays.
    for (const auto& k : keys_)
        if (k == key) return;
    keys_.push_back(key);
    // Values longer than kMaxValue keep only their first 4096 bytes.
    values_.push_back(value.size() > kMaxValue ? value.substr(0, kMaxValue) : value);
}

// Matches the key exactly and case-sensitively; returns null for a null or absent key.
const char* CommentList::find(const char* key) const {
    if (!key) return nullptr;
    for (std::size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i] == key) return values_[i].c_str();
    return nullptr;
}

// ----------------------------------------------------------- DscCommentReader

namespace {

// The byte cap for one comment line in read(); a longer line is cut at this length and still
// parsed.
constexpr std::size_t kMaxLine = 8192;

// Strips only spaces and tabs, not other whitespace such as a stray carriage return.
std::string trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

std::string lower(std::string s) {
    // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool startsWith(const std::string& s, const char* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

bool parseBox(const std::string& value, double box[4]) {
    std::istringstream in(value);
    // The classic locale makes '.' the decimal point whatever the global locale is. "(atend)"
    // fails on the first number, so the box is left for a later comment.
    in.imbue(std::locale::classic());
    for (int i = 0; i < 4; ++i)
        if (!(in >> box[i])) return false;
    return true;
}

// "*Duplex DuplexNoTumble", "*NumCopies 3", "*ManualFeed True".
void takeFeature(const std::string& feature, DscFindings& f) {
    std::istringstream in(feature);
    std::string name, option;
    in >> name >> option;
    std::string n = lower(name), o = lower(option);
    if (n == "*duplex" || n == "*eduplex" || n == "*kmduplex") {
        // Any other non-empty option counts as duplex; for example, "*Duplex DuplexNoTumble" gives
        // the option "duplexnotumble", which sets the hint to 1.
        if (o == "none" || o == "false" || o == "simplex" || o == "off") f.duplexHint = 0;
        else if (!o.empty()) f.duplexHint = 1;
    } else if (n == "*numcopies" || n == "*copies") {
        // requestedCount returns 0 for a missing number or one below 1, and then the earlier hint
        // stays.
        if (int v = requestedCount(option)) f.copiesHint = v;
    } else if (n == "*manualfeed") {
        // Any option other than true or on, including a missing one, sets the hint to 0.
        f.manualFeedHint = (o == "true" || o == "on") ? 1 : 0;
    }
}

// "%%Requirements: duplex numcopies(2) manualfeed collate"
void takeRequirements(const std::string& value, DscFindings& f) {
    std::istringstream in(lower(value));
    std::string word;
    while (in >> word) {
        // A prefix match, so a word such as "duplex(tumble)" also sets the hint.
        if (startsWith(word, "duplex")) {
            f.duplexHint = 1;
        } else if (startsWith(word, "numcopies(")) {
            // Skips the 10 characters of "numcopies("; requestedCount stops reading at the ')', so
            // "numcopies(2)" gives 2.
            if (int v = requestedCount(word.substr(10))) f.copiesHint = v;
        } else if (word == "manualfeed") {
            f.manualFeedHint = 1;
        }
    }
}

// "@PJL SET DUPLEX=ON", "@PJL SET COPIES=2" or "QTY=2", "@PJL SET
// MANUALFEED=ON": job-level hints of a PJL header around the PostScript.
void takePjl(const std::string& line, DscFindings& f) {
    // "@PJL" may follow other bytes on the line, such as an escape sequence that opens the PJL
    // header.
    std::size_t at = line.find("@PJL");
    if (at == std::string::npos) return;
    // Uppercasing the text after the marker makes the keyword and value matching case-insensitive.
    std::string upper = line.substr(at + 4);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::istringstream in(upper);
    std::string command, setting;
    if (!(in >> command) || command != "SET") return;
    std::string rest;
    std::getline(in, rest);
    // Splits at the first '=' and trims both sides, so "DUPLEX = ON" matches as well.
    std::size_t eq = rest.find('=');
    if (eq == std::string::npos) return;
    std::string key = trim(rest.substr(0, eq)), value = trim(rest.substr(eq + 1));
    if (key == "DUPLEX") {
        // Values other than ON and OFF leave the earlier hint unchanged.
        f.duplexHint = value == "ON" ? 1 : value == "OFF" ? 0 : f.duplexHint;
    } else if (key == "COPIES" || key == "QTY") {
        if (int v = requestedCount(value)) f.copiesHint = v;
    } else if (key == "MANUALFEED") {
        f.manualFeedHint = value == "ON" ? 1 : value == "OFF" ? 0 : f.manualFeedHint;
    }
}

bool isPjlLine(const std::string& line) {
    // Checks only the first two bytes, so read() can keep such lines once it has seen two bytes;
    // takePjl rejects any line that lacks "@PJL".
    return line.compare(0, 2, "@P") == 0 || line.compare(0, 2, "\x1b%") == 0;
}

}  // namespace

void DscCommentReader::takeLine(const std::string& line, DscFindings& f, int& nesting) {
    if (isPjlLine(line)) {
        takePjl(line, f);
        return;
    }
    // Lines that do not start with "%%", or that are shorter than three bytes, carry no comment.
    if (line.size() < 3 || line[0] != '%' || line[1] != '%') return;
    if (startsWith(line, "%%BeginDocument") || startsWith(line, "%%BeginData") ||
        startsWith(line, "%%BeginBinary")) {
        ++nesting;
        return;
    }
    if (startsWith(line, "%%EndDocument") || startsWith(line, "%%EndData") ||
        startsWith(line, "%%EndBinary")) {
        // The count never goes below zero. Without this, a stray end marker would cancel the next
        // begin marker and expose an embedded document's comments.
        if (nesting > 0) --nesting;
        return;
    }
    // Inside a nested section every comment is skipped, including its %%BoundingBox and %%Pages.
    if (nesting > 0) return;
    std::size_t colon = line.find(':');
    // Lines without a colon, such as "%%EndComments", and empty keys as in "%%: x" are ignored.
    if (colon == std::string::npos || colon == 2) return;
    std::string key = line.substr(2, colon - 2);
    // A key containing whitespace or '%' is rejected, so "%%Begin Feature: x" is not stored.
    for (char c : key)
        if (std::isspace(static_cast<unsigned char>(c)) || c == '%') return;
    if (key == "+") return;
    std::string value = trim(line.substr(colon + 1));
    // Every accepted key is stored before any special handling. Because the list keeps first
    // values, a header "%%BoundingBox: (atend)" stays in comments even when the trailer's box is
    // parsed below.
    f.comments.add(key, value);

    if (key == "BoundingBox") {
        double box[4];
        // The first usable box wins; "(atend)" defers it to the trailer.
        if (!f.hasBoundingBox && parseBox(value, box)) {
            for (int i = 0; i < 4; ++i) f.boundingBox[i] = box[i];
            f.hasBoundingBox = true;
        }
    } else if (key == "Pages" && !f.pagesSettled) {
        // Only the first "(atend)" defers the count. A second one falls through to strtoll, which
        // reads 0 and settles the count at 0.
        if (value == "(atend)" && !f.pagesAtEnd) {
            f.pagesAtEnd = true;
        } else {
            // strtoll reads the leading integer, so "5 1" gives 5 and text that is not a number
            // gives 0. The result is clamped to the range 0 to INT_MAX.
            long long count = std::strtoll(value.c_str(), nullptr, 10);
            f.announcedPages = count < 0 ? 0 : count > INT_MAX ? INT_MAX : static_cast<int>(count);
            f.pagesSettled = true;
        }
    } else if (key == "Requirements") {
        takeRequirements(value, f);
    } else if (key == "BeginFeature" || key == "IncludeFeature" || key == "BeginNonPPDFeature") {
        takeFeature(value, f);
    }
}

bool DscCommentReader::read(int fd, DscFindings& findings) {
    // Rewinds so parsing always starts at byte 0; a descriptor that cannot seek, such as a pipe,
    // makes read() fail.
    if (::lseek(fd, 0, SEEK_SET) < 0) return false;
    std::string line;
    bool lineTooLong = false;
    // Carries a CR across buffer boundaries, so a CR LF pair split between two reads still ends a
    // single line.
    bool lastWasCr = false;
    int nesting = 0;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            char c = buffer[i];
            // CR LF, a lone CR and a lone LF each end one line. Consecutive ends yield empty
            // lines, which takeLine ignores.
            if (c == '\n' && lastWasCr) {  // second half of CR LF
                lastWasCr = false;
                continue;
            }
            lastWasCr = c == '\r';
            if (c == '\n' || c == '\r') {
                takeLine(line, findings, nesting);
                line.clear();
                lineTooLong = false;
                continue;
            }
            // Once a line is marked, its remaining bytes are dropped until the next line end.
            if (lineTooLong) continue;
            // Only comment lines matter: drop other lines after two bytes.
            if (line.size() >= 2 && (line[0] != '%' || line[1] != '%') && !isPjlLine(line)) {
                lineTooLong = true;
                continue;
            }
            // Keeps only the first kMaxLine bytes of an overlong comment line; the truncated text
            // is still parsed.
            if (line.size() >= kMaxLine) {
                lineTooLong = true;
                continue;
            }
            line.push_back(c);
        }
    }
    // Parses a last line that has no line end. When the file ends with a line end, the empty line
    // passed here is ignored.
    takeLine(line, findings, nesting);
    return true;
}

// ------------------------------------------------------------------ decoding

int saturatedCount(double value) {
    // The negated comparison also sends NaN to 0. Truncation gives 2.9 → 2 and 0.5 → 0, and 1e20 →
    // INT_MAX.
    if (!(value >= 1)) return 0;
    return value >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

int requestedCount(const std::string& text) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    double value = 0;
    // Skips leading whitespace and reads the longest number it can, so "2)" gives 2 and "abc"
    // gives 0.
    return in >> value ? saturatedCount(value) : 0;
}

bool decodePostScriptString(const std::string& text, std::string& bytes) {
    bytes.clear();
    // The loop covers only the text between the outer parentheses.
    if (text.size() < 2 || text.front() != '(' || text.back() != ')') return false;
    int depth = 0;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        char c = text[i];
        if (c == '\\') {
            // A backslash as the last inner character would escape the closing parenthesis, so the
            // literal is rejected.
            if (++i + 1 > text.size() - 1) return false;
            char e = text[i];
            switch (e) {
                case 'n': bytes.push_back('\n'); break;
                case 'r': bytes.push_back('\r'); break;
                case 't': bytes.push_back('\t'); break;
                case 'b': bytes.push_back('\b'); break;
                case 'f': bytes.push_back('\f'); break;
                // A backslash before a line feed continues the line and adds no byte.
                case '\n': break;
                default:
                    // Up to three octal digits. The bound i + 2 < size keeps the closing ')' out
                    // of the digits. For example, "\101" gives 65, and "\777" gives 511, masked to
                    // 0xFF.
                    if (e >= '0' && e <= '7') {
                        int v = e - '0';
                        for (int k = 0; k < 2 && i + 2 < text.size() && text[i + 1] >= '0' &&
                                        text[i + 1] <= '7';
                             ++k)
                            v = v * 8 + (text[++i] - '0');
                        bytes.push_back(static_cast<char>(v & 0xff));
                    } else {
                        // Other escaped characters, including '\\', '(' and ')', are taken
                        // literally and leave depth unchanged.
                        bytes.push_back(e);
                    }
            }
            continue;
        }
        if (c == '(') ++depth;
        // An unescaped ')' without a matching '(' fails at once, as in "(a)b)".
        if (c == ')' && --depth < 0) return false;
        bytes.push_back(c);
    }
    return depth == 0;
}

namespace {

void appendUtf8(std::string& out, unsigned long cp) {
    // A code point of 0 writes nothing; this is how embedded zero bytes are dropped.
    if (cp == 0) return;
    // For example, U+00E9 becomes 0xC3 0xA9.
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool isValidUtf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Sets the number of continuation bytes from the lead byte; 0x80–0xBF and 0xF8–0xFF as
        // lead bytes give -1 and fail.
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        // For a multi-byte lead, all of its continuation bytes must lie inside the string. The +1
        // keeps a single byte from ever failing this check.
        if (extra < 0 || i + extra >= s.size() + (extra == 0 ? 1 : 0)) return false;
        for (int k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        i += 1 + extra;
    }
    return true;
}

}  // namespace

// Detection order: UTF-16BE mark, UTF-8 mark, valid UTF-8 without a mark, and otherwise one code
// point per byte.
std::string pdfTextToUtf8(const std::string& bytes) {
    std::string out;
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() >= 2 && at(0) == 0xFE && at(1) == 0xFF) {
        // A trailing odd byte is ignored.
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
            unsigned long u = (at(i) << 8) | at(i + 1);
            // A high surrogate followed by a low one forms one code point; D83D DE00 gives 0x10000
            // + (0x3D << 10) + 0x200 = 0x1F600.
            if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
                unsigned long lo = (at(i + 2) << 8) | at(i + 3);
                if (lo >= 0xDC00 && lo < 0xE000) {
                    u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                    i += 2;
                }
            }
            appendUtf8(out, u);
        }
        return out;
    }
    if (bytes.size() >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) {
        for (std::size_t i = 3; i < bytes.size(); ++i)
            if (bytes[i] != '\0') out.push_back(bytes[i]);
        return out;
    }
    // Already UTF-8 (the interpreter may have converted it): keep as is.
    if (isValidUtf8(bytes)) {
        for (char c : bytes)
            if (c != '\0') out.push_back(c);
        return out;
    }
    // Each byte is taken as its own code point, so 0xE9 becomes 0xC3 0xA9.
    for (std::size_t i = 0; i < bytes.size(); ++i) appendUtf8(out, at(i));
    return out;
}

}  // namespace quorix
