/*
 * Checks PrinterMonitor's standard paper sizes. loadStandardPaperSizes parses
 * QUORIX_PAPER_SIZES_FILE into monitor.paperSizes, and downloadStandardPaperSizes fetches that
 * file over HTTP from a Stand server and stores it. SetUp removes the file so that each test
 * starts without one, and describe flattens the list into one string for comparison. The tests
 * cover attribute parsing, files without sizes, byte-exact storage, failed downloads that keep the
 * stored file, and replacing a symbolic link.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "MonitorTestUtil.h"
#include "PrinterMonitor.h"
#include "TrackingServerStandIn.h"

using namespace qxtest;

namespace {

const std::string kPaperFile = QUORIX_PAPER_SIZES_FILE;

class PaperSizesTest : public ::testing::Test {
protected:
    void SetUp() override {
        QX_REQUIRE_SANDBOX();
        prepareEngineFolders();
        unlink(kPaperFile.c_str());
    }
    // Each size becomes name:widthxlength with + for active and - for not, followed by a space,
    // for example "A5:1480x2100+ ".
    static std::string describe(const PrinterMonitor& monitor) {
        std::string text;
        for (const papersize_t* size : monitor.paperSizes)
            text += std::string(size->name) + ":" + std::to_string(size->width) + "x" +
                    std::to_string(size->length) + (size->active ? "+" : "-") + " ";
        return text;
    }
};

TEST_F(PaperSizesTest, LoadReadsEverySize) {
    // A 63-character name is kept, while the 64-character one built by appending "x" is dropped
    // with a log line.
    const std::string name63(63, 'n');
    writeFile(kPaperFile,
              "<?xml version=\"1.0\"?>\n<papersizes version=\"1\">\n"
              "  <papersize name=\"Letter\" width=\"2159\" length=\"2794\" active=\"true\" extra=\"x\"/>\n"
              "  <papersize name=\"A4\" width=\"2100\" length=\"2970\" active=\"TrUe\"/>\n"
              "  <papersize name=\"OnlyWidth\" width=\"1000\" active=\"true\"/>\n"
              "  <papersize name=\"Yes\" width=\"10mm\" length=\"x\" active=\"yes\"/>\n"
              "  <papersize name=\"One\" width=\"1\" length=\"2\" active=\"1\"/>\n"
              "  <papersize width=\"3\" length=\"4\"/>\n"
              "  <papersize name=\"" + name63 + "\" width=\"5\" length=\"6\" active=\"false\"/>\n"
              "  <papersize name=\"" + name63 + "x\" width=\"7\" length=\"8\" active=\"true\"/>\n"
              "  <group><papersize name=\"Nested\" width=\"9\" length=\"9\" active=\"true\"/></group>\n"
              "</papersizes>\n");
    PrinterMonitor monitor(kComputer, "127.0.0.1", 80, true);
    EXPECT_TRUE(monitor.loadStandardPaperSizes());
    // active matches "true" in any case, so "TrUe" counts but "yes" and "1" do not. A missing
    // length gives 0x0 even when the width is given. Numbers keep their leading digits, so "10mm"
    // is 10 and "x" is 0. A missing name is empty and a missing active means inactive. Extra
    // attributes are ignored, and the size nested in <group> is not read.
    EXPECT_EQ(describe(monitor), "Letter:2159x2794+ A4:2100x2970+ OnlyWidth:0x0+ Yes:10x0- One:1x2- :3x4- " +
                                     name63 + ":5x6- ");
    EXPECT_TRUE(loggedAtLeast("paper size name too long", 1));
    // A second load appends the sizes again.
    EXPECT_TRUE(monitor.loadStandardPaperSizes());
    // The list is not cleared between loads, so the seven sizes read twice make 14.
    EXPECT_EQ(monitor.paperSizes.size(), 14u);
}

TEST_F(PaperSizesTest, FilesWithoutSizes) {
    struct Case { const char* text; bool result; };
    // A readable file returns true even with another root or no sizes; a truncated or empty file
    // returns false. In every case nothing is loaded.
    const Case cases[] = {
        {"<sizes><papersize name=\"A4\" width=\"1\" length=\"2\"/></sizes>", true},
        {"<papersizes></papersizes>", true},
        {"<papersizes><papersize name=\"A4\"", false},
        {"", false},
    };
    for (const auto& c : cases) {
        writeFile(kPaperFile, c.text);
        PrinterMonitor monitor(kComputer, "127.0.0.1", 80, true);
        EXPECT_EQ(monitor.loadStandardPaperSizes(), c.result) << c.text;
        EXPECT_TRUE(monitor.paperSizes.empty()) << c.text;
    }
    unlink(kPaperFile.c_str());
    PrinterMonitor monitor(kComputer, "127.0.0.1", 80, true);
    EXPECT_FALSE(monitor.loadStandardPaperSizes());
}

TEST_F(PaperSizesTest, DownloadStoresTheReplyAsItCame) {
    TrackingServerStandIn server;
    const std::string body = "<papersizes  a=\"1\">\r\n<papersize name=\"A5\" width=\"1480\" length=\"2100\" "
                             "active=\"true\"/>\n<!-- kept --></papersizes>\n\n";
    server.answerPaperSizes(body);
    PrinterMonitor monitor(kComputer, "127.0.0.1", server.port(), true);
    EXPECT_TRUE(monitor.downloadStandardPaperSizes());
    // The body is stored exactly as sent, with its CRLF, double blank, comment and trailing blank
    // lines.
    EXPECT_EQ(readFile(kPaperFile), body);
    ASSERT_EQ(server.requests().size(), 1u);
    // The request is a bare HTTP/1.0 GET with no headers.
    EXPECT_EQ(server.requests()[0].raw, std::string("GET ") + QUORIX_PAPER_SIZES_PATH + " HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(monitor.loadStandardPaperSizes());
    EXPECT_EQ(describe(monitor), "A5:1480x2100+ ");
}

TEST_F(PaperSizesTest, FailedDownloadsKeepTheStoredFile) {
    const std::string stored = "<papersizes><papersize name=\"A4\" width=\"2100\" length=\"2970\"/></papersizes>";
    struct Case { const char* what; std::function<void(TrackingServerStandIn&)> arrange; };
    // Judging by these cases, a reply is stored only with a success status, a "<papersizes" start
    // tag followed by a blank, and an end tag. Otherwise the download returns false and the stored
    // file stays as it was.
    const std::vector<Case> cases = {
        {"no end tag", [](TrackingServerStandIn& s) { s.answerPaperSizes("<papersizes a=\"1\"><papersize/>"); }},
        {"no start tag with blank", [](TrackingServerStandIn& s) { s.answerPaperSizes("<papersizes></papersizes>"); }},
        {"status 404", [](TrackingServerStandIn& s) { s.answerStatus(404, "<papersizes x=\"\"></papersizes>"); }},
        {"closed at once", [](TrackingServerStandIn& s) { s.closeAtOnce(); }},
    };
    for (const auto& c : cases) {
        writeFile(kPaperFile, stored);
        TrackingServerStandIn server;
        c.arrange(server);
        PrinterMonitor monitor(kComputer, "127.0.0.1", server.port(), true);
        EXPECT_FALSE(monitor.downloadStandardPaperSizes()) << c.what;
        EXPECT_EQ(readFile(kPaperFile), stored) << c.what;
    }
    // On port 1 the connection is expected to fail, and that too must leave the stored file in
    // place.
    PrinterMonitor unreachable(kComputer, "127.0.0.1", 1, true);
    EXPECT_FALSE(unreachable.downloadStandardPaperSizes());
    EXPECT_EQ(readFile(kPaperFile), stored);
}

TEST_F(PaperSizesTest, DownloadReplacesASymbolicLinkInsteadOfFollowingIt) {
    writeFile("/tmp/elsewhere", "keep");
    ASSERT_EQ(symlink("/tmp/elsewhere", kPaperFile.c_str()), 0);
    TrackingServerStandIn server;
    server.answerPaperSizes("<papersizes x=\"1\"></papersizes>");
    PrinterMonitor monitor(kComputer, "127.0.0.1", server.port(), true);
    EXPECT_TRUE(monitor.downloadStandardPaperSizes());
    // The link's target keeps its text, and the path becomes a regular file holding the new body,
    // so the download replaced the link instead of writing through it.
    EXPECT_EQ(readFile("/tmp/elsewhere"), "keep");
    struct stat st;
    ASSERT_EQ(lstat(kPaperFile.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile(kPaperFile), "<papersizes x=\"1\"></papersizes>");
}

}  // namespace
