// What the README says about the billed user and what scripts/check-setup.sh
// warns about, against the private CUPS with Debian's "authenticated" policy:
// the README's own command gives a queue that policy, and a job from another
// account is then refused when it names someone else, or billed to the
// account that printed it.
#include <gtest/gtest.h>
#include <dirent.h>
#include <stdlib.h>

#include <sstream>
#include <string>

#include "CupsScheduler.h"
#include "Preferences.h"
#include "Sandbox.h"

using namespace qxtest;

namespace {

const std::string kActivities = "/Applications/Quorix/QuorixBillingPopup.app/Contents/Resources/Activities/";
const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

// The README's command that gives a queue the "authenticated" policy, for queue.
std::string readmePolicyCommand(const std::string& queue) {
    std::string readme = readFile(sourceDir() + "/README.md");
    size_t section = readme.find("\n## Who is billed\n");
    if (section == std::string::npos) return "";
    std::istringstream lines(readme.substr(section, readme.find("\n## ", section + 1) - section));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("printer-op-policy=authenticated") == std::string::npos) continue;
        line = line.substr(line.find_first_not_of(' '));
        size_t at = line.find("QUEUE");
        if (at != std::string::npos) line.replace(at, 5, queue);
        return line;
    }
    return "";
}

CommandResult asNobody(std::vector<std::string> argv) {
    argv.insert(argv.begin(), kAsNobody.begin(), kAsNobody.end());
    return runCommand(argv);
}

// The text of the only published activity document, "" while there is none.
std::string onlyActivity() {
    std::string text;
    int count = 0;
    DIR* dir = opendir(kActivities.c_str());
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
        std::string name = entry->d_name;
        if (name.rfind("activity_", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0) {
            text = readFile(kActivities + name);
            ++count;
        }
    }
    if (dir) closedir(dir);
    return count == 1 ? text : "";
}

class WhoIsBilledTest : public CupsSchedulerTest {
protected:
    std::vector<std::string> queues() const override { return {"Q1", "Q2"}; }
    void SetUp() override {
        setenv("QX_CUPS_AUTHENTICATED_POLICY", "1", 1);
        CupsSchedulerTest::SetUp();
        unsetenv("QX_CUPS_AUTHENTICATED_POLICY");
        std::string command = readmePolicyCommand("Q1");
        ASSERT_FALSE(command.empty()) << "README: no printer-op-policy=authenticated command";
        CommandResult r = runCommand({"bash", "-c", "set -e; " + command});
        ASSERT_EQ(r.exitStatus, 0) << command << "\n" << r.output;
        ASSERT_TRUE(writeFile("/tmp/doc.ps", "%!PS-Adobe-3.0\n%%Pages: 1\n%%EndComments\n%%Page: 1 1\nshowpage\n%%EOF\n"));
    }
    void TearDown() override {
        if (HasFailure())
            for (const auto& line : syslogLines()) std::cerr << line << "\n";
        CupsSchedulerTest::TearDown();
    }
};

TEST_F(WhoIsBilledTest, AnotherAccountCannotBillSomeoneElse) {
    ASSERT_TRUE(makeDirs("/Applications/Quorix"));
    ASSERT_TRUE(writeFile("/Applications/Quorix/QuorixTrackingConfig.xml",
                          "<?xml version=\"1.0\"?>\n<DEVICELIST><DEVICEINFO><NAME>\\\\sbx-host\\Q1</NAME><ID>1</ID>"
                          "<ISTRACKING>1</ISTRACKING></DEVICEINFO></DEVICELIST>\n"));
    Preferences().setValue(QUORIX_SECTION, "serveraddress", "");  // no tracking server here
    CommandResult r = runCommand({programPath("quorixtracking")});
    ASSERT_EQ(r.exitStatus, 0) << r.output;
    ASSERT_TRUE(waitForSyslog("first read lastJobId", 15));

    // Naming someone else is refused, on the local socket and over TCP.
    for (const std::vector<std::string>& lp : {std::vector<std::string>{"lp", "-U", "alice", "-d", "Q1", "/tmp/doc.ps"},
                                               {"lp", "-h", "localhost:631", "-U", "alice", "-d", "Q1", "/tmp/doc.ps"}}) {
        r = asNobody(lp);
        EXPECT_NE(r.exitStatus, 0) << r.output;
        EXPECT_EQ(r.output.find("request id is"), std::string::npos) << r.output;
    }
    // A job of its own is billed to the account that printed it, whatever
    // owner the client writes into the job.
    r = asNobody({"lp", "-d", "Q1", "-o", "com.apple.print.JobInfo.PMJobOwner=alice", "/tmp/doc.ps"});
    ASSERT_EQ(r.exitStatus, 0) << r.output;
    std::string activity;
    ASSERT_TRUE(waitFor([&] { return !(activity = onlyActivity()).empty(); }, 60));
    EXPECT_NE(activity.find(" username=\"nobody\""), std::string::npos) << activity;
    EXPECT_EQ(activity.find("alice"), std::string::npos) << activity;
}

// scripts/check-setup.sh names what would lose the logs or bill the wrong
// user, and only that.
TEST_F(WhoIsBilledTest, TheSetupCheckWarnsOfWhatIsMissing) {
    ASSERT_TRUE(makeDirs("/tmp/groupless"));
    ASSERT_TRUE(writeFile("/tmp/groupless/cups-files.conf", "SystemGroup lpadmin\n"));
    const std::string kNoLog = "no system log daemon listens on /dev/log";
    const std::string kGroup = "leaves root out of SystemGroup";
    const std::string kQ1 = "queue Q1 does not authenticate", kQ2 = "queue Q2 does not authenticate";
    struct Case {
        const char* what;
        bool logSocket;
        const char* serverRoot;  // null: /etc/cups
        std::vector<std::string> expected, unexpected;
    };
    const Case cases[] = {
        {"stock", true, nullptr, {kQ2}, {kNoLog, kGroup, kQ1}},
        {"no /dev/log", false, nullptr, {kNoLog, kQ2}, {kGroup, kQ1}},
        {"root not in SystemGroup", true, "/tmp/groupless", {kGroup, kQ2}, {kNoLog, kQ1}},
    };
    for (const Case& c : cases) {
        if (!c.logSocket) {
            ASSERT_EQ(rename("/dev/log", "/dev/log.away"), 0);
        }
        std::vector<std::string> argv = {"env"};
        if (c.serverRoot) argv.push_back(std::string("CUPS_SERVERROOT=") + c.serverRoot);
        argv.push_back(sourceDir() + "/scripts/check-setup.sh");
        CommandResult r = runCommand(argv);
        if (!c.logSocket) {
            ASSERT_EQ(rename("/dev/log.away", "/dev/log"), 0);
        }
        EXPECT_EQ(r.exitStatus, 1) << c.what << "\n" << r.output;
        for (const auto& text : c.expected) EXPECT_NE(r.output.find(text), std::string::npos) << c.what << "\n" << r.output;
        for (const auto& text : c.unexpected) EXPECT_EQ(r.output.find(text), std::string::npos) << c.what << "\n" << r.output;
    }
}

}  // namespace
