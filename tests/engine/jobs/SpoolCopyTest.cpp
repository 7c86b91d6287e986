// Copies of spool data files in the billing popup's Temp folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "EngineTestSupport.h"

using namespace qxtest;
using namespace enginetest;

namespace {

const std::string kSpool = QUORIX_CUPS_SPOOL_FOLDER;
const std::string kTemp = QUORIX_TEMP_FOLDER;

class SpoolCopyTest : public ::testing::Test {
protected:
    void SetUp() override {
        QX_REQUIRE_SANDBOX();
        ASSERT_TRUE(makeDirs(kTemp));
        Preferences::g_LogMask = 7;
    }
    static int copyLines(int job) { return logLinesContaining("copying spool file " + std::to_string(job)); }
};

TEST_F(SpoolCopyTest, CopiesEveryDataFileWhoseSizeDiffers) {
    writeFile(kSpool + "d00042-001", "first document");
    writeFile(kSpool + "d00042-002", "second");
    EXPECT_FALSE(IPPPrinterManager::copySpoolFile(42));
    EXPECT_EQ(readFile(kTemp + "d00042-001"), "first document");
    EXPECT_EQ(readFile(kTemp + "d00042-002"), "second");
    EXPECT_EQ(copyLines(42), 2);

    EXPECT_FALSE(IPPPrinterManager::copySpoolFile(42));
    EXPECT_EQ(copyLines(42), 2) << "unchanged files are not copied again";

    writeFile(kSpool + "d00042-002", "second, grown");
    IPPPrinterManager::copySpoolFile(42);
    EXPECT_EQ(readFile(kTemp + "d00042-002"), "second, grown");
    EXPECT_EQ(copyLines(42), 3);

    struct stat st;
    ASSERT_EQ(stat((kTemp + "d00042-001").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "print data stays private";
    EXPECT_EQ(access((kTemp + ".d00042-001." + std::to_string(getpid()) + ".part").c_str(), F_OK), -1);
}

TEST_F(SpoolCopyTest, EmptyMissingAndLongIds) {
    writeFile(kSpool + "d00007-001", "");
    EXPECT_FALSE(IPPPrinterManager::copySpoolFile(7));
    EXPECT_FALSE(fileExists(kTemp + "d00007-001")) << "an empty spool file equals a missing copy";
    EXPECT_EQ(copyLines(7), 0);

    EXPECT_FALSE(IPPPrinterManager::copySpoolFile(8)) << "no spool files and no copy";
    writeFile(kTemp + "d00008-001", "copy kept after the job's files went");
    EXPECT_TRUE(IPPPrinterManager::copySpoolFile(8));

    writeFile(kSpool + "d123456-001", "big id");
    IPPPrinterManager::copySpoolFile(123456);
    EXPECT_EQ(readFile(kTemp + "d123456-001"), "big id");
}

TEST_F(SpoolCopyTest, LinkUnderTheCopyNameIsReplacedNotFollowed) {
    writeFile("/tmp/victim", "keep me");
    ASSERT_EQ(symlink("/tmp/victim", (kTemp + "d00050-001").c_str()), 0);
    writeFile(kSpool + "d00050-001", "spooled data");
    IPPPrinterManager::copySpoolFile(50);
    EXPECT_EQ(readFile("/tmp/victim"), "keep me");
    struct stat st;
    ASSERT_EQ(lstat((kTemp + "d00050-001").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile(kTemp + "d00050-001"), "spooled data");
}

TEST_F(SpoolCopyTest, SimpleCopyOfTheFirstFile) {
    writeFile(kSpool + "d00061-001", "one");
    writeFile(kSpool + "d00061-002", "two");
    EXPECT_EQ(copySpoolFile(61), 1);
    EXPECT_EQ(readFile(kTemp + "d00061-001"), "one");
    EXPECT_FALSE(fileExists(kTemp + "d00061-002"));
    EXPECT_EQ(copySpoolFile(62), 1) << "a missing file is no failure";
}

class NewJobSpoolCopyTest : public CupsSchedulerTest {
protected:
    void SetUp() override {
        CupsSchedulerTest::SetUp();
        ASSERT_TRUE(makeDirs(kTemp));
        Preferences::g_LogMask = 7;
    }
    static std::string copyOf(int job) {
        char name[32];
        snprintf(name, sizeof name, "d%.5d-001", job);
        return kTemp + name;
    }
};

TEST_F(NewJobSpoolCopyTest, EveryNewJobOfATrackedQueue) {
    int handled = printJob("Q1");
    printer_t printers[3] = {queueRecord("Q1"), queueRecord("Q2"), queueRecord("Q3")};
    printers[0].lastJobId = handled;
    printers[2].tracked = false;
    int a = printJob("Q1");
    int b = holdJob("Q1");
    int c = printJob("Q2");
    int untracked = printJob("Q3");

    CupsJobList list;
    ASSERT_TRUE(list.read());
    auto copied = IPPPrinterManager::copyListedSpoolFiles(printers, 3, list);
    ASSERT_EQ(copied.size(), 3u);
    for (int job : {a, b, c}) EXPECT_TRUE(fileExists(copyOf(job))) << job;
    // Beside each copy, the job's attributes as CUPS gave them, root's alone.
    for (int job : {a, b, c}) {
        struct stat st;
        ASSERT_EQ(stat(IPPPrinterManager::keptAttributesPath(job).c_str(), &st), 0) << job;
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(IPPPrinterManager::keptJobState(b), IPP_JSTATE_HELD);
    EXPECT_EQ(IPPPrinterManager::keptJobState(a), IPP_JSTATE_COMPLETED);
    EXPECT_FALSE(fileExists(copyOf(handled))) << "at or below lastJobId";
    EXPECT_FALSE(fileExists(copyOf(untracked)));

    // Handled jobs keep their spool files in CUPS; their copies, once
    // processed and deleted, must not come back.
    printers[0].lastJobId = b;
    printers[1].lastJobId = c;
    for (int job : {a, b, c}) IPPPrinterManager::deleteSpoolCopies(job);
    ASSERT_TRUE(list.read());
    EXPECT_TRUE(IPPPrinterManager::copyListedSpoolFiles(printers, 3, list).empty());
    for (int job : {a, b, c}) EXPECT_FALSE(fileExists(copyOf(job))) << job;
    for (int job : {a, b, c}) EXPECT_FALSE(fileExists(IPPPrinterManager::keptAttributesPath(job))) << job;
}

}  // namespace
