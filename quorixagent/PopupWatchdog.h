// PopupWatchdog: keeps the billing popup application running for the user
// at the console. It finds the popup among the console user's processes by
// the program they run, opens the bundle as that user when it is absent, waits
// for the popup's process to end and opens it again.
//
// The watchdog thread moves between four states: WATCH (wait for the
// watched process to end), PAUSE (a short rest that decides what next),
// RESTART (the popup ended: wait, look again, open it when still absent)
// and RETRY (no popup: wait and look again). A popup that was there (opened
// or found) and is no longer found has ended, whenever it ended (also
// before the watch began): it is opened again after the pauses of an exit.
// Every twelfth and later retry of the thread's life counts as an exit too,
// so a popup that could never be opened is tried again and again.
// While it watches, the watchdog looks now and then whether the watched
// popup still belongs to the user at the console: when another user came
// to the console, that user's popup is looked up, or opened, at once (the
// popup of the user who left keeps running, and is found again on return).
//
// The popup is the console user's process that runs the bundle's program
// in this mount namespace (its command line does not count: any process may
// name the bundle), or the process this watchdog opened last, for as long
// as that one runs (whatever it then shows).
//
// An object is used by one watchdog thread (monitorProcess) plus the thread
// that made it; stop() may be called from any thread and ends
// monitorProcess and every pause at once. It shares nothing with the
// uploader of quorixagent.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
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
    std::chrono::milliseconds consoleCheck{5000};  // WATCH, between looks at the console user
};

class PopupWatchdog {
public:
    static const int kRetriesBeforeReopen = 11;

    explicit PopupWatchdog(const PopupTimings& timings = PopupTimings(),
                           const std::string& bundle = QUORIX_POPUP_BUNDLE);

    // The id of the console user's popup: the last process (highest id)
    // that runs the bundle's program in this mount namespace, else the
    // popup this watchdog opened while it runs; -1 when there is none or no
    // console user.
    int getProcessID();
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
    // The popup this watchdog opened when it still runs as uid; else -1.
    int openedPopupOf(uid_t uid);
    // Whether pid runs as the user at the console.
    static bool ownedByConsoleUser(pid_t pid);

    PopupTimings timings_;
    std::string bundle_;
    platform::ProcessWatch watch_;
    // The popup opened last, held by its process descriptor.
    platform::ProcessWatch opened_;
    std::mutex openedMutex_;
    // A popup was opened or found at some time: its absence is an end.
    std::atomic<bool> popupSeen_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
};

// Looks the popup up, opens it when absent and starts monitorProcessThread
// with the id found; the thread's id.
pthread_t initializeProcessMonitor();
// Thread body: the process id to watch (an intptr_t); never returns.
void* monitorProcessThread(void* processId);
