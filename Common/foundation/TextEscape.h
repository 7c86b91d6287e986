// Escaping of outside text (computer names, device names, preference values)
// before it is placed into XML or HTML that is built as text rather than
// through libxml2, and the cleaning of outside text for any XML document.
// Pure functions: any thread may call them.
#pragma once

#include <string>

namespace quorix {

// text with &, <, >, " and ' replaced by their XML entities: safe inside an
// element's text and inside a double- or single-quoted attribute value.
std::string xmlEscape(const char* text);
// The same for HTML, where ' is written &#39; (HTML 4 has no &apos;).
std::string htmlEscape(const char* text);

// text made fit to stand in an XML document as UTF-8 character data: bytes
// that are not valid UTF-8 are read as Latin-1 (the encoding of most older
// documents' comments), and characters XML 1.0 does not allow (controls
// other than tab, carriage return and line feed; U+FFFE and U+FFFF) are
// dropped. Escaping is left to the XML library. Null gives "".
std::string xmlCharacters(const char* text);

// The value of a hexadecimal digit (either case), -1 for any other character:
// for %xx in URLs and #xx in PDF names.
int hexValue(char c);

}  // namespace quorix
