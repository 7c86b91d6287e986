// The README's "Getting started" section, run as written by root (no sudo):
// its command blocks go through bash in the sandbox, against the daemons
// installed and started as scripts/run.sh does on a machine without systemd,
// a private CUPS without queues that offers Debian's "authenticated" policy,
// a writable copy of /etc, and a tracking-server stand-in on loopback.
// What a test needs changed is listed in kPrelude and kSubstitutions.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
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
# A fresh Debian has no sudo: a block that needs it fails here too.
sudo() { echo "sudo: command not found" >&2; return 127; }
# The private scheduler has a configuration of its own, which takes file:
# devices; a restart of CUPS stands for the check that the line a stock
# scheduler needs for them is there.
service() {
  [ "$*" = "cups restart" ] && grep -qx 'FileDevice Yes' /etc/cups/cups-files.conf
}
# No journald in the sandbox: the lines the system log captured, by tag.
journalctl() {
  local tags=()
  while [ $# -gt 0 ]; do
    case $1 in -t) tags+=("$2"); shift 2 ;; *) shift ;; esac
  done
  local pattern
  pattern=$(IFS='|'; echo "${tags[*]}")
  grep -E "($pattern)\[" "$QX_SYSLOG_FILE"
}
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
)";// Commands run after a block of the section (by its index).
const std::map<size_t, std::string> kPauses = {{0, "wait_until_tracking"}};

const char kUploadPath[] = "/QuorixWebservices/QuorixWebServicesExt.dll?AddQuorixActivity";
const char kPopup[] = "/Applications/Quorix/QuorixBillingPopup.app/Contents/MacOS/JavaApplicationStub";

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
    // No queue yet: the README makes one.
    std::vector<std::string> queues() const override { return {}; }
    void SetUp() override {
        setenv("QX_CUPS_AUTHENTICATED_POLICY", "1", 1);
        CupsSchedulerTest::SetUp();
        unsetenv("QX_CUPS_AUTHENTICATED_POLICY");
    }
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
    // Starts argv detached from the test (its own session, no pipes); its id.
    static int startDetached(const std::vector<std::string>& argv) {
        std::vector<std::string> shell = {"bash", "-c", "setsid \"$@\" </dev/null >/dev/null 2>&1 & echo $!", "start"};
        shell.insert(shell.end(), argv.begin(), argv.end());
        return atoi(runCommand(shell).output.c_str());
    }
};

TEST_F(GettingStartedTest, TheReadmeStepsTakeAJobFromTheQueueToTheTrackingServer) {
    LoopbackHttpServer server;
    server.replyWith(200, "<reply status=\"success\"></reply>");
    const std::vector<std::pair<std::string, std::string>> kSubstitutions = {
        {"SERVER=tracking.invalid\n", "SERVER=127.0.0.1\n"},
        {"PORT=80\n", "PORT=" + std::to_string(server.port()) + "\n"},
    };

    // /etc as a fresh machine has it, but writable: the README adds a line
    // to cups-files.conf and removes the document kit's account.
    CommandResult r = runCommand({"mount", "-t", "tmpfs", "-o", "mode=0755", "sbx-etc", "/run/sbx-etc"});
    if (r.exitStatus != 0) {
        ASSERT_TRUE(makeDirs("/run/sbx-etc"));
        r = runCommand({"mount", "-t", "tmpfs", "-o", "mode=0755", "sbx-etc", "/run/sbx-etc"});
    }
    ASSERT_EQ(r.exitStatus, 0) << r.output;
    r = runCommand({"cp", "-a", "/etc/.", "/run/sbx-etc/"});
    ASSERT_EQ(r.exitStatus, 0) << r.output;
    r = runCommand({"mount", "--bind", "/run/sbx-etc", "/etc"});
    ASSERT_EQ(r.exitStatus, 0) << r.output;
    ASSERT_EQ(runCommand({"getent", "passwd", "quorixkit"}).exitStatus, 0) << "scripts/install-deps.sh makes it";

    ASSERT_TRUE(makeDirs("/Applications/Quorix"));
    ASSERT_TRUE(Preferences().setValue(QUORIX_SECTION, "trackloglevel", "6"));  // for wait_until_tracking

    // Installed as scripts/run.sh does, into a private /usr/local.
    r = runCommand({"mount", "-t", "tmpfs", "-o", "mode=0755", "sbx-local", "/usr/local"});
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

    // A billing popup, and processes the removal must leave alone: another
    // program named like a daemon, one whose command line names the popup's
    // executable, and a popup of another mount namespace (a container's).
    int popup = startDetached({kPopup});
    ASSERT_GT(popup, 0);
    int containers = startDetached({"unshare", "--mount", kPopup});
    ASSERT_GT(containers, 0);
    ASSERT_TRUE(makeDirs("/run/other"));
    ASSERT_EQ(runCommand({"cp", "/bin/sleep", "/run/other/quorixtracking"}).exitStatus, 0);
    int namesake = startDetached({"/run/other/quorixtracking", "600"});
    ASSERT_GT(namesake, 0);
    int mention = startDetached({"bash", "-c", "exec -a " + std::string(kPopup) + " sleep 600"});
    ASSERT_GT(mention, 0);
    ASSERT_TRUE(waitFor([&] { return readFile("/proc/" + std::to_string(mention) + "/cmdline").find(kPopup) == 0; }, 10));
    ASSERT_TRUE(processAlive(popup));
    ASSERT_TRUE(waitFor([&] { return readFile("/proc/" + std::to_string(containers) + "/cmdline").find(kPopup) == 0; }, 10));
    // An update replaced the popup and a daemon while they ran.
    for (const std::string& path : {std::string(kPopup), std::string("/usr/local/sbin/quorixhttp")}) {
        ASSERT_EQ(runCommand({"cp", "-p", path, path + ".new"}).exitStatus, 0) << path;
        ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0) << path;
    }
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

    // The queue was made, the device added and tracked, the job's document
    // reached the server, and the state and the logs were there to read.
    EXPECT_NE(r.output.find("<reply status=\"1\"></reply>"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("<NAME>\\\\sbx-host\\Office</NAME>"), std::string::npos) << r.output;
    std::vector<std::string> uploads;
    for (const auto& request : server.requests())
        if (request.path == kUploadPath) uploads.push_back(request.body);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_NE(uploads[0].find("</activities>"), std::string::npos) << uploads[0];
    EXPECT_NE(r.output.find(uploads[0]), std::string::npos) << "the document shown before it was sent";
    EXPECT_NE(r.output.find("\nsent\n"), std::string::npos) << r.output;
    for (const char* program : {"quorixtracking", "quorixhttp", "quorixagent"})
        EXPECT_NE(r.output.find(std::string(program) + " runs, process "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Quorix Agent["), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Quorix Tracking["), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("]: job: "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("sheets1: "), std::string::npos) << r.output;

    // And everything was stopped and removed, nothing else.
    EXPECT_TRUE(waitFor([&] {
        for (const char* name : {"quorixtracking", "quorixhttp", "quorixagent"})
            for (pid_t pid : platform::processesNamed(name, 0))
                if (pid != namesake) return false;
        return !processAlive(popup);
    }, 10));
    EXPECT_TRUE(processAlive(namesake));
    EXPECT_TRUE(processAlive(mention));
    EXPECT_TRUE(processAlive(containers));
    for (const char* path : {"/usr/local/sbin/quorixtracking", "/usr/local/sbin/quorixhttp", "/usr/local/sbin/quorixagent",
                             "/usr/local/lib/systemd/system/quorixagent.service", "/usr/local/lib/systemd",
                             "/Applications/Quorix", "/tmp/quorixtracking.lock", "/tmp/quorixhttp.lock",
                             "/tmp/quorixagent.lock", "/tmp/quorixhttpreq.log", "/tmp/quorixhttpresp.log",
                             "/var/spool/cups/oktoremove.tmp"})
        EXPECT_FALSE(fileExists(path)) << path;
    EXPECT_NE(runCommand({"getent", "passwd", "quorixkit"}).exitStatus, 0);
    EXPECT_NE(runCommand({"getent", "group", "quorixkit"}).exitStatus, 0);
    // The trial queue and the job events subscription went with it.
    EXPECT_EQ(runCommand({"lpstat", "-e"}).output.find("Office"), std::string::npos);
    ipp_t* request = ippNewRequest(IPP_OP_GET_SUBSCRIPTIONS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddBoolean(request, IPP_TAG_OPERATION, "my-subscriptions", 0);
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    EXPECT_EQ(ippFindAttribute(response, "notify-subscription-id", IPP_TAG_INTEGER), nullptr);
    ippDelete(response);
}

}  // namespace
