// Document comments: the key/value entries a measurement reports (DSC
// comments of PostScript, the information dictionary of PDF) and the readers
// that produce them.
//
// CommentList owns its entries as plain C strings so that pointers handed out
// stay valid until the list is destroyed. DscCommentReader owns nothing but
// its findings. Each object is used by one thread at a time.
#ifndef QUORIX_DOCUMENT_KIT_COMMENTS_H
#define QUORIX_DOCUMENT_KIT_COMMENTS_H

#include <cstddef>
#include <string>
#include <vector>

namespace quorix {

// Ordered comment entries; a key is stored once, with its first value.
class CommentList {
public:
    static constexpr std::size_t kMaxEntries = 512;
    static constexpr std::size_t kMaxValue = 4096;

    // Adds key/value unless the key is already present or the list is full.
    void add(const std::string& key, const std::string& value);
    std::size_t size() const { return keys_.size(); }
    const char* key(std::size_t i) const { return i < keys_.size() ? keys_[i].c_str() : nullptr; }
    const char* value(std::size_t i) const { return i < values_.size() ? values_[i].c_str() : nullptr; }
    const char* find(const char* key) const;

private:
    std::vector<std::string> keys_;
    std::vector<std::string> values_;
};

// What the structuring comments of a PostScript file say.
struct DscFindings {
    CommentList comments;
    bool hasBoundingBox = false;
    double boundingBox[4] = {0, 0, 0, 0};  // points
    int copiesHint = 0;                     // 0: no hint
    int duplexHint = -1;                    // -1: no hint, 0 simplex, 1 duplex
    int manualFeedHint = -1;
    // The pages the document announces: the first %%Pages comment, or the
    // next one where that says "(atend)"; 0 when it announces none.
    int announcedPages = 0;
    bool pagesAtEnd = false;      // the first one said "(atend)"
    bool pagesSettled = false;    // announcedPages is final
};

// Reads the "%%Key: value" comments of a PostScript file in one forward pass
// (embedded documents between %%BeginDocument and %%EndDocument, and
// %%BeginData/%%BeginBinary sections, are skipped), resolves "(atend)" for the
// bounding box and picks up copies/duplex hints from %%Requirements and
// %%BeginFeature / %%IncludeFeature comments.
class DscCommentReader {
public:
    // Returns false when the file cannot be read.
    static bool read(int fd, DscFindings& findings);
    // Parses one line (without its line end); exposed for the file reader.
    static void takeLine(const std::string& line, DscFindings& findings, int& nesting);
};

// A count that a document asks for (copies): the value when it is at least
// 1, capped at INT_MAX; 0 for anything else.
int saturatedCount(double value);
// The same for the number (integer or real) a text starts with.
int requestedCount(const std::string& text);

// Decodes a PostScript string literal "(...)" with its escapes into bytes.
// Returns false when text is not a well-formed literal.
bool decodePostScriptString(const std::string& text, std::string& bytes);

// Turns a PDF text string (UTF-16BE with byte order mark, UTF-8 with mark, or
// PDFDocEncoding taken as Latin-1) into UTF-8. Embedded zero bytes are dropped.
std::string pdfTextToUtf8(const std::string& bytes);

}  // namespace quorix

#endif
