// The two sides of quorixagent's upload: the watch thread on the Activities
// folder, which reports every change, and the upload loop on the main
// thread, which runs an upload pass at start, after every reported change,
// and on its own from time to time (to retry what the server refused and to
// catch anything the watch missed).
//
// Shared state: gDataChanged, guarded by tracking_mutex and signalled
// through data_changed_event; set by the watch thread, taken and cleared by
// the upload loop. data_lock_mutex is held by the upload loop during each
// pass and taken by no other code.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <mutex>

extern std::condition_variable data_changed_event;
extern std::mutex tracking_mutex;
extern bool gDataChanged;
extern std::mutex data_lock_mutex;

// Thread body of the folder watch; ends only when the folder cannot be
// watched (logged).
void* monitorActivityThread(void*);
// Starts monitorActivityThread in a new, detached thread; its id.
pthread_t initializeActivityMonitor();

// The upload loop; never returns.
void StartActivityPost();
// One upload pass over the Activities folder; the number of documents whose
// sending failed, -1 when the folder could not be read. A document that
// cannot be sent as it stands (incomplete) is no failed sending: only a
// change to it helps, and the folder watch reports that.
int checkActivityFolder();

// How long the upload loop waits without a change before it looks again:
// after a pass whose sending failed for some document (or that could not
// read the folder), from the first delay doubling up to the last; after a
// pass without such failures, the idle rescan.
struct UploadSchedule {
    static const int kFirstRetrySeconds = 5;
    static const int kLastRetrySeconds = 60;
    static const int kIdleRescanSeconds = 60;

    // The wait after a pass whose sending failed for `failed` documents;
    // retryDelay carries the state from pass to pass (0 at start).
    static int nextWait(int failed, int* retryDelay);
};
