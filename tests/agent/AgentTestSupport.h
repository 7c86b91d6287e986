// Shared pieces of the agent tests: the popup stand-in in its bundle, the
// console's owner, the preferences and activity documents.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace agenttest {

const uid_t kNobody = 65534;

// Copies the stand-in program to the bundle's executable path.
bool installPopupStandIn();
// What the next starts of the stand-in do, one entry per start (see
// popup_standin.cpp): a lifetime in milliseconds, or "handover".
bool setPopupStarts(const std::vector<std::string>& starts);
// Waits until the stand-in pid runs its main (its handshake); false when
// it did not within seconds.
bool waitForStandInMain(pid_t pid, double seconds = 10);
// Makes uid the owner of /dev/console (the console user).
bool setConsoleOwner(uid_t uid);
// The ids of running processes (not zombies) whose command line holds text.
std::vector<pid_t> processesWith(const std::string& text);
// The real user id of pid, -1 when unknown.
long realUid(pid_t pid);
// One variable of pid's environment ("" when absent).
std::string environmentOf(pid_t pid, const std::string& name);

// A complete activity document of about size bytes for job id.
std::string activityDocument(int jobId, size_t size = 0);
// Writes text to path the way quorixtracking saves: a new file renamed
// into place.
bool saveAtomically(const std::string& path, const std::string& text);

// Number of captured system log lines that contain needle.
int logCount(const std::string& needle);
// The count once it has reached at least `atLeast` (or the time is up): the
// log reaches the capture a moment after it was written.
int settledLogCount(const std::string& needle, int atLeast, double seconds = 5);

}  // namespace agenttest
