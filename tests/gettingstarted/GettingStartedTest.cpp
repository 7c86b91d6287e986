// The README's "Getting started" section, run as written: its command blocks
// go through bash in the sandbox, against the daemons installed and started
// as scripts/run.sh does on a machine without systemd, a private CUPS with
// the queue the README names, and a tracking-server stand-in on loopback.
// What a test needs changed is listed in kPrelude and kSubstitutions.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <sstream>

#include "CupsScheduler.h"
#include "LoopbackHttpServer.h"
#include "Preferences.h"
#include "ProcessStop.h"
#include "Sandbox.h"

using namespace qxtest;

namespace {

const char kPrelude[] = R"(set -eu -o pipefail
# The test is root already; a command without sudo runs as a plain user,
# so that a step which needs root and lacks sudo fails here too.
sudo() { command "$@"; }
curl() { setpriv --reuid=65534 --regid=65534 --clear-groups curl "$@"; }
# No journald in the sandbox: the system log it captured.
journalctl() { grep -E 'Quorix (Tracking|Http|Agent|Billing Popup)\[' "$QX_SYSLOG_FILE"; }
# A person reads between the steps; this stands for the moment until
# quorixtracking has taken the new device: a pass of its loop after it read it.
wait_until_tracking() {
  for _ in $(seq 300); do
    awk '/reading\(n\) .*Office/ {r = 1} r && /waiting for monitor notification/ {f = 1} END {exit !f}' \
      "$QX_SYSLOG_FILE" && return 0
    sleep 0.1
  done
  return 1
}
)";
// Commands run after a block of the section (by its index).
const std::map<size_t, std::string> kPauses = {{0, "wait_until_tracking"}};

const char kUploadPath[] = "/QuorixWebservices/QuorixWebServicesExt.dll?AddQuorixActivity";

// The command blocks (```sh) of one section of the README, in order, with
// the blocks' indentation taken off.
std::vector<std::string> sectionBlocks(const std::string& readme, const std::string& heading) {
    std::vector<std::string> blocks;
    size_t start = readme.find("\n" + heading + "\n");
    if (start == std::string::npos) return blocks;
    size_t end = readme.find("\n## ", start + 1);
    std::istringstream section(readme.substr(start, end == std::string::npos ? std::string::npos : end - start));
    std::string line;
    bool inBlock = false;
    size_t indent = 0;
    while (std::getline(section, line)) {
        size_t fence = line.find("```");
        if (!inBlock && fence != std::string::npos && line.compare(fence, 5, "```sh") == 0) {
            inBlock = true;
            indent = fence;
            blocks.emplace_back();
        } else if (inBlock && fence != std::string::npos && line.find_first_not_of(' ') == fence) {
            inBlock = false;
        } else if (inBlock) {
            blocks.back() += (line.size() > indent ? line.substr(indent) : "") + "\n";
        }
    }
    return blocks;
}

class GettingStartedTest : public CupsSchedulerTest {
protected:
    std::vector<std::string> queues() const override { return {"Office"}; }
    void TearDown() override {
        if (HasFailure())
            for (const auto& line : syslogLines()) std::cerr << line << "\n";
        CupsSchedulerTest::TearDown();
    }
    static void startAsRunShDoes(const std::string& program) {
        CommandResult r = runCommand({"/usr/local/sbin/" + program});
        ASSERT_EQ(r.exitStatus, 0) << r.output;
        ASSERT_TRUE(waitFor([&] { return pidFromFile("/tmp/" + program + ".lock") > 0; }, 5)) << program;
    }
};

TEST_F(GettingStartedTest, TheReadmeStepsTakeAJobFromTheQueueToTheTrackingServer) {
    LoopbackHttpServer server;
    server.replyWith(200, "<reply status=\"success\"></reply>");
    const std::vector<std::pair<std::string, std::string>> kSubstitutions = {
        {"SERVER=tracking.example.com\n", "SERVER=127.0.0.1\n"},
        {"PORT=80\n", "PORT=" + std::to_string(server.port()) + "\n"},
    };

    ASSERT_TRUE(makeDirs("/Applications/Quorix"));
    ASSERT_TRUE(Preferences().setValue(QUORIX_SECTION, "trackloglevel", "6"));  // for wait_until_tracking

    // Installed as scripts/run.sh does, into a private /usr/local.
    CommandResult r = runCommand({"mount", "-t", "tmpfs", "-o", "mode=0755", "sbx-local", "/usr/local"});
    ASSERT_EQ(r.exitStatus, 0) << r.output;
    r = runCommand({"cmake", "--install", binaryDir(), "--prefix", "/usr/local"});
    ASSERT_EQ(r.exitStatus, 0) << r.output;
    // The watchdog's opening of the popup would hold up the agent's start.
    setenv("QUORIX_POPUP_WAIT_PERCENT", "1", 1);
    for (const char* program : {"quorixtracking", "quorixhttp", "quorixagent"}) startAsRunShDoes(program);
    unsetenv("QUORIX_POPUP_WAIT_PERCENT");
    ASSERT_TRUE(waitForSyslog("first read lastJobId", 15));
    ASSERT_TRUE(waitForSyslog("starting activity monitor", 15));
    ASSERT_TRUE(waitFor([] { return !runCommand({"curl", "-s", "http://127.0.0.1:9091/"}).output.empty(); }, 15));

    std::vector<std::string> blocks = sectionBlocks(readFile(sourceDir() + "/README.md"), "## Getting started");
    ASSERT_EQ(blocks.size(), 5u);
    std::string script;
    for (size_t i = 0; i < blocks.size(); ++i) {
        script += blocks[i];
        if (kPauses.count(i)) script += kPauses.at(i) + "\n";
    }
    for (const auto& s : kSubstitutions) {
        size_t at = script.find(s.first);
        ASSERT_NE(at, std::string::npos) << s.first;
        script.replace(at, s.first.size(), s.second);
    }
    ASSERT_TRUE(writeFile("/tmp/getting-started.sh", kPrelude + script));
    r = runCommand({"bash", "/tmp/getting-started.sh"});
    ASSERT_EQ(r.exitStatus, 0) << r.output;

    // The device was added and tracked, the job's document reached the
    // server, and the logs were there to read.
    EXPECT_NE(r.output.find("<reply status=\"1\"></reply>"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("<NAME>\\\\sbx-host\\Office</NAME>"), std::string::npos) << r.output;
    std::vector<std::string> uploads;
    for (const auto& request : server.requests())
        if (request.path == kUploadPath) uploads.push_back(request.body);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_NE(uploads[0].find("</activities>"), std::string::npos) << uploads[0];
    EXPECT_NE(r.output.find(uploads[0]), std::string::npos) << "the document shown before it was sent";
    EXPECT_NE(r.output.find("\nsent\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Quorix Agent["), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Quorix Tracking["), std::string::npos) << r.output;

    // And everything was stopped and removed.
    EXPECT_TRUE(waitFor([] {
        for (const char* name : {"quorixtracking", "quorixhttp", "quorixagent"})
            if (!platform::processesNamed(name, 0).empty()) return false;
        return true;
    }, 10));
    for (const char* path : {"/usr/local/sbin/quorixtracking", "/usr/local/sbin/quorixhttp", "/usr/local/sbin/quorixagent",
                             "/usr/local/lib/systemd/system/quorixagent.service", "/Applications/Quorix"})
        EXPECT_FALSE(fileExists(path)) << path;
}

}  // namespace
