// Real jobs on the private scheduler whose spool files are hard to measure:
// documents a client sent gzip-compressed (CUPS keeps them so in its spool
// folder) and documents that declare absurd page counts.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <map>
#include <string>

#include "ActivityJobTest.h"
#include "Preferences.h"
#include "Sandbox.h"
#include "TestDocuments.h"

using namespace qxtest;

namespace {

class SpoolMeasurementJobTest : public ActivityJobTest {
protected:
    // Sends the file as ipptool does with compression=gzip; returns the job id.
    static int submitCompressed(const std::string& file, const std::string& format) {
        writeFile("/tmp/gzip.test",
                  "{\n OPERATION Print-Job\n GROUP operation-attributes-tag\n ATTR charset attributes-charset utf-8\n"
                  " ATTR naturalLanguage attributes-natural-language en\n ATTR uri printer-uri $uri\n"
                  " ATTR name requesting-user-name alice\n ATTR mimeMediaType document-format " + format + "\n"
                  " COMPRESSION gzip\n FILE $filename\n STATUS successful-ok\n"
                  " EXPECT job-id OF-TYPE integer\n DISPLAY job-id\n}\n");
        CommandResult sent = runCommand({"ipptool", "-t", "-f", file, "ipp://localhost:631/printers/Q1", "/tmp/gzip.test"});
        EXPECT_EQ(sent.exitStatus, 0) << sent.output;
        size_t at = sent.output.find("job-id (integer) = ");
        return at == std::string::npos ? -1 : atoi(sent.output.c_str() + at + 19);
    }

    // Copies the job's data files into the Temp folder as the tracking loop
    // does, processes the finished job and returns its document's attributes.
    static std::map<std::string, std::string> processed(int jobId) {
        copyToTemp(jobId);
        EXPECT_EQ(processResult(jobId), 0);
        return elementAttributes(activityPath(jobId), "document");
    }
};

TEST_F(SpoolMeasurementJobTest, CompressedJobsAreMeasuredByTheirContent) {
    TestPage a4, red;
    red.paint = redBox();
    std::vector<TestPage> twelve(12, a4);
    twelve[0] = twelve[4] = twelve[11] = red;
    ASSERT_TRUE(writeDocument("/tmp/twelve.pdf", makePostScript(twelve), true));
    ASSERT_TRUE(writeDocument("/tmp/three.ps", makePostScript({a4, a4, a4}), false));
    struct Case {
        const char* name;
        std::string file, format;
        bool colourDetection;
        std::map<std::string, std::string> expected;
    };
    const Case cases[] = {
        {"12-page PDF with 3 colour pages", "/tmp/twelve.pdf", "application/pdf", true,
         {{"pages", "12"}, {"colorsheets", "3"}, {"width", "2099"}, {"length", "2970"}, {"username", "alice"}}},
        {"3-page PostScript", "/tmp/three.ps", "application/postscript", true,
         {{"pages", "3"}, {"colorsheets", "0"}, {"width", "2099"}, {"length", "2970"}}},
        {"3-page PostScript counted without the kit", "/tmp/three.ps", "application/postscript", false,
         {{"pages", "3"}, {"colorsheets", "-1"}}},
        {"12-page PDF counted without the kit", "/tmp/twelve.pdf", "application/pdf", false,
         {{"pages", "12"}, {"colorsheets", "-1"}}},
    };
    for (const auto& c : cases) {
        Preferences().setValue(QUORIX_SECTION, "disablecolordetection", c.colourDetection ? "false" : "true");
        int jobId = submitCompressed(c.file, c.format);
        ASSERT_GT(jobId, 0) << c.name;
        ASSERT_TRUE(CupsScheduler::waitCompleted(jobId, 20));
        // What the test is about: CUPS kept the document compressed.
        ASSERT_EQ(readFile("/var/spool/cups/" + spoolName(jobId, 1)).substr(0, 2), "\x1f\x8b") << c.name;
        auto document = processed(jobId);
        ASSERT_FALSE(document.empty()) << c.name;
        for (const auto& [key, value] : c.expected) EXPECT_EQ(document[key], value) << c.name << ": " << key;
        EXPECT_FALSE(fileExists(QUORIX_TEMP_FOLDER + spoolName(jobId, 1))) << c.name;
    }
}

// Two documents that each declare two billion pages, two copies: the
// counts saturate instead of wrapping.
TEST_F(SpoolMeasurementJobTest, DeclaredPageCountsSaturate) {
    Preferences().setValue(QUORIX_SECTION, "disablecolordetection", "true");
    const std::string huge = "%!PS-Adobe-3.0\n%%Pages: 2000000000\n%%EndComments\nshowpage\n%%EOF\n";
    writeFile("/tmp/first.ps", huge);
    writeFile("/tmp/second.ps", huge);
    int jobId = CupsScheduler::submit("Q1", {"/tmp/first.ps", "/tmp/second.ps"}, {"-n", "2"});
    ASSERT_GT(jobId, 0);
    auto document = processed(jobId);
    ASSERT_FALSE(document.empty());
    // Two copies of them: copies x pages stays a count.
    EXPECT_EQ(document["pages"], std::to_string(INT_MAX / 2));
    EXPECT_EQ(document["copies"], "2");
}

// Jobs on the raw queue that were billed too low: a first document the kit
// cannot read switched colour off for the whole job, text was one page, and
// the size was the first page's. Each document is measured on its own, text
// by its lines, and the size is the one most pages were printed on.
TEST_F(SpoolMeasurementJobTest, RawQueueJobsAreBilledForWhatTheyPrint) {
    TestPage red, a4, a3;
    red.paint = redBox();
    a3.width = 842;
    a3.height = 1191;
    ASSERT_TRUE(writeDocument("/tmp/ten-colour-pages.pdf", makePostScript(std::vector<TestPage>(10, red)), true));
    std::vector<TestPage> a4ThenA3(10, a3);
    a4ThenA3[0] = a4;
    ASSERT_TRUE(writeDocument("/tmp/a4-then-a3.pdf", makePostScript(a4ThenA3), true));
    ASSERT_TRUE(writeDocument("/tmp/one-a4.ps", makePostScript({red}), false));
    ASSERT_TRUE(writeDocument("/tmp/three-a3.ps", makePostScript({a3, a3, a3}), false));
    writeFile("/tmp/note.txt", "Please print the report below.\nThanks\n");
    std::string longText;
    for (int line = 1; line <= 700; ++line) longText += "line " + std::to_string(line) + " of a long listing\n";
    writeFile("/tmp/listing.txt", longText);
    CommandResult png = runCommand({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=png16m", "-r10",
                                    "-o", "/tmp/picture.png", "/tmp/one-a4.ps"});
    ASSERT_EQ(png.exitStatus, 0) << png.output;
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::map<std::string, std::string> expected;
    };
    const Case cases[] = {
        {"a text note before ten colour pages", {"/tmp/note.txt", "/tmp/ten-colour-pages.pdf"},
         {{"pages", "11"}, {"colorsheets", "10"}, {"width", "2099"}, {"length", "2970"}}},
        // The colour picture prints a page of its own.
        {"a picture before ten colour pages", {"/tmp/picture.png", "/tmp/ten-colour-pages.pdf"},
         {{"pages", "11"}, {"colorsheets", "11"}, {"width", "2099"}, {"length", "2970"}}},
        {"700 lines of text", {"/tmp/listing.txt"}, {{"pages", "12"}, {"colorsheets", "0"}}},
        {"one A4 page and nine A3 pages", {"/tmp/a4-then-a3.pdf"},
         {{"pages", "10"}, {"colorsheets", "0"}, {"width", "2970"}, {"length", "4201"}}},
        {"an A4 document and a three-page A3 document", {"/tmp/one-a4.ps", "/tmp/three-a3.ps"},
         {{"pages", "4"}, {"colorsheets", "1"}, {"width", "2970"}, {"length", "4201"}}},
    };
    for (const auto& c : cases) {
        int jobId = CupsScheduler::submit("Q1", c.files);
        ASSERT_GT(jobId, 0) << c.name;
        auto document = processed(jobId);
        ASSERT_FALSE(document.empty()) << c.name;
        for (const auto& [key, value] : c.expected) EXPECT_EQ(document[key], value) << c.name << ": " << key;
    }
}

}  // namespace
