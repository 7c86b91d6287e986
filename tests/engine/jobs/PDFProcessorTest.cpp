/*
 * Each test builds a document with the TestDocuments helpers, writes it as PostScript or PDF, runs
 * a fresh PDFProcessor's ProcessFile on it and reads the APDFInfo it fills. The cases cover page
 * size, page count, colour pages, copies and duplex; text fields that are filled only when
 * collectDocInfo is set; and a return of -1 that leaves the record's fields as they were. They
 * also cover gzip-compressed input, a decompression cap lowered through the
 * QUORIX_TEST_INFLATE_LIMIT environment variable, and documents that fail after their pages. Every
 * test first passes QX_REQUIRE_SANDBOX.
 */
#include <gtest/gtest.h>

#include <string>

#include "PDFProcessor.h"
#include "Sandbox.h"
#include "TestDocuments.h"

using namespace qxtest;

namespace {

TEST(PDFProcessorTest, MeasuresRealDocuments) {
    QX_REQUIRE_SANDBOX();
    struct Case {
        const char* name;
        std::vector<TestPage> pages;
        bool pdf;
        std::string setup;
        int width, length, pagesExpected, colorPages, copies;
        bool duplex;
    };
    TestPage a4, letter, red, wide;
    letter.width = 612;
    letter.height = 792;
    red.paint = redBox();
    wide.width = 1224;
    wide.height = 792;
    // Sizes are in tenths of a millimetre: Letter's 612 by 792 points gives 215.9 by 279.4 mm, so
    // 2159 by 2794, and the 1224-point tabloid width gives 4318. In the last case one red page at
    // 3 copies counts 3 colour pages.
    const Case cases[] = {
        {"A4 PostScript, one red page", {a4, red, a4}, false, "", 2099, 2970, 3, 1, 1, false},
        {"Letter PDF", {letter, letter, letter, letter, letter}, true, "", 2159, 2794, 5, 0, 1, false},
        {"tabloid landscape", {wide}, true, "", 4318, 2794, 1, 0, 1, false},
        {"copies and duplex asked for", {red, a4}, false,
         "<< /NumCopies 3 /Duplex true >> setpagedevice", 2099, 2970, 2, 3, 3, true},
    };
    for (const auto& c : cases) {
        // One path per format, overwritten by each case.
        std::string path = std::string("/tmp/doc-") + (c.pdf ? "x.pdf" : "x.ps");
        ASSERT_TRUE(writeDocument(path, makePostScript(c.pages, "", c.setup), c.pdf)) << c.name;
        APDFInfo info{};
        info.collectDocInfo = 1;
        ASSERT_EQ(PDFProcessor().ProcessFile(path.c_str(), &info), 0) << c.name;
        EXPECT_EQ(info.width, c.width) << c.name;
        EXPECT_EQ(info.length, c.length) << c.name;
        EXPECT_EQ(info.pages, c.pagesExpected) << c.name;
        EXPECT_EQ(info.colorPages, c.colorPages) << c.name;  // multiplied by the copies
        EXPECT_EQ(info.copies, c.copies) << c.name;
        EXPECT_EQ(info.duplex, c.duplex) << c.name;
    }
}

TEST(PDFProcessorTest, CommentsOnlyWhenAskedFor) {
    QX_REQUIRE_SANDBOX();
    std::string header = "%%For: (alice)\n%%CreationDate: (" + std::string(80, '1') + ")\n";
    std::string ps = makePostScript({TestPage()}, header);
    // Replaces the 24 characters of "%%Title: (Test document)" with a 300-character title.
    ps.replace(ps.find("%%Title: (Test document)"), 24, "%%Title: " + std::string(300, 't'));
    ASSERT_TRUE(writeDocument("/tmp/doc.ps", ps, false));

    APDFInfo info{};
    info.collectDocInfo = 1;
    ASSERT_EQ(PDFProcessor().ProcessFile("/tmp/doc.ps", &info), 0);
    // The title is cut to 255 characters, and the creation date to 64: the "(" and 63 ones.
    EXPECT_EQ(std::string(info.title), std::string(255, 't'));
    EXPECT_STREQ(info.author, "(alice)");
    EXPECT_STREQ(info.creator, "(TestWriter)");
    EXPECT_EQ(std::string(info.creationDate), "(" + std::string(63, '1'));

    // Without collectDocInfo the text fields stay empty.
    APDFInfo quiet{};
    ASSERT_EQ(PDFProcessor().ProcessFile("/tmp/doc.ps", &quiet), 0);
    EXPECT_STREQ(quiet.title, "");
    EXPECT_STREQ(quiet.author, "");
}

TEST(PDFProcessorTest, FailureLeavesTheRecordAlone) {
    QX_REQUIRE_SANDBOX();
    writeFile("/tmp/junk.txt", "this is not a document\n");
    APDFInfo info{};
    info.pages = 77;
    // Neither an unreadable file nor a missing one changes pages (77) or width (0).
    EXPECT_EQ(PDFProcessor().ProcessFile("/tmp/junk.txt", &info), -1);
    EXPECT_EQ(PDFProcessor().ProcessFile("/tmp/missing.pdf", &info), -1);
    EXPECT_EQ(info.pages, 77);
    EXPECT_EQ(info.width, 0);
}

// A client that sends compression=gzip leaves its document compressed in
// the CUPS spool: the kit measures what it decompresses to.
TEST(PDFProcessorTest, CompressedDocumentsAreMeasuredByTheirContent) {
    QX_REQUIRE_SANDBOX();
    TestPage a4, red, letter;
    red.paint = redBox();
    letter.width = 612;
    letter.height = 792;
    std::vector<TestPage> twelve(12, a4);
    // Pages 2, 6 and 11 are red, so 3 of the 12 pages are colour.
    twelve[1] = twelve[5] = twelve[10] = red;
    ASSERT_TRUE(writeDocument("/tmp/twelve.pdf", makePostScript(twelve), true));
    writeFile("/tmp/twelve.pdf.gz", gzipped(readFile("/tmp/twelve.pdf")));
    writeFile("/tmp/three.ps.gz", gzipped(makePostScript({letter, letter, letter})));
    std::string damaged = gzipped(readFile("/tmp/twelve.pdf"));
    // Flipping one byte mid-stream damages the gzip data: the result is -1 and pages keeps its
    // preset 77.
    damaged[damaged.size() / 2] ^= 0x55;
    writeFile("/tmp/damaged.pdf.gz", damaged);

    struct Case { const char* path; int result, pages, colorPages, width, length; };
    const Case cases[] = {
        {"/tmp/twelve.pdf.gz", 0, 12, 3, 2099, 2970},
        {"/tmp/three.ps.gz", 0, 3, 0, 2159, 2794},
        {"/tmp/damaged.pdf.gz", -1, 77, 0, 0, 0},
    };
    for (const auto& c : cases) {
        APDFInfo info{};
        info.pages = 77;
        EXPECT_EQ(PDFProcessor().ProcessFile(c.path, &info), c.result) << c.path;
        EXPECT_EQ(info.pages, c.pages) << c.path;
        EXPECT_EQ(info.colorPages, c.colorPages) << c.path;
        EXPECT_EQ(info.width, c.width) << c.path;
        EXPECT_EQ(info.length, c.length) << c.path;
    }
}

// Compressed data that decompresses beyond the cap is measured by what it
// holds up to the cap: the pages there were printed at least.
TEST(PDFProcessorTest, CompressedBeyondTheCapIsMeasuredByItsFirstPart) {
    QX_REQUIRE_SANDBOX();
    // Lowers the decompression cap to 1048576 bytes (1 MiB).
    setenv("QUORIX_TEST_INFLATE_LIMIT", "1048576", 1);
    TestPage red;
    red.paint = redBox();
    std::string ps = makePostScript(std::vector<TestPage>(10, red));
    // Inserts a 2 MiB comment line of spaces after the ten pages, so the decompressed data passes
    // the cap only once every page has been read.
    ps.insert(ps.rfind("%%Trailer"), "%" + std::string(2u << 20, ' ') + "\n");
    writeFile("/tmp/bomb.ps.gz", gzipped(ps));
    APDFInfo info{};
    int result = PDFProcessor().ProcessFile("/tmp/bomb.ps.gz", &info);
    // Unset before any ASSERT, so a failure cannot leave the lowered cap in place for later tests.
    unsetenv("QUORIX_TEST_INFLATE_LIMIT");
    ASSERT_EQ(result, 0);
    EXPECT_EQ(info.pages, 10);
    EXPECT_EQ(info.colorPages, 10);
    EXPECT_EQ(info.width, 2099);
    EXPECT_EQ(info.length, 2970);
}

// A document that fails after its pages is billed by the pages it printed,
// and the failure is in the log.
TEST(PDFProcessorTest, PagesBeforeAnErrorCountAndTheErrorIsLogged) {
    QX_REQUIRE_SANDBOX();
    TestPage a4, red;
    red.paint = redBox();
    std::string ps = makePostScript({red, a4, red, a4});
    // An undefined operator placed after the last page makes the run fail while still returning 0
    // with all 4 pages and 2 colour pages counted.
    ps.insert(ps.rfind("%%EOF"), "nosuchoperatorhere\n");
    ASSERT_TRUE(writeDocument("/tmp/failing.ps", ps, false));

    APDFInfo info{};
    ASSERT_EQ(PDFProcessor().ProcessFile("/tmp/failing.ps", &info), 0);
    EXPECT_EQ(info.pages, 4);
    EXPECT_EQ(info.colorPages, 2);
    EXPECT_TRUE(waitForSyslog("document kit: Error: /undefined", 5));
    EXPECT_TRUE(waitForSyslog("document kit: the document ended early; its 4 printed pages count", 5));
}

}  // namespace
