#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "ActivityDocument.h"
#include "IPPPrinterManager.h"
#include "Preferences.h"
#include "Sandbox.h"

using namespace qxtest;

namespace {

activity_process_t sampleRecord() {
    activity_process_t record{};
    record.jobId = 42;
    snprintf(record.printer.name, sizeof record.printer.name, "\\\\office\\Q1");
    snprintf(record.printer.deviceId, sizeof record.printer.deviceId, "dev-7");
    snprintf(record.computerName, sizeof record.computerName, "office");
    return record;
}

ActivityValues sampleValues() {
    ActivityValues v{};
    v.application = "TextEdit";
    v.jobUuid = "urn:uuid:abc-123";
    v.documentName = "Report & \"Plan\"";
    v.userName = "alice";
    v.dateText = "2012/10/5 9:3:0";
    v.mediaOption = nullptr;
    v.media = "A4";
    v.mediaType = nullptr;
    v.width = 2100;
    v.length = 2970;
    v.copies = 2;
    v.sheets = 3;
    v.colorSheets = -1;
    v.duplexCount = 3;
    return v;
}

std::string build(const activity_process_t& record, const ActivityValues& values) {
    char* text = buildActivityDocument(&record, values);
    std::string result = text ? text : "(null)";
    free(text);
    return result;
}

class ActivityDocumentTest : public ::testing::Test {
protected:
    void SetUp() override {
        QX_REQUIRE_SANDBOX();
        makeDirs("/Applications/Quorix");
    }
};

TEST_F(ActivityDocumentTest, ExactText) {
    EXPECT_EQ(build(sampleRecord(), sampleValues()),
              "<?xml version=\"1.0\"?>\n<activities><activity id=\"\" type=\"print\" status=\"pending\" server=\"\" "
              "source=\"quorixtrackingmac\" devserial=\"\" application=\"TextEdit\" flags=\"\" jobid=\"42\" "
              "jobuuid=\"abc-123\"><document name=\"Report &amp; &quot;Plan&quot;\" deviceid=\"dev-7\" "
              "devicename=\"\\\\office\\Q1\" username=\"alice\" machinename=\"office\" datetime=\"2012/10/5 9:3:0\" "
              "width=\"2100\" length=\"2970\" copies=\"2\" pages=\"3\" colorsheets=\"-1\" color=\"0\" "
              "duplex_count=\"3\" device=\"\\\\office\\Q1\" pagesizeref=\"A4\"></document><billing projectnumber=\"\" "
              "phasenumber=\"\" billcodename=\"\" medianame=\"\" notes=\"\"></billing></activity></activities>\n");
}

TEST_F(ActivityDocumentTest, OptionalValues) {
    ActivityValues v = sampleValues();
    v.jobUuid = nullptr;
    v.userName = nullptr;
    v.media = nullptr;
    v.colorSheets = 4;
    std::string text = build(sampleRecord(), v);
    EXPECT_EQ(text.find("jobuuid"), std::string::npos);
    EXPECT_NE(text.find("username=\"\""), std::string::npos);
    EXPECT_NE(text.find("pagesizeref=\"\""), std::string::npos);
    EXPECT_NE(text.find("colorsheets=\"4\" color=\"1\""), std::string::npos);

    v.jobUuid = "plain-id";
    v.mediaOption = "Letter";
    v.media = "A4";
    text = build(sampleRecord(), v);
    EXPECT_NE(text.find("jobuuid=\"plain-id\""), std::string::npos);
    EXPECT_NE(text.find("pagesizeref=\"Letter\""), std::string::npos);
}

TEST_F(ActivityDocumentTest, ForcedUserName) {
    Preferences().setValue(QUORIX_SECTION, "forceusername", "billing");
    std::string text = build(sampleRecord(), sampleValues());
    EXPECT_NE(text.find("username=\"billing\""), std::string::npos);
    EXPECT_TRUE(waitForSyslog("force activity username to billing", 5));
}

TEST_F(ActivityDocumentTest, SavedWholeUnderItsFinalName) {
    IPPPrinterManager manager("", "");
    char text[] = "<?xml version=\"1.0\"?>\n<activities/>\n";
    errno = 0;
    EXPECT_FALSE(manager.saveActivityFile(42, text));  // no Activities folder
    EXPECT_EQ(errno, ENOENT);

    makeDirs(QUORIX_ACTIVITIES_FOLDER);
    ASSERT_TRUE(manager.saveActivityFile(42, text));
    char second[] = "<?xml version=\"1.0\"?>\n<activities>2</activities>\n";
    ASSERT_TRUE(manager.saveActivityFile(42, second));  // the same job id replaces the file
    EXPECT_EQ(readFile(std::string(QUORIX_ACTIVITIES_FOLDER) + "activity_42.xml"), second);
    CommandResult listing = runCommand({"ls", "-a", QUORIX_ACTIVITIES_FOLDER});
    EXPECT_EQ(listing.output, ".\n..\nactivity_42.xml\n");
}

}  // namespace
