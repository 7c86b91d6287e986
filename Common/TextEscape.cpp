/*
 * Escapes &, <, >, " and ' for XML or HTML; the two differ only in the apostrophe's entity, and a
 * null text gives an empty string.
 */
#include "TextEscape.h"

namespace quorix {

namespace {

// Example: a<'b> with "&apos;" gives a&lt;&apos;b&gt;.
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

}  // namespace

std::string xmlEscape(const char* text) { return escapeMarkup(text, "&apos;"); }

std::string htmlEscape(const char* text) { return escapeMarkup(text, "&#39;"); }

}  // namespace quorix
