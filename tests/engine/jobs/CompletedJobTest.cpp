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

class CompletedJobTest : public ActivityJobTest {
protected:
    // Prints the files on Q1 (one job), waits for the job to finish, copies
    // its data files into the Temp folder as the tracking loop does, and
    // processes it.
    int printAndProcess(const std::string& file, const std::vector<std::string>& options) {
        return printAndProcess(std::vector<std::string>{file}, options);
    }
    int printAndProcess(const std::vector<std::string>& files, const std::vector<std::string>& options) {
        int jobId = printAndCopy(files, options);
        return process(jobId);
    }
    int process(int jobId) {
        EXPECT_EQ(processResult(jobId), kJobHandled);
        return jobId;
    }
};

TEST_F(CompletedJobTest, RealJobsBecomeActivities) {
    TestPage a4, letter, red, grey;
    letter.width = 612;
    letter.height = 792;
    red.paint = redBox();
    grey.paint = greyAndRichBlack();
    struct Case {
        const char* name;
        std::string file;
        std::string content;
        std::vector<std::string> options;
        std::map<std::string, std::string> expected;
    };
    writeFile("/tmp/notes.txt", "just some text\nfor the printer\n");
    // Twenty red pages, then an error; its own comment claims one page.
    std::string failing = makePostScript(std::vector<TestPage>(20, red));
    failing.replace(failing.find("%%Pages: 20"), 11, "%%Pages: 1");
    failing.insert(failing.rfind("%%EOF"), "nosuchoperatorhere\n");
    const std::vector<Case> cases = {
        {"A4 PostScript with one red page", "/tmp/three.ps", makePostScript({a4, red, a4}), {"-U", "alice"},
         {{"pages", "3"}, {"colorsheets", "1"}, {"color", "1"}, {"copies", "1"}, {"duplex_count", "0"},
          {"width", "2099"}, {"length", "2970"}, {"username", "alice"}, {"name", "three.ps"}}},
        {"Letter PDF, two copies", "/tmp/five.pdf", makePostScript({letter, letter, letter, letter, letter}), {"-n", "2"},
         {{"pages", "5"}, {"colorsheets", "0"}, {"copies", "2"}, {"width", "2159"}, {"length", "2794"},
          {"username", "root"}}},
        {"two-sided", "/tmp/four.ps", makePostScript({a4, a4, a4, a4}), {"-o", "sides=two-sided-long-edge"},
         {{"pages", "4"}, {"duplex_count", "2"}, {"copies", "1"}}},
        {"greys and rich black only", "/tmp/grey.pdf", makePostScript({grey, grey}), {"-t", "Greys"},
         {{"pages", "2"}, {"colorsheets", "0"}, {"color", "0"}, {"name", "Greys"}}},
        {"an error after twenty pages: the pages printed count", "/tmp/failing.ps", failing, {},
         {{"pages", "20"}, {"colorsheets", "20"}, {"copies", "1"}}},
        {"plain text: the kit fails, pages are counted", "/tmp/notes.txt", "", {},
         {{"pages", "1"}, {"colorsheets", "0"}, {"copies", "1"}, {"name", "notes.txt"}}},
    };
    for (const auto& c : cases) {
        if (!c.content.empty()) {
            ASSERT_TRUE(writeDocument(c.file, c.content, c.file.find(".pdf") != std::string::npos));
        }
        int jobId = printAndProcess(c.file, c.options);
        auto document = elementAttributes(activityPath(jobId), "document");
        ASSERT_FALSE(document.empty()) << c.name;
        for (const auto& [key, value] : c.expected) EXPECT_EQ(document[key], value) << c.name << ": " << key;
        EXPECT_EQ(document["devicename"], "\\\\sbx-host\\Q1");
        EXPECT_EQ(document["deviceid"], "dev-1");
        auto activity = elementAttributes(activityPath(jobId), "activity");
        EXPECT_EQ(activity["jobid"], std::to_string(jobId));
        EXPECT_EQ(activity["status"], "pending");
        EXPECT_EQ(activity["jobuuid"].size(), 36u) << c.name;
        EXPECT_FALSE(fileExists(QUORIX_TEMP_FOLDER + spoolName(jobId, 1))) << c.name;
    }
}

TEST_F(CompletedJobTest, WithoutColourDetection) {
    Preferences().setValue(QUORIX_SECTION, "disablecolordetection", "TRUE");
    TestPage red;
    red.paint = redBox();
    for (const char* file : {"/tmp/red.ps", "/tmp/red.pdf"}) {
        ASSERT_TRUE(writeDocument(file, makePostScript({red, red, red}), std::string(file).find(".pdf") != std::string::npos));
        int jobId = printAndProcess(file, {});
        auto document = elementAttributes(activityPath(jobId), "document");
        EXPECT_EQ(document["pages"], "3") << file;
        EXPECT_EQ(document["colorsheets"], "-1") << file;
        EXPECT_EQ(document["color"], "0") << file;
    }
}

TEST_F(CompletedJobTest, JobsLeftOutAndDebugMode) {
    ASSERT_TRUE(writeDocument("/tmp/one.ps", makePostScript({TestPage()}), false));

    // Below the minimum size: no document, copies gone.
    Preferences().setValue(QUORIX_SECTION, "ignorejobslessthan", "100000");
    int small = printAndProcess("/tmp/one.ps", {});
    EXPECT_FALSE(fileExists(activityPath(small)));
    EXPECT_FALSE(fileExists(QUORIX_TEMP_FOLDER + spoolName(small, 1)));
    EXPECT_TRUE(waitForSyslog("ignoring job less than min size " + std::to_string(small), 5));
    Preferences().setValue(QUORIX_SECTION, "ignorejobslessthan", "0");

    // A CUPS command job: no document.
    writeFile("/tmp/command.test",
              "{\n OPERATION Print-Job\n GROUP operation-attributes-tag\n ATTR charset attributes-charset utf-8\n"
              " ATTR naturalLanguage attributes-natural-language en\n ATTR uri printer-uri $uri\n"
              " ATTR name requesting-user-name root\n"
              " ATTR mimeMediaType document-format application/vnd.cups-command\n FILE $filename\n"
              " STATUS successful-ok\n}\n");
    writeFile("/tmp/command.txt", "#CUPS-COMMAND\nReportLevels\n");
    Preferences::g_LogMask = 6;
    CommandResult sent = runCommand({"ipptool", "-f", "/tmp/command.txt", "ipp://localhost:631/printers/Q1", "/tmp/command.test"});
    ASSERT_EQ(sent.exitStatus, 0) << sent.output;
    int command = small + 1;
    ASSERT_TRUE(CupsScheduler::waitCompleted(command, 20));
    process(command);
    EXPECT_FALSE(fileExists(activityPath(command)));
    EXPECT_TRUE(waitForSyslog("ignoring cups command job " + std::to_string(command), 5));

    // Debug mode keeps the copies.
    Preferences().setValue(QUORIX_SECTION, "debugmode", "true");
    int kept = printAndProcess("/tmp/one.ps", {});
    EXPECT_TRUE(fileExists(activityPath(kept)));
    EXPECT_TRUE(fileExists(QUORIX_TEMP_FOLDER + spoolName(kept, 1)));
}

// Submits a job with exactly these job attributes (ipptool lines).
int submitWithAttributes(const std::string& file, const std::string& jobAttributes) {
    writeFile("/tmp/job.test",
              "{\n OPERATION Print-Job\n GROUP operation-attributes-tag\n ATTR charset attributes-charset utf-8\n"
              " ATTR naturalLanguage attributes-natural-language en\n ATTR uri printer-uri $uri\n"
              " ATTR name requesting-user-name root\n ATTR name job-name \"Quarterly report\"\n"
              " ATTR mimeMediaType document-format application/postscript\n"
              " GROUP job-attributes-tag\n" + jobAttributes + " FILE $filename\n STATUS successful-ok\n"
              " EXPECT job-id OF-TYPE integer\n DISPLAY job-id\n}\n");
    CommandResult sent = runCommand({"ipptool", "-t", "-f", file, "ipp://localhost:631/printers/Q1", "/tmp/job.test"});
    EXPECT_EQ(sent.exitStatus, 0) << sent.output;
    size_t at = sent.output.find("job-id (integer) = ");
    return at == std::string::npos ? -1 : atoi(sent.output.c_str() + at + 19);
}

TEST_F(CompletedJobTest, MacAttributesDecide) {
    TestPage red, plain;
    red.paint = redBox();
    ASSERT_TRUE(writeDocument("/tmp/five.ps", makePostScript({red, plain, plain, plain, plain}), false));
    struct Case {
        const char* name;
        std::string attributes;
        std::map<std::string, std::string> document;
        std::map<std::string, std::string> activity;
    };
    const Case cases[] = {
        {"copies and sides from the Mac print settings",
         " ATTR name com.apple.print.PrintSettings.PMCopies..n. 2\n"
         " ATTR name com.apple.print.PrintSettings.PMTotalSidesImaged..n. 10\n"
         " ATTR name com.apple.print.JobInfo.PMJobOwner alice\n"
         " ATTR name com.apple.print.JobInfo.PMApplicationName TextEdit\n"
         " ATTR name com.apple.print.JobInfo.PMJobName report.pdf\n"
         " ATTR name HPAutoScaling A4\n ATTR keyword Media Letter\n ATTR name MediaType Plain\n",
         {{"copies", "2"}, {"pages", "5"}, {"colorsheets", "2"}, {"username", "alice"}, {"name", "Quarterly report"},
          {"pagesizeref", "A4"}},
         {{"application", "TextEdit"}}},
        {"a grey colour model prints no colour", " ATTR integer copies 3\n ATTR name ColorModel Gray\n",
         {{"copies", "3"}, {"pages", "5"}, {"colorsheets", "0"}, {"color", "0"}, {"username", "root"}}, {}},
        {"a job without copies prints one copy of every page", "",
         {{"copies", "1"}, {"pages", "5"}, {"colorsheets", "1"}}, {}},
    };
    for (const auto& c : cases) {
        int jobId = submitWithAttributes("/tmp/five.ps", c.attributes);
        ASSERT_GT(jobId, 0) << c.name;
        ASSERT_TRUE(CupsScheduler::waitCompleted(jobId, 20));
        writeFile(QUORIX_TEMP_FOLDER + spoolName(jobId, 1), readFile("/var/spool/cups/" + spoolName(jobId, 1)));
        process(jobId);
        auto document = elementAttributes(activityPath(jobId), "document");
        for (const auto& [key, value] : c.document) EXPECT_EQ(document[key], value) << c.name << ": " << key;
        auto activity = elementAttributes(activityPath(jobId), "activity");
        for (const auto& [key, value] : c.activity) EXPECT_EQ(activity[key], value) << c.name << ": " << key;
        auto billing = elementAttributes(activityPath(jobId), "billing");
        if (c.attributes.find("MediaType") != std::string::npos) {
            EXPECT_EQ(billing["medianame"], "Plain");
        }
    }
}

// The copies and the sides a document asks for in its own code count where
// the job itself names none; the kit's colour pages already count them.
TEST_F(CompletedJobTest, CopiesAndDuplexTheDocumentAsksFor) {
    TestPage red, plain;
    red.paint = redBox();
    ASSERT_TRUE(writeDocument("/tmp/asks.ps",
                              makePostScript({red, plain, plain, plain}, "", "<< /NumCopies 2 /Duplex true >> setpagedevice"),
                              false));
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::map<std::string, std::string> expected;
    };
    const Case cases[] = {
        {"no copies or sides of the job's own", {},
         {{"copies", "2"}, {"pages", "4"}, {"colorsheets", "2"}, {"duplex_count", "4"}}},
        {"the job's copies decide", {"-n", "3"},
         {{"copies", "3"}, {"pages", "4"}, {"colorsheets", "6"}, {"duplex_count", "6"}}},
        {"the job's sides decide", {"-o", "sides=one-sided"},
         {{"copies", "2"}, {"pages", "4"}, {"colorsheets", "2"}, {"duplex_count", "0"}}},
        {"both the job's", {"-n", "3", "-o", "sides=one-sided"},
         {{"copies", "3"}, {"pages", "4"}, {"colorsheets", "6"}, {"duplex_count", "0"}}},
    };
    for (const auto& c : cases) {
        int jobId = printAndProcess("/tmp/asks.ps", c.options);
        auto document = elementAttributes(activityPath(jobId), "document");
        for (const auto& [key, value] : c.expected) EXPECT_EQ(document[key], value) << c.name << ": " << key;
    }
}

// lp a b (and Create-Job with several documents) makes one job of several
// data files: every one is measured and every copy goes.
TEST_F(CompletedJobTest, EveryDocumentOfAJobCounts) {
    TestPage a4, letter, red;
    letter.width = 612;
    letter.height = 792;
    red.paint = redBox();
    std::vector<TestPage> twelve(12, a4);
    twelve[3] = twelve[8] = red;
    ASSERT_TRUE(writeDocument("/tmp/twelve.pdf", makePostScript(twelve), true));
    ASSERT_TRUE(writeDocument("/tmp/five.ps", makePostScript({letter, letter, red, letter, letter}), false));
    ASSERT_TRUE(writeDocument("/tmp/one.ps", makePostScript({a4}), false));
    ASSERT_TRUE(writeDocument("/tmp/three.ps", makePostScript({a4, a4, a4}), false));
    struct Case {
        const char* name;
        bool colourDetection;
        std::vector<std::string> files;
        std::map<std::string, std::string> expected;
    };
    const Case cases[] = {
        {"12 and 5 pages", true, {"/tmp/twelve.pdf", "/tmp/five.ps"},
         {{"pages", "17"}, {"colorsheets", "3"}, {"width", "2099"}, {"length", "2970"}}},
        {"1, 1 and 3 pages", true, {"/tmp/one.ps", "/tmp/one.ps", "/tmp/three.ps"}, {{"pages", "5"}}},
        {"1, 1 and 3 pages, counted without the kit", false, {"/tmp/one.ps", "/tmp/one.ps", "/tmp/three.ps"},
         {{"pages", "5"}, {"colorsheets", "-1"}}},
    };
    for (const auto& c : cases) {
        Preferences().setValue(QUORIX_SECTION, "disablecolordetection", c.colourDetection ? "false" : "true");
        int jobId = printAndProcess(c.files, {});
        auto document = elementAttributes(activityPath(jobId), "document");
        for (const auto& [key, value] : c.expected) EXPECT_EQ(document[key], value) << c.name << ": " << key;
        EXPECT_EQ(tempFiles(), std::vector<std::string>{}) << c.name;
    }
}

// Counts a document declares can be absurd; multiplied by the copies they
// stop at the largest count instead of wrapping: copies x pages is held to
// a count, and colour pages to the pages billed.
TEST_F(CompletedJobTest, DeclaredCountsSaturateInsteadOfWrapping) {
    std::string huge = makePostScript({TestPage()});
    huge.replace(huge.find("%%Pages: 1"), 10, "%%Pages: 2000000000");
    ASSERT_TRUE(writeDocument("/tmp/huge.ps", huge, false));
    TestPage red;
    red.paint = redBox();
    ASSERT_TRUE(writeDocument("/tmp/many.ps", makePostScript(std::vector<TestPage>(22, red), "",
                                                             "<< /NumCopies 9999 >> setpagedevice"),
                              false));
    struct Case {
        const char* name;
        bool colourDetection;
        std::string file;
        std::vector<std::string> options;
        std::map<std::string, std::string> expected;
    };
    const Case cases[] = {
        {"two billion pages, two copies, two-sided", false, "/tmp/huge.ps", {"-n", "2", "-o", "sides=two-sided-long-edge"},
         {{"copies", "2"}, {"pages", std::to_string(INT_MAX / 2)}, {"duplex_count", std::to_string(INT_MAX / 2)}}},
        {"colour pages times the document's and the job's copies", true, "/tmp/many.ps", {"-n", "9999"},
         {{"copies", "9999"}, {"pages", "22"}, {"colorsheets", std::to_string(22 * 9999)}}},
    };
    for (const auto& c : cases) {
        Preferences().setValue(QUORIX_SECTION, "disablecolordetection", c.colourDetection ? "false" : "true");
        int jobId = printAndProcess(c.file, c.options);
        auto document = elementAttributes(activityPath(jobId), "document");
        for (const auto& [key, value] : c.expected) EXPECT_EQ(document[key], value) << c.name << ": " << key;
    }
}

// An answer that carries no job never becomes a document, and a job that
// cannot be asked about now keeps its copies for another attempt.
TEST_F(CompletedJobTest, NoDocumentWithoutTheJobsAttributes) {
    Preferences::g_LogMask = 3;
    EXPECT_EQ(processResult(999), kJobHandled) << "a job CUPS does not know is done with";
    EXPECT_FALSE(fileExists(activityPath(999)));
    EXPECT_TRUE(waitForSyslog("job 999 is not known to cups, no activity", 5));

    ASSERT_TRUE(writeDocument("/tmp/two.ps", makePostScript({TestPage(), TestPage()}), false));
    int jobId = printAndCopy({"/tmp/two.ps"}, {});
    CupsScheduler::stop();
    EXPECT_EQ(processResult(jobId), kJobNoConnection);
    EXPECT_FALSE(fileExists(activityPath(jobId)));
    EXPECT_TRUE(fileExists(QUORIX_TEMP_FOLDER + spoolName(jobId, 1))) << "kept for the next attempt";

    ASSERT_TRUE(CupsScheduler::start(queues()));
    process(jobId);
    EXPECT_EQ(elementAttributes(activityPath(jobId), "document")["pages"], "2");
    EXPECT_EQ(tempFiles(), std::vector<std::string>{});
}

// With a commit step the document is published only once the step has
// recorded the job, and not at all when it could not.
int g_commitCalls = 0;
std::string g_seenAtCommit;
bool commitRefused(int jobId) {
    ++g_commitCalls;
    g_seenAtCommit = (fileExists(kActivities + "activity_" + std::to_string(jobId) + ".partial") ? "draft" : "none");
    g_seenAtCommit += fileExists(kActivities + "activity_" + std::to_string(jobId) + ".xml") ? "+published" : "";
    return false;
}
bool commitAccepted(int jobId) {
    commitRefused(jobId);
    return true;
}

TEST_F(CompletedJobTest, DocumentPublishedOnlyAfterItsCommit) {
    ASSERT_TRUE(writeDocument("/tmp/one.ps", makePostScript({TestPage()}), false));
    int jobId = printAndCopy({"/tmp/one.ps"}, {});
    EXPECT_EQ(processResult(jobId, commitRefused), kJobNotSaved);
    EXPECT_EQ(g_commitCalls, 1);
    EXPECT_EQ(g_seenAtCommit, "draft");
    EXPECT_FALSE(fileExists(activityPath(jobId)));

    IPPPrinterManager::copySpoolFile(jobId);  // the measurement used the first copy up
    EXPECT_EQ(processResult(jobId, commitAccepted), kJobHandled);
    EXPECT_EQ(g_commitCalls, 2);
    EXPECT_EQ(g_seenAtCommit, "draft");
    EXPECT_TRUE(fileExists(activityPath(jobId)));
    EXPECT_EQ(tempFiles(), std::vector<std::string>{});
}

}  // namespace
