#include "TrackingThreads.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ActivityDocument.h"
#include "ChildProcess.h"
#include "FolderWatch.h"
#include "HeldSpoolCopies.h"
#include "IPPPrinterManager.h"
#include "IPPRequest.h"
#include "KitJobBudget.h"
#include "PDFProcessor.h"
#include "Preferences.h"
#include "SpoolIntake.h"

pthread_mutex_t tracking_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t data_changed_event = PTHREAD_COND_INITIALIZER;
bool gDataChanged = false;

pthread_mutex_t spool_writer_lock_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t spool_writer_event = PTHREAD_COND_INITIALIZER;
bool gSpoolWriterArmed = false;
std::atomic<bool> gSpoolWriterOK{false};
std::atomic<bool> gSpoolWriterExit{false};

pthread_mutex_t activity_process_lock_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t activity_process_event = PTHREAD_COND_INITIALIZER;
pthread_mutex_t queue_lock_mutex = PTHREAD_MUTEX_INITIALIZER;
FairJobQueue g_PendingActivityList;
std::atomic<bool> gActivityProcessExit{false};

pthread_mutex_t data_lock_mutex = PTHREAD_MUTEX_INITIALIZER;

std::atomic<bool> gTrackingStop{false};

TrackingState gTrackingState;

namespace {

// The measurement workers: the activity processor threads (see
// initializeActivityProcessor).
std::vector<pthread_t> gWorkers;
const int kMaxWorkers = 16;
const int kDefaultMaxWorkers = 8;
// The kit's time for all documents of one job, and the filter chain's;
// tests shorten them.
const int kJobBudgetSeconds = 60;
const int kJobChainSeconds = 15 * 60;
// Jobs that used up their budget once (guarded by queue_lock_mutex): their
// next attempt is their last, and writes what could be measured.
std::set<int> gJobsOverBudget;

// The watch of the spool folder; stop() wakes it from any thread. Made on
// first use, after the daemon start-up has closed every inherited descriptor.
platform::FolderWatch& spoolWatch() {
    static platform::FolderWatch watch;
    return watch;
}

// Takes new jobs in at every change of the spool folder (the watch's thread).
SpoolIntake& spoolIntake() {
    static SpoolIntake intake(gTrackingState);
    return intake;
}

// Set once the watch's thread has read how jobs ended while the daemon was
// stopped.
std::mutex gStartEndsMutex;
std::condition_variable gStartEndsEvent;
bool gStartEndsRead = false;

const int kWatchRetrySeconds = 10;
const int kWriterPeriodSeconds = 10;
const int kWriterCycles = 12;

// Sleeps up to seconds, returning early (false) when the daemon stops.
bool sleepUnlessStopping(int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (gTrackingStop) return false;
        usleep(100000);
    }
    return !gTrackingStop;
}

void signalDataChanged() {
    pthread_mutex_lock(&tracking_mutex);
    gDataChanged = true;
    pthread_cond_signal(&data_changed_event);
    pthread_mutex_unlock(&tracking_mutex);
}

int secondsFromEnvironment(const char* name, int fallback) {
    const char* text = getenv(name);
    int value = text ? atoi(text) : 0;
    return value > 0 ? value : fallback;
}

// How one attempt at writing a job's document ended.
enum class JobOutcome {
    Handled,      // written, or left out on purpose
    Retry,        // not written now (no scheduler, a full disk): due again
    OverBudget,   // the kit ran out of the job's time: tried again after the others
    Stopped,      // the daemon is stopping: left pending for the next start
};

// The attempt under way on this thread; its document may be recorded as
// written only while it may still be published.
struct JobAttempt {
    int jobId;
    bool lastChance;  // used up its budget before: write what can be measured
    const quorix::KitJobBudget* budget;
    JobOutcome refused;  // Handled: the commit was not refused
};
thread_local JobAttempt* tAttempt = nullptr;

// The job's draft is on disk: its name is made durable before the state
// records the job as written. Refused while the daemon stops (a kit run may
// have been cut short) and when the job used up its budget for the first
// time; the job is then tried again instead.
bool commitDocument(int jobId) {
    JobAttempt* attempt = tAttempt;
    if (attempt && attempt->jobId == jobId) {
        if (gTrackingStop || quorix::ChildProcess::stopping()) {
            attempt->refused = JobOutcome::Stopped;
            return false;
        }
        if (!attempt->lastChance && attempt->budget->usedUp()) {
            attempt->refused = JobOutcome::OverBudget;
            return false;
        }
    }
    syncFolder(QUORIX_ACTIVITIES_FOLDER);
    return gTrackingState.recordWritten(jobId);
}

bool usedUpBudgetBefore(int jobId) {
    pthread_mutex_lock(&queue_lock_mutex);
    bool before = gJobsOverBudget.count(jobId) > 0;
    pthread_mutex_unlock(&queue_lock_mutex);
    return before;
}

void noteBudget(int jobId, bool usedUp) {
    pthread_mutex_lock(&queue_lock_mutex);
    if (usedUp) {
        gJobsOverBudget.insert(jobId);
    } else {
        gJobsOverBudget.erase(jobId);
    }
    pthread_mutex_unlock(&queue_lock_mutex);
}

// The calling thread's connection to the scheduler, kept from one job to
// the next: a connection per job cost the scheduler (which also takes the
// new jobs in) an accept and a handshake each time. One the scheduler has
// closed meanwhile (a restart) is opened again by the next request itself;
// one a job's request failed on is not kept.
class SchedulerConnection {
public:
    ~SchedulerConnection() { drop(); }
    // Null when the scheduler cannot be reached now.
    http_t* get() {
        if (!connection_) connection_ = ipp::connect("localhost", 631);
        return connection_;
    }
    void drop() {
        if (connection_) httpClose(connection_);
        connection_ = nullptr;
    }

private:
    http_t* connection_ = nullptr;
};
thread_local SchedulerConnection tScheduler;

// processCompletedJob over the thread's connection.
int processOverSchedulerConnection(IPPPrinterManager& manager, activity_process_t* record) {
    int result = manager.processCompletedJob(record, tScheduler.get());
    if (result == kJobNoConnection || result == kJobNoResponse || result == kJobErrorStatus) tScheduler.drop();
    return result;
}

// One attempt at a job's document, on the calling thread; records the
// outcome in gTrackingState unless it is OverBudget (the caller decides).
JobOutcome writeJob(activity_process_t* record) {
    const int jobId = record->jobId;
    IPPPrinterManager manager("", "");
    manager.paperSizes = record->paperSizes;
    manager.documentCommit = commitDocument;
    manager.ofLostHistory = [](int id) { return gTrackingState.ofEarlierHistory(id); };
    HeldSpoolCopies copies(jobId);
    JobAttempt attempt{jobId, usedUpBudgetBefore(jobId), nullptr, JobOutcome::Handled};
    int result;
    {
        const quorix::KitJobBudget budget(
            std::chrono::seconds(secondsFromEnvironment("QUORIX_TEST_JOB_BUDGET_SECONDS", kJobBudgetSeconds)),
            std::chrono::seconds(secondsFromEnvironment("QUORIX_TEST_JOB_CHAIN_SECONDS", kJobChainSeconds)));
        attempt.budget = &budget;
        tAttempt = &attempt;
        result = processOverSchedulerConnection(manager, record);
        tAttempt = nullptr;
        if (attempt.lastChance && budget.usedUp())
            Preferences::LogMsg(3, "job %d used up its measuring time again, written as far as it was measured\n",
                                jobId);
    }
    if (result != kJobHandled) {
        // Another attempt follows: it measures the copies afresh, and the
        // draft of this one must not stay.
        copies.restore();
        unlink((std::string(QUORIX_ACTIVITIES_FOLDER) + "activity_" + std::to_string(jobId) + ".partial").c_str());
    }
    switch (attempt.refused) {
    case JobOutcome::Stopped:
        Preferences::LogMsg(3, "job %d left for the next start\n", jobId);
        return JobOutcome::Stopped;
    case JobOutcome::OverBudget:
        Preferences::LogMsg(3, "job %d used up its measuring time, trying it again after the others\n", jobId);
        noteBudget(jobId, true);
        return JobOutcome::OverBudget;
    default:
        break;
    }
    if (result == kJobHandled) {
        noteBudget(jobId, false);
        gTrackingState.recordHandled(jobId);
        return JobOutcome::Handled;
    }
    Preferences::LogMsg(3, "job %d not written, trying again later\n", jobId);
    gTrackingState.recordRetry(jobId);
    return JobOutcome::Retry;
}

// The job's owner as the scheduler named it, from the attributes kept when
// the job ended; empty when none were kept.
std::string jobOwner(int jobId) {
    std::string owner;
    if (ipp_t* kept = IPPPrinterManager::readKeptJobAttributes(jobId)) {
        ipp_attribute_t* name = ippFindAttribute(kept, "job-originating-user-name", IPP_TAG_NAME);
        const char* text = name ? ippGetString(name, 0, nullptr) : nullptr;
        if (text) owner = text;
        ippDelete(kept);
    }
    return owner;
}

// Queues a job of owner and wakes a worker.
void queueJob(activity_process_t* record, const std::string& owner) {
    pthread_mutex_lock(&activity_process_lock_mutex);
    pthread_mutex_lock(&queue_lock_mutex);
    g_PendingActivityList.push(record, owner);
    pthread_mutex_unlock(&queue_lock_mutex);
    pthread_cond_signal(&activity_process_event);
    pthread_mutex_unlock(&activity_process_lock_mutex);
}

// Waits for a job this worker may take (its owner in *owner); null when the
// workers are told to end, or the daemon stops (the queued jobs then stay
// pending for the next start).
activity_process_t* waitForQueuedJob(std::string* owner) {
    activity_process_t* record = nullptr;
    pthread_mutex_lock(&activity_process_lock_mutex);
    while (true) {
        pthread_mutex_lock(&queue_lock_mutex);
        if (!gTrackingStop) record = g_PendingActivityList.take(owner);
        pthread_mutex_unlock(&queue_lock_mutex);
        if (record || gActivityProcessExit || gTrackingStop) break;
        pthread_cond_wait(&activity_process_event, &activity_process_lock_mutex);
    }
    pthread_mutex_unlock(&activity_process_lock_mutex);
    return record;
}

// The worker is done with a job of owner: a job of that owner held back
// by the cap may go to another worker now.
void finishedWith(const std::string& owner) {
    pthread_mutex_lock(&activity_process_lock_mutex);
    pthread_mutex_lock(&queue_lock_mutex);
    g_PendingActivityList.finished(owner);
    pthread_mutex_unlock(&queue_lock_mutex);
    pthread_cond_broadcast(&activity_process_event);
    pthread_mutex_unlock(&activity_process_lock_mutex);
}

// The number of measurement workers: the preference measurementworkers,
// else one per processor, at most kDefaultMaxWorkers.
int workerCount() {
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    int fallback = static_cast<int>(std::min<long>(std::max<long>(processors, 1), kDefaultMaxWorkers));
    int wanted = Preferences::numberValue("measurementworkers", std::to_string(fallback).c_str());
    return wanted >= 1 ? std::min(wanted, kMaxWorkers) : fallback;
}

}  // namespace

void* monitorTrackingThread(void*) {
    Preferences::LogMsg(3, "monitoring spool folder\n");
    // How jobs ended while the daemon was stopped is kept before a pass
    // writes them; subscribed before the first job, its end is known too.
    spoolIntake().keepJobEnds();
    {
        std::lock_guard<std::mutex> lock(gStartEndsMutex);
        gStartEndsRead = true;
    }
    gStartEndsEvent.notify_all();
    while (!gTrackingStop) {
        bool opened = spoolWatch().open(QUORIX_SPOOL_FOLDER);
        Preferences::LogMsg(6, "monitoring folder count: %d\n", opened ? 1 : 0);
        if (!opened) {
            // Unlike a watch that gives up, retry: CUPS may create its spool
            // folder later, and without the watch no job would be tracked.
            Preferences::LogMsg(3, "could not watch %s (%s), retrying in %d seconds\n", QUORIX_SPOOL_FOLDER,
                                strerror(errno), kWatchRetrySeconds);
            sleepUnlessStopping(kWatchRetrySeconds);
            continue;
        }
        while (!gTrackingStop) {
            platform::FolderWatch::Result result = spoolWatch().wait(-1);
            if (result == platform::FolderWatch::Result::Changed) {
                // Taken in before the pass: CUPS may purge a job long before
                // the pass sees it.
                spoolIntake().scan();
                Preferences::LogMsg(6, "spool changes detected, calling monitor\n");
                signalDataChanged();
            } else if (result != platform::FolderWatch::Result::TimedOut) {
                break;  // stopped, or the watch failed: reopen unless stopping
            }
            if (spoolWatch().folderGone()) {
                Preferences::LogMsg(3, "spool folder %s went away, watching it again\n", QUORIX_SPOOL_FOLDER);
                signalDataChanged();
                break;
            }
        }
        spoolWatch().close();
        if (!gTrackingStop) sleepUnlessStopping(1);  // no busy loop on a failing watch
    }
    Preferences::LogMsg(3, "tracking monitor complete, exiting thread\n");
    return nullptr;
}

void forceTrackingChange() {
    char text[32];
    snprintf(text, sizeof text, "%d", static_cast<int>(time(nullptr)));
    const char* path = QUORIX_SPOOL_FOLDER "oktoremove1.tmp";
    unlink(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t ignored = write(fd, text, strlen(text));
    (void)ignored;
    close(fd);
}

void* spoolWriterThread(void*) {
    Preferences::LogMsg(3, "starting spool temp writer thread\n");
    while (true) {
        pthread_mutex_lock(&spool_writer_lock_mutex);
        while (!gSpoolWriterArmed && !gSpoolWriterExit && !gTrackingStop)
            pthread_cond_wait(&spool_writer_event, &spool_writer_lock_mutex);
        gSpoolWriterArmed = false;
        pthread_mutex_unlock(&spool_writer_lock_mutex);
        if (gSpoolWriterExit || gTrackingStop) break;

        for (int cycle = 0; cycle < kWriterCycles; ++cycle) {
            if (!gSpoolWriterOK) break;
            if (!sleepUnlessStopping(kWriterPeriodSeconds)) break;
            if (!gSpoolWriterOK) break;
            forceTrackingChange();
        }
    }
    Preferences::LogMsg(3, "spool writer complete, exiting thread\n");
    return nullptr;
}

void* activityProcessorThread(void*) {
    Preferences::LogMsg(3, "starting activity processor thread\n");
    std::string owner;
    while (activity_process_t* record = waitForQueuedJob(&owner)) {
        Preferences::LogMsg(6, "-get job from queue: %d", record->jobId);
        if (writeJob(record) == JobOutcome::OverBudget) {
            queueJob(record, owner);  // behind its owner's jobs queued meanwhile
        } else {
            freeActivityRecord(record);
        }
        finishedWith(owner);
    }
    Preferences::LogMsg(3, "activity processor complete, exiting thread\n");
    return nullptr;
}

int processActivity(activity_process_t* record) {
    // A worker may take the record and free it as soon as it is queued.
    const int jobId = record->jobId;
    queueJob(record, jobOwner(jobId));
    Preferences::LogMsg(6, "-put job in queue: %d", jobId);
    return 1;
}

void processFoundJob(activity_process_t* record) {
    // Without the queue, a job over budget is due again at the next pass,
    // after the jobs due before it.
    if (writeJob(record) == JobOutcome::OverBudget) gTrackingState.recordRetry(record->jobId);
    freeActivityRecord(record);
}

bool waitForSpoolChange(int timeoutSeconds) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeoutSeconds;
    pthread_mutex_lock(&tracking_mutex);
    while (!gDataChanged && !gTrackingStop) {
        if (timeoutSeconds < 0) {
            pthread_cond_wait(&data_changed_event, &tracking_mutex);
        } else if (pthread_cond_timedwait(&data_changed_event, &tracking_mutex, &deadline) == ETIMEDOUT) {
            break;
        }
    }
    bool changed = gDataChanged;
    gDataChanged = false;
    pthread_mutex_unlock(&tracking_mutex);
    return changed && !gTrackingStop;
}

void armSpoolWriter() {
    pthread_mutex_lock(&spool_writer_lock_mutex);
    gSpoolWriterOK = true;
    gSpoolWriterArmed = true;
    pthread_cond_signal(&spool_writer_event);
    pthread_mutex_unlock(&spool_writer_lock_mutex);
}

void wakeTrackingLoop() { signalDataChanged(); }

bool finishActivityProcessing(int seconds) {
    pthread_mutex_lock(&activity_process_lock_mutex);
    gActivityProcessExit = true;
    pthread_cond_broadcast(&activity_process_event);
    pthread_mutex_unlock(&activity_process_lock_mutex);
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += seconds;
    while (!gWorkers.empty()) {
        if (pthread_timedjoin_np(gWorkers.back(), nullptr, &deadline) != 0) return false;
        gWorkers.pop_back();
    }
    // Left by a stop: pending in the state, handed over at the next start.
    pthread_mutex_lock(&queue_lock_mutex);
    for (activity_process_t* record : g_PendingActivityList.drain()) freeActivityRecord(record);
    pthread_mutex_unlock(&queue_lock_mutex);
    return true;
}

void requestTrackingStop() {
    gTrackingStop = true;
    // Measurements under way end now; their jobs stay pending.
    quorix::ChildProcess::stopAll();
    spoolWatch().stop();
    for (auto [mutex, cond] : {std::pair{&tracking_mutex, &data_changed_event},
                               std::pair{&spool_writer_lock_mutex, &spool_writer_event},
                               std::pair{&activity_process_lock_mutex, &activity_process_event}}) {
        pthread_mutex_lock(mutex);
        pthread_cond_broadcast(cond);
        pthread_mutex_unlock(mutex);
    }
}

pthread_t initializeTrackingMonitor() {
    pthread_t thread;
    pthread_create(&thread, nullptr, monitorTrackingThread, nullptr);
    return thread;
}

pthread_t initializeSpoolTempWriter() {
    pthread_t thread;
    pthread_create(&thread, nullptr, spoolWriterThread, nullptr);
    return thread;
}

pthread_t initializeActivityProcessor() {
    // What the workers share is set up before any of them runs.
    xmlInitParser();
    PDFProcessor().InitLib();
    HeldSpoolCopies::removeLeftovers();
    int count = workerCount();
    g_PendingActivityList.setWorkers(count);
    Preferences::LogMsg(3, "measuring with %d workers\n", count);
    for (int i = 0; i < count; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, activityProcessorThread, nullptr) == 0) gWorkers.push_back(thread);
    }
    return gWorkers.empty() ? pthread_t() : gWorkers.front();
}

bool waitForJobEndsAtStart(int seconds) {
    std::unique_lock<std::mutex> lock(gStartEndsMutex);
    return gStartEndsEvent.wait_for(lock, std::chrono::seconds(seconds), [] { return gStartEndsRead || gTrackingStop; });
}
