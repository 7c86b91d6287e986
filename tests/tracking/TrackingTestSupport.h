// Shared pieces of the tracking daemon tests: where the daemon keeps its
// files, its device configuration, the documents it published, its log
// lines, and starting and stopping the daemon itself.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <cups/ipp.h>

#include "CupsScheduler.h"

namespace trackingtest {

// The folder of published activity documents.
extern const std::string kActivities;
// The folder of the daemon's copies of the jobs being measured.
extern const std::string kTemp;
// The device configuration: which queues are tracked.
extern const std::string kConfig;
// The daemon's memory between starts.
extern const std::string kState;

// One queue's entry in the device configuration.
std::string device(const std::string& queue, bool tracked);
// Puts a device configuration in place at once: each queue, in order, and whether it is tracked.
void writeConfig(const std::vector<std::pair<std::string, bool>>& queues);
// The jobs with a published activity_<id>.xml (not a draft being written, not a second name).
std::set<int> activityJobIds();
// How many published documents each job has: activity_<id>.xml, and activity_<id>_<n>.xml where the first name was taken.
std::map<int, int> documentsPerJob();
// The value of an attribute (name="value") in a document's text; empty when it has none.
std::string documentAttribute(const std::string& document, const std::string& attribute);
// The names in a folder, the hidden ones left out (none when it is missing).
std::vector<std::string> filesIn(const std::string& folder);
// How many captured log lines hold needle.
int countLines(const std::string& needle);
// The count once at least `logged` lines are in (waits up to 10 s): the log sink writes a line down a
// moment after the daemon sent it, maybe after the document it speaks of is already there.
int countLoggedLines(const std::string& needle, int logged);
// Mounts a small private file system (mount options, source name) on folder and fills it up with a file of
// fillerBytes at filler; fatal failures when it cannot.
void mountFullFolder(const std::string& folder, const std::string& options, const std::string& source,
                     const std::string& filler, size_t fillerBytes);
// The ids of the subscriptions in a Get-Subscriptions response that are named as the tracker names its own.
std::vector<int> trackerNamedSubscriptions(ipp_t* response);
// Ghostscript, which the document kit runs for every measurement, replaced
// (in this sandbox only) by a stand-in that notes each start in the gate
// folder and waits until the gate opens before it runs the real one. One
// job is measured at a time. Fatal failures when it cannot be put in place.
extern const std::string kMeasurementGate;
void installMeasurementGate();
// How many measurements reached the gate so far.
int measurementsStarted();
// Lets every measurement at the gate, and every later one, through.
void openMeasurementGate();
// The daemon's place and preferences: no tracking server, the given log level.
void prepareTrackingHost(const std::string& logLevel);

// A private CUPS plus the quorixtracking daemon, started and stopped from outside.
class TrackingDaemonFixture : public qxtest::CupsSchedulerTest {
protected:
    // Starts the daemon; waits for its lock file to name a new pid, then for one more of readyLines in the log.
    void startTrackingDaemon(const std::vector<std::string>& readyLines, double lockSeconds, double readySeconds);
    // Sends signal to the daemon and waits for its end; its exit status, -1 when it did not end normally in time.
    int signalTrackingDaemon(int signal, double seconds);
    // Waits for the daemon's end; its exit status, -1 when it did not end normally within seconds.
    int waitForTrackingDaemonEnd(double seconds);

    int daemonPid_ = 0;
    int endedPid_ = 0;
};

}  // namespace trackingtest
