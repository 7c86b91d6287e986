// The event-driven tracking loop: keeps the client registered, follows the
// device configuration, and after every spool-folder change checks the
// tracked printers for new and finished jobs.
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "ActivityDocument.h"
#include "DeviceConfigFile.h"
#include "Preferences.h"
#include "IPPPrinterManager.h"
#include "IPPRequest.h"
#include "JobEndEvents.h"
#include "PrinterMonitor.h"
#include "TrackingLoops.h"
#include "TrackingState.h"
#include "TrackingThreads.h"

namespace {

// How often jobs that could not be written are tried again, and the longest
// a stop waits for the queued jobs to be written. Tests shorten both through
// the environment.
const int kRetrySeconds = 30;
const int kDrainSeconds = 60;
// The longest the start waits for the job ends of the time it was stopped.
const int kStartEndsSeconds = 10;

int secondsFromEnvironment(const char* name, int fallback) {
    const char* text = getenv(name);
    int value = text ? atoi(text) : 0;
    return value > 0 ? value : fallback;
}

// Tests hold every pass while the file named by QUORIX_TEST_HOLD_PASSES
// exists, so that CUPS can purge jobs before any pass saw them.
void holdPassWhileTestsAsk() {
    const char* hold = getenv("QUORIX_TEST_HOLD_PASSES");
    if (!hold || !*hold || access(hold, F_OK) != 0) return;
    Preferences::LogMsg(6, "pass held\n");
    while (!gTrackingStop && access(hold, F_OK) == 0) usleep(50000);
}

// The jobs that the job checks of the pass under way handed over (the
// printer monitor's activity callback; the loop's thread only).
std::vector<activity_process_t*> gFoundJobs;

int collectFoundJob(activity_process_t* record) {
    gFoundJobs.push_back(record);
    return 1;
}

// Ends a pass: records durably what it found and copied, then hands every
// found job, and every job due for another attempt, to processing: queued
// for the activity processor, or processed here. copySpool: the job's
// spool files are copied again where their copies are gone (a job measured
// once more). list: the pass's job list (null when none was read), read at
// listedAt after claimsBeforeList claims of the spool intake.
void handOverJobs(PrinterMonitor& monitor, bool queueJobs, bool copySpool,
                  const std::vector<IPPPrinterManager::CopiedJob>& copiedJobs, const CupsJobList* list,
                  long long listedAt, unsigned long long claimsBeforeList) {
    std::vector<TrackingState::Job> found;
    for (const activity_process_t* record : gFoundJobs) found.push_back({record->printer.name, record->jobId});
    std::vector<TrackingState::Job> copied;
    for (const auto& job : copiedJobs) copied.push_back({job.device, job.jobId});
    // Recorded before anything slow: a stop from here on finds every one of
    // them in the state, however long the pass still takes.
    gTrackingState.recordPass(monitor, found, copied, list, listedAt, claimsBeforeList);
    for (const activity_process_t* record : gFoundJobs) {
        // What the document needs, kept now that the job has ended, in case
        // CUPS forgets it before it is written.
        if (IPPPrinterManager::keptJobState(record->jobId) < IPP_JSTATE_CANCELED)
            IPPPrinterManager::keepJobAttributes(record->jobId);
    }
    for (const TrackingState::Job& job : gTrackingState.takeDue()) {
        if (monitor.handOverAgain(job.device.c_str(), job.jobId)) {
            Preferences::LogMsg(6, "job %d handed over again", job.jobId);
            continue;
        }
        Preferences::LogMsg(3, "job %d left out: %s is not tracked any more\n", job.jobId, job.device.c_str());
        IPPPrinterManager::deleteSpoolCopies(job.jobId);
        gTrackingState.recordHandled(job.jobId);
    }
    std::vector<activity_process_t*> jobs;
    jobs.swap(gFoundJobs);
    for (activity_process_t* record : jobs) {
        // CUPS's files under the id of a job of a lost history are a later job's.
        if (copySpool && !gTrackingState.ofEarlierHistory(record->jobId))
            IPPPrinterManager::copySpoolFile(record->jobId);
        if (queueJobs) {
            processActivity(record);
        } else {
            processFoundJob(record);
        }
    }
    if (list && list->complete()) gTrackingState.sweepTemp();
}

// Of the jobs given, those whose kept attributes are of the job CUPS now
// lists under their id: the spool intake took them in after CUPS lost its
// history, so they are new jobs, not the lost history's. Asks CUPS once per
// job; only done when the ids started again.
std::set<int> jobsOfCurrentHistory(const std::vector<int>& jobIds) {
    std::set<int> current;
    for (int jobId : jobIds) {
        const std::string keptUuid = IPPPrinterManager::keptJobUuid(jobId);
        if (keptUuid.empty()) continue;
        ipp_t* now = IPPPrinterManager::fetchJobAttributes(jobId);
        if (ipp::jobUuid(now) == keptUuid) current.insert(jobId);
        ippDelete(now);
    }
    return current;
}

// Of the jobs the state names, those whose id CUPS lists for another job
// (another uuid) than the one kept: CUPS lost its job history, whether or
// not the devices' positions show it.
std::set<int> idsGivenToOtherJobs(const CupsJobList& list) {
    std::set<int> reused;
    for (int jobId : gTrackingState.namedJobIds()) {
        const CupsListedJob* listed = list.find(jobId);
        if (!listed || listed->uuid.empty() || gTrackingState.ofEarlierHistory(jobId)) continue;
        const std::string keptUuid = IPPPrinterManager::keptJobUuid(jobId);
        if (!keptUuid.empty() && keptUuid != listed->uuid) reused.insert(jobId);
    }
    return reused;
}

// One pass over CUPS's jobs: one job list for the pass, read once; ids that
// went back start the devices again; new jobs are copied; every tracked
// printer is checked. Returns monitor()'s result; *newest receives the
// newest job id (readMaxJobId's result).
int checkPrinters(PrinterMonitor& monitor, bool queueJobs, int* newest) {
    long long listedAt = static_cast<long long>(time(nullptr));
    unsigned long long claimsBeforeList = gTrackingState.claimMark();
    CupsJobList list;
    list.read();
    if (list.complete() && monitor.restartWhereIdsWentBack(list, gTrackingState.listedAt()) > 0)
        gTrackingState.markEarlierHistory(jobsOfCurrentHistory(gTrackingState.namedJobIds()));
    if (list.complete()) gTrackingState.markLostHistoryOf(idsGivenToOtherJobs(list));
    // A later job under the id of a job of the lost history waits for it.
    CupsJobList toCopy, toCheck;
    gTrackingState.holdBackReusedIds(list, &toCopy, &toCheck);
    std::vector<IPPPrinterManager::CopiedJob> copied;
    // A last id of -1 would only mark a first call, which copies nothing.
    *newest = monitor.readMaxJobId(*newest < 0 ? 0 : *newest, true, nullptr, &toCopy, &copied);
    // The copies are named in the state before the job checks: a job whose
    // copy is taken is written even if CUPS forgets it while the daemon is
    // killed, and its copy is not swept away as a stranger's.
    if (!copied.empty()) {
        std::vector<TrackingState::Job> named;
        for (const auto& job : copied) named.push_back({job.device, job.jobId});
        gTrackingState.recordPass(monitor, {}, named);
    }
    int stillPrinting = monitor.monitor(&toCheck);
    handOverJobs(monitor, queueJobs, true, copied, &list, listedAt, claimsBeforeList);
    return stillPrinting;
}

// The Temp folder holds other people's documents and what bills them; the
// Activities folder what is uploaded as bills: nobody else may write there.
void secureWorkFolders() {
    secureFolder(QUORIX_TEMP_FOLDER, true);
    secureFolder(QUORIX_ACTIVITIES_FOLDER, false);
}

// Records the computer's name in the preferences; fills name (256 bytes)
// and originalName (256 bytes) with the values as read.
void recordComputerName(char* name, char* originalName) {
    name[0] = '\0';
    Preferences::getComputerName(name, -1);
    Preferences prefs;
    prefs.getValue(QUORIX_SECTION, "originalmachinename", originalName, 256, "");
    if (originalName[0] == '\0') prefs.setValue(QUORIX_SECTION, "originalmachinename", name);
    prefs.setValue(QUORIX_SECTION, "machinename", name);
}

// One registration attempt with the server named by the preferences now.
bool tryRegistration(PrinterMonitor& monitor, char* serverAddress, char* serverPort, bool logged) {
    Preferences prefs;
    prefs.getValue(QUORIX_SECTION, "serveraddress", serverAddress, 256, "localhost");
    prefs.getValue(QUORIX_SECTION, "serverport", serverPort, 12, "80");
    int port = atoi(serverPort);
    monitor.setServerInfo(serverAddress, port);
    bool registered = serverAddress[0] && port > 0 && monitor.registerClientTracking();
    if (logged) {
        if (registered) {
            Preferences::LogMsg(3, "registered with server %s\n", serverAddress);
        } else {
            Preferences::LogMsg(3, "failed to register with server %s\n", serverAddress);
        }
    }
    return registered;
}

}  // namespace

void StartTracking(bool queueJobs) {
    char computerName[256];
    char originalName[256];
    recordComputerName(computerName, originalName);

    bool downloadPapers = Preferences::valueIs("downloadpapers", "false", "true");
    char serverAddress[256] = {0};
    char serverPort[12] = {0};
    Preferences().getValue(QUORIX_SECTION, "serveraddress", serverAddress, "localhost");
    Preferences().getValue(QUORIX_SECTION, "serverport", serverPort, "80");
    bool syncAtStart = Preferences::valueIs("syncprintersatstartup", "false", "true");
    char jobsReadCups[12] = {0};
    Preferences().getValue(QUORIX_SECTION, "jobsreadcups", jobsReadCups, "true");
    bool readCups = strcasecmp(jobsReadCups, "false") != 0;
    Preferences::LogMsg(3, "preferences:- m/c: %s, initial: %s, server: %s:%s, cupslocal: %s\n", computerName,
                        originalName, serverAddress, serverPort, jobsReadCups);

    // Found jobs are recorded before anything processes them.
    PrinterMonitor monitor(computerName, serverAddress, atoi(serverPort), readCups);
    monitor.activityCallback = collectFoundJob;

    bool synced = false;
    if (syncAtStart || access(QUORIX_DEVICE_CONFIG_FILE, F_OK) != 0) {
        Preferences::LogMsg(3, "printer list file doesnot exist or forcefull, attempting to download from server.1\n");
        monitor.syncPrintersFromServer();
        synced = true;
    }
    Preferences::LogMsg(3, "loading printer list\n");
    monitor.loadPrinters();
    secureWorkFolders();
    gTrackingState.load();
    gTrackingState.restore(monitor);
    gTrackingState.setWakeWhenIdFreed(wakeTrackingLoop);
    // The start-up position counts from now on, even if the daemon is
    // stopped before its first pass.
    gTrackingState.recordPass(monitor, {});
    if (!synced && monitor.getPrinterCount(true) <= 0) {
        Preferences::LogMsg(3, "printer list file doesnot exist, attempting to download from server.2\n");
        monitor.syncPrintersFromServer();
    }
    Preferences::LogMsg(3, "monitoring printer count: %d of %d", monitor.getPrinterCount(true),
                        monitor.getPrinterCount(false));
    if (downloadPapers) {
        Preferences::LogMsg(3, "downloading standard paper sizes from server\n");
        if (!monitor.downloadStandardPaperSizes())
            Preferences::LogMsg(3, "failed to download standard paper sizes from server\n");
    }
    Preferences::LogMsg(3, "loading standard paper sizes\n");
    if (!monitor.loadStandardPaperSizes()) Preferences::LogMsg(3, "failed to load standard paper sizes\n");

    int lastPassNewest = monitor.readMaxJobId(-1, false, nullptr);
    Preferences::LogMsg(3, "first read lastJobId: %d", lastPassNewest);
    int passBeforeNewest = -1;
    bool registered = false;
    // Not before the ends CUPS told of meanwhile are kept: a job it purged
    // is written from what was kept.
    if (!waitForJobEndsAtStart(kStartEndsSeconds))
        Preferences::LogMsg(3, "how jobs ended while stopped is not known yet\n");
    // Jobs found before a stop are measured again at once.
    if (gTrackingState.pendingCount() > 0) wakeTrackingLoop();
    const int retrySeconds = secondsFromEnvironment("QUORIX_TEST_RETRY_SECONDS", kRetrySeconds);

    while (!gTrackingStop) {
        if (!registered) {
            Preferences::LogMsg(3, "tracking not registered, attempting to register with %s", serverAddress);
            registered = tryRegistration(monitor, serverAddress, serverPort, true);
        }
        monitor.verifyDeviceList();
        if (registered) monitor.verifyComputerInformation();

        Preferences::LogMsg(6, "waiting for monitor notification\n");
        bool changed = waitForSpoolChange(gTrackingState.pendingCount() > 0 ? retrySeconds : -1);
        if (gTrackingStop) break;
        if (!changed && !gTrackingState.hasDue()) continue;

        holdPassWhileTestsAsk();
        if (gTrackingStop) break;
        pthread_mutex_lock(&data_lock_mutex);
        Preferences::LogMsg(6, "checking for new jobs\n");
        // A device configuration saved while the loop waited counts for
        // this pass already.
        monitor.verifyDeviceList();
        int stillPrinting = checkPrinters(monitor, queueJobs, &lastPassNewest);
        if (stillPrinting == 1) {
            if (passBeforeNewest < lastPassNewest) armSpoolWriter();
        } else {
            gSpoolWriterOK = false;
        }
        pthread_mutex_unlock(&data_lock_mutex);
        passBeforeNewest = lastPassNewest;
    }

    // The queued records point into the monitor's paper sizes: it must
    // outlive the activity processor.
    bool drained = finishActivityProcessing(secondsFromEnvironment("QUORIX_TEST_DRAIN_SECONDS", kDrainSeconds));
    int notWritten = gTrackingState.pendingCount();
    if (notWritten > 0) Preferences::LogMsg(3, "stopped with %d jobs not written\n", notWritten);
    // The processor still reads the monitor's paper sizes: end before they
    // are freed. Its unwritten jobs are in the state for the next start.
    if (!drained) _exit(0);
}

void TrackPrinters() {
    char computerName[256];
    char originalName[256];
    recordComputerName(computerName, originalName);

    char interval[12] = {0};
    Preferences().getValue(QUORIX_SECTION, "jobcheckinterval", interval, "10");
    int seconds = atoi(interval);
    if (seconds <= 2) seconds = 10;
    bool readCups = !Preferences::valueIs("jobsreadcups", "true", "false");

    PrinterMonitor monitor(computerName, "", 0, readCups);
    monitor.activityCallback = collectFoundJob;
    monitor.loadPrinters();
    secureWorkFolders();
    gTrackingState.load();
    gTrackingState.restore(monitor);
    gTrackingState.recordPass(monitor, {});
    monitor.loadStandardPaperSizes();

    bool registered = false;
    char serverAddress[256] = {0};
    char serverPort[12] = {0};
    // No spool intake here: each pass keeps the ends of the jobs that ended
    // since the last, before it writes a job CUPS purged meanwhile.
    JobEndEvents jobEnds;
    while (!gTrackingStop) {
        if (!registered) registered = tryRegistration(monitor, serverAddress, serverPort, false);
        monitor.verifyDeviceList();
        holdPassWhileTestsAsk();
        if (gTrackingStop) break;
        for (const JobEndEvents::JobEnd& end : jobEnds.read()) IPPPrinterManager::keepJobEnd(end);
        // Copies are taken at hand-over, as in the event-driven loop, so
        // that every job is measured from its data.
        int newest = 0;
        checkPrinters(monitor, false, &newest);
        for (int i = 0; i < seconds * 10 && !gTrackingStop; ++i) usleep(100000);
    }
    int notWritten = gTrackingState.pendingCount();
    if (notWritten > 0) Preferences::LogMsg(3, "stopped with %d jobs not written\n", notWritten);
}
