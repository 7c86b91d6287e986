// quorixtracking: notices every finished job on the tracked printers and
// writes one activity document per job.
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>

#include "DeamonHelper.h"
#include "Preferences.h"
#include "TrackingLoops.h"
#include "TrackingThreads.h"

#define QUORIX_TEMP_FOLDER_PATH "/Applications/Quorix/QuorixBillingPopup.app/Contents/Resources/Temp/"
#define QUORIX_ACTIVITIES_FOLDER_PATH "/Applications/Quorix/QuorixBillingPopup.app/Contents/Resources/Activities/"

namespace {

// Makes folder and the folders above it; modes keep other users out.
void makeFolder(const char* folder) {
    char path[256];
    snprintf(path, sizeof path, "%s", folder);
    for (char* p = path + 1; *p; ++p) {
        if (*p != '/') continue;
        *p = '\0';
        mkdir(path, 0755);
        *p = '/';
    }
    mkdir(path, 0770);
}

// Waits for SIGTERM (or SIGINT) and starts an orderly stop.
void* signalThread(void* arg) {
    sigset_t* set = static_cast<sigset_t*>(arg);
    int sig = 0;
    while (sigwait(set, &sig) == 0) {
        if (sig == SIGTERM || sig == SIGINT) break;
    }
    Preferences::LogMsg(3, "stopping quorix tracking deamon\n");
    requestTrackingStop();
    return nullptr;
}

}  // namespace

int main() {
    runDaemonStartup("Quorix Tracking", daemonize, "trackloglevel",
                     "starting quorix tracking deamon %s, loglevel: %d");
    // The tracker's only children are the confined runs on a job's data
    // (the document kit, the filter chain), each waited for by the run
    // itself. Ignoring SIGCHLD would have the kernel reap them at once, and
    // a run that failed could no longer be told from one that succeeded.
    signal(SIGCHLD, SIG_DFL);

    // Every thread leaves SIGTERM to the signal thread, which stops the
    // daemon in order: the pass under way ends and queued jobs are written.
    static sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    pthread_t signaller;
    pthread_create(&signaller, nullptr, signalThread, &stopSignals);

    bool spoolTempWriter = !Preferences::valueIs("spooltempwriter", "true", "false");
    bool queueJobs = !Preferences::valueIs("queuejobprocess", "true", "false");
    Preferences::UseActiveInterface(Preferences::valueIs("useactiveiponly", "false", "true"));
    bool pollTracking = Preferences::valueIs("polltracking", "false", "true");

    if (access(QUORIX_TEMP_FOLDER_PATH, F_OK) != 0) {
        Preferences::LogMsg(3, "spool temp folder doesnot exist, creating now..");
        makeFolder(QUORIX_TEMP_FOLDER_PATH);
    }

    // Both modes save activity documents, so both need their folder.
    if (pollTracking) Preferences::LogMsg(3, "starting poll tracking\n");
    if (!pollTracking) Preferences::LogMsg(3, "starting tracking monitor\n");
    if (access(QUORIX_ACTIVITIES_FOLDER_PATH, F_OK) != 0) {
        Preferences::LogMsg(3, "activity repository folder doesnot exist, creating now..\n");
        makeFolder(QUORIX_ACTIVITIES_FOLDER_PATH);
    }

    if (pollTracking) {
        TrackPrinters();
    } else {
        pthread_t watch = initializeTrackingMonitor();
        pthread_t writer = 0;
        if (spoolTempWriter) writer = initializeSpoolTempWriter();
        if (queueJobs) initializeActivityProcessor();

        // Returns once the activity processor has written the queued jobs.
        StartTracking(queueJobs);

        pthread_join(watch, nullptr);
        if (writer) pthread_join(writer, nullptr);
    }
    pthread_join(signaller, nullptr);
    Preferences::LogMsg(3, "quorix tracking deamon stopped\n");
    closelog();
    return 0;
}
