/*
 * Runs a detached folder-watch thread that wakes the upload loop through a flag and a condition
 * variable, and runs the upload loop itself, which paces its passes by the outcome of the last
 * one. A change sets gDataChanged under tracking_mutex and then notifies; the loop reads and
 * clears the flag under the same mutex, so no change is lost between passes.
 */
#include "ActivityMonitor.h"

#include <unistd.h>

#include <chrono>

#include "ActivityUploader.h"
#include "FolderWatch.h"
#include "Preferences.h"

std::condition_variable data_changed_event;
std::mutex tracking_mutex;
bool gDataChanged = false;
std::mutex data_lock_mutex;

void* monitorActivityThread(void*) {
    platform::FolderWatch watch;
    if (watch.open(QUORIX_ACTIVITIES_FOLDER)) {
        Preferences::LogMsg(3, "monitoring activity folder\n");
        for (;;) {
            platform::FolderWatch::Result result = watch.wait();
            if (result == platform::FolderWatch::Result::Stopped) break;
            if (result != platform::FolderWatch::Result::Changed) {
                usleep(100000);  // a failing wait is repeated, but not in a tight loop
                continue;
            }
            Preferences::LogMsg(6, "activity changes detected, calling monitor\n");
            {
                std::lock_guard<std::mutex> lock(tracking_mutex);
                // Set under the mutex, so a notify sent while the loop is mid-pass is not lost:
                // the wait predicate sees the flag next time.
                gDataChanged = true;
            }
            data_changed_event.notify_one();
        }
    }
    Preferences::LogMsg(3, "activity monitor complete, exiting thread\n");
    return nullptr;
}

pthread_t initializeActivityMonitor() {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, monitorActivityThread, nullptr) != 0) {
        Preferences::LogMsg(3, "cannot start the activity monitor thread");
        return 0;
    }
    pthread_detach(thread);
    return thread;
}

int checkActivityFolder() {
    // One uploader for the program's life: it remembers what it reported.
    static ActivityUploader uploader;
    ActivityUploader::PassResult result = uploader.checkActivityFolder();
    // -1 is nonzero, so nextWait backs off after an unreadable folder just as after failed
    // sendings.
    return result.listed ? result.failed : -1;
}

int UploadSchedule::nextWait(int failed, int* retryDelay) {
    if (failed == 0) {
        *retryDelay = 0;
        return kIdleRescanSeconds;
    }
    *retryDelay = *retryDelay == 0 ? kFirstRetrySeconds : *retryDelay * 2;
    if (*retryDelay > kLastRetrySeconds) *retryDelay = kLastRetrySeconds;
    return *retryDelay;
}

void StartActivityPost() {
    int retryDelay = 0;
    int failed = checkActivityFolder();
    for (;;) {
        int waitSeconds = UploadSchedule::nextWait(failed, &retryDelay);
        Preferences::LogMsg(6, "waiting for new activity\n");
        bool changed;
        {
            std::unique_lock<std::mutex> lock(tracking_mutex);
            // True when the flag was set, false on timeout; clearing it here lets a change during
            // the coming pass set it afresh.
            changed = data_changed_event.wait_for(lock, std::chrono::seconds(waitSeconds), [] { return gDataChanged; });
            gDataChanged = false;
        }
        std::lock_guard<std::mutex> pass(data_lock_mutex);
        Preferences::LogMsg(6, "checking for new activity files\n");
        // After a change, give the writer a moment to finish the file.
        if (changed) sleep(1);
        failed = checkActivityFolder();
    }
}
