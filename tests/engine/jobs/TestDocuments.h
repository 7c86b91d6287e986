// Documents made for the tests: PostScript written here, PDF made from it
// with Ghostscript's pdfwrite, gzip data as IPP clients send it; and the
// attributes of a saved activity document.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qxtest {

// One page: its size in points and the PostScript that paints it.
struct TestPage {
    int width = 595;
    int height = 842;
    std::string paint = "72 72 moveto /Helvetica findfont 12 scalefont setfont (text) show";
};

// A DSC-conforming PostScript document of the given pages. extraHeader
// lines go into the header comments; setup goes into the document setup.
std::string makePostScript(const std::vector<TestPage>& pages, const std::string& extraHeader = "",
                           const std::string& setup = "");
// Writes the PostScript to path, or (pdf true) converts it to a PDF there.
bool writeDocument(const std::string& path, const std::string& postScript, bool pdf);

// The text as one gzip member (what gzip and compression=gzip make).
std::string gzipped(const std::string& text);

// The attributes of the first element of that name in an XML file (an
// activity document); empty when the file or the element is missing.
std::map<std::string, std::string> elementAttributes(const std::string& path, const char* element);

// Paint procedures of the kinds the colour tests need.
std::string redBox();
std::string greyAndRichBlack();

}  // namespace qxtest
