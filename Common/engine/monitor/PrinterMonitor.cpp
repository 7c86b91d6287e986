#include "PrinterMonitor.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "IPPRequest.h"
#include "Preferences.h"

PrinterMonitor::PrinterMonitor(const char* computerName, const char* serverAddress, int serverPort,
                               bool jobsReadCups)
    : printerCount(0),
      serverPort(serverPort),
      configMTime(-1),
      jobsReadCups(jobsReadCups),
      activityCallback(nullptr) {
    snprintf(this->computerName, sizeof this->computerName, "%s", computerName ? computerName : "");
    snprintf(this->serverAddress, sizeof this->serverAddress, "%s", serverAddress ? serverAddress : "");
    registeredIp[0] = '\0';
}

PrinterMonitor::~PrinterMonitor() {
    for (papersize_t* size : paperSizes) free(size);
    paperSizes.clear();
}

void PrinterMonitor::setServerInfo(const char* address, int port) {
    serverPort = port;
    snprintf(serverAddress, sizeof serverAddress, "%s", address ? address : "");
}

int PrinterMonitor::getPrinterCount(bool trackedOnly) {
    if (!trackedOnly) return printerCount;
    int count = 0;
    for (int i = 0; i < printerCount; ++i) {
        if (printers[i].tracked) ++count;
    }
    return count;
}

void PrinterMonitor::baselineJobCheck(IPPPrinterManager& manager, int index) {
    jobsBaselined[index] = manager.checkJobs(&printers[index], nullptr, false, jobsReadCups, &waiting[index]) >= 0;
    // Which job the new position names is noted from the next job list.
    positionJob[index] = PositionJob();
}

void PrinterMonitor::forgetPositions() {
    for (int i = 0; i < QUORIX_MAX_PRINTERS; ++i) {
        jobsBaselined[i] = false;
        waiting[i].clear();
        positionJob[i] = PositionJob();
    }
}

long long PrinterMonitor::positionCreatedAt(int index) const {
    return positionJob[index].id == printers[index].lastJobId ? positionJob[index].createdAt : 0;
}

std::string PrinterMonitor::positionUuid(int index) const {
    return positionJob[index].id == printers[index].lastJobId ? positionJob[index].uuid : std::string();
}

namespace {

struct JobIdentity {
    long long createdAt = 0;  // 0: not known
    std::string uuid;         // empty: not known
};

// When CUPS created the listed job, and its uuid. The job list gives them
// only for the jobs CUPS holds in memory; for another one it is asked for
// that job alone. Both unknown when CUPS does not know the job.
JobIdentity identityOf(const CupsListedJob& job) {
    JobIdentity identity{job.createdAt, job.uuid};
    if (identity.createdAt > 0 && !identity.uuid.empty()) return identity;
    http_t* connection = ipp::connect("localhost", 631);
    if (!connection) return identity;
    char jobUri[64];
    snprintf(jobUri, sizeof jobUri, "ipp://localhost:631/jobs/%d", job.id);
    ipp_t* request = ipp::newRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, jobUri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    static const char* const kIdentity[] = {"time-at-creation", "job-uuid"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, kIdentity);
    ipp_t* response = cupsDoRequest(connection, request, "/jobs/");
    httpClose(connection);
    if (response && ippGetStatusCode(response) <= IPP_STATUS_OK_EVENTS_COMPLETE) {
        ipp_attribute_t* attr = ippFindAttribute(response, "time-at-creation", IPP_TAG_INTEGER);
        if (attr && ippGetInteger(attr, 0) > 0) identity.createdAt = ippGetInteger(attr, 0);
        if (identity.uuid.empty()) identity.uuid = ipp::jobUuid(response);
    }
    ippDelete(response);
    return identity;
}

}  // namespace

void PrinterMonitor::notePosition(int index, const CupsJobList& list) {
    PositionJob& noted = positionJob[index];
    const int32_t id = printers[index].lastJobId;
    // The first sighting holds: a later job under the same id is what the
    // note has to tell apart, never what it takes on.
    if (noted.id == id && (noted.createdAt > 0 || !noted.uuid.empty())) return;
    const CupsListedJob* job = id > 0 ? list.find(id) : nullptr;
    JobIdentity identity = job ? identityOf(*job) : JobIdentity();
    noted.id = id;
    noted.createdAt = identity.createdAt;
    noted.uuid = identity.uuid;
}

std::string PrinterMonitor::replacedPositionJob(int index, const CupsJobList& list) const {
    long long handledCreatedAt = positionCreatedAt(index);
    std::string handledUuid = positionUuid(index);
    if (handledCreatedAt <= 0 && handledUuid.empty()) return "";
    const CupsListedJob* listed = list.find(printers[index].lastJobId);
    if (!listed) return "";
    // A job's uuid and creation time never change (CUPS keeps them with the
    // job across its own restarts): other ones are another job. The uuid
    // also tells apart two jobs created within the same second.
    JobIdentity identity = identityOf(*listed);
    if (!handledUuid.empty() && !identity.uuid.empty())
        return identity.uuid != handledUuid ? "job-uuid " + identity.uuid + ", not " + handledUuid : "";
    if (handledCreatedAt > 0 && identity.createdAt > 0 && identity.createdAt != handledCreatedAt)
        return "created " + std::to_string(identity.createdAt) + ", not " + std::to_string(handledCreatedAt);
    return "";
}

printer_t* PrinterMonitor::findByName(const char* name) {
    for (int i = 0; i < printerCount; ++i) {
        if (strcasecmp(printers[i].name, name) == 0) return &printers[i];
    }
    return nullptr;
}

int PrinterMonitor::loadPrinters() {
    IPPPrinterManager manager(computerName, serverAddress);
    printerCount = manager.getTrackingPrinterList(printers);
    forgetPositions();
    for (int i = 0; i < printerCount; ++i) {
        if (printers[i].tracked) baselineJobCheck(manager, i);
    }
    return 0;
}

int PrinterMonitor::monitor(const CupsJobList* list) {
    IPPPrinterManager manager(computerName, serverAddress);
    manager.paperSizes = &paperSizes;
    manager.activityCallback = activityCallback;
    for (int i = 0; i < printerCount; ++i) {
        printer_t* printer = &printers[i];
        if (!printer->tracked) continue;
        if (!jobsBaselined[i]) {
            // Handing jobs over without a known position would take the
            // whole job history for new.
            Preferences::LogMsg(6, "reading(b) %s (%d)\n", printer->name, printer->lastJobId);
            baselineJobCheck(manager, i);
            continue;
        }
        Preferences::LogMsg(6, "reading(m) %s (%d)\n", printer->name, printer->lastJobId);
        if (list) {
            manager.checkListedJobs(printer, *list, nullptr, true, jobsReadCups, &waiting[i]);
            if (list->complete()) notePosition(i, *list);
        } else {
            manager.checkJobs(printer, nullptr, true, jobsReadCups, &waiting[i]);
        }
    }
    return manager.processingCount > 0 ? 1 : 0;
}

int PrinterMonitor::verifyDeviceList() {
    DeviceConfigStamp stamp = DeviceConfigStamp::of(QUORIX_DEVICE_CONFIG_FILE);
    if (!stamp.present) {
        configMTime = -1;
        configStamp = DeviceConfigStamp();
        return 1;
    }
    // Every save renames a new file into place, so a change shows in the
    // stamp even when it falls into the second already seen; a file put back
    // with an older time is a change as well.
    bool changed = !stamp.sameVersionAs(configStamp);
    configStamp = stamp;
    configMTime = static_cast<int>(stamp.mtime.tv_sec);
    if (!changed) return 1;

    Preferences::LogMsg(3, "printer configuration changed, reloading...\n");
    IPPPrinterManager manager(computerName, serverAddress);
    std::vector<printer_t> fresh(QUORIX_MAX_PRINTERS);
    int freshCount = manager.getTrackingPrinterList(fresh.data());

    bool wasTracked[QUORIX_MAX_PRINTERS];
    for (int i = 0; i < printerCount; ++i) {
        wasTracked[i] = printers[i].tracked;
        printers[i].tracked = false;
    }

    for (int f = 0; f < freshCount; ++f) {
        const printer_t& record = fresh[f];
        printer_t* entry = findByName(record.name);
        if (entry) {
            int index = static_cast<int>(entry - printers);
            // A device that stays tracked keeps its last handled job, so
            // that jobs finished since the last pass are still handed over.
            // Only a device that starts being tracked (or whose jobs were
            // never taken as handled) takes the jobs present now as handled.
            bool startsTracking = !entry->tracked && (!wasTracked[index] || !jobsBaselined[index]);
            if (record.tracked && startsTracking) {
                Preferences::LogMsg(3, "reading(v) %s (%d)\n", entry->name, entry->lastJobId);
                baselineJobCheck(manager, index);
            }
            entry->tracked = record.tracked;
            entry->processFlags = record.processFlags;
            if (record.deviceId[0]) memcpy(entry->deviceId, record.deviceId, sizeof entry->deviceId);
            if (!entry->tracked) {
                entry->lastJobId = -1;
                jobsBaselined[index] = false;
                waiting[index].clear();
            }
            continue;
        }
        if (printerCount >= QUORIX_MAX_PRINTERS) {
            Preferences::LogMsg(3, "printer list full (%d), device %s ignored\n", QUORIX_MAX_PRINTERS,
                                record.name);
            continue;
        }
        int index = printerCount++;
        printer_t* added = &printers[index];
        *added = record;
        added->lastJobId = -1;
        jobsBaselined[index] = false;
        waiting[index].clear();
        if (added->tracked) {
            Preferences::LogMsg(3, "reading(n) %s (%d)\n", added->name, -1);
            baselineJobCheck(manager, index);
        }
    }
    return 1;
}

int PrinterMonitor::readMaxJobId(int lastId, bool copy, bool* copied, const CupsJobList* list,
                                 std::vector<IPPPrinterManager::CopiedJob>* copiedJobs) {
    if (copied) *copied = false;
    printer_t newest;
    memset(&newest, 0, sizeof newest);
    int newestId = -1;
    if (list) {
        newestId = list->newestId();
        const CupsListedJob* job = list->find(newestId);
        if (job) snprintf(newest.cupsName, sizeof newest.cupsName, "%s", job->queue.c_str());
        Preferences::LogMsg(6, "most recent job is %d, %s", newestId, newest.cupsName);
    } else {
        newestId = IPPPrinterManager::procJobs(&newest);
    }
    if (lastId == -1) return newestId + 1;
    if (newestId < 0) return newestId;

    const char* queue = newest.cupsName;
    for (int i = 0; i < printerCount; ++i) {
        if (!printers[i].tracked || strcasecmp(printers[i].cupsName, queue) != 0) continue;
        // CUPS keeps the files of finished jobs: a handled job is never
        // copied again.
        if (newestId <= printers[i].lastJobId) break;
        IPPPrinterManager::controlPrinter(queue, true);
        // Only the data files are copied here: waiting for a control file
        // CUPS writes once the job ended would only delay the pass.
        char controlFile[64];
        snprintf(controlFile, sizeof controlFile, "%sc%.5d", QUORIX_CUPS_SPOOL_FOLDER, newestId);
        if (access(controlFile, F_OK) != 0) Preferences::LogMsg(6, "spool file not found for %d, try again", newestId);
        if (copy) {
            bool result = IPPPrinterManager::copySpoolFile(newestId);
            if (copied) *copied = result;
        }
        IPPPrinterManager::controlPrinter(queue, false);
        break;
    }
    // The newest job is not the only one that can be new: several jobs may
    // have arrived since the last pass, on any tracked queue, or while the
    // daemon was stopped. Each of them needs its copy before it is measured.
    if (copy) {
        CupsJobList own;
        if (!list && own.read()) list = &own;
        if (list) {
            std::vector<IPPPrinterManager::CopiedJob> jobs =
                IPPPrinterManager::copyListedSpoolFiles(printers, printerCount, *list);
            if (copiedJobs) *copiedJobs = jobs;
        }
    }
    return newestId;
}

int PrinterMonitor::restartWhereIdsWentBack(const CupsJobList& list, long long knownUntil) {
    int newestId = list.newestId();
    if (!list.complete() || newestId < 0) return 0;
    int restarted = 0;
    for (int i = 0; i < printerCount; ++i) {
        printer_t& printer = printers[i];
        if (!printer.tracked || !jobsBaselined[i]) continue;
        if (printer.lastJobId > newestId) {
            Preferences::LogMsg(3, "cups job ids started again: newest job %d is below job %d of %s, "
                                "starting from the jobs cups lists now\n", newestId, printer.lastJobId, printer.name);
        } else if (std::string other = replacedPositionJob(i, list); !other.empty()) {
            // The history was lost and new jobs reached the old position
            // before a pass saw the ids go back.
            Preferences::LogMsg(3, "cups job ids started again: job %d of %s is another job now (%s), "
                                "starting from the jobs cups lists now\n", printer.lastJobId,
                                printer.name, other.c_str());
        } else {
            continue;
        }
        // Jobs that existed before the last look were there before the ids
        // went back (a restored history): taken as handled. Later ones are
        // new and handed over by the next check.
        printer.lastJobId = -1;
        waiting[i].clear();
        for (const CupsListedJob& job : list.jobs()) {
            if (!ipp::equalsIgnoreCase(job.queue.c_str(), printer.cupsName)) continue;
            if (job.id <= printer.lastJobId) continue;
            // Asked for where the list lacks it: a rare event, once per job.
            long long createdAt = job.createdAt > 0 ? job.createdAt : identityOf(job).createdAt;
            if (createdAt > 0 && createdAt < knownUntil) printer.lastJobId = job.id;
        }
        positionJob[i] = PositionJob();
        notePosition(i, list);
        ++restarted;
    }
    return restarted;
}

bool PrinterMonitor::resume(const char* name, int32_t lastJobId, const WaitingJobList& waitingJobs,
                            long long lastCreatedAt, const std::string& lastUuid) {
    for (int i = 0; i < printerCount; ++i) {
        printer_t& printer = printers[i];
        if (!printer.tracked || strcasecmp(printer.name, name) != 0) continue;
        printer.lastJobId = lastJobId;
        positionJob[i] = {lastJobId, lastCreatedAt, lastUuid};
        waiting[i] = waitingJobs;
        jobsBaselined[i] = true;
        return true;
    }
    return false;
}

bool PrinterMonitor::handOverAgain(const char* name, int jobId) {
    for (int i = 0; i < printerCount; ++i) {
        if (!printers[i].tracked || strcasecmp(printers[i].name, name) != 0) continue;
        IPPPrinterManager manager(computerName, serverAddress);
        manager.paperSizes = &paperSizes;
        manager.activityCallback = activityCallback;
        char jobUri[64];
        snprintf(jobUri, sizeof jobUri, "ipp://localhost:631/jobs/%d", jobId);
        manager.handOverJob(&printers[i], jobId, jobUri, nullptr, nullptr);
        return true;
    }
    return false;
}

bool PrinterMonitor::isPrinterTracked(const char* cupsName) {
    if (!cupsName) return false;
    for (int i = 0; i < printerCount; ++i) {
        if (printers[i].tracked && strcasecmp(printers[i].cupsName, cupsName) == 0) return true;
    }
    return false;
}
