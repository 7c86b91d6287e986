/*
 * Turns the content of the job notification file into notification text in three steps that a
 * caller runs in order: noticeFromFile drops the leading time line, noticeBody rewrites a query as
 * "name: value" lines and makes the result displayable, and markupEscaped protects the text when
 * the notification server reads body markup. For example, "42\njobid=12&user=ann" becomes
 * "jobid=12&user=ann", then "jobid: 12\nuser: ann". The functions keep no state.
 */
#include "NoticeText.h"

#include <cctype>

namespace popup {
namespace {

// Splits on '&' and skips empty pieces, so "jobid=12&&user=ann&=x&cost" gives "jobid: 12\nuser:
// ann\nx\ncost". The loop runs while start <= size, so the piece after the last '&' is still read;
// after a trailing '&' that piece is empty and skipped.
std::string queryLines(const std::string& text) {
    std::string lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        std::string piece = text.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        // "name=value" reads "name: value"; a piece without a name is its
        // value. quorixhttp wrote the query decoded already: decoding it again
        // would change a value that holds '+' or '%'.
        size_t equals = piece.find('=');
        std::string line;
        if (equals == std::string::npos) {
            line = piece;
        } else if (equals == 0) {
            line = piece.substr(1);
        } else {
            line = piece.substr(0, equals) + ": " + piece.substr(equals + 1);
        }
        if (!lines.empty()) lines += '\n';
        lines += line;
    }
    return lines;
}

// Length of the valid UTF-8 sequence at text[i], 0 when there is none.
size_t utf8Length(const std::string& text, size_t i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length;
    unsigned minimum;
    unsigned value;
    if (c < 0x80) return 1;
    if (c >= 0xc2 && c <= 0xdf) {
        length = 2, minimum = 0x80, value = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        length = 3, minimum = 0x800, value = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        length = 4, minimum = 0x10000, value = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid.
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xc0) != 0x80) return 0;
        value = value << 6 | (next & 0x3f);
    }
    if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
    return length;
}

// An invalid byte becomes U+FFFD and only that one byte is skipped, so C3 followed by 'A' gives
// U+FFFD then 'A'. Trimming tests single bytes, and no byte of a multi-byte sequence is ASCII, so
// only ASCII blanks at the end are removed.
std::string displayable(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t length = utf8Length(text, i);
        if (length == 0) {
            out += "\xef\xbf\xbd";  // U+FFFD
            ++i;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (length == 1 && (c < 0x20 || c == 0x7f) && c != '\n' && c != '\t') {
            out += ' ';
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    while (!out.empty() && isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    return out;
}

}  // namespace

// An optional '-', at least one digit and then a line feed make a time line, so "42\nx" gives "x".
// "-\nx" has no digit and "42" has no line feed, so both are kept whole.
bool noticeFromFile(const std::string& content, std::string* text) {
    if (content.empty()) return false;
    size_t digits = content[0] == '-' ? 1 : 0;
    size_t at = digits;
    while (at < content.size() && isdigit(static_cast<unsigned char>(content[at]))) ++at;
    bool timeLine = at > digits && at < content.size() && content[at] == '\n';
    *text = timeLine ? content.substr(at + 1) : content;
    return true;
}

std::string noticeBody(const std::string& text) {
    // Only text holding '=' is read as a query; other text goes straight to displayable.
    return displayable(text.find('=') == std::string::npos ? text : queryLines(text));
}

// Escapes only &, < and >; quotes pass unchanged, which is enough for body text that sits outside
// attributes.
std::string markupEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace popup
