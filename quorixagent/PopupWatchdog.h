// PopupWatchdog: keeps the billing popup application running for the user
// at the console. It finds the popup among the console user's processes by
// its command line, opens the bundle as that user when it is absent, waits
// for the popup's process to end and opens it again.
//
// The watchdog thread moves between four states: WATCH (wait for the
// watched process to end), PAUSE (a short rest that decides what next),
// RESTART (the popup ended: wait, look again, open it when still absent)
// and RETRY (no popup: wait and look again). Every twelfth and later retry
// of the thread's life counts as an exit, so a popup that stays away is
// opened again and again.
//
// An object is used by one watchdog thread (monitorProcess) plus the thread
// that made it; stop() may be called from any thread and ends
// monitorProcess and every pause at once. It shares nothing with the
// uploader of quorixagent.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "AgentPaths.h"
#include "ProcessWatch.h"

// The watchdog's pauses (the daemon uses the defaults, shortened for tests
// of the whole daemon by QUORIX_POPUP_WAIT_PERCENT; other tests set them).
struct PopupTimings {
    std::chrono::milliseconds lookup{2000};    // before each process lookup
    std::chrono::milliseconds loginUser{5000}; // after reading the console user
    std::chrono::milliseconds afterOpen{5000}; // after opening the popup
    std::chrono::milliseconds startUp{3000};   // at start, between opening and looking again
    std::chrono::milliseconds pause{5000};     // PAUSE
    std::chrono::milliseconds restart{30000};  // RESTART, before looking again
    std::chrono::milliseconds retry{10000};    // RETRY, before looking again
};

class PopupWatchdog {
public:
    static const int kRetriesBeforeReopen = 11;

    explicit PopupWatchdog(const PopupTimings& timings = PopupTimings(),
                           const std::string& bundle = QUORIX_POPUP_BUNDLE,
                           const std::string& pattern = QUORIX_POPUP_PATTERN);

    // The id of the console user's last process (highest id) whose command
    // line matches pattern; -1 when there is none or no console user.
    int getProcessID(const char* pattern);
    // Writes the console user's name into user (256 bytes); false when it
    // cannot be told (user then left as it was).
    bool getLoginUser(char* user);
    // Opens the bundle at path as the console user; true when it was opened
    // or skipped because root owns the console, false when it could not be
    // started.
    bool runProcess(const char* path);

    // The start-up step: looks the popup up and opens it once when absent;
    // the id to watch (possibly -1).
    int findOrOpenPopup();
    // The watchdog thread's work; returns only after stop().
    void monitorProcess(int processId);
    void stop();

    const std::string& bundle() const { return bundle_; }

private:
    // Sleeps; false when stop() ended the sleep.
    bool pause(std::chrono::milliseconds length);
    bool stopped();

    PopupTimings timings_;
    std::string bundle_;
    std::string pattern_;
    platform::ProcessWatch watch_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
};

// Looks the popup up, opens it when absent and starts monitorProcessThread
// with the id found; the thread's id.
pthread_t initializeProcessMonitor();
// Thread body: the process id to watch (an intptr_t); never returns.
void* monitorProcessThread(void* processId);
