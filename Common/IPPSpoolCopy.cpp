// Copies of a job's spool data files in the billing popup's Temp folder.
// The copy is made in-process: the data is written to a hidden file next to
// the copy and renamed over it, so a reader never sees half a copy and a
// link planted under the copy's name is replaced, not followed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

// Copies source to target by way of a temporary file in target's folder.
bool copyFile(const char* source, const char* folder, const char* name) {
    char target[512], temporary[512];
    snprintf(target, sizeof target, "%s%s", folder, name);
    snprintf(temporary, sizeof temporary, "%s.%s.%d.part", folder, name, static_cast<int>(getpid()));

    int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        Preferences::LogMsg(3, "cannot read spool file %s: %s\n", source, strerror(errno));
        return false;
    }
    unlink(temporary);
    int out = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (out < 0) {
        Preferences::LogMsg(3, "cannot write spool copy %s: %s\n", temporary, strerror(errno));
        close(in);
        return false;
    }
    bool ok = true;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!writeAll(out, buffer, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    if (close(out) != 0) ok = false;
    close(in);
    if (ok && rename(temporary, target) != 0) ok = false;
    if (!ok) {
        Preferences::LogMsg(3, "copy of %s failed: %s\n", source, strerror(errno));
        unlink(temporary);
    }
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
}

bool IPPPrinterManager::copyNewSpoolFiles(const printer_t* printers, int printerCount) {
    cups_job_t* jobs = nullptr;
    int count = cupsGetJobs(&jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
    int newest = -1;
    bool result = false;
    for (int i = 0; i < count; ++i) {
        const printer_t* printer = nullptr;
        for (int p = 0; p < printerCount; ++p) {
            if (printers[p].tracked && ipp::equalsIgnoreCase(printers[p].cupsName, jobs[i].dest)) {
                printer = &printers[p];
                break;
            }
        }
        // Jobs at or below lastJobId were handled; CUPS keeps their files
        // after completion, and their copies must not come back.
        if (!printer || jobs[i].id <= printer->lastJobId) continue;
        // An aborted job is never handed over: the copy made while it
        // waited would stay for good.
        if (jobs[i].state == IPP_JSTATE_ABORTED) {
            deleteSpoolCopies(jobs[i].id);
            continue;
        }
        bool present = copySpoolFile(jobs[i].id);
        if (jobs[i].id > newest) {
            newest = jobs[i].id;
            result = present;
        }
    }
    if (jobs) cupsFreeJobs(count > 0 ? count : 0, jobs);
    return result;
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
