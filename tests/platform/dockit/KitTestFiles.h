// Test documents for the document kit: written as PostScript text into a
// private folder, turned into PDF with Ghostscript's pdfwrite when needed.
// The folder is removed when the object goes away. One object per test.
#ifndef QUORIX_KIT_TEST_FILES_H
#define QUORIX_KIT_TEST_FILES_H

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace kittest {

class TestFolder {
public:
    TestFolder();
    ~TestFolder();
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    const std::string& path() const { return path_; }
    // Writes bytes to name inside the folder and returns the full path.
    std::string write(const std::string& name, const std::string& bytes) const;
    // Converts the PostScript file to PDF with pdfwrite; returns the PDF's path
    // (empty on failure).
    std::string toPdf(const std::string& psPath, const std::string& pdfName) const;

private:
    std::string path_;
};

// A DSC-conforming PostScript document with one body per page. `header`
// goes among the header comments (lines starting with %%), `setup` before
// the first page.
std::string psDocument(const std::vector<std::string>& pages, double width = 595, double height = 842,
                       const std::string& header = "", const std::string& setup = "");

// A PDF file written object by object: objects[i] becomes object i + 1
// (object 1 must be the catalog), with a correct cross-reference table.
std::string pdfDocument(const std::vector<std::string>& objects);

// A PDF of one page per entry of sizes (points), each painted with the
// same content stream; pageType is how its page objects spell /Type.
std::string pdfOfPages(const std::vector<std::pair<double, double>>& sizes, const std::string& content,
                       const std::string& pageType = "/Page");

// The children of parent whose name (as /proc shows it) is name. A process
// that ends while it is looked at is left out.
std::vector<pid_t> childrenOf(pid_t parent, const std::string& name);

// Whether some process runs with word among its arguments.
bool processWithArgument(const std::string& word);

}  // namespace kittest

#endif
