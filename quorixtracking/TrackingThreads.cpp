#include "TrackingThreads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ActivityDocument.h"
#include "FolderWatch.h"
#include "IPPPrinterManager.h"
#include "Preferences.h"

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
std::list<activity_process_t*> g_PendingActivityList;
std::atomic<bool> gActivityProcessExit{false};

pthread_mutex_t data_lock_mutex = PTHREAD_MUTEX_INITIALIZER;

std::atomic<bool> gTrackingStop{false};

TrackingState gTrackingState;

namespace {

pthread_t gProcessorThread;
bool gProcessorStarted = false;

// The watch of the spool folder; stop() wakes it from any thread. Made on
// first use, after the daemon start-up has closed every inherited descriptor.
platform::FolderWatch& spoolWatch() {
    static platform::FolderWatch watch;
    return watch;
}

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

size_t queuedActivityCount() {
    pthread_mutex_lock(&queue_lock_mutex);
    size_t count = g_PendingActivityList.size();
    pthread_mutex_unlock(&queue_lock_mutex);
    return count;
}

// The job's draft is on disk: its name is made durable before the state
// records the job as written.
bool commitDocument(int jobId) {
    syncFolder(QUORIX_ACTIVITIES_FOLDER);
    return gTrackingState.recordWritten(jobId);
}

}  // namespace

void* monitorTrackingThread(void*) {
    Preferences::LogMsg(3, "monitoring spool folder\n");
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
    while (true) {
        pthread_mutex_lock(&activity_process_lock_mutex);
        while (queuedActivityCount() == 0 && !gActivityProcessExit)
            pthread_cond_wait(&activity_process_event, &activity_process_lock_mutex);
        pthread_mutex_unlock(&activity_process_lock_mutex);

        activity_process_t* record = nullptr;
        pthread_mutex_lock(&queue_lock_mutex);
        if (!g_PendingActivityList.empty()) {
            record = g_PendingActivityList.front();
            g_PendingActivityList.pop_front();
        }
        pthread_mutex_unlock(&queue_lock_mutex);

        if (record) {
            Preferences::LogMsg(6, "-get job from queue: %d", record->jobId);
            processFoundJob(record);
        } else if (gActivityProcessExit) {
            break;  // told to end, and every queued job is written
        }
    }
    Preferences::LogMsg(3, "activity processor complete, exiting thread\n");
    return nullptr;
}

int processActivity(activity_process_t* record) {
    pthread_mutex_lock(&activity_process_lock_mutex);
    pthread_mutex_lock(&queue_lock_mutex);
    g_PendingActivityList.push_back(record);
    pthread_mutex_unlock(&queue_lock_mutex);
    pthread_cond_signal(&activity_process_event);
    pthread_mutex_unlock(&activity_process_lock_mutex);
    Preferences::LogMsg(6, "-put job in queue: %d", record->jobId);
    return 1;
}

void processFoundJob(activity_process_t* record) {
    IPPPrinterManager manager("", "");
    manager.paperSizes = record->paperSizes;
    manager.documentCommit = commitDocument;
    const int jobId = record->jobId;
    if (manager.processCompletedJob(record, nullptr) == kJobHandled) {
        gTrackingState.recordHandled(jobId);
    } else {
        Preferences::LogMsg(3, "job %d not written, trying again later\n", jobId);
        gTrackingState.recordRetry(jobId);
    }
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
    if (!gProcessorStarted) return true;
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += seconds;
    if (pthread_timedjoin_np(gProcessorThread, nullptr, &deadline) != 0) return false;
    gProcessorStarted = false;
    return true;
}

void requestTrackingStop() {
    gTrackingStop = true;
    spoolWatch().stop();
    for (auto [mutex, cond] : {std::pair{&tracking_mutex, &data_changed_event},
                               std::pair{&spool_writer_lock_mutex, &spool_writer_event}}) {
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
    gProcessorStarted = pthread_create(&gProcessorThread, nullptr, activityProcessorThread, nullptr) == 0;
    return gProcessorThread;
}
