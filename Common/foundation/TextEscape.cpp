/*
 * Escapes markup and cleans text into XML-ready UTF-8. xmlEscape and htmlEscape share one escaping
 * loop and differ only in the entity for an apostrophe. xmlCharacters decodes each UTF-8 sequence,
 * falls back to one Latin-1 byte where none is valid, drops characters XML forbids and re-encodes
 * the rest.
 */
#include "TextEscape.h"

namespace quorix {

namespace {

// The caller passes the apostrophe's entity; every other character outside the five is copied byte
// for byte, so UTF-8 passes through unchanged.
std::string escapeMarkup(const char* text, const char* apostrophe) {
    std::string out;
    if (!text) return out;
    for (const char* p = text; *p; ++p) {
        switch (*p) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += apostrophe; break;
        default: out += *p;
        }
    }
    return out;
}

// Example: U+00E9 is below 0x800, so it gives 0xc0|(0xe9>>6) = 0xc3, then 0x80|(0xe9&0x3f) = 0xa9.
void appendUtf8(std::string& out, unsigned long c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

// Decodes one well-formed UTF-8 sequence at p (no overlong forms, no
// surrogates, nothing above U+10FFFF): its length, or 0 when there is none.
size_t decodeUtf8(const unsigned char* p, unsigned long* c) {
    size_t length;
    unsigned long min;
    if (p[0] < 0x80) {
        *c = p[0];
        return 1;
    } else if ((p[0] & 0xe0) == 0xc0) {
        length = 2, min = 0x80, *c = p[0] & 0x1f;
    } else if ((p[0] & 0xf0) == 0xe0) {
        length = 3, min = 0x800, *c = p[0] & 0x0f;
    } else if ((p[0] & 0xf8) == 0xf0) {
        length = 4, min = 0x10000, *c = p[0] & 0x07;
    } else {
        return 0;
    }
    // A zero byte fails the 10xxxxxx test, so a sequence cut short by the string's end never reads
    // past it.
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xc0) != 0x80) return 0;  // also stops at the terminating zero
        *c = (*c << 6) | (p[i] & 0x3f);
    }
    // Rejects overlong forms: C0 80 decodes to 0, which is below the minimum 0x80.
    if (*c < min || *c > 0x10ffff || (*c >= 0xd800 && *c <= 0xdfff)) return 0;
    return length;
}

bool allowedInXml(unsigned long c) {
    if (c < 0x20) return c == '\t' || c == '\r' || c == '\n';
    return c != 0xfffe && c != 0xffff;
}

}  // namespace

std::string xmlCharacters(const char* text) {
    std::string out;
    if (!text) return out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        unsigned long c;
        size_t length = decodeUtf8(p, &c);
        // A lone 0xe9 byte becomes U+00E9 and is written as c3 a9, so output is always valid
        // UTF-8.
        if (length == 0) {
            c = *p;  // Latin-1
            length = 1;
        }
        if (allowedInXml(c)) appendUtf8(out, c);
        p += length;
    }
    return out;
}

std::string xmlEscape(const char* text) { return escapeMarkup(text, "&apos;"); }

std::string htmlEscape(const char* text) { return escapeMarkup(text, "&#39;"); }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace quorix
