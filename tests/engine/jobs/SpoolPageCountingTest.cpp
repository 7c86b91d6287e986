/*
 * Tests for the spool page counter and the code around it: countSpoolPages on PostScript comments,
 * PDF page objects, object streams, text and images; the bounded search helpers;
 * IPPPrinterManager::processSpoolFilePages on plain, gzip and linked copies in the Temp folder;
 * and GzipSpoolFile and inflateGzip, which decompress into memory under a cap. Most tests are
 * tables of cases run through count, which fills the creator and author buffers with known values
 * first, so a test can tell whether the counter wrote them. Tests that check logging go through
 * loggedWhile, which writes a marker and waits for it so that log lines from the work can be
 * counted.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <climits>
#include <functional>
#include <set>
#include <string>

#include "DocumentKitProbe.h"
#include "GzipSpoolFile.h"
#include "IPPPrinterManager.h"
#include "ImageDocument.h"
#include "Preferences.h"
#include "Sandbox.h"
#include "SpoolPageCounting.h"
#include "TestDocuments.h"

using namespace qxtest;

namespace {

// The result of one count: the page count and the two text buffers as the counter left them.
struct Counted {
    int pages;
    std::string creator;
    std::string author;
};

// With collect false the counter leaves both buffers alone, as PostScriptComments shows; budget
// limits the work spent on object streams and defaults to PageCountBudget::standard().
Counted count(const std::string& text, bool collect = true,
              const PageCountBudget& budget = PageCountBudget::standard()) {
    Counted c{0, "keep-creator", "keep-author"};
    // The buffers are 255 bytes, so a longer value is cut to 254 characters plus the terminator;
    // PostScriptComments checks this with a 300-character %%For.
    char creator[255] = "keep-creator";
    char author[255] = "keep-author";
    c.pages = countSpoolPages(text.data(), text.size(), collect, creator, author, budget);
    c.creator = creator;
    c.author = author;
    return c;
}

// The %%Pages count is read after any blanks, and "(atend)" is settled by a %%Pages line after
// %%Trailer. A document with no count gives 0, and so do the inputs whose lines end in carriage
// returns.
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

// %%For sets author and %%Creator sets creator. A comment that is missing leaves its buffer as it
// was.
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

// Every /Type /Page dictionary counts, with or without a blank before Page. /Pages tree nodes do
// not count, so the Ghostscript-style case gives 2 and not 3. Input that is empty or only "%PDF"
// gives 0.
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

// Concatenates times copies of text. The size_t overload further down repeats a unit up to a
// length instead; an int argument picks this one.
std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// Documents whose page count hides from a plain search: page objects
// spelled with name escapes or spaced differently, and plain text, which a
// printer on a raw queue prints by its lines and form feeds.
TEST(SpoolPageCountingTest, PagesThatHideFromAPlainSearch) {
    // The text cases imply 60 lines to a page: 700 lines give 12 (700/60 rounded up) and 60 lines
    // give 1. In the form-feed case only the three parts that hold text count, so the doubled and
    // the trailing form feed add no page.
    struct Case { const char* name; std::string text; int pages; };
    const Case cases[] = {
        {"page objects spelled /P#61ge",
         "%PDF-1.4\n<</Type /Pages /Count 10>>\n" + repeated("<< /Type /P#61ge /MediaBox [0 0 595 842] >>\n", 10), 10},
        {"/T#79pe and a page-tree node spelled /P#61ges",
         "%PDF-1.4\n<</T#79pe/P#61#67#65#73>>" + repeated("<</T#79pe/Page>>", 3), 3},
        {"line breaks and comments between /Type and /Page",
         "%PDF-1.4\n" + repeated("<</Type\r\n  % the page\n/Page>>", 4), 4},
        {"a long text file", repeated("a line of a long letter\n", 700), 12},
        {"text with form feeds", "first page\n\fsecond page\n\f\fthird page\f", 3},
        {"text of exactly one full page", repeated("line\n", 60), 1},
        {"a short note", "hello\n", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(count(c.text).pages, c.pages) << c.name;
    // Binary data and printer languages are no text (an image prints a page
    // per frame, see ImageDocumentTest).
    EXPECT_EQ(count(std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0", 16)).pages, 0);
    // Data that opens with a PJL escape counts 0 even though a text line follows it.
    EXPECT_EQ(count("\x1b%-12345X@PJL\r\nline\n").pages, 0);
}

// /Author and /Creator are taken from literal strings in a dictionary after the last page. A
// hex-string author, or an info dictionary before the first page, leaves the buffer as it was.
TEST(SpoolPageCountingTest, PdfInfoAfterTheLastPage) {
    Counted c = count("%PDF-1.4\n<</Type /Page>>\n<< /Author (Bob Smith)\n/Creator (Writer)>>");
    EXPECT_EQ(c.author, "Bob Smith");
    EXPECT_EQ(c.creator, "Writer");
    Counted hex = count("%PDF-1.4\n<</Type /Page>>\n<< /Author <FEFF0041> /Creator (W)>>");
    EXPECT_EQ(hex.author, "keep-author");
    Counted before = count("%PDF-1.4\n<< /Author (early)>>\n<</Type /Page>>");
    EXPECT_EQ(before.author, "keep-author");
}

// Uses zlib's compress, so the output has the zlib wrapper that /FlateDecode expects. The buffer
// is sized by compressBound and then cut to the length compress reports.
std::string deflate(const std::string& text) {
    uLongf size = compressBound(text.size());
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(text.data()), text.size());
    out.resize(size);
    return out;
}

// The stream header "3 0 4 30 5 60 " is 14 characters, so /First 14 points at the first object. It
// pairs objects 3, 4 and 5 with their offsets. The two /Page dictionaries inside count and the
// /Pages node does not, which gives 2.
TEST(SpoolPageCountingTest, PagesInCompressedObjectStreams) {
    std::string objects = "3 0 4 30 5 60 <</Type/Page/Parent 2 0 R>> <</Type/Page/Parent 2 0 R>> <</Type/Pages/Count 2>>";
    std::string stream = deflate(objects);
    std::string pdf = "%PDF-1.5\n1 0 obj\n<</Type/ObjStm/N 3/First 14/Filter/FlateDecode/Length " +
                      std::to_string(stream.size()) + ">>\nstream\n" + stream + "\nendstream\nendobj\n" +
                      "6 0 obj\n<</Type/XRef/Size 7/Filter/FlateDecode>>\nstream\n" + deflate("xref") +
                      "\nendstream\nendobj\n%%EOF\n";
    EXPECT_EQ(count(pdf).pages, 2);
}

// How many lines containing needle the system log received while work ran.
int loggedWhile(const std::function<void()>& work, const std::string& needle) {
    // A running number makes each marker unique, so waiting can never match a marker left by an
    // earlier call. Only lines logged after the snapshot taken before work are searched.
    static int markers = 0;
    size_t before = syslogLines().size();
    work();
    std::string marker = "test marker " + std::to_string(++markers) + ".";
    Preferences::LogMsg(0, "%s", marker.c_str());
    EXPECT_TRUE(waitForSyslog(marker, 5));
    auto lines = syslogLines();
    int found = 0;
    for (size_t i = before; i < lines.size(); ++i) found += lines[i].find(needle) != std::string::npos;
    return found;
}

// Wraps the deflated objects in an object-stream dictionary whose /Length is the compressed size;
// /N 3 and /First 14 are written the same for every input.
std::string objectStream(const std::string& objects) {
    std::string stream = deflate(objects);
    return "<</Type/ObjStm/N 3/First 14/Filter/FlateDecode/Length " + std::to_string(stream.size()) +
           ">>\nstream\n" + stream + "\nendstream\nendobj\n";
}

// Appends whole units until the text reaches at least size bytes, so the result is a multiple of
// the unit's length.
std::string repeated(const std::string& unit, size_t size) {
    std::string text;
    text.reserve(size + unit.size());
    while (text.size() < size) text += unit;
    return text;
}

// Each case is about 4 MiB (4u << 20) and must finish quickly. The plain page before the repeats
// gives 1. In the last case each tiny stream holds one page, and because manyStreams is a whole
// number of tinys the division is exact.
TEST(SpoolPageCountingTest, CraftedObjectStreamMarkersAreCountedInOnePass) {
    // Files that the object-stream scan once took hours over: for every
    // "/ObjStm" it searched back to the start of the file and on to the
    // next "stream" keyword, and it copied the whole file.
    const std::string page = "%PDF-1.5\n1 0 obj<</Type/Page>>endobj\n";
    const size_t size = 4u << 20;
    const std::string tiny = objectStream("3 0 <</Type/Page>>");
    const std::string manyStreams = repeated(tiny, size);
    struct Case { const char* name; std::string text; int pages; };
    const Case cases[] = {
        {"markers, then one stream keyword", page + repeated("/ObjStm", size) + "stream\n", 1},
        {"markers, each next to a keyword", page + repeated("/ObjStm stream ", size), 1},
        {"dictionaries that never begin", page + repeated("/Type/ObjStm/Filter/FlateDecode>>stream\nxx", size), 1},
        {"markers only", page + repeated("/ObjStm", size), 1},
        {"many small object streams", page + manyStreams, 1 + static_cast<int>(manyStreams.size() / tiny.size())},
    };
    for (const auto& c : cases) EXPECT_EQ(count(c.text).pages, c.pages) << c.name;
}

// A budget is a byte limit and a time. 1000 bytes is less than the stream's inflated content,
// which has 1000 blanks added, and zero time allows nothing. Both leave the stream out: only the
// top-level page counts, and one "object streams beyond" line is logged. The standard budget
// counts 1 + 2 = 3 and logs nothing.
TEST(SpoolPageCountingTest, ObjectStreamsBeyondTheBudgetAreLeftOut) {
    QX_REQUIRE_SANDBOX();
    const std::string pdf = "%PDF-1.5\n<</Type/Page>>\n" +
                            objectStream("3 0 4 20 <</Type/Page>> <</Type/Page>>" + std::string(1000, ' ')) +
                            "%%EOF\n";
    struct Case { const char* name; PageCountBudget budget; int pages; };
    const Case cases[] = {
        {"within the budget", PageCountBudget::standard(), 3},
        {"more content than the budget", {1000, std::chrono::seconds(5)}, 1},
        {"no time left", {1u << 20, std::chrono::milliseconds(0)}, 1},
    };
    for (const auto& c : cases) {
        int pages = 0;
        int logged = loggedWhile([&] { pages = count(pdf, true, c.budget).pages; }, "object streams beyond");
        EXPECT_EQ(pages, c.pages) << c.name;
        EXPECT_EQ(logged, c.pages == 1 ? 1 : 0) << c.name;
    }
}

// 2000000000 fits in int and is kept. Larger counts become INT_MAX. 4294967297 is 2^32 + 1, which
// would become 1 if cut to 32 bits, so the case shows the value is clamped rather than truncated.
// A negative count gives 0.
TEST(SpoolPageCountingTest, DeclaredCountsAreHeldToInt) {
    struct Case { const char* name; std::string text; int pages; };
    const Case cases[] = {
        {"two billion", "%!PS-Adobe-3.0\n%%Pages: 2000000000\n", 2000000000},
        {"beyond int", "%!PS-Adobe-3.0\n%%Pages: 99999999999\n", INT_MAX},
        {"far beyond int", "%!PS-Adobe-3.0\n%%Pages: " + std::string(40, '9') + "\n", INT_MAX},
        {"beyond int at the end", "%!PS-Adobe-3.0\n%%Pages: (atend)\n%%Trailer\n%%Pages: 4294967297\n", INT_MAX},
        {"negative", "%!PS-Adobe-3.0\n%%Pages: -5\n", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(count(c.text).pages, c.pages) << c.name;
}

// An image prints a page per frame, in colour unless its samples are
// neutral; crafted headers cannot make it claim more than it holds.
TEST(ImageDocumentTest, FramesAndColourFromTheHeader) {
    // Turns a list of byte values into a string, one char per value.
    auto bytes = [](std::initializer_list<int> list) {
        std::string out;
        for (int b : list) out.push_back(static_cast<char>(b));
        return out;
    };
    // A GIF with a global table of two entries: grey ones, then a red one.
    const std::string gifHead = "GIF89a" + bytes({2, 0, 2, 0, 0x80, 0, 0});
    // Big-endian TIFF directories of one entry (the photometric
    // interpretation) each: grey at 8 pointing to RGB at 26, which points
    // back to 8 (a loop).
    auto directory = [&](int photometric, int next) {
        return bytes({0, 1, 1, 6, 0, 3, 0, 0, 0, 1, 0, photometric, 0, 0, 0, 0, 0, next});
    };
    const std::string tiff = "MM" + bytes({0, 42, 0, 0, 0, 8}) + directory(1, 26) + directory(2, 8);
    // The first directory at 26 points back to a second one at 8.
    const std::string tiffBackwards = "MM" + bytes({0, 42, 0, 0, 0, 26}) + directory(1, 0) + directory(2, 8);
    // Directories of 100 entries at 8, 12, 16...: each lies inside the one
    // before, and all their next-directory words after the first entries.
    std::string tiffOverlapping = "MM" + bytes({0, 42, 0, 0, 0, 8});
    const int overlapping = 300;
    for (int j = 0; j < overlapping; ++j) tiffOverlapping += bytes({0, 100, 0, 0});
    tiffOverlapping.resize(10 + 1200, '\0');
    // The next-directory words point to 12, 16, 20 and on, each four bytes past the last. The case
    // expects all of this to give a single frame.
    for (int j = 0; j < overlapping; ++j) tiffOverlapping += bytes({0, 0, (12 + 4 * j) >> 8, (12 + 4 * j) & 0xFF});
    // A GIF whose image is drawn with a red table of its own.
    const std::string gifLocalColour =
        gifHead + bytes({0, 0, 0, 200, 200, 200}) + bytes({0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x80, 0, 0, 0, 200, 0, 0});
    // A JPEG whose temporary-use marker (no length) comes before its
    // three-component frame header; a one-component one lies where the
    // marker would lead if it had a length.
    std::string jpegMarkerWithoutLength = bytes({0xFF, 0xD8, 0xFF, 0x01, 0xFF, 0xC0, 0, 17, 8, 0, 1, 0, 1, 3, 1,
                                                 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
    jpegMarkerWithoutLength.resize(2 + 2 + 0xFFC0, '\0');
    jpegMarkerWithoutLength += bytes({0xFF, 0xC0, 0, 11, 8, 0, 1, 0, 1, 1, 1, 0x11, 0});
    struct Case {
        const char* name;
        std::string data;
        bool isImage;
        int frames, colourFrames;
    } cases[] = {
        {"GIF, grey palette", gifHead + bytes({0, 0, 0, 200, 200, 200}), true, 1, 0},
        {"GIF, colour palette", gifHead + bytes({0, 0, 0, 200, 0, 0}), true, 1, 1},
        {"ASCII bitmap", "P1\n2 2\n0 1\n1 0\n", true, 1, 0},
        {"ASCII pixmap", "P3\n1 1\n255\n255 0 0\n", true, 1, 1},
        {"grey PAM", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n", true, 1, 0},
        {"TIFF whose directories loop", tiff, true, 2, 1},
        {"TIFF whose second directory comes first", tiffBackwards, true, 2, 1},
        {"TIFF whose directories overlap", tiffOverlapping, true, 1, 1},
        {"GIF, grey global palette, colour palette of the image", gifLocalColour, true, 1, 1},
        {"black-and-white PAM", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n", true, 1, 0},
        {"RGB PAM with a grey tuple type in a comment",
         "P7\n# TUPLTYPE GRAYSCALE\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n", true, 1, 1},
        {"PAM of three samples a pixel that calls itself grey",
         "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n", true, 1, 1},
        {"JPEG with a marker without length", jpegMarkerWithoutLength, true, 1, 1},
        {"PNG cut short after its signature", "\x89PNG\r\n\x1a\n", true, 1, 1},
        {"JPEG of one grey component",
         bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 0, 0, 0xFF, 0xC0, 0, 11, 8, 0, 1, 0, 1, 1, 1, 0x11, 0}), true, 1, 0},
        {"text", "P1 is no image\n", false, 0, 0},
        {"text that begins like a pixmap", "P3 42 items to order\n", false, 0, 0},
    };
    // For every image case, countSpoolPages must give the same number of pages as
    // readImageDocument gives frames.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageDocument found = readImageDocument(reinterpret_cast<const unsigned char*>(c.data.data()), c.data.size());
        EXPECT_EQ(found.isImage, c.isImage);
        EXPECT_EQ(found.frames, c.frames);
        EXPECT_EQ(found.colourFrames, c.colourFrames);
        if (c.isImage) {
            EXPECT_EQ(count(c.data).pages, c.frames);
        }
    }
}

// __strstr searches from its first argument, and the whole match must lie inside the buffer given
// by its last two arguments. Starting at buffer + 2 skips the first "bc" and finds the one at 4;
// starting at the end or at null gives null.
TEST(SpoolPageCountingTest, BoundedSearches) {
    const char buffer[] = "abcabc";
    EXPECT_EQ(__strstr(buffer, "bc", buffer, 6), buffer + 1);
    EXPECT_EQ(__strstr(buffer + 2, "bc", buffer, 6), buffer + 4);
    EXPECT_EQ(__strstr(buffer, "bc", buffer, 2), nullptr);  // would reach past the buffer
    EXPECT_EQ(__strstr(buffer + 6, "a", buffer, 6), nullptr);
    EXPECT_EQ(__strstr(nullptr, "a", buffer, 6), nullptr);
    const char* hello = "hello world";
    // The length limits where a match may start, not where it ends: with 7, "world" starting at 6
    // is found; with 6 it is not.
    EXPECT_EQ(__strnstr(hello, "world", 7), hello + 6);
    EXPECT_EQ(__strnstr(hello, "world", 6), nullptr);
    EXPECT_EQ(__strnstr("hello", "x", 0), nullptr);
    char out[8];
    // Leading blanks are skipped and copying stops at ')'. The text is cut to fit 8 bytes, which
    // leaves "key val" and the terminator. A null source gives an empty string.
    readTillChar(const_cast<char*>("  key value)rest"), ')', out, sizeof out);
    EXPECT_STREQ(out, "key val");
    readTillChar(nullptr, ')', out, sizeof out);
    EXPECT_STREQ(out, "");
}

// Every test here works on the copy d00042-001 in the Temp folder, through a manager built from
// two empty strings.
class SpoolFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        QX_REQUIRE_SANDBOX();
        makeDirs("/Applications/Quorix/QuorixBillingPopup.app/Contents/Resources/Temp");
    }
    const std::string path = std::string(QUORIX_TEMP_FOLDER) + "d00042-001";
    IPPPrinterManager manager{"", ""};
};

// A missing copy gives -1. Of the debugmode values tried, only "TRUE" keeps the copy after
// counting; "yes" and "false" delete it. An empty copy counts 0 and is deleted too, after which
// GetSpoolFileSize reports -1.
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

// The result includes "." and ".."; a folder that cannot be opened gives an empty set.
std::set<std::string> entriesOf(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir)) names.insert(e->d_name);
        closedir(dir);
    }
    return names;
}

// The environment variable lowers the inflate cap to 1 MiB. The bomb inflates to the PostScript
// plus 2 MiB of blanks but is under 64 KiB compressed, so it passes the cap, and its 3 pages come
// from the text before the cap. The damaged case flips one middle byte. The cut-off case drops the
// last 12 bytes, more than gzip's 8-byte trailer. Two concatenated members read as one document,
// so the 4 pages come from the second.
TEST_F(SpoolFileTest, CompressedCopiesAreCountedByTheirContent) {
    setenv("QUORIX_TEST_INFLATE_LIMIT", "1048576", 1);
    const std::string ps = makePostScript({TestPage(), TestPage(), TestPage()});
    ASSERT_TRUE(writeDocument("/tmp/twelve.pdf", makePostScript(std::vector<TestPage>(12)), true));
    const std::string pdf = readFile("/tmp/twelve.pdf");
    std::string damaged = gzipped(ps);
    damaged[damaged.size() / 2] ^= 0x55;
    const std::string cutOff = gzipped(ps).substr(0, gzipped(ps).size() - 12);
    const std::string bomb = gzipped(ps + std::string(2u << 20, ' '));
    ASSERT_LT(bomb.size(), 64u << 10);
    struct Case { const char* name; std::string bytes; int pages; std::string logged; };
    const Case cases[] = {
        {"gzip PostScript", gzipped(ps), 3, ""},
        {"gzip PDF", gzipped(pdf), 12, ""},
        {"two gzip members", gzipped("%!PS-Adobe-3.0\n") + gzipped("%%Pages: 4\n"), 4, ""},
        {"damaged gzip data", damaged, 0, "holds damaged gzip data"},
        {"cut-off gzip data", cutOff, 0, "holds damaged gzip data"},
        {"gzip bomb beyond the cap: counted by what it holds before the cap", bomb, 3,
         "decompresses to more than 1048576 bytes, measured by its first 1048576"},
    };
    // Taken after /tmp/twelve.pdf is written, so only files created while the cases run would make
    // the sets differ.
    const auto tmpBefore = entriesOf("/tmp");
    for (const auto& c : cases) {
        writeFile(path, c.bytes);
        job_addl_info_t addl{};
        EXPECT_EQ(manager.processSpoolFilePages(path.c_str(), &addl), c.pages) << c.name;
        EXPECT_FALSE(fileExists(path)) << c.name;
        if (!c.logged.empty()) {
            EXPECT_TRUE(waitForSyslog("spool file " + path + " " + c.logged, 5)) << c.name;
        }
    }
    // The decompressed content lived in memory only.
    EXPECT_EQ(entriesOf(QUORIX_TEMP_FOLDER), (std::set<std::string>{".", ".."}));
    EXPECT_EQ(entriesOf("/tmp"), tmpBefore);
    unsetenv("QUORIX_TEST_INFLATE_LIMIT");
}

// A symbolic link at the copy's name counts 0 and is removed; the file it points to stays.
TEST_F(SpoolFileTest, LinksAreNotFollowed) {
    writeFile("/tmp/elsewhere.ps", "%!PS-Adobe-3.0\n%%Pages: 5\n");
    ASSERT_EQ(symlink("/tmp/elsewhere.ps", path.c_str()), 0);
    job_addl_info_t addl{};
    EXPECT_EQ(manager.processSpoolFilePages(path.c_str(), &addl), 0);
    EXPECT_FALSE(fileExists(path));
    EXPECT_TRUE(fileExists("/tmp/elsewhere.ps"));
}

// The decompressed content of a compressed copy is sealed, and reaches the
// interpreter as it is: the document is held in memory once. An ordinary
// copy reaches it as a sealed copy.
TEST(GzipSpoolFileTest, DecompressedContentIsTheInterpretersOnlyCopy) {
    writeFile("/tmp/doc.ps.gz", gzipped(makePostScript({TestPage()})));
    writeFile("/tmp/doc.ps", makePostScript({TestPage()}));
    // Returns the inode of an open descriptor, or 0 if fstat fails.
    auto inode = [](int fd) {
        struct stat st {};
        return fstat(fd, &st) == 0 ? st.st_ino : 0;
    };
    GzipSpoolFile compressed("/tmp/doc.ps.gz");
    ASSERT_TRUE(compressed.readable());
    quorix::InterpreterDocument fromCompressed(compressed.fd());
    ASSERT_GE(fromCompressed.fd(), 0);
    // A compressed copy is already held in memory, so the interpreter gets the same inode. A plain
    // copy gets a new inode, sealed against writes with F_SEAL_WRITE.
    EXPECT_EQ(inode(fromCompressed.fd()), inode(compressed.fd()));

    GzipSpoolFile plain("/tmp/doc.ps");
    ASSERT_TRUE(plain.readable());
    quorix::InterpreterDocument fromPlain(plain.fd());
    ASSERT_GE(fromPlain.fd(), 0);
    EXPECT_NE(inode(fromPlain.fd()), inode(plain.fd()));
    EXPECT_EQ(fcntl(fromPlain.fd(), F_GET_SEALS) & F_SEAL_WRITE, F_SEAL_WRITE);
}

// The inflater against its cap: exactly the cap is whole, a byte more is refused.
TEST(GzipSpoolFileTest, CapIsExact) {
    // The 100000 bytes inflate against a cap of exactly 100000, which gives Done, and then 99999,
    // which gives OverLimit. In both runs the output holds exactly limit bytes.
    const std::string text(100000, 'x');
    int input = memfd_create("gzip-in", MFD_CLOEXEC);
    const std::string data = gzipped(text);
    ASSERT_EQ(write(input, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    for (size_t limit : {text.size(), text.size() - 1}) {
        // Rewinds the input, because the run before read it to the end.
        lseek(input, 0, SEEK_SET);
        int output = memfd_create("gzip-out", MFD_CLOEXEC);
        InflateOutcome outcome = inflateGzip(input, output, limit);
        EXPECT_EQ(outcome, limit == text.size() ? InflateOutcome::Done : InflateOutcome::OverLimit) << limit;
        EXPECT_EQ(lseek(output, 0, SEEK_END), static_cast<off_t>(limit)) << "the output holds what fits";
        close(output);
    }
    close(input);
}

}  // namespace
