// Escaping of outside text (computer names, device names, preference values)
// before it is placed into XML or HTML that is built as text rather than
// through libxml2.
// Pure functions: any thread may call them.
#pragma once

#include <string>

namespace quorix {

// text with &, <, >, " and ' replaced by their XML entities: safe inside an
// element's text and inside a double- or single-quoted attribute value.
std::string xmlEscape(const char* text);
// The same for HTML, where ' is written &#39; (HTML 4 has no &apos;).
std::string htmlEscape(const char* text);

}  // namespace quorix
