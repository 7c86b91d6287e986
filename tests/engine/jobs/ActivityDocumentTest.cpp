#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "ActivityDocument.h"
#include "IPPPrinterManager.h"
#include "Preferences.h"
#include "Sandbox.h"
#include "XmlUtil.h"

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

// Texts from a job's document and from CUPS are not always UTF-8 and may
// hold control bytes: the document is still XML the server can read, with
// Latin-1 bytes read as such.
TEST_F(ActivityDocumentTest, OutsideTextAlwaysMakesWellFormedXml) {
    activity_process_t record = sampleRecord();
    snprintf(record.printer.name, sizeof record.printer.name, "Q\x01\xff");
    ActivityValues v = sampleValues();
    v.documentName = "Jos\xe9 \x02report\x1b[0m\tv2\r\n";  // a Latin-1 %%Creator, terminal escapes
    v.application = "Caf\xc3\xa9 \xe2\x82\xac \xef\xbf\xbe";     // UTF-8 stays, U+FFFE is no XML character
    v.userName = "bob\x07\xc3";                                // a bell and a cut-off UTF-8 sequence
    v.mediaType = "\xed\xa0\x80";                              // an encoded surrogate is no UTF-8
    std::string text = build(record, v);

    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "activity.xml", nullptr, 0);
    ASSERT_NE(doc, nullptr) << text;
    xmlNodePtr activity = xmlDocGetRootElement(doc)->children;
    xmlNodePtr document = activity->children;
    xmlNodePtr billing = document->next;
    auto attribute = [](xmlNodePtr node, const char* name) {
        xmlChar* value = xmlGetProp(node, BAD_CAST name);
        std::string result = value ? reinterpret_cast<const char*>(value) : "(none)";
        xmlFree(value);
        return result;
    };
    EXPECT_EQ(attribute(document, "name"), "Jos\xc3\xa9 report[0m\tv2\r\n");
    EXPECT_EQ(attribute(activity, "application"), "Caf\xc3\xa9 \xe2\x82\xac ");
    EXPECT_EQ(attribute(document, "username"), "bob\xc3\x83");
    EXPECT_EQ(attribute(document, "devicename"), "Q\xc3\xbf");
    EXPECT_EQ(attribute(document, "device"), "Q\xc3\xbf");
    EXPECT_EQ(attribute(billing, "medianame"), "\xc3\xad\xc2\xa0\xc2\x80");
    xmlFreeDoc(doc);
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
    // A job whose id CUPS gave again never replaces a document not uploaded yet.
    ASSERT_TRUE(manager.saveActivityFile(42, second));
    EXPECT_EQ(readFile(std::string(QUORIX_ACTIVITIES_FOLDER) + "activity_42.xml"), text);
    EXPECT_EQ(readFile(std::string(QUORIX_ACTIVITIES_FOLDER) + "activity_42_2.xml"), second);
    CommandResult listing = runCommand({"ls", "-a", QUORIX_ACTIVITIES_FOLDER});
    EXPECT_EQ(listing.output, ".\n..\nactivity_42.xml\nactivity_42_2.xml\n");
}

}  // namespace
