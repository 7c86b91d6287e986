// The document kit measured end to end: real files, real Ghostscript.
#include "KitTestFiles.h"
#include "DocumentKitProbe.h"
#include "psi_pagecount.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using kittest::psDocument;
using kittest::TestFolder;

namespace {

// One measurement; releases the comment lists when it goes away.
struct Measured {
    // Measures one file with the kit. The colour flag chooses between psi_pagecount_ex and
    // psi_pagecount_nocolor_ex, and no callback or context is passed. Every field of the result is
    // set by the kit and read afterwards by the test.
    Measured(const std::string& path, bool colour = true) {
        // Filling the result with a non-zero pattern before the call makes the checks meaningful.
        // A field the kit forgets to set shows up as a wrong value instead of passing by luck as
        // zero. This covers the failure cases too, which expect pages, dscCount and dscKeys
        // cleared.
        std::memset(&r, 0x5a, sizeof r);  // the kit must zero it itself
        // The kit is handed a writable, NUL-terminated copy of the path instead of path.c_str().
        std::vector<char> p(path.begin(), path.end());
        p.push_back('\0');
        // The resource argument is likewise a writable array, not a string literal.
        char resource[] = "";
        rc = colour ? psi_pagecount_ex(p.data(), &r, resource, nullptr, nullptr)
                    : psi_pagecount_nocolor_ex(p.data(), &r, resource, nullptr, nullptr);
    }
    // Held by value, so a copy would release the same lists twice. The concurrent tests wrap it in
    // unique_ptr for that reason.
    ~Measured() {
        // Only a successful run is released. After a failure the tests expect no comment list, so
        // there is nothing to free.
        if (rc == 0) psi_pagecount_Discard(&r);
    }
    std::string value(const char* key) {
        const char* v = psi_pagecount_FindValue(&r, key);
        return v ? v : "<none>";
    }
    // Starts at -1 so that an unset code never looks like success (0).
    int rc = -1;
    psi_pagecount_result r;
};

// Appended directly after a colour operator, which is why it begins with a blank. It fills the 200
// x 200 point square whose lower-left corner is at (100, 300).
const char* const kRect = " 100 300 200 200 rectfill";

class DocumentKit : public ::testing::Test {
protected:
    // The time limit and the interpreter are settings of the kit, not of one measurement.
    // Resetting them after each test keeps them from reaching later tests. The memory limit is
    // reset inside its own test instead.
    void TearDown() override {
        psi_pagecount_SetTimeLimit(0);
        psi_pagecount_SetInterpreter(nullptr);
    }
    // Each test writes its files into its own folder.
    TestFolder folder;
};

// Three A4 pages, and only the second has a red square. The third is mid grey (0.3 setgray) and
// must not count as colour. In pages-only mode the colour count is always 0, while every other
// fact stays the same.
TEST_F(DocumentKit, A4PostScriptWithOneRedPage) {
    std::string ps = folder.write(
        "a4.ps", psDocument({"", std::string("1 0 0 setrgbcolor") + kRect, "0.3 setgray" + std::string(kRect)}));
    for (bool colour : {true, false}) {
        SCOPED_TRACE(colour ? "colour detection" : "pages only");
        Measured m(ps, colour);
        ASSERT_EQ(m.rc, 0);
        EXPECT_EQ(m.r.pages, 3);
        EXPECT_EQ(m.r.colorPages, colour ? 1 : 0);
        EXPECT_EQ(m.r.copies, 1);
        EXPECT_EQ(m.r.duplex, 0);
        EXPECT_DOUBLE_EQ(m.r.pageWidthPt, 595);
        EXPECT_DOUBLE_EQ(m.r.pageHeightPt, 842);
        EXPECT_STREQ(m.r.paperName, "A4");
    }
}

// Five Letter pages with a blue square on the fourth (index 3), rendered to PDF before measuring.
// The box is given in inches: 612 / 72 = 8.5 and 792 / 72 = 11.
TEST_F(DocumentKit, LetterPdfOfFivePages) {
    std::vector<std::string> pages(5, "");
    pages[3] = "0 0 1 setrgbcolor" + std::string(kRect);
    std::string pdf = folder.toPdf(folder.write("letter.ps", psDocument(pages, 612, 792)), "letter.pdf");
    // toPdf signals failure with an empty path.
    ASSERT_FALSE(pdf.empty());
    for (bool colour : {true, false}) {
        SCOPED_TRACE(colour ? "colour detection" : "pages only");
        Measured m(pdf, colour);
        ASSERT_EQ(m.rc, 0);
        EXPECT_EQ(m.r.pages, 5);
        EXPECT_EQ(m.r.colorPages, colour ? 1 : 0);
        EXPECT_EQ(m.r.copies, 1);
        EXPECT_DOUBLE_EQ(m.r.pageWidthPt, 612);
        EXPECT_DOUBLE_EQ(m.r.pageHeightPt, 792);
        EXPECT_STREQ(m.r.paperName, "Letter");
        EXPECT_DOUBLE_EQ(m.r.box[0], 0);
        EXPECT_DOUBLE_EQ(m.r.box[1], 0);
        EXPECT_DOUBLE_EQ(m.r.box[2], 8.5);
        EXPECT_DOUBLE_EQ(m.r.box[3], 11);
    }
}

// Neutral marks in every colour model: none of them makes a colour page,
// in PostScript or after the trip through PDF.
const std::vector<std::string> kNeutralPages = {
    "0.5 setgray" + std::string(kRect),
    "0.5 0.5 0.5 setrgbcolor" + std::string(kRect),
    "0 0 0 setrgbcolor" + std::string(kRect),
    "0 0 0 0.5 setcmykcolor" + std::string(kRect),
    "0.75 0.68 0.67 0.90 setcmykcolor" + std::string(kRect),
    "1 1 1 1 setcmykcolor" + std::string(kRect),
    "0.4 0.4 0.4 0 setcmykcolor" + std::string(kRect),
    "100 300 translate 100 100 scale 2 2 8 [2 0 0 2 0 0] {<00ff80c0>} image",
    "100 300 translate 100 100 scale 2 1 8 [2 0 0 1 0 0] {<808080404040>} false 3 colorimage",
    "1 0 0 setrgbcolor" + std::string(kRect) + " 1 setgray 90 290 220 220 rectfill",
};

// Marks that carry visible chroma, large and small.
const std::vector<std::string> kColourPages = {
    "1 0 0 setrgbcolor" + std::string(kRect),
    "1 0 0 0 setcmykcolor" + std::string(kRect),
    "0 0 1 setrgbcolor 300.3 400.3 2 2 rectfill",
    "/Helvetica findfont 6 scalefont setfont 1 0 0 setrgbcolor 100 500 moveto (small red text) show",
    "0 0.6 0 setrgbcolor 0.1 setlinewidth 100 100 moveto 500 700 lineto stroke",
    "100 300 translate 100 100 scale 2 1 8 [2 0 0 1 0 0] {<ff0000808080>} false 3 colorimage",
    "[/Separation /Orange /DeviceRGB {dup 0.5 mul 0}] setcolorspace 1 setcolor" + std::string(kRect),
};

// Each page list is measured as written and again after conversion to PDF. Every neutral page must
// stay grey and every colour page must count in both forms. The last neutral page covers its red
// square completely: the white rectangle at 90 290 220 220 spans 90 to 310 by 290 to 510, against
// 100 to 300 by 300 to 500 for the red one.
TEST_F(DocumentKit, NeutralAndColourMarksInPostScriptAndPdf) {
    std::string neutral = folder.write("neutral.ps", psDocument(kNeutralPages));
    std::string colour = folder.write("colour.ps", psDocument(kColourPages));
    struct Case {
        std::string path;
        int pages, colourPages;
    } cases[] = {
        {neutral, int(kNeutralPages.size()), 0},
        {folder.toPdf(neutral, "neutral.pdf"), int(kNeutralPages.size()), 0},
        {colour, int(kColourPages.size()), int(kColourPages.size())},
        {folder.toPdf(colour, "colour.pdf"), int(kColourPages.size()), int(kColourPages.size())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Catches a failed PDF conversion before it is measured as a missing file.
        ASSERT_FALSE(c.path.empty());
        Measured m(c.path);
        ASSERT_EQ(m.rc, 0);
        EXPECT_EQ(m.r.pages, c.pages);
        EXPECT_EQ(m.r.colorPages, c.colourPages);
    }
}

// Every place a document can ask for copies or duplex is tried on the same three-page document
// whose middle page is red. The sources are setpagedevice, #copies, Level 1 statusdict, DSC
// feature blocks, %%Requirements, %%IncludeFeature and a PJL header.
TEST_F(DocumentKit, CopiesAndDuplexTheDocumentAsksFor) {
    struct Case {
        const char* name;
        std::string header, setup;
        int copies, duplex;
        // Placed in front of the whole PostScript text, ahead of the %! line, so that a PJL header
        // comes first. It defaults to empty for the cases that leave it out.
        std::string prefix = "";
    } cases[] = {
        {"none", "", "", 1, 0},
        {"setpagedevice", "", "<< /Duplex true /NumCopies 3 >> setpagedevice", 3, 1},
        {"#copies", "", "/#copies 2 def", 2, 0},
        {"level 1 duplex", "", "statusdict begin true setduplexmode end", 1, 1},
        {"feature code",
         "",
         "%%BeginFeature: *Duplex DuplexNoTumble\n<< /Duplex true /Tumble false >> setpagedevice\n"
         "%%EndFeature\n%%BeginFeature: *NumCopies 4\n<< /NumCopies 4 >> setpagedevice\n%%EndFeature",
         4, 1},
        {"feature simplex", "", "%%BeginFeature: *Duplex None\n<< /Duplex false >> setpagedevice\n%%EndFeature",
         1, 0},
        {"requirements only", "%%Requirements: duplex numcopies(5)\n", "", 5, 1},
        {"included feature", "", "%%IncludeFeature: *Duplex DuplexTumble", 1, 1},
        {"PJL job header", "", "", 2, 1,
         "\x1b%-12345X@PJL JOB\r\n@PJL SET DUPLEX=ON\r\n@PJL SET QTY=2\r\n@PJL ENTER LANGUAGE=POSTSCRIPT\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case rewrites the same copies.ps; the cases run one after another.
        std::string ps = folder.write(
            "copies.ps", c.prefix + psDocument({"", "1 0 0 setrgbcolor" + std::string(kRect), ""}, 595, 842,
                                               c.header, c.setup));
        for (bool colour : {true, false}) {
            Measured m(ps, colour);
            ASSERT_EQ(m.rc, 0);
            EXPECT_EQ(m.r.pages, 3) << "a page is counted once whatever the copies";
            EXPECT_EQ(m.r.colorPages, colour ? 1 : 0);
            EXPECT_EQ(m.r.copies, c.copies);
            EXPECT_EQ(m.r.duplex, c.duplex);
        }
    }
}

// Without DSC comments, pages are counted from what is printed. The loop prints four pages, each
// with a blue square. The fifth page switches to a 612 x 1008 page size and carries only black
// text, giving 5 pages and 4 colour pages. No comments are recorded, and the box stays zero
// because there is no BoundingBox.
TEST_F(DocumentKit, PostScriptWithoutStructuringComments) {
    std::string ps = folder.write(
        "plain.ps",
        "%!\n/Times-Roman findfont 20 scalefont setfont\n"
        "1 1 4 { 72 700 moveto (page) show 0 0 1 setrgbcolor 200 200 50 50 rectfill 0 setgray showpage } for\n"
        "<< /PageSize [612 1008] >> setpagedevice 72 72 moveto (legal) show showpage\n");
    Measured m(ps);
    ASSERT_EQ(m.rc, 0);
    EXPECT_EQ(m.r.pages, 5);
    EXPECT_EQ(m.r.colorPages, 4);
    EXPECT_EQ(m.r.dscCount, 0);
    EXPECT_EQ(psi_pagecount_GetNthKey(&m.r, 0), nullptr);
    // The size is the first page's: the interpreter's default (Letter on Debian).
    EXPECT_GT(m.r.pageWidthPt, 0);
    EXPECT_GT(m.r.pageHeightPt, 0);
    // Iterates the four box values of the result directly.
    for (double b : m.r.box) EXPECT_EQ(b, 0);
}

// Every input must fail under both modes and leave no pages and no comment list. Because Measured
// pre-fills the result, these checks show that the kit clears it on failure. The inputs include a
// path that does not exist and a directory.
TEST_F(DocumentKit, UnreadableOrPagelessInputFails) {
    struct Case {
        const char* name;
        std::string path;
    } cases[] = {
        {"empty file", folder.write("empty.ps", "")},
        {"plain text", folder.write("text.txt", "Dear reader,\nthis is a letter, not a program.\n")},
        {"junk bytes", folder.write("junk.bin", std::string("\x01\x9f\xff\x00\x42garbage\x7f\x80", 14))},
        {"no page", folder.write("nopage.ps", "%!PS-Adobe-3.0\n%%Pages: 0\n1 2 add pop\n")},
        {"error before a page", folder.write("broken.ps", "%!PS\n/nosuchoperator load\nshowpage\n")},
        {"broken pdf", folder.write("broken.pdf", "%PDF-1.4\n1 0 obj << /Type /Catalog >>\n%%EOF\n")},
        {"missing file", folder.path() + "/does-not-exist.ps"},
        {"folder", folder.path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool colour : {true, false}) {
            Measured m(c.path, colour);
            EXPECT_NE(m.rc, 0);
            EXPECT_EQ(m.r.pages, 0);
            EXPECT_EQ(m.r.dscCount, 0);
            EXPECT_EQ(m.r.dscKeys, nullptr);
        }
    }
}

// The document information set by a DOCINFO pdfmark is read back from the PDF as comments, with
// the PostScript string escapes resolved. Producer is present because the PDF writer fills it in.
// For was never set, so it is absent.
TEST_F(DocumentKit, PdfInformationDictionaryBecomesComments) {
    std::string ps = folder.write(
        "info.ps",
        psDocument({""}, 595, 842, "",
                   "[ /Title (Quarterly \\(draft\\) report) /Author (Jane Doe) /Creator (Writer 7) "
                   "/Subject <FEFF00C4006E0064> /DOCINFO pdfmark"));
    std::string pdf = folder.toPdf(ps, "info.pdf");
    ASSERT_FALSE(pdf.empty());
    for (bool colour : {true, false}) {
        Measured m(pdf, colour);
        ASSERT_EQ(m.rc, 0);
        EXPECT_EQ(m.value("Title"), "Quarterly (draft) report");
        EXPECT_EQ(m.value("Author"), "Jane Doe");
        EXPECT_EQ(m.value("Creator"), "Writer 7");
        // The Subject is given as a hex string, and the expected value is written here as raw
        // bytes.
        EXPECT_EQ(m.value("Subject"), "\xC3\x84nd");
        EXPECT_NE(m.value("Producer"), "<none>");
        EXPECT_EQ(m.value("For"), "<none>");
        // Title, Author, Creator and Subject give at least four entries.
        ASSERT_GE(m.r.dscCount, 4);
        // Each entry reached by index must be the one FindValue returns for its key. That holds
        // only if no key is repeated with a different value. rt_strlen must agree with strlen on
        // every value.
        for (int i = 0; i < m.r.dscCount; ++i) {
            const char* key = psi_pagecount_GetNthKey(&m.r, i);
            const char* value = psi_pagecount_GetNthValue(&m.r, i);
            ASSERT_NE(key, nullptr);
            ASSERT_NE(value, nullptr);
            EXPECT_STREQ(psi_pagecount_FindValue(&m.r, key), value);
            EXPECT_EQ(rt_strlen(value), int(std::strlen(value)));
        }
        // An index equal to the count, or below zero, yields null rather than reading past the
        // list.
        EXPECT_EQ(psi_pagecount_GetNthKey(&m.r, m.r.dscCount), nullptr);
        EXPECT_EQ(psi_pagecount_GetNthValue(&m.r, -1), nullptr);
    }
}

// A PDF whose cross-reference table is broken is repaired by the
// interpreter, which then prints its complaints in the middle of our work:
// the facts must come through whole all the same.
TEST_F(DocumentKit, RepairedPdfKeepsItsFacts) {
    // Twelve A4 pages with a green square on the sixth (index 5). After the cross-reference table
    // is damaged, all twelve must still be counted, with the one colour page and the document
    // information.
    std::vector<std::string> pages(12, "");
    pages[5] = "0 1 0 setrgbcolor" + std::string(kRect);
    std::string ps = folder.write(
        "repair.ps", psDocument(pages, 595, 842, "",
                                "[ /Title (Broken table) /Author (Ann) /Creator (Maker) /DOCINFO pdfmark"));
    std::string pdf = folder.toPdf(ps, "repair.pdf");
    ASSERT_FALSE(pdf.empty());
    std::ifstream in(pdf, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // This is the last occurrence of "xref" anywhere in the file.
    std::size_t xref = bytes.rfind("xref");
    ASSERT_NE(xref, std::string::npos);
    // Replaces up to 120 bytes starting there with a table header followed by junk.
    // std::string::replace clamps the count at the end of the string.
    bytes.replace(xref, 120, "xref\n0 3\ngarbage\n");
    std::string broken = folder.write("broken-xref.pdf", bytes);
    for (bool colour : {true, false}) {
        SCOPED_TRACE(colour ? "colour detection" : "pages only");
        Measured m(broken, colour);
        ASSERT_EQ(m.rc, 0);
        EXPECT_EQ(m.r.pages, 12);
        EXPECT_EQ(m.r.colorPages, colour ? 1 : 0);
        EXPECT_EQ(m.value("Title"), "Broken table");
        EXPECT_EQ(m.value("Author"), "Ann");
        EXPECT_EQ(m.value("Creator"), "Maker");
        // The dates were never set in the pdfmark, so they come from the PDF writer and must
        // survive the repair.
        EXPECT_NE(m.value("CreationDate"), "<none>");
        EXPECT_NE(m.value("ModDate"), "<none>");
        EXPECT_DOUBLE_EQ(m.r.pageWidthPt, 595);
    }
}

// DSC header comments become key/value pairs with surrounding blanks trimmed. The lines end in LF,
// CRLF and a bare CR. The checks cover the first Title kept over the later one, comments inside
// %%BeginDocument/%%EndDocument skipped, and the value (atend) kept for the header BoundingBox.
// The box itself is taken from the trailer's 18 36 594 756, converted to inches by dividing by 72.
TEST_F(DocumentKit, DscCommentsOfPostScript) {
    std::string longTitle(300, 't');
    std::string ps = folder.write(
        "dsc.ps",
        "%!PS-Adobe-3.0\n"
        "%%Title:   " + longTitle + "  \n"
        "%%For: (jdoe)\r\n"
        "%%Creator: (Word)\r"
        "%%CreationDate: D:20240102\n"
        "%%TargetDevice: (LaserWriter) (2010.130) 2\n"
        "%%BoundingBox: (atend)\n"
        "%%Pages: 1\n"
        "%%EndComments\n"
        "%%BeginDocument: inner.eps\n%%Title: inner title\n%%Producer: inner\n%%EndDocument\n"
        "%%Page: 1 1\n%%PageBoundingBox: 18 18 594 774\n"
        "%%Title: second title\n"
        "showpage\n%%Trailer\n%%BoundingBox: 18 36 594 756\n%%EOF\n");
    Measured m(ps);
    ASSERT_EQ(m.rc, 0);
    // The title is 300 characters long, so a short fixed buffer for values would fail here.
    EXPECT_EQ(m.value("Title"), longTitle) << "surrounding blanks removed, first occurrence kept";
    EXPECT_EQ(m.value("For"), "(jdoe)");
    EXPECT_EQ(m.value("Creator"), "(Word)");
    EXPECT_EQ(m.value("CreationDate"), "D:20240102");
    EXPECT_EQ(m.value("TargetDevice"), "(LaserWriter) (2010.130) 2");
    EXPECT_EQ(m.value("PageBoundingBox"), "18 18 594 774");
    EXPECT_EQ(m.value("BoundingBox"), "(atend)");
    EXPECT_EQ(m.value("Producer"), "<none>") << "comments of embedded documents are skipped";
    // EndComments has no value and is not recorded as a key.
    EXPECT_EQ(m.value("EndComments"), "<none>");
    EXPECT_DOUBLE_EQ(m.r.box[0], 18 / 72.0);
    EXPECT_DOUBLE_EQ(m.r.box[1], 36 / 72.0);
    EXPECT_DOUBLE_EQ(m.r.box[2], 594 / 72.0);
    EXPECT_DOUBLE_EQ(m.r.box[3], 756 / 72.0);
    // The header comments keep their order, so Title is the first key.
    EXPECT_STREQ(psi_pagecount_GetNthKey(&m.r, 0), "Title");
}

// Each hostile body must still be counted by the pages it actually prints. For the own EndPage
// case, the procedure returns true only when the reason is not 2 and the page count is even. Of
// the four showpage calls, with counts 0 to 3, only counts 0 and 2 are emitted. The red page has
// count 3 and is dropped, giving 2 pages and 0 colour.
TEST_F(DocumentKit, DocumentCannotForgeOrHidePages) {
    // Lines that look like page reports, an EndPage of its own that drops
    // every second page, and copies asked for behind the page hook's back.
    struct Case {
        const char* name;
        std::string body;
        int pages, colourPages;
    } cases[] = {
        {"forged report lines",
         "(QX0000000000000000 P 1 1 1 1) = flush (QX P 10 10 1 1) = flush showpage showpage\n", 2, 0},
        {"own EndPage",
         "<< /EndPage { 2 ne exch 2 mod 0 eq and } >> setpagedevice\n"
         "showpage showpage showpage 1 0 0 setrgbcolor 100 100 50 50 rectfill showpage\n",
         2, 0},
        {"copies through systemdict",
         "<< /NumCopies 2 >> systemdict /setpagedevice get exec 0 0 1 setrgbcolor 9 9 9 9 rectfill "
         "showpage showpage\n",
         2, 1},
    };
    // All cases share hostile.ps and run one after another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string ps = folder.write("hostile.ps", "%!PS\n" + c.body);
        for (bool colour : {true, false}) {
            Measured m(ps, colour);
            ASSERT_EQ(m.rc, 0);
            EXPECT_EQ(m.r.pages, c.pages);
            EXPECT_EQ(m.r.colorPages, colour ? c.colourPages : 0);
        }
    }
}

// Our page hook and end report run beside the document's code: nothing in
// them may use a definition the document made, before or after its pages.
TEST_F(DocumentKit, RedefinedNamesCannotForgeTheReport) {
    // Running this procedure prints five pages. If the kit's page hook or end report ran any of
    // the document's redefinitions, the count would climb well past the single red page each case
    // prints.
    const std::string fivePages = "{ showpage showpage showpage showpage showpage }";
    struct Case {
        const char* name;
        std::string before, after;  // code before the one red page, and after it
    } cases[] = {
        {"printing procedures before the page",
         "/=print { pop (999) print } def /== { pop (false) print } def /= { pop (9 9 9 9) print } def "
         "/print { pop } def /flush { } def /cvs { pop pop (7) } def", ""},
        {"printing procedures after the page", "",
         "/= { pop " + fivePages + " exec } def /flush " + fivePages + " def /print { pop " + fivePages + " exec } def"},
        {"operators after the page", "",
         "/exec " + fivePages + " def /stopped " + fivePages + " def /if " + fivePages + " def /pop " + fivePages +
             " def /restore " + fivePages + " def /quit " + fivePages + " def /end " + fivePages + " def"},
        {"operators in globaldict after the page", "",
         "true setglobal globaldict begin /exec " + fivePages + " def /get " + fivePages + " def /quit " +
             fivePages + " def /setpagedevice " + fivePages + " def end false setglobal"},
        {"readonly dictionaries after the page", "",
         "/exec " + fivePages + " def userdict readonly pop true setglobal globaldict /exec " + fivePages +
             " put globaldict readonly pop"},
        {"dictionaries left open after the page", "", "20 { 10 dict begin /exec " + fivePages + " def } repeat"},
        {"forged report lines",
         "(\\nQX0000000000000000 P 1 1 1 1\\n) print (\\nQX0000000000000000 E\\n) print flush",
         "(\\nQX0000000000000000 P 1 1 1 1\\n) print flush"},
        {"reading the execution stack for a token",
         "/forge { dup type /stringtype eq { (\\n) print dup print ( 1 1 1 1\\n) print } if pop } def "
         "/dig { dup type /filetype eq { dup currentfile ne "
         "{ mark 1 index { 200 string readstring pop forge } stopped cleartomark } if } if "
         "dup type dup /arraytype eq exch /packedarraytype eq or { dup rcheck { dup { forge } forall } if } if "
         "forge } def "
         "/probe { 100 array execstack { dig } forall currentpagedevice /EndPage get dig "
         "systemdict /setpagedevice get dig flush } def probe",
         "probe"},
    };
    // Each document sets A4, runs the case's before code, prints one red page, and then runs its
    // after code. The later cases print lines shaped like page reports, or search the execution
    // stack, the EndPage procedure and setpagedevice for strings and print each one as a report
    // line. Whatever the document does, the result must stay one A4 page.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string ps = folder.write("forge.ps", "%!PS\n<< /PageSize [595 842] >> setpagedevice\n" + c.before +
                                                      "\n1 0 0 setrgbcolor" + kRect + " showpage\n" + c.after + "\n");
        for (bool colour : {true, false}) {
            SCOPED_TRACE(colour ? "colour detection" : "pages only");
            Measured m(ps, colour);
            // EXPECT and continue, rather than ASSERT, so the other colour mode of the same case
            // still runs after a failure.
            EXPECT_EQ(m.rc, 0);
            if (m.rc != 0) continue;
            EXPECT_EQ(m.r.pages, 1);
            EXPECT_EQ(m.r.colorPages, colour ? 1 : 0);
            EXPECT_EQ(m.r.copies, 1);
            EXPECT_DOUBLE_EQ(m.r.pageWidthPt, 595);
            EXPECT_DOUBLE_EQ(m.r.pageHeightPt, 842);
        }
    }
}

// Pages printed before an interpreter error are billed as measured, not by
// what the document's comments claim.
TEST_F(DocumentKit, PagesBeforeAnErrorCount) {
    // Twenty red A4 pages, while %%Pages is rewritten to claim 1. The count 11 is the length of
    // "%%Pages: 20".
    std::vector<std::string> red(20, "1 0 0 setrgbcolor" + std::string(kRect));
    std::string body = psDocument(red, 595, 842);
    body.replace(body.find("%%Pages: 20"), 11, "%%Pages: 1");
    struct Case {
        const char* name;
        std::string ending;
    } cases[] = {
        {"undefined operator", "nosuchoperator\n"},
        {"error in a procedure", "/p { 1 0 div } def p\n"},
        {"quit", "systemdict /quit get exec\n"},
        {"stop", "stop\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The text is cut at %%Trailer, and an ending that stops the interpreter is placed before
        // a final showpage that is never reached. All twenty pages printed before the stop must be
        // counted.
        std::string ps = folder.write("error.ps", body.substr(0, body.find("%%Trailer")) + c.ending + "showpage\n");
        for (bool colour : {true, false}) {
            SCOPED_TRACE(colour ? "colour detection" : "pages only");
            std::string seen;
            // A lambda without captures converts to the plain function pointer the kit takes. It
            // collects channel 2 characters into the string passed as context and ignores the
            // negative value that marks a flush.
            auto callback = [](int channel, void* context, int ch) {
                if (channel == 2 && ch >= 0) static_cast<std::string*>(context)->push_back(static_cast<char>(ch));
                return 0;
            };
            psi_pagecount_result r;
            // Passes nullptr as the resource, unlike Measured, which passes an empty array.
            int rc = colour ? psi_pagecount_ex(ps.data(), &r, nullptr, callback, &seen)
                            : psi_pagecount_nocolor_ex(ps.data(), &r, nullptr, callback, &seen);
            EXPECT_EQ(rc, 0) << seen;
            if (rc != 0) continue;
            EXPECT_EQ(r.pages, 20);
            EXPECT_EQ(r.colorPages, colour ? 20 : 0);
            // The kit must say on the diagnostic channel that the run ended early, even though it
            // reports success.
            EXPECT_NE(seen.find("ended early"), std::string::npos) << seen;
            psi_pagecount_Discard(&r);
        }
    }
}

// Copies far beyond any printer's are reported as printed, held at INT_MAX,
// never wrapped or dropped. A request the page device refuses (a number no
// device takes) prints one copy; a #copies no device takes stops the first
// page, so nothing is printed and nothing measured (copies 0 below).
TEST_F(DocumentKit, HugeCopyRequestsSaturate) {
    // Huge copy counts are clamped at INT_MAX, never wrapped. NumCopies 2000000000 fits in int and
    // is kept. NumCopies 1.0e12 is refused by the page device, so one copy is printed. #copies
    // 9.0e15 stops the first page, so the expected copies of 0 mark a failed measurement instead
    // of a count.
    struct Case {
        const char* name;
        std::string prefix, header, setup;
        int copies;
    } cases[] = {
        {"NumCopies", "", "", "<< /NumCopies 2000000000 /Duplex true >> setpagedevice", 2000000000},
        {"NumCopies beyond int", "", "", "<< /NumCopies 1.0e12 >> setpagedevice", 1},
        {"#copies", "", "", "/#copies 2147483647 def", INT_MAX},
        {"#copies beyond int", "", "", "/#copies 9.0e15 def", 0},
        {"requirements comment", "", "%%Requirements: numcopies(99999999999)\n", "", INT_MAX},
        {"PJL", "\x1b%-12345X@PJL SET QTY=3000000000\r\n@PJL ENTER LANGUAGE=POSTSCRIPT\r\n", "", "", INT_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string ps = folder.write(
            "copies.ps", c.prefix + psDocument({"1 0 0 setrgbcolor" + std::string(kRect), "",
                                                "0 0 1 setrgbcolor" + std::string(kRect)},
                                               595, 842, c.header, c.setup));
        for (bool colour : {true, false}) {
            Measured m(ps, colour);
            // A measurement must succeed exactly for the cases that expect a positive copy count.
            EXPECT_EQ(m.rc == 0, c.copies > 0);
            if (m.rc != 0) continue;
            EXPECT_EQ(m.r.pages, 3);
            // The first and third pages are red and blue; the middle page is blank.
            EXPECT_EQ(m.r.colorPages, colour ? 2 : 0);
            EXPECT_EQ(m.r.copies, c.copies);
        }
    }
}

// What the completed-job processing reads of a four-page job asking for
// two two-sided copies.
TEST_F(DocumentKit, FourPageJobAskingForTwoDuplexCopies) {
    // Four Letter pages, the first red and the third blue, with two duplex copies requested in the
    // setup. The colour count is for one copy, not multiplied by copies.
    std::string ps = folder.write(
        "job.ps", psDocument({"1 0 0 setrgbcolor" + std::string(kRect), "", "0 0 1 setrgbcolor" + std::string(kRect),
                              ""},
                             612, 792, "", "<< /NumCopies 2 /Duplex true >> setpagedevice"));
    for (bool colour : {true, false}) {
        Measured m(ps, colour);
        ASSERT_EQ(m.rc, 0);
        EXPECT_EQ(m.r.pages, 4);
        EXPECT_EQ(m.r.colorPages, colour ? 2 : 0) << "colour pages of one copy";
        EXPECT_EQ(m.r.copies, 2);
        EXPECT_EQ(m.r.duplex, 1);
    }
}

// Each name looks like an interpreter option, shell syntax or an interpreter device name. All of
// them must be read as a plain file holding two pages.
TEST_F(DocumentKit, OddFileNamesReachTheInterpreterSafely) {
    std::string body = psDocument({"", ""});
    for (const char* name : {"-dNOSAFER.ps", "a b:c;$(touch x).ps", "%stdout", "(paren).pdf"}) {
        SCOPED_TRACE(name);
        Measured m(folder.write(name, body));
        ASSERT_EQ(m.rc, 0);
        EXPECT_EQ(m.r.pages, 2);
    }
}

// The folder is filled with start-up files that print and quit, then made the working directory,
// GS_LIB and PSI_PATH, and passed as the resource argument. GS_OPTIONS asks for one page only. If
// any of these reached the interpreter, the two-page result would change or the run would fail.
TEST_F(DocumentKit, NothingComesFromTheWorkingDirectoryResourcePathOrEnvironment) {
    // Start-up files that would break every run if the interpreter took them.
    const std::string sabotage = "(sabotaged) print flush quit\n";
    for (const char* name : {"gs_init.ps", "startup.ps", "paper.dat", "Fontmap"}) folder.write(name, sabotage);
    std::string ps = folder.write("doc.ps", psDocument({"", "1 0 0 setrgbcolor" + std::string(kRect)}));
    // Kept so the working directory can be restored after the measurement.
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(folder.path().c_str()), 0);
    setenv("GS_LIB", folder.path().c_str(), 1);
    setenv("GS_OPTIONS", "-dLastPage=1", 1);
    setenv("PSI_PATH", folder.path().c_str(), 1);
    psi_pagecount_result r;
    std::vector<char> resource(folder.path().begin(), folder.path().end());
    resource.push_back('\0');
    int rc = psi_pagecount_ex(ps.data(), &r, resource.data(), nullptr, nullptr);
    // The environment and the working directory are restored before the result is asserted, so a
    // failed measurement does not leave them changed for later tests.
    unsetenv("GS_LIB");
    unsetenv("GS_OPTIONS");
    unsetenv("PSI_PATH");
    ASSERT_EQ(chdir(previous), 0);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(r.pages, 2);
    EXPECT_EQ(r.colorPages, 1);
    psi_pagecount_Discard(&r);
}

// The document loops forever before its first page. The kit must stop it at the limit and return 4
// with no pages.
TEST_F(DocumentKit, RunawayDocumentIsStoppedAtTheTimeLimit) {
    psi_pagecount_SetTimeLimit(1);
    Measured m(folder.write("loop.ps", "%!PS\n{ } loop\nshowpage\n"));
    EXPECT_EQ(m.rc, 4);
    EXPECT_EQ(m.r.pages, 0);
}

// A printer has no time limit: a document the kit's limit cuts short
// counts the pages it printed in time, with their colour, or the pages it
// announces where those are more (their colour not known). One that
// printed nothing in time is no measurement (its pages are counted
// otherwise). The cases run side by side, each for the whole time limit.
TEST_F(DocumentKit, DocumentOutOfTimeCountsThePagesItPrintedInTime) {
    // Ten red pages, each ending in showpage, that every timed-out case builds on.
    std::string tenRed;
    for (int i = 0; i < 10; ++i) tenRed += "1 0 0 setrgbcolor" + std::string(kRect) + " showpage\n";
    // An endless empty loop.
    const std::string spin = "{ } loop\n";
    const std::string dsc = "%!PS-Adobe-3.0\n%%Pages: ";
    struct Case {
        const char* name;
        std::string text;
        int rc, pages, colourPages;
        bool colour = true;  // colour detection
    } cases[] = {
        {"ten colour pages, then it spins", "%!PS\n" + tenRed + spin, 0, 10, 10},
        {"ten colour pages, then it spins; pages only", "%!PS\n" + tenRed + spin, 0, 10, 0, false},
        {"ten colour pages, then a long computation", "%!PS\n" + tenRed + "1 1 1e12 { pop } for showpage\n", 0, 10,
         10},
        {"twelve pages announced", dsc + "12\n%%EndComments\n" + tenRed + spin, 0, 12, 10},
        {"twelve pages announced at the end",
         dsc + "(atend)\n%%EndComments\n" + tenRed + spin + "%%Trailer\n%%Pages: 12\n%%EOF\n", 0, 12, 10},
        {"fewer pages announced", dsc + "3\n%%EndComments\n" + tenRed + spin, 0, 10, 10},
        // Rendered again at a lower resolution, within the same time.
        {"ten colour pages and one too large to render, then it spins",
         "%!PS\n" + tenRed + "<< /PageSize [6000 6000] >> setpagedevice 1 0 0 setrgbcolor" + kRect + " showpage\n" +
             spin,
         0, 11, 11},
        {"it spins before its first page", "%!PS\n" + spin + tenRed, 4, 0, 0},
        {"pages announced, none printed in time", dsc + "5\n%%EndComments\n" + spin + tenRed, 4, 0, 0},
    };
    // Ample time for ten simple pages, even on a machine running twice as
    // many tests as it has cores.
    psi_pagecount_SetTimeLimit(15);
    // Measured releases its lists in its destructor, so each result is kept behind a unique_ptr
    // and never copied out of its future.
    std::vector<std::future<std::unique_ptr<Measured>>> runs;
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets its own file because they all run at the same time.
        const std::string path = folder.write("case" + std::to_string(n++) + ".ps", c.text);
        const bool colour = c.colour;
        // The path and the flag are captured by value so that each task keeps its own copy after
        // the loop moves on.
        runs.push_back(
            std::async(std::launch::async, [path, colour] { return std::make_unique<Measured>(path, colour); }));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Waits for that case's run.
        std::unique_ptr<Measured> m = runs[i].get();
        ASSERT_EQ(m->rc, cases[i].rc);
        if (m->rc != 0) continue;
        EXPECT_EQ(m->r.pages, cases[i].pages);
        EXPECT_EQ(m->r.colorPages, cases[i].colourPages);
    }
}

// The run runs out of time while the device writes a page out (an
// interpreter whose output stops in the middle of a page, and which then
// hangs): that page was printed, and counts, in colour as the part of it
// that arrived is. A PDF's pages are known before it is rendered: those it
// did not print in time count too, their colour not known.
TEST_F(DocumentKit, PageBeingWrittenOutWhenTimeRunsOutCounts) {
    ASSERT_EQ(::chmod(folder.path().c_str(), 0777), 0);  // the interpreter runs unprivileged
    // A program's raster at 72 dpi: a 4-byte word, then per A4 page a
    // 1796-byte header and 595 x 842 RGB pixels. A PDF's PPM frames at
    // 24 dpi: per Letter page a 15-byte header and 204 x 264 pixels.
    const long psFrame = 1796 + 595L * 842 * 3, pdfFrame = 15 + 204L * 264 * 3;
    // Five Letter pages for the generated PDF.
    const std::vector<std::pair<double, double>> letter(5, {612, 792});
    // With the frame sizes above, psFrame = 1796 + 1,502,970 = 1,504,766 bytes. psCut = 4 +
    // 1,504,766 + 1796 + 501,588 = 2,008,154 bytes: the whole first page, then the second page's
    // header and a third of its pixels. pdfFrame = 15 + 161,568 = 161,583 bytes, so pdfCut =
    // 323,166 + 80,791 = 403,957 bytes: two whole frames and half of the third.
    const long psCut = 4 + psFrame + 1796 + psFrame / 3, pdfCut = 2 * pdfFrame + pdfFrame / 2;
    // A shell script named gs. It picks the cut by whether the arguments mention ppmraw. It runs
    // /usr/bin/gs, sending the interpreter's descriptor 4 output through head, which stops after
    // cut bytes onto the script's own descriptor 4, and the interpreter's standard output to
    // standard error. It then sleeps, so the run ends only by the time limit.
    const std::string standIn = folder.write(
        "gs", "#!/bin/sh\ncase \"$*\" in *ppmraw*) cut=" + std::to_string(pdfCut) + " ;; *) cut=" +
                  std::to_string(psCut) + " ;; esac\n/usr/bin/gs \"$@\" 4>&1 1>&2 | head -c $cut >&4\nexec sleep 600\n");
    ASSERT_EQ(::chmod(standIn.c_str(), 0755), 0);
    struct Case {
        const char* name;
        std::string path;
        int pages, colourPages;
        const char* paper;
    } cases[] = {
        {"PostScript, grey, red, grey pages: the red one cut",
         folder.write("three.ps", "%!PS\n<< /PageSize [595 842] >> setpagedevice 0.5 setgray clippath fill showpage "
                                  "1 0 0 setrgbcolor clippath fill showpage 0.5 setgray clippath fill showpage\n"),
         2, 1, "A4"},
        {"PDF of five red pages: the third one cut",
         folder.write("five.pdf", kittest::pdfOfPages(letter, "1 0 0 rg 0 0 612 792 re f")), 5, 3, "Letter"},
    };
    psi_pagecount_SetInterpreter(standIn.c_str());
    // Ample time for the pages that get out, even on a busy machine.
    psi_pagecount_SetTimeLimit(5);
    std::vector<std::future<std::unique_ptr<Measured>>> runs;
    for (const Case& c : cases)
        runs.push_back(std::async(std::launch::async, [&c] { return std::make_unique<Measured>(c.path); }));
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        std::unique_ptr<Measured> m = runs[i].get();
        ASSERT_EQ(m->rc, 0);
        EXPECT_EQ(m->r.pages, cases[i].pages);
        EXPECT_EQ(m->r.colorPages, cases[i].colourPages);
        // The PostScript case reads A4 and the PDF case reads Letter.
        EXPECT_STREQ(m->r.paperName, cases[i].paper);
    }
}

// Forty strings of 8,000,000 bytes each (320,000,000 bytes) must exceed the cap set here and
// return 3. Two strings (16,000,000 bytes) are measured after the limit is set back to 0 and must
// succeed. TearDown does not reset this limit, so it is reset right after the first measurement.
TEST_F(DocumentKit, MemoryHungryDocumentHitsTheCap) {
    psi_pagecount_SetMemoryLimit(256);
    Measured m(folder.write("hungry.ps", "%!PS\n/keep [ 1 1 40 { pop 8000000 string } for ] def showpage\n"));
    psi_pagecount_SetMemoryLimit(0);
    EXPECT_EQ(m.rc, 3);
    Measured fine(folder.write("fine.ps", "%!PS\n/keep [ 1 1 2 { pop 8000000 string } for ] def showpage\n"));
    EXPECT_EQ(fine.rc, 0);
}

// An interpreter that cannot be started gives return code 2, distinct from the memory (3) and time
// (4) codes.
TEST_F(DocumentKit, MissingInterpreterFails) {
    psi_pagecount_SetInterpreter("/nonexistent/gs");
    Measured m(folder.write("one.ps", psDocument({""})));
    EXPECT_EQ(m.rc, 2);
}

// A plain text file makes the interpreter report an undefined name. That message must arrive on
// channel 2, and a negative character must mark the flush.
TEST_F(DocumentKit, DiagnosticsGoToTheCallback) {
    std::string path = folder.write("text.txt", "hello world\n");
    std::string seen;
    bool flushed = false;
    // Carries the text and the flush flag through the single context pointer.
    struct Sink {
        std::string* text;
        bool* flushed;
    } sink{&seen, &flushed};
    auto callback = [](int channel, void* context, int ch) {
        auto* s = static_cast<Sink*>(context);
        if (channel != 2) return 0;
        if (ch < 0) *s->flushed = true;
        else s->text->push_back(static_cast<char>(ch));
        return 0;
    };
    psi_pagecount_result r;
    // The result is not discarded, because the measurement fails.
    EXPECT_NE(psi_pagecount_ex(path.data(), &r, nullptr, callback, &sink), 0);
    EXPECT_NE(seen.find("undefined"), std::string::npos) << seen;
    EXPECT_TRUE(flushed);
}

// While SIGCHLD is ignored, finished children are reaped automatically and waiting for them fails.
// The kit must still report both a success and a failure correctly. The previous handling is
// restored before the results are asserted.
TEST_F(DocumentKit, WorksWhenTheProcessIgnoresChildSignals) {
    struct sigaction ignore {}, previous{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &previous);
    Measured ok(folder.write("two.ps", psDocument({"", "0 1 0 setrgbcolor" + std::string(kRect)})));
    Measured bad(folder.write("bad.txt", "not postscript\n"));
    sigaction(SIGCHLD, &previous, nullptr);
    ASSERT_EQ(ok.rc, 0);
    EXPECT_EQ(ok.r.pages, 2);
    EXPECT_EQ(ok.r.colorPages, 1);
    EXPECT_NE(bad.rc, 0);
}

// Two documents are measured on four threads, alternating between them. Document a has three blank
// Letter pages titled first; document b has one red page at 842 x 1191 titled second. Any mixing
// of state between runs would show as a wrong count or title.
TEST_F(DocumentKit, ConcurrentMeasurementsStayApart) {
    std::string a = folder.write("a.ps", psDocument({"", "", ""}, 612, 792, "%%Title: first\n"));
    std::string b = folder.write("b.ps", psDocument({"1 0 0 setrgbcolor" + std::string(kRect)}, 842, 1191,
                                                    "%%Title: second\n"));
    // One slot per thread, so no two threads write the same element. The results are read only
    // after every thread has joined.
    std::vector<int> pages(4), colour(4);
    std::vector<std::string> titles(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            Measured m(i % 2 ? b : a);
            pages[i] = m.r.pages;
            colour[i] = m.r.colorPages;
            titles[i] = m.value("Title");
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(pages[i], i % 2 ? 1 : 3);
        EXPECT_EQ(colour[i], i % 2 ? 1 : 0);
        EXPECT_EQ(titles[i], i % 2 ? "second" : "first");
    }
}

// Discarding a zeroed result, and discarding it a second time, must both be harmless, and lookups
// on it give null. rt_strlen counts a null pointer as 0.
TEST(DocumentKitApi, DiscardTwiceAndStrlen) {
    psi_pagecount_result r;
    std::memset(&r, 0, sizeof r);
    psi_pagecount_Discard(&r);
    psi_pagecount_Discard(&r);
    EXPECT_EQ(psi_pagecount_FindValue(&r, "Title"), nullptr);
    EXPECT_EQ(rt_strlen(""), 0);
    EXPECT_EQ(rt_strlen("Title"), 5);
    EXPECT_EQ(rt_strlen(nullptr), 0);
}

}  // namespace

namespace {

// The interpreter refuses command-line arguments of about 2,000 characters
// and more ("Command too long"); every variant of our command line stays
// well below that.
TEST(DocumentKitProbe, CommandLineArgumentsStayShort) {
    // Builds the argument list for every combination of PDF input and colour detection, using a
    // token shaped like the QX prefix of the report lines above. Each argument must stay under
    // 1800 characters, which leaves a margin below where the interpreter starts refusing them.
    for (bool pdf : {false, true})
        for (bool colour : {false, true}) {
            quorix::ProbeRequest request;
            // A PDF request is marked both as a PDF and as beginning like one.
            request.isPdf = pdf;
            request.beginsAsPdf = pdf;
            request.detectColour = colour;
            for (const auto& arg : quorix::GhostscriptProbe::arguments(request, "QX0123456789abcdef"))
                EXPECT_LT(arg.size(), 1800u) << arg;
        }
}

}  // namespace
