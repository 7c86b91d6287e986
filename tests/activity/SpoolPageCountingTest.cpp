#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <string>

#include "IPPPrinterManager.h"
#include "Preferences.h"
#include "Sandbox.h"
#include "SpoolPageCounting.h"

using namespace qxtest;

namespace {

struct Counted {
    int pages;
    std::string creator;
    std::string author;
};

Counted count(const std::string& text, bool collect = true) {
    Counted c{0, "keep-creator", "keep-author"};
    char creator[255] = "keep-creator";
    char author[255] = "keep-author";
    c.pages = countSpoolPages(text.data(), text.size(), collect, creator, author);
    c.creator = creator;
    c.author = author;
    return c;
}

TEST(SpoolPageCountingTest, PostScriptPagesComment) {
    struct Case { const char* name; std::string text; int pages; };
    const Case cases[] = {
        {"plain", "%!PS-Adobe-3.0\n%%Pages: 4\n", 4},
        {"blanks before the value", "%!PS-Adobe-3.0\n%%Pages:    7\n", 7},
        {"atend resolved by the trailer", "%!PS-Adobe-3.0\n%%Pages: (atend)\n%%Page: 1 1\n%%Trailer\n%%Pages: 12\n", 12},
        {"atend without a trailer count", "%!PS-Adobe-3.0\n%%Pages: (atend)\n%%Trailer\n%%EOF\n", 0},
        {"atend with a carriage return", "%!PS-Adobe-3.0\r\n%%Pages: (atend)\r\n%%Trailer\r\n%%Pages: 3\r\n", 0},
        {"no comment", "%!PS-Adobe-3.0\n%%Page: 1 1\nshowpage\n", 0},
        {"carriage returns only", "%!PS-Adobe-3.0\r%%Pages: 5\r", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(count(c.text).pages, c.pages) << c.name;
}

TEST(SpoolPageCountingTest, PostScriptComments) {
    Counted c = count("%!PS-Adobe-3.0\n%%Creator: (Word)\n%%For: (alice)\n%%Pages: 1\n");
    EXPECT_EQ(c.creator, "Word)");
    EXPECT_EQ(c.author, "(alice)");
    Counted untouched = count("%!PS-Adobe-3.0\n%%Creator: (Word)\n%%For: (alice)\n", false);
    EXPECT_EQ(untouched.creator, "keep-creator");
    EXPECT_EQ(untouched.author, "keep-author");
    Counted missing = count("%!PS-Adobe-3.0\n%%Pages: 1\n");
    EXPECT_EQ(missing.author, "keep-author");
    EXPECT_EQ(count("%!PS-Adobe-3.0\n%%For: " + std::string(300, 'a') + "\n").author, std::string(254, 'a'));
}

TEST(SpoolPageCountingTest, PdfPageObjects) {
    struct Case { const char* name; std::string text; int pages; };
    const Case cases[] = {
        {"spaced", "%PDF-1.4\n1 0 obj<</Type /Pages>>\n2 0 obj<</Type /Page>>\n3 0 obj<</Type /Page>>\n4 0 obj<</Type /Page>>", 3},
        {"compact", "%PDF-1.4\n<</Type/Pages>><</Type/Page>><</Type/Page>><</Type/Page/Parent 1 0 R>>", 3},
        {"mixed forms all count", "%PDF-1.4\n<</Type /Page>><</Type/Page>><</Type/Page>>", 3},
        {"as Ghostscript writes it", "%PDF-1.7\n<</Type/Page/MediaBox [0 0 595 842]>>\n<</Type/Page>>\n<</Type /Pages /Kids [3 0 R 5 0 R]>>", 2},
        {"empty", "", 0},
        {"short", "%PDF", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(count(c.text).pages, c.pages) << c.name;
}

TEST(SpoolPageCountingTest, PdfInfoAfterTheLastPage) {
    Counted c = count("%PDF-1.4\n<</Type /Page>>\n<< /Author (Bob Smith)\n/Creator (Writer)>>");
    EXPECT_EQ(c.author, "Bob Smith");
    EXPECT_EQ(c.creator, "Writer");
    Counted hex = count("%PDF-1.4\n<</Type /Page>>\n<< /Author <FEFF0041> /Creator (W)>>");
    EXPECT_EQ(hex.author, "keep-author");
    Counted before = count("%PDF-1.4\n<< /Author (early)>>\n<</Type /Page>>");
    EXPECT_EQ(before.author, "keep-author");
}

std::string deflate(const std::string& text) {
    uLongf size = compressBound(text.size());
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(text.data()), text.size());
    out.resize(size);
    return out;
}

TEST(SpoolPageCountingTest, PagesInCompressedObjectStreams) {
    std::string objects = "3 0 4 30 5 60 <</Type/Page/Parent 2 0 R>> <</Type/Page/Parent 2 0 R>> <</Type/Pages/Count 2>>";
    std::string stream = deflate(objects);
    std::string pdf = "%PDF-1.5\n1 0 obj\n<</Type/ObjStm/N 3/First 14/Filter/FlateDecode/Length " +
                      std::to_string(stream.size()) + ">>\nstream\n" + stream + "\nendstream\nendobj\n" +
                      "6 0 obj\n<</Type/XRef/Size 7/Filter/FlateDecode>>\nstream\n" + deflate("xref") +
                      "\nendstream\nendobj\n%%EOF\n";
    EXPECT_EQ(count(pdf).pages, 2);
}

TEST(SpoolPageCountingTest, BoundedSearches) {
    const char buffer[] = "abcabc";
    EXPECT_EQ(__strstr(buffer, "bc", buffer, 6), buffer + 1);
    EXPECT_EQ(__strstr(buffer + 2, "bc", buffer, 6), buffer + 4);
    EXPECT_EQ(__strstr(buffer, "bc", buffer, 2), nullptr);  // would reach past the buffer
    EXPECT_EQ(__strstr(buffer + 6, "a", buffer, 6), nullptr);
    EXPECT_EQ(__strstr(nullptr, "a", buffer, 6), nullptr);
    const char* hello = "hello world";
    EXPECT_EQ(__strnstr(hello, "world", 7), hello + 6);
    EXPECT_EQ(__strnstr(hello, "world", 6), nullptr);
    EXPECT_EQ(__strnstr("hello", "x", 0), nullptr);
    char out[8];
    readTillChar(const_cast<char*>("  key value)rest"), ')', out, sizeof out);
    EXPECT_STREQ(out, "key val");
    readTillChar(nullptr, ')', out, sizeof out);
    EXPECT_STREQ(out, "");
}

class SpoolFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        QX_REQUIRE_SANDBOX();
        makeDirs("/Applications/Quorix/QuorixBillingPopup.app/Contents/Resources/Temp");
    }
    const std::string path = std::string(QUORIX_TEMP_FOLDER) + "d00042-001";
    IPPPrinterManager manager{"", ""};
};

TEST_F(SpoolFileTest, CopyIsConsumedUnlessDebugMode) {
    job_addl_info_t addl{};
    EXPECT_EQ(manager.processSpoolFilePages(path.c_str(), &addl), -1);
    struct Case { const char* debugmode; bool kept; };
    for (const Case& c : {Case{"TRUE", true}, Case{"yes", false}, Case{"false", false}}) {
        Preferences().setValue(QUORIX_SECTION, "debugmode", c.debugmode);
        writeFile(path, "%!PS-Adobe-3.0\n%%Pages: 2\n");
        EXPECT_EQ(manager.processSpoolFilePages(path.c_str(), &addl), 2) << c.debugmode;
        EXPECT_EQ(fileExists(path), c.kept) << c.debugmode;
    }
    Preferences().setValue(QUORIX_SECTION, "debugmode", "false");
    writeFile(path, "");
    EXPECT_EQ(manager.processSpoolFilePages(path.c_str(), &addl), 0);
    EXPECT_FALSE(fileExists(path));
    EXPECT_EQ(GetSpoolFileSize(path.c_str()), -1);
}

}  // namespace
