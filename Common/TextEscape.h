// Escaping of outside text (computer names, device names) before it is
// placed into XML that is built as text rather than through libxml2.
// Pure functions: any thread may call them.
#pragma once

#include <string>

namespace quorix {

// text with &, <, >, " and ' replaced by their XML entities: safe inside an
// element's text and inside a double- or single-quoted attribute value.
std::string xmlEscape(const char* text);

}  // namespace quorix
