// NoticeText: what a job notice of the local web service says, made fit to
// show. quorixhttp writes each notice as the job notification file, "%d\n%s":
// the time in seconds, a line feed and the query text of the tracking
// server's request (for instance "jobid=12&user=ann&cost=0.30").
//
// Pure functions; any thread may call them.
#pragma once

#include <string>

namespace popup {

// The notice text of the job notification file's content: what follows the
// leading time line, or the whole content when it has none. False for an
// empty file (a notice being written, or none at all).
bool noticeFromFile(const std::string& content, std::string* text);

// The text for a notification's body: a query ("name=value" pieces joined by
// '&') becomes one "name: value" line per piece, taken as quorixhttp wrote
// it (already decoded from its URL form); any other text is kept as it is.
// Either way the
// result is valid UTF-8 (a byte that is not becomes U+FFFD), holds no
// control characters but line feeds and tabs, and has no trailing blanks.
std::string noticeBody(const std::string& text);

// text with &, < and > written as entities, so that a notification server
// that reads body markup shows the text literally.
std::string markupEscaped(const std::string& text);

}  // namespace popup
