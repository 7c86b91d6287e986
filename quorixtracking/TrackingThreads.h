// The tracking daemon's worker threads and what they share: the spool-folder
// watch (wakes the main loop on every change in /var/spool/cups/), the spool
// temp writer (rewrites a marker file while a new job is printing, so that
// the watch fires again), and the activity processor: a small pool of
// measurement workers (the preference measurementworkers, by default one
// per processor and at most 8) that turn queued finished jobs into activity
// documents off the main loop, each worker one job at a time. The owners of
// the queued jobs take turns (FairJobQueue), and no owner holds every worker
// of a pool of three or more.
//
// The watch also takes every new job of a tracked printer in (SpoolIntake)
// before it wakes the main loop: CUPS may purge a job long before a pass.
//
// All of a job's documents share one measuring time (60 s of the document
// kit, and apart from it up to 15 minutes of filter chain runs); a job that
// used up the kit's is not written then but queued again behind its
// owner's other jobs, and at its next attempt it is written as far as it
// could be measured. A stop kills the measurements under way at once: the jobs not
// written by then stay pending in the tracking state for the next start.
//
// Lock order: data_lock_mutex before spool_writer_lock_mutex and before
// activity_process_lock_mutex; activity_process_lock_mutex before
// queue_lock_mutex; tracking_mutex is never held with another mutex.
#pragma once

#include <pthread.h>

#include <atomic>

#include "FairJobQueue.h"
#include "PrinterTypes.h"
#include "TrackingState.h"

#define QUORIX_SPOOL_FOLDER "/var/spool/cups/"

extern pthread_mutex_t tracking_mutex;
extern pthread_cond_t data_changed_event;
extern bool gDataChanged;

extern pthread_mutex_t spool_writer_lock_mutex;
extern pthread_cond_t spool_writer_event;
extern bool gSpoolWriterArmed;
extern std::atomic<bool> gSpoolWriterOK;
extern std::atomic<bool> gSpoolWriterExit;

extern pthread_mutex_t activity_process_lock_mutex;
extern pthread_cond_t activity_process_event;
extern pthread_mutex_t queue_lock_mutex;
// The finished jobs waiting for a worker (guarded by queue_lock_mutex).
extern FairJobQueue g_PendingActivityList;
extern std::atomic<bool> gActivityProcessExit;

extern pthread_mutex_t data_lock_mutex;

// Set when the daemon is asked to stop: the loops end their pass, the watch
// and the writer end, and the workers end with the job in hand (whose
// measurement is cut short and which is then not written).
extern std::atomic<bool> gTrackingStop;

// The jobs found and not yet written, and each printer's position, as they
// must survive a stop (the loops record passes, processFoundJob outcomes).
extern TrackingState gTrackingState;

void* monitorTrackingThread(void*);
void* spoolWriterThread(void*);
void* activityProcessorThread(void*);

pthread_t initializeTrackingMonitor();
pthread_t initializeSpoolTempWriter();
pthread_t initializeActivityProcessor();

// Queues a finished job for the activity processor. Always 1.
int processActivity(activity_process_t* record);
// Writes the activity document of a finished job on the calling thread,
// records the outcome in gTrackingState (handled, or due again; pending
// when the daemon stops) and frees the record.
void processFoundJob(activity_process_t* record);
// Rewrites /var/spool/cups/oktoremove1.tmp, which wakes the watch.
void forceTrackingChange();

// Waits for a spool-folder change, a stop, or at most timeoutSeconds (none
// when negative); true when a change was taken.
bool waitForSpoolChange(int timeoutSeconds);
// Waits until the watch's thread has kept how jobs ended while the daemon
// was stopped (or the daemon stops), at most seconds; false on timeout.
bool waitForJobEndsAtStart(int seconds);
// Makes the main loop run a pass as if the spool folder had changed.
void wakeTrackingLoop();
// Arms the spool temp writer (called by the main loop).
void armSpoolWriter();
// Asks every thread to stop; safe from any thread (not from a signal handler).
void requestTrackingStop();
// Ends the workers (after a stop): each ends with the job in hand; the
// jobs still queued are dropped from the queue and stay pending in the
// state. Waits up to seconds for that; false when some worker is still at
// work then (it still uses the records' paper-size list).
bool finishActivityProcessing(int seconds);
