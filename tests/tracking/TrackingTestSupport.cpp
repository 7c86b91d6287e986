/*
 * Support code for the tracking daemon tests: it builds the device configuration, reads the
 * activity folder and the captured log, fills folders with tmpfs mounts, and routes Ghostscript
 * through a gate. prepareTrackingHost sets up the host before startTrackingDaemon runs. That start
 * records daemonPid_, which signalTrackingDaemon and waitForTrackingDaemonEnd reap and then move
 * into endedPid_, so the next start ignores a lock file that still names the daemon that ended.
 * The gate runs in three steps: installMeasurementGate, then polling measurementsStarted, then
 * openMeasurementGate to release the held measurements.
 */
#include "TrackingTestSupport.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>

#include "JobEndEvents.h"
#include "Preferences.h"
#include "Sandbox.h"

using namespace qxtest;

namespace trackingtest {

const std::string kActivities = "/Applications/Quorix/QuorixBillingPopup.app/Contents/Resources/Activities/";
const std::string kTemp = "/Applications/Quorix/QuorixBillingPopup.app/Contents/Resources/Temp/";
const std::string kConfig = "/Applications/Quorix/QuorixTrackingConfig.xml";
const std::string kState = "/Applications/Quorix/QuorixTrackingState.xml";

std::string device(const std::string& queue, bool tracked) {
    // The C++ literal yields two backslashes, the host, then one backslash; for example
    // device("Q1", true) names \\sbx-host\Q1 with ID id-Q1 and ISTRACKING 1.
    return "<DEVICEINFO><NAME>\\\\sbx-host\\" + queue + "</NAME><ID>id-" + queue + "</ID><ISTRACKING>" +
           (tracked ? "1" : "0") + "</ISTRACKING><PROCESSFLAGS>0</PROCESSFLAGS></DEVICEINFO>";
}

const std::string kMeasurementGate = "/tmp/gate/";

void installMeasurementGate() {
    const std::string& gate = kMeasurementGate;
    Preferences().setValue(QUORIX_SECTION, "measurementworkers", "1");
    ASSERT_TRUE(makeDirs(gate));
    // The kit runs the interpreter under an unprivileged account.
    ASSERT_EQ(chmod(gate.c_str(), 0777), 0);
    ASSERT_EQ(runCommand({"cp", "/usr/bin/gs", gate + "gs"}).exitStatus, 0);
    ASSERT_TRUE(writeFile(gate + "standin", "#!/bin/sh\n: > " + gate + "measuring.$$\nwhile [ ! -e " + gate +
                                                "open ]; do /bin/sleep 0.05; done\nexec " + gate + "gs \"$@\"\n"));
    ASSERT_EQ(chmod((gate + "standin").c_str(), 0755), 0);
    CommandResult bound = runCommand({"mount", "--bind", gate + "standin", "/usr/bin/gs"});
    ASSERT_EQ(bound.exitStatus, 0) << bound.output;
}

int measurementsStarted() {
    int n = 0;
    // rfind with position 0 matches only at the start, so this counts names that begin with
    // measuring.
    for (const auto& name : filesIn(kMeasurementGate)) n += name.rfind("measuring.", 0) == 0;
    return n;
}

void openMeasurementGate() {
    // Does nothing when no gate was installed, so a test may call it either way.
    if (fileExists(kMeasurementGate)) writeFile(kMeasurementGate + "open", "");
}

std::vector<int> trackerNamedSubscriptions(ipp_t* response) {
    std::vector<int> ids;
    int id = 0;
    bool named = false;
    // Separator attributes, which have no name, end one subscription's group; a group's id is kept
    // only if its user data matched the tracker's name.
    auto finish = [&] {
        if (named) ids.push_back(id);
        id = 0;
        named = false;
    };
    for (ipp_attribute_t* attr = ippFirstAttribute(response); attr; attr = ippNextAttribute(response)) {
        const char* name = ippGetName(attr);
        if (!name) {
            finish();
            continue;
        }
        if (strcmp(name, "notify-subscription-id") == 0) id = ippGetInteger(attr, 0);
        int length = 0;
        const void* data = strcmp(name, "notify-user-data") == 0 ? ippGetOctetString(attr, 0, &length) : nullptr;
        if (data && std::string(static_cast<const char*>(data), length) == JobEndEvents::subscriptionName()) named = true;
    }
    // The last group has no trailing separator and is closed here.
    finish();
    return ids;
}

void writeConfig(const std::vector<std::pair<std::string, bool>>& queues) {
    std::string text = "<?xml version=\"1.0\"?>\n<DEVICELIST>";
    for (const auto& queue : queues) text += device(queue.first, queue.second);
    text += "</DEVICELIST>\n";
    // Renamed into place so that a running daemon never reads half of it.
    std::string temp = kConfig + ".test";
    writeFile(temp, text);
    rename(temp.c_str(), kConfig.c_str());
}

std::set<int> activityJobIds() {
    std::set<int> ids;
    for (const auto& name : filesIn(kActivities)) {
        int id = 0, end = 0;
        // %n stores how many characters the pattern consumed; for activity_42.xml, id is 42, end
        // is 11 and the rest is exactly .xml, while activity_42_2.xml or activity_42.xml.part are
        // rejected.
        if (sscanf(name.c_str(), "activity_%d%n", &id, &end) == 1 && strcmp(name.c_str() + end, ".xml") == 0)
            ids.insert(id);
    }
    return ids;
}

std::map<int, int> documentsPerJob() {
    std::map<int, int> count;
    for (const auto& name : filesIn(kActivities)) {
        int id = 0, end = 0;
        if (sscanf(name.c_str(), "activity_%d%n", &id, &end) != 1) continue;
        const char* rest = name.c_str() + end;
        int n = 0, more = 0;
        // A second name such as activity_42_2.xml also counts towards job 42.
        if (strcmp(rest, ".xml") == 0 || (sscanf(rest, "_%d%n", &n, &more) == 1 && strcmp(rest + more, ".xml") == 0))
            ++count[id];
    }
    return count;
}

std::string documentAttribute(const std::string& document, const std::string& attribute) {
    size_t at = document.find(" " + attribute + "=\"");
    if (at == std::string::npos) return "";
    // Skips the space, the equals sign and the opening quote; with attribute job in ` job="7"`, at
    // moves six past the space onto 7. Without a closing quote the rest of the text is returned.
    at += attribute.size() + 3;
    return document.substr(at, document.find('"', at) - at);
}

std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    // A folder that can't be opened gives an empty list; the dot test also drops . and ..
    while (dirent* entry = dir ? readdir(dir) : nullptr)
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    if (dir) closedir(dir);
    return names;
}

int countLines(const std::string& needle) {
    int n = 0;
    for (const auto& line : syslogLines()) n += line.find(needle) != std::string::npos;
    return n;
}

int countLoggedLines(const std::string& needle, int logged) {
    // The count is taken again after the wait, so a timeout still returns what was logged.
    waitFor([&] { return countLines(needle) >= logged; }, 10);
    return countLines(needle);
}

void mountFullFolder(const std::string& folder, const std::string& options, const std::string& source,
                     const std::string& filler, size_t fillerBytes) {
    ASSERT_TRUE(makeDirs(folder));
    CommandResult mounted = runCommand({"mount", "-t", "tmpfs", "-o", options, source, folder});
    ASSERT_EQ(mounted.exitStatus, 0) << mounted.output;
    writeFile(filler, std::string(fillerBytes, 'x'));
}

void prepareTrackingHost(const std::string& logLevel) {
    // The daemons it starts are its children, so that their ends can be waited for.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    makeDirs("/Applications/Quorix");
    Preferences prefs;
    prefs.setValue(QUORIX_SECTION, "serveraddress", "");  // no tracking server here
    prefs.setValue(QUORIX_SECTION, "trackloglevel", logLevel.c_str());
}

void TrackingDaemonFixture::startTrackingDaemon(const std::vector<std::string>& readyLines, double lockSeconds,
                                                double readySeconds) {
    auto ready = [&] {
        int n = 0;
        for (const auto& line : readyLines) n += countLines(line);
        return n;
    };
    // The baseline keeps ready lines from earlier starts from satisfying this start.
    int startsBefore = ready();
    CommandResult r = runCommand({programPath("quorixtracking")});
    ASSERT_EQ(r.exitStatus, 0) << r.output;
    // The lock file may still name a daemon that was killed.
    ASSERT_TRUE(waitFor([&] {
        daemonPid_ = pidFromFile("/tmp/quorixtracking.lock");
        return daemonPid_ > 0 && daemonPid_ != endedPid_;
    }, lockSeconds));
    ASSERT_TRUE(waitFor([&] { return ready() > startsBefore; }, readySeconds));
}

int TrackingDaemonFixture::signalTrackingDaemon(int signal, double seconds) {
    kill(daemonPid_, signal);
    return waitForTrackingDaemonEnd(seconds);
}

int TrackingDaemonFixture::waitForTrackingDaemonEnd(double seconds) {
    int status = -1;
    // On timeout status stays -1, which WIFEXITED rejects, so -1 is returned; the pid is moved to
    // endedPid_ either way.
    waitFor([&] { return waitpid(daemonPid_, &status, WNOHANG) == daemonPid_; }, seconds);
    endedPid_ = daemonPid_;
    daemonPid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace trackingtest
