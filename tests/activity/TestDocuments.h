// Documents made for the tests: PostScript written here, PDF made from it
// with Ghostscript's pdfwrite.
#pragma once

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

// Paint procedures of the kinds the colour tests need.
std::string redBox();
std::string greyAndRichBlack();

}  // namespace qxtest
