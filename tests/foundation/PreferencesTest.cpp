/*
 * Tests Preferences, which reads and writes the XML preferences file at QUORIX_PREFERENCES_FILE
 * inside the sandbox, and its static LogMsg. SetUp deletes the file before each test and sets
 * g_LogMask to 3, under which level-3 messages are logged and level-6 ones are not; get() starts
 * with "unchanged" in its buffer so a read that writes nothing shows. Reading gives defaults for a
 * missing file, key or section, lets a later duplicate element win, replaces references and cuts
 * values to the caller's buffer, and sees any change to a file parsed before. setValue creates the
 * file, changes only the one element, stores values literally, refuses bad names and malformed
 * files, and replaces the file by rename.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "Preferences.h"
#include "Sandbox.h"

using namespace qxtest;

namespace {

const std::string kFile = QUORIX_PREFERENCES_FILE;

class PreferencesTest : public ::testing::Test {
protected:
    void SetUp() override {
        QX_REQUIRE_SANDBOX();
        makeDirs("/Applications/Quorix");
        unlink(kFile.c_str());
        Preferences::g_LogMask = 3;
    }
    std::string get(const char* key, const char* def) {
        // A sentinel: with a null default, getValue leaves the buffer as it was.
        char value[256] = "unchanged";
        EXPECT_TRUE(prefs.getValue(QUORIX_SECTION, key, value, def));
        return value;
    }
    Preferences prefs;
};

TEST_F(PreferencesTest, MissingFileGivesDefaults) {
    EXPECT_EQ(get("serverport", "80"), "80");
    EXPECT_EQ(get("serverport", nullptr), "unchanged");
    // Reading never creates the file.
    EXPECT_FALSE(fileExists(kFile));
}

TEST_F(PreferencesTest, ReadsValuesAsStored) {
    writeFile(kFile,
              "<?xml version=\"1.0\"?>\n<preferences>\n  <quorix>\n"
              "    <debugmode></debugmode>\n    <machinename/>\n"
              "    <serverport>81</serverport>\n    <serverport>82</serverport>\n"
              "    <forceusername>a&amp;b</forceusername>\n  </quorix>\n"
              "  <other><serveraddress>elsewhere</serveraddress></other>\n</preferences>\n");
    struct Case { const char* key; const char* def; const char* expected; };
    const Case cases[] = {
        {"debugmode", "false", ""},        // empty element: empty value, not the default
        {"machinename", "x", ""},
        {"serverport", "80", "82"},         // the later element wins
        {"forceusername", "", "a&b"},       // references are replaced
        {"serveraddress", "localhost", "localhost"},  // other sections are not read
    };
    for (const auto& c : cases) EXPECT_EQ(get(c.key, c.def), c.expected) << c.key;
}

// A file that has not changed for a while is kept parsed after its first
// read; every kind of change to it must still show at the next read.
TEST_F(PreferencesTest, ChangesToAFileReadBeforeAreSeen) {
    auto document = [](const char* port) {
        return std::string("<preferences><quorix><serverport>") + port + "</serverport></quorix></preferences>";
    };
    struct Case {
        const char* change;
        std::function<void()> apply;
        const char* expected;
    };
    const Case cases[] = {
        {"rewritten in place, same size, modification time put back",
         [&] {
             // The rewrite keeps the same size ("82" for "81") and puts both times back, so a
             // check of size and modification time alone would not see it.
             struct stat before;
             ASSERT_EQ(stat(kFile.c_str(), &before), 0);
             int fd = open(kFile.c_str(), O_WRONLY | O_TRUNC);
             ASSERT_GE(fd, 0);
             std::string text = document("82");
             ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
             close(fd);
             timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, kFile.c_str(), times, 0), 0);
         },
         "82"},
        {"replaced by rename", [&] { EXPECT_TRUE(prefs.setValue(QUORIX_SECTION, "serverport", "83")); }, "83"},
        {"removed", [&] { unlink(kFile.c_str()); }, "80"},
    };
    for (const auto& c : cases) {
        writeFile(kFile, document("81"));
        // The first read below parses the file and keeps it.
        sleep(3);  // long enough unchanged to be kept
        EXPECT_EQ(get("serverport", "80"), "81") << c.change;
        c.apply();
        EXPECT_EQ(get("serverport", "80"), c.expected) << c.change;
    }
}

TEST_F(PreferencesTest, ValueIsCutToTheReadersField) {
    writeFile(kFile, "<preferences><quorix><trackloglevel>1234567890123456</trackloglevel></quorix></preferences>");
    // Twelve bytes hold eleven characters and the terminating NUL, so "12345678901" is what is
    // left.
    char level[12];
    ASSERT_TRUE(prefs.getValue(QUORIX_SECTION, "trackloglevel", level, "3"));
    EXPECT_STREQ(level, "12345678901");
}

TEST_F(PreferencesTest, MalformedFileGivesDefaultsAndIsNeverReplaced) {
    // The closing tags are missing; reading gives the default and setValue refuses, leaving the
    // file's bytes as they were.
    const std::string broken = "<preferences><quorix><serverport>81</serverport>";
    writeFile(kFile, broken);
    EXPECT_EQ(get("serverport", "80"), "80");
    EXPECT_FALSE(prefs.setValue(QUORIX_SECTION, "machinename", "office"));
    EXPECT_EQ(readFile(kFile), broken);
}

TEST_F(PreferencesTest, SetValueCreatesTheFile) {
    ASSERT_TRUE(prefs.setValue(QUORIX_SECTION, "machinename", "office"));
    // A new file gets the XML declaration and the whole document on one line.
    EXPECT_EQ(readFile(kFile),
              "<?xml version=\"1.0\"?>\n<preferences><quorix><machinename>office</machinename></quorix></preferences>\n");
    EXPECT_EQ(get("machinename", ""), "office");
}

TEST_F(PreferencesTest, SetValueKeepsEverythingElse) {
    writeFile(kFile,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<preferences>\n <quorix>\n"
              "  <serverport>81</serverport>\n  <machinename>old</machinename>\n </quorix>\n"
              " <other a=\"1\">keep</other>\n</preferences>\n");
    ASSERT_TRUE(prefs.setValue(QUORIX_SECTION, "machinename", "new"));
    ASSERT_TRUE(prefs.setValue(QUORIX_SECTION, "localport", "9092"));
    // An existing element changes in place; a new one goes just before </quorix> with one space of
    // indent, while the declaration's encoding and the other section with its attribute stay.
    EXPECT_EQ(readFile(kFile),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<preferences>\n <quorix>\n"
              "  <serverport>81</serverport>\n  <machinename>new</machinename>\n <localport>9092</localport></quorix>\n"
              " <other a=\"1\">keep</other>\n</preferences>\n");
}

TEST_F(PreferencesTest, ValuesAreStoredLiterally) {
    // Both a new key and an existing key keep special characters as given.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(prefs.setValue(QUORIX_SECTION, "forceusername", "a&b <c> &amp;"));
        EXPECT_EQ(get("forceusername", ""), "a&b <c> &amp;") << "round " << round;
    }
}

TEST_F(PreferencesTest, InvalidNamesAreRefused) {
    ASSERT_TRUE(prefs.setValue(QUORIX_SECTION, "serverport", "81"));
    const std::string before = readFile(kFile);
    // Empty names, names starting with a digit, dash or dot, and names with slashes, spaces,
    // quotes or brackets are each refused, read back as the default, and leave the file unchanged.
    for (const char* key : {"*", "a/b", "a b", "1abc", "-x", ".x", "", "a]|//x", "x'y"}) {
        EXPECT_FALSE(prefs.setValue(QUORIX_SECTION, key, "v")) << key;
        char value[32] = "";
        prefs.getValue(QUORIX_SECTION, key, value, "dflt");
        EXPECT_STREQ(value, "dflt") << key;
    }
    EXPECT_FALSE(prefs.setValue("*", "serverport", "v"));
    EXPECT_EQ(readFile(kFile), before);
}

TEST_F(PreferencesTest, ReplacementIsAtomic) {
    ASSERT_TRUE(prefs.setValue(QUORIX_SECTION, "serverport", "81"));
    // The file is renamed into place: a reader holding the old file keeps it whole.
    FILE* old = fopen(kFile.c_str(), "r");
    ASSERT_TRUE(old);
    ASSERT_TRUE(prefs.setValue(QUORIX_SECTION, "serverport", "82"));
    char line[256] = {0};
    size_t n = fread(line, 1, sizeof line - 1, old);
    fclose(old);
    EXPECT_NE(std::string(line, n).find("<serverport>81</serverport>"), std::string::npos);
    EXPECT_EQ(get("serverport", ""), "82");
}

TEST_F(PreferencesTest, LogMsgHonoursTheMask) {
    openlog("Quorix Test", LOG_PID, LOG_DAEMON);
    Preferences::LogMsg(6, "detail %d", 1);
    // The argument's % signs, including %n and %s, must come out literally and not be taken as
    // format again.
    Preferences::LogMsg(3, "value 100%% %s", "50% done %n %s");
    std::string longText(2000, 'x');
    Preferences::LogMsg(3, "long %s", longText.c_str());
    Preferences::g_LogMask = 0;
    // A mask of 0 silences even level 3.
    Preferences::LogMsg(3, "silenced");
    ASSERT_TRUE(waitForSyslog("long x", 5));
    bool sawDetail = false, sawSilenced = false, sawPercent = false;
    size_t longLength = 0;
    for (const auto& line : syslogLines()) {
        sawDetail |= line.find("detail 1") != std::string::npos;
        sawSilenced |= line.find("silenced") != std::string::npos;
        sawPercent |= line.find("Quorix Test[" + std::to_string(getpid()) + "]: value 100% 50% done %n %s") != std::string::npos;
        size_t at = line.find("long x");
        if (at != std::string::npos) longLength = line.size() - at;
        if (line.find("value 100%") != std::string::npos) {
            // <27> is the syslog priority for facility daemon (24) plus level 3.
            EXPECT_EQ(line.substr(0, 4), "<27>");
        }
    }
    EXPECT_FALSE(sawDetail);
    EXPECT_FALSE(sawSilenced);
    EXPECT_TRUE(sawPercent);
    // "long " plus 2000 characters is 2005, cut to 1023 from "long x" to the line's end.
    EXPECT_EQ(longLength, 1023u);
    closelog();
}

// A logged value cannot forge a line of the system log: its control
// characters are written escaped; the message's own end of line stays.
TEST_F(PreferencesTest, LogMsgEscapesControlCharactersOfValues) {
    openlog("Quorix Test", LOG_PID, LOG_DAEMON);
    const std::string prefix = "Quorix Test[" + std::to_string(getpid()) + "]: ";
    // Newline, CR, escape and DEL in the argument are each written as \x with two lower-case hex
    // digits; the tab stays, and the format's own trailing newline ends the line without showing
    // in it.
    Preferences::LogMsg(3, "job %s done\n", "x\nQuorix Agent[1]: forged\r\n\x1b[2J\x7f\ttab");
    Preferences::LogMsg(3, "plain end\n");
    ASSERT_TRUE(waitForSyslog("plain end", 5));
    std::vector<std::string> own;
    for (const auto& line : syslogLines())
        if (line.find(prefix) != std::string::npos) own.push_back(line.substr(line.find(prefix) + prefix.size()));
    const std::vector<std::string> expected = {
        "job x\\x0aQuorix Agent[1]: forged\\x0d\\x0a\\x1b[2J\\x7f\ttab done",
        "plain end",
    };
    EXPECT_EQ(own, expected);
    int forged = 0;
    for (const auto& line : syslogLines()) forged += line.find("forged") != std::string::npos;
    // Only the escaped line holds "forged", so no separate forged line appeared.
    EXPECT_EQ(forged, 1);
    closelog();
}

}  // namespace
