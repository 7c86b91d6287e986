// Copies of a job's spool data files in the billing popup's Temp folder.
// The copy is made in-process: the data is written to a hidden file next to
// the copy and renamed over it, so a reader never sees half a copy and a
// link planted under the copy's name is replaced, not followed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "FileWrite.h"
#include "IPPPrinterManager.h"
#include "IPPRequest.h"
#include "Preferences.h"

namespace {

long long fileSize(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    return static_cast<long long>(st.st_size);
}

bool fileExists(const char* path) { return access(path, F_OK) == 0; }

ssize_t writeToDescriptor(void* context, ipp_uchar_t* buffer, size_t length) {
    return writeAll(*static_cast<int*>(context), buffer, length) ? static_cast<ssize_t>(length) : -1;
}

ssize_t readFromDescriptor(void* context, ipp_uchar_t* buffer, size_t length) {
    ssize_t n;
    do {
        n = read(*static_cast<int*>(context), buffer, length);
    } while (n < 0 && errno == EINTR);
    return n;
}

// A name part no other copy under way has: the spool intake and the
// tracking loop may copy the same job at the same time.
std::string temporarySuffix() {
    static std::atomic<unsigned> counter{0};
    return std::to_string(static_cast<int>(getpid())) + "." + std::to_string(++counter) + ".part";
}

// Copies the open file in (read from its start; source names it) to
// target by way of a temporary file in target's folder.
bool copyDescriptor(int in, const char* source, const char* folder, const char* name) {
    char target[512], temporary[512];
    snprintf(target, sizeof target, "%s%s", folder, name);
    snprintf(temporary, sizeof temporary, "%s.%s.%s", folder, name, temporarySuffix().c_str());

    unlink(temporary);
    int out = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (out < 0) {
        Preferences::LogMsg(3, "cannot write spool copy %s: %s\n", temporary, strerror(errno));
        return false;
    }
    bool ok = true;
    char buffer[65536];
    for (off_t at = 0;;) {
        ssize_t n = pread(in, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        at += n;
        if (!writeAll(out, buffer, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    if (close(out) != 0) ok = false;
    if (ok && rename(temporary, target) != 0) ok = false;
    if (!ok) {
        Preferences::LogMsg(3, "copy of %s failed: %s\n", source, strerror(errno));
        unlink(temporary);
    }
    return ok;
}

// Copies source to target by way of a temporary file in target's folder.
bool copyFile(const char* source, const char* folder, const char* name) {
    int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        Preferences::LogMsg(3, "cannot read spool file %s: %s\n", source, strerror(errno));
        return false;
    }
    bool ok = copyDescriptor(in, source, folder, name);
    close(in);
    return ok;
}

}  // namespace

bool IPPPrinterManager::copySpoolFile(int jobId) {
    for (int document = 1;; ++document) {
        char name[64], spoolPath[128], copyPath[512];
        snprintf(name, sizeof name, "d%.5d-%.3d", jobId, document);
        snprintf(spoolPath, sizeof spoolPath, "%s%s", QUORIX_CUPS_SPOOL_FOLDER, name);
        snprintf(copyPath, sizeof copyPath, "%s%s", QUORIX_TEMP_FOLDER, name);

        if (!fileExists(spoolPath)) return fileExists(copyPath);
        if (fileSize(spoolPath) != fileSize(copyPath)) {
            Preferences::LogMsg(6, "copying spool file %d", jobId);
            copyFile(spoolPath, QUORIX_TEMP_FOLDER, name);
        }
    }
}

bool IPPPrinterManager::copySpoolDocument(int jobId, int document, int fd) {
    char name[64], spoolPath[128], copyPath[512];
    snprintf(name, sizeof name, "d%.5d-%.3d", jobId, document);
    snprintf(spoolPath, sizeof spoolPath, "%s%s", QUORIX_CUPS_SPOOL_FOLDER, name);
    snprintf(copyPath, sizeof copyPath, "%s%s", QUORIX_TEMP_FOLDER, name);
    struct stat spool;
    if (fstat(fd, &spool) != 0) return false;
    if (fileSize(copyPath) == static_cast<long long>(spool.st_size) && fileExists(copyPath)) return true;
    Preferences::LogMsg(6, "copying spool file %d", jobId);
    return copyDescriptor(fd, spoolPath, QUORIX_TEMP_FOLDER, name);
}

IPPPrinterManager::SpoolCopyState IPPPrinterManager::spoolCopyState(int jobId) {
    bool anySpoolFile = false;
    for (int document = 1;; ++document) {
        char name[64], spoolPath[128], copyPath[512];
        snprintf(name, sizeof name, "d%.5d-%.3d", jobId, document);
        snprintf(spoolPath, sizeof spoolPath, "%s%s", QUORIX_CUPS_SPOOL_FOLDER, name);
        snprintf(copyPath, sizeof copyPath, "%s%s", QUORIX_TEMP_FOLDER, name);
        struct stat spool, copy;
        if (stat(spoolPath, &spool) != 0) break;
        anySpoolFile = true;
        if (stat(copyPath, &copy) != 0 || copy.st_size != spool.st_size) return SpoolCopyState::Incomplete;
    }
    return anySpoolFile ? SpoolCopyState::Complete : SpoolCopyState::NoSpoolFiles;
}

void IPPPrinterManager::deleteSpoolCopies(int jobId) {
    char prefix[32];
    int length = snprintf(prefix, sizeof prefix, "d%.5d-", jobId);
    DIR* folder = opendir(QUORIX_TEMP_FOLDER);
    if (!folder) return;
    while (dirent* entry = readdir(folder)) {
        const char* name = entry->d_name;
        if (strncmp(name, prefix, static_cast<size_t>(length)) != 0 || !name[length]) continue;
        if (strspn(name + length, "0123456789") != strlen(name + length)) continue;
        unlinkat(dirfd(folder), name, 0);
    }
    closedir(folder);
    unlink(keptAttributesPath(jobId).c_str());
}

std::string IPPPrinterManager::keptAttributesPath(int jobId) {
    char name[32];
    snprintf(name, sizeof name, "c%.5d", jobId);
    return std::string(QUORIX_TEMP_FOLDER) + name;
}

ipp_t* IPPPrinterManager::fetchJobAttributes(int jobId, http_t* connection) {
    std::unique_ptr<http_t, void (*)(http_t*)> own(nullptr, httpClose);
    if (!connection) {
        own.reset(ipp::connect("localhost", 631));
        if (!own) return nullptr;
        connection = own.get();
    }
    char jobUri[64];
    snprintf(jobUri, sizeof jobUri, "ipp://localhost:631/jobs/%d", jobId);
    ipp_t* request = ipp::newRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, jobUri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ipp_t* response = cupsDoRequest(connection, request, "/jobs/");
    if (response && ippGetStatusCode(response) > IPP_STATUS_OK_EVENTS_COMPLETE) {
        ippDelete(response);
        response = nullptr;
    }
    return response;
}

namespace {

// Jobs whose ids lie this close together are asked for in one request.
const int kJobIdGap = 16;

}  // namespace

std::map<int, ipp_t*> IPPPrinterManager::fetchJobsAttributes(const std::vector<int>& jobIds, http_t* connection) {
    std::map<int, ipp_t*> answers;
    std::vector<int> wanted(jobIds);
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    for (size_t first = 0; first < wanted.size();) {
        size_t last = first;
        while (last + 1 < wanted.size() && wanted[last + 1] - wanted[last] <= kJobIdGap) ++last;
        // Every job of the range: a job CUPS no longer knows is simply not
        // listed (asked for by "job-ids", one unknown id would
        // fail the whole request).
        ipp_t* request = ipp::newRequest(IPP_OP_GET_JOBS);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
        ippAddBoolean(request, IPP_TAG_OPERATION, "my-jobs", 0);
        ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "first-job-id", wanted[first]);
        // No more than the range holds: with a backlog CUPS would otherwise
        // load and send every later job, and the intake would fall behind
        // jobs that CUPS purges the moment they end.
        ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "limit", wanted[last] - wanted[first] + 1);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
        ipp_t* response = cupsDoRequest(connection, request, "/");
        if (!response) return answers;
        if (ippGetStatusCode(response) > IPP_STATUS_OK_EVENTS_COMPLETE) {
            Preferences::LogMsg(6, "get-jobs from job %d failed: status 0x%04x", wanted[first],
                                static_cast<unsigned>(ippGetStatusCode(response)));
            ippDelete(response);
            // Asked one by one instead.
            for (size_t i = first; i <= last; ++i)
                if (ipp_t* one = fetchJobAttributes(wanted[i], connection)) answers[wanted[i]] = one;
            first = last + 1;
            continue;
        }
        // One attribute set per wanted job, as Get-Job-Attributes gives it.
        ipp_t* job = nullptr;
        auto finish = [&]() {
            ipp_attribute_t* id = job ? ippFindAttribute(job, "job-id", IPP_TAG_INTEGER) : nullptr;
            int jobId = id ? ippGetInteger(id, 0) : 0;
            bool isWanted = std::binary_search(wanted.begin() + static_cast<long>(first),
                                               wanted.begin() + static_cast<long>(last) + 1, jobId);
            if (isWanted && !answers.count(jobId)) {
                answers[jobId] = job;
            } else {
                ippDelete(job);
            }
            job = nullptr;
        };
        for (ipp_attribute_t* attr = ippFirstAttribute(response); attr; attr = ippNextAttribute(response)) {
            if (!ippGetName(attr)) {
                finish();
                continue;
            }
            if (ippGetGroupTag(attr) != IPP_TAG_JOB) continue;
            if (!job) job = ippNew();
            ippCopyAttribute(job, attr, 0);
        }
        finish();
        ippDelete(response);
        first = last + 1;
    }
    // CUPS answers a job it has unloaded (one that ended a while ago) with
    // a few attributes only: such a job is asked for on its own.
    for (auto& answer : answers) {
        if (ippFindAttribute(answer.second, "job-printer-uri", IPP_TAG_URI) &&
            ippFindAttribute(answer.second, "job-name", IPP_TAG_ZERO))
            continue;
        ippDelete(answer.second);
        answer.second = fetchJobAttributes(answer.first, connection);
    }
    for (auto it = answers.begin(); it != answers.end();) it = it->second ? std::next(it) : answers.erase(it);
    return answers;
}

bool IPPPrinterManager::keepJobAttributes(int jobId) {
    ipp_t* response = fetchJobAttributes(jobId);
    if (!response) return false;
    bool ok = keepJobAttributes(jobId, response);
    ippDelete(response);
    return ok;
}

namespace {

int jobStateOf(ipp_t* attributes) {
    ipp_attribute_t* state = ippFindAttribute(attributes, "job-state", IPP_TAG_ENUM);
    return state ? ippGetInteger(state, 0) : 0;
}

// The spool intake and the tracking loop keep the same job's attributes at
// times; an answer read before the job ended must not replace the final one
// read after.
std::mutex gKeeping;

// Writes the job's kept attributes (gKeeping held).
bool writeKeptAttributes(int jobId, ipp_t* attributes) {
    // Root's alone: the attributes name users and documents.
    std::string path = IPPPrinterManager::keptAttributesPath(jobId);
    std::string temporary = std::string(QUORIX_TEMP_FOLDER) + ".c" + std::to_string(jobId) + "." + temporarySuffix();
    unlink(temporary.c_str());
    bool ok = false;
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ippSetState(attributes, IPP_STATE_IDLE);
        ok = ippWriteIO(&fd, reinterpret_cast<ipp_iocb_t>(writeToDescriptor), 1, nullptr, attributes) == IPP_STATE_DATA;
        if (close(fd) != 0) ok = false;
        if (ok) ok = rename(temporary.c_str(), path.c_str()) == 0;
        if (!ok) unlink(temporary.c_str());
    }
    if (!ok) Preferences::LogMsg(3, "cannot keep the attributes of job %d: %s\n", jobId, strerror(errno));
    return ok;
}

// The job's creation and an event's may lie a second apart.
const time_t kCreationSlack = 2;

void replaceAttribute(ipp_t* attributes, const char* name) {
    if (ipp_attribute_t* old = ippFindAttribute(attributes, name, IPP_TAG_ZERO)) ippDeleteAttribute(attributes, old);
}

void replaceInteger(ipp_t* attributes, const char* name, ipp_tag_t tag, int value) {
    replaceAttribute(attributes, name);
    ippAddInteger(attributes, IPP_TAG_JOB, tag, name, value);
}

bool hasIntegerValue(ipp_t* attributes, const char* name) {
    return ippFindAttribute(attributes, name, IPP_TAG_INTEGER) != nullptr;
}

}  // namespace

bool IPPPrinterManager::keepJobAttributes(int jobId, ipp_t* attributes) {
    std::lock_guard<std::mutex> lock(gKeeping);
    ipp_t* kept = readKeptJobAttributes(jobId);
    const std::string keptUuid = ipp::jobUuid(kept);
    const bool keptFinal = kept && jobStateOf(kept) >= IPP_JSTATE_CANCELED;
    ippDelete(kept);
    // CUPS lost its job history and gave the id to a later job: what was
    // kept is all there is of the earlier one.
    const std::string uuid = ipp::jobUuid(attributes);
    if (!keptUuid.empty() && !uuid.empty() && keptUuid != uuid) {
        Preferences::LogMsg(6, "attributes of job %d not kept again: cups gives its id to another job now", jobId);
        return false;
    }
    if (keptFinal && jobStateOf(attributes) < IPP_JSTATE_CANCELED) return true;
    return writeKeptAttributes(jobId, attributes);
}

bool IPPPrinterManager::keepJobEnd(const JobEndEvents::JobEnd& end) {
    std::lock_guard<std::mutex> lock(gKeeping);
    ipp_t* kept = readKeptJobAttributes(end.jobId);
    if (!kept) return false;
    // What CUPS itself answered after the end says more than its event.
    if (jobStateOf(kept) >= IPP_JSTATE_CANCELED) {
        ippDelete(kept);
        return false;
    }
    // Ids start again when CUPS loses its job history: the event must be of
    // the job kept, created when it was.
    ipp_attribute_t* created = ippFindAttribute(kept, "time-at-creation", IPP_TAG_INTEGER);
    const time_t keptCreated = created ? static_cast<time_t>(ippGetInteger(created, 0)) : 0;
    if (end.createdAt <= 0 || keptCreated <= 0 || end.createdAt < keptCreated || end.createdAt > keptCreated + kCreationSlack) {
        Preferences::LogMsg(6, "end of job %d in the events of cups left aside: not known to be of the job kept", end.jobId);
        ippDelete(kept);
        return false;
    }
    replaceInteger(kept, "job-state", IPP_TAG_ENUM, end.state);
    replaceAttribute(kept, "job-state-reasons");
    if (!end.reasons.empty()) {
        std::vector<const char*> reasons;
        for (const std::string& reason : end.reasons) reasons.push_back(reason.c_str());
        ippAddStrings(kept, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-state-reasons", static_cast<int>(reasons.size()), nullptr,
                      reasons.data());
    }
    if (end.impressions >= 0) replaceInteger(kept, "job-impressions-completed", IPP_TAG_INTEGER, end.impressions);
    replaceInteger(kept, "time-at-completed", IPP_TAG_INTEGER, static_cast<int>(end.completedAt));
    if (end.processed == JobEndEvents::JobEnd::Processed::Yes) {
        replaceInteger(kept, "time-at-processing", IPP_TAG_INTEGER, static_cast<int>(end.processingAt));
    } else if (end.processed == JobEndEvents::JobEnd::Processed::Unknown && !hasIntegerValue(kept, "time-at-processing")) {
        // Events were missed: taken as processed, so that only CUPS's own
        // count of printed sides can tell it printed nothing.
        replaceInteger(kept, "time-at-processing", IPP_TAG_INTEGER, static_cast<int>(end.completedAt));
    }
    bool ok = writeKeptAttributes(end.jobId, kept);
    ippDelete(kept);
    if (ok)
        Preferences::LogMsg(6, "job %d ended (state %d, %d sides printed), kept with it", end.jobId, end.state,
                            end.impressions);
    return ok;
}

namespace {

// Kept attributes are one job's answer of a few kilobytes.
const off_t kKeptAttributesLimit = 1 << 20;

// Whether the kept file is the daemon's own: a plain file of this user that
// nobody else could have written. Anything else in the Temp folder was put
// there by someone else and would bill in another's name.
bool keptFileIsOwn(int fd, int jobId) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    const char* why = nullptr;
    if (!S_ISREG(st.st_mode)) why = "not a plain file";
    else if (st.st_uid != geteuid()) why = "of another user";
    else if (st.st_mode & (S_IWGRP | S_IWOTH)) why = "writable by others";
    else if (st.st_nlink != 1) why = "linked elsewhere";
    else if (st.st_size > kKeptAttributesLimit) why = "too large";
    if (why) Preferences::LogMsg(3, "kept attributes of job %d ignored: %s\n", jobId, why);
    return why == nullptr;
}

// Whether the attributes are those of this one job: a single run of
// attributes whose job id, when it names one, is this job's.
bool keptAttributesAreThisJobs(ipp_t* attributes, int jobId) {
    for (ipp_attribute_t* attr = ippFirstAttribute(attributes); attr; attr = ippNextAttribute(attributes)) {
        if (!ippGetName(attr)) return false;  // a second job
    }
    ipp_attribute_t* id = ippFindAttribute(attributes, "job-id", IPP_TAG_INTEGER);
    return !id || (ippGetCount(id) == 1 && ippGetInteger(id, 0) == jobId);
}

}  // namespace

ipp_t* IPPPrinterManager::readKeptJobAttributes(int jobId) {
    int fd = open(keptAttributesPath(jobId).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    if (!keptFileIsOwn(fd, jobId)) {
        close(fd);
        return nullptr;
    }
    ipp_t* attributes = ippNew();
    ipp_state_t state = ippReadIO(&fd, reinterpret_cast<ipp_iocb_t>(readFromDescriptor), 1, nullptr, attributes);
    close(fd);
    if (state != IPP_STATE_DATA) {
        ippDelete(attributes);
        return nullptr;
    }
    if (!keptAttributesAreThisJobs(attributes, jobId)) {
        Preferences::LogMsg(3, "kept attributes of job %d ignored: not this one job's\n", jobId);
        ippDelete(attributes);
        return nullptr;
    }
    return attributes;
}

int IPPPrinterManager::keptJobState(int jobId) {
    ipp_t* attributes = readKeptJobAttributes(jobId);
    if (!attributes) return 0;
    ipp_attribute_t* state = ippFindAttribute(attributes, "job-state", IPP_TAG_ENUM);
    int value = state ? ippGetInteger(state, 0) : 0;
    ippDelete(attributes);
    return value;
}

std::string IPPPrinterManager::keptJobUuid(int jobId) {
    ipp_t* attributes = readKeptJobAttributes(jobId);
    std::string uuid = ipp::jobUuid(attributes);
    ippDelete(attributes);
    return uuid;
}

std::vector<IPPPrinterManager::CopiedJob> IPPPrinterManager::copyListedSpoolFiles(const printer_t* printers,
                                                                                 int printerCount,
                                                                                 const CupsJobList& list) {
    std::vector<CopiedJob> copied;
    for (const CupsListedJob& job : list.jobs()) {
        const printer_t* printer = nullptr;
        for (int p = 0; p < printerCount; ++p) {
            if (printers[p].tracked && ipp::equalsIgnoreCase(printers[p].cupsName, job.queue.c_str())) {
                printer = &printers[p];
                break;
            }
        }
        // Jobs at or below lastJobId were handled; CUPS keeps their files
        // after completion, and their copies must not come back.
        if (!printer || job.id <= printer->lastJobId) continue;
        // An aborted job is never handed over: the copy made while it
        // waited would stay for good.
        if (job.state == IPP_JSTATE_ABORTED) {
            deleteSpoolCopies(job.id);
            continue;
        }
        ipp_t* kept = readKeptJobAttributes(job.id);
        const std::string keptUuid = ipp::jobUuid(kept);
        const int keptState = jobStateOf(kept);
        ippDelete(kept);
        // The copy and attributes kept under the id are an earlier job's
        // (CUPS lost its job history): never renewed from a later one.
        if (!keptUuid.empty() && !job.uuid.empty() && keptUuid != job.uuid) continue;
        copySpoolFile(job.id);
        // What the document needs, kept while CUPS still has it, again once
        // it is processed (a job CUPS forgets from then on may have printed)
        // and once it has ended (its final counts).
        bool ended = job.state >= IPP_JSTATE_CANCELED;
        bool processed = job.state >= IPP_JSTATE_PROCESSING;
        if (keptState == 0 || (ended && keptState < IPP_JSTATE_CANCELED) ||
            (processed && keptState < IPP_JSTATE_PROCESSING))
            keepJobAttributes(job.id);
        copied.push_back({printer->name, job.id});
    }
    return copied;
}

int copySpoolFile(int jobId) {
    char name[64];
    snprintf(name, sizeof name, "d%.5d-001", jobId);
    char spoolPath[128];
    snprintf(spoolPath, sizeof spoolPath, "%s%s", QUORIX_CUPS_SPOOL_FOLDER, name);
    Preferences::LogMsg(3, "copying spool file %d", jobId);
    copyFile(spoolPath, QUORIX_TEMP_FOLDER, name);
    return 1;
}
