/*
 * Keeps the daemon's job bookkeeping in memory and mirrors it to one XML file. load fills the
 * device positions and the copied, pending and written lists; recordPass and claimCopies update
 * them, and saveLocked rewrites the whole file from memory. A job moves from claimed (copied_) to
 * found (pending_, handed out by takeDue) to written (recordWritten) and leaves once recordHandled
 * publishes its draft. Public methods take mutex_; the *Locked helpers expect it held, and the
 * wake callback always runs after it is released.
 */
#include "TrackingState.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ActivityDocument.h"
#include "IPPPrinterManager.h"
#include "IPPRequest.h"
#include "Preferences.h"
#include "XmlUtil.h"

namespace {

// saveLocked compares this hash of the serialized document with the last saved one and skips the
// write when they match.
unsigned long long fingerprint(const std::string& text) {
    unsigned long long hash = 1469598103934665603ULL;  // FNV-1a
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ULL;
    return hash;
}

// The fallback applies only when the attribute is absent; present but non-numeric text gives
// atoi's 0, which the job-id readers reject because they require an id above 0.
int numberAttribute(XmlUtil& xml, xmlNodePtr node, const char* name, int fallback) {
    char* text = xml.getAttrText(node, name);
    int value = text ? atoi(text) : fallback;
    if (text) xmlFree(text);
    return value;
}

// Missing, non-numeric and negative values all become 0, the value Device uses for a creation time
// that is not known.
long long longAttribute(XmlUtil& xml, xmlNodePtr node, const char* name) {
    char* text = xml.getAttrText(node, name);
    long long value = text ? strtoll(text, nullptr, 10) : 0;
    if (text) xmlFree(text);
    return value > 0 ? value : 0;
}

// An absent attribute gives an empty string, which Device treats as an unknown uuid.
std::string textAttribute(XmlUtil& xml, xmlNodePtr node, const char* name) {
    char* text = xml.getAttrText(node, name);
    std::string value = text ? text : "";
    if (text) xmlFree(text);
    return value;
}

// Whether the element marks a job of a lost job history.
bool ofEarlierHistoryElement(XmlUtil& xml, xmlNodePtr node) {
    // Only the exact value "earlier" counts; any other text reads as the current history.
    char* text = xml.getAttrText(node, "history");
    bool earlier = text && strcmp(text, "earlier") == 0;
    if (text) xmlFree(text);
    return earlier;
}

bool isElement(xmlNodePtr node, const char* name) {
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST name) == 0;
}

// history="earlier" is written only when set, so ofEarlierHistoryElement reads a missing attribute
// back as false.
void addJobElement(XmlUtil& xml, xmlNodePtr parent, const char* name, int jobId, bool earlierHistory = false) {
    xmlNodePtr node = xml.addNode(parent, name, "");
    xml.addAttrib(node, "jobid", std::to_string(jobId).c_str());
    if (earlierHistory) xml.addAttrib(node, "history", "earlier");
}

// Locks a mutex for one scope.
class Lock {
public:
    // unlock nulls the pointer, so a scope that unlocks early, as recordPass and recordHandled do,
    // is not unlocked a second time by the destructor.
    explicit Lock(pthread_mutex_t* mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
    ~Lock() { unlock(); }
    // Ends the scope's hold early.
    void unlock() {
        if (mutex_) pthread_mutex_unlock(mutex_);
        mutex_ = nullptr;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    pthread_mutex_t* mutex_;
};

// The job id a Temp folder entry belongs to: a data copy "d00042-001", kept
// attributes "c00042", or an unfinished copy of either (".d00042-001.<pid>.part",
// ".c42.<pid>.part"). -1 for anything else.
int jobOfTempEntry(const char* name) {
    // Traces: "d00042-001" reads 42, skips "-001", sets end to 10 and returns 42. ".c42.77.part"
    // loses its dot, reads 42 and stops at '.', so 42. "c42x" stops at 'x' and gives -1, and
    // "cache" fails at %d and gives -1.
    int id = -1, end = 0;
    if (name[0] == '.') ++name;
    // %n is stored only when scanning reaches it, so end > 0 proves the "-number" part was
    // present; anything after it, such as ".<pid>.part", is accepted.
    if (sscanf(name, "d%d-%*d%n", &id, &end) == 1 && end > 0) return id;
    end = 0;
    if (sscanf(name, "c%d%n", &id, &end) == 1 && end > 0 && (name[end] == '\0' || name[end] == '.')) return id;
    return -1;
}

// Removes the drafts of documents that were never recorded as written: the
// job they belong to is measured again, or was handled without them.
template <typename Written>
void removeDraftsExcept(const std::vector<Written>& written) {
    // Only "activity_<n>.partial" entries are drafts. The drafts of jobs still listed as written
    // are kept because publishWrittenLocked will rename them later.
    DIR* folder = opendir(QUORIX_ACTIVITIES_FOLDER);
    if (!folder) return;
    while (dirent* entry = readdir(folder)) {
        int id = 0, end = 0;
        if (sscanf(entry->d_name, "activity_%d%n", &id, &end) != 1 || strcmp(entry->d_name + end, ".partial") != 0)
            continue;
        if (std::any_of(written.begin(), written.end(), [&](const Written& w) { return w.jobId == id; })) continue;
        Preferences::LogMsg(6, "removing unfinished draft %s", entry->d_name);
        unlinkat(dirfd(folder), entry->d_name, 0);
    }
    closedir(folder);
}

}  // namespace

// False when the folder cannot be opened or the fsync fails; saveLocked relies on it so that the
// rename of the state file survives a crash.
bool syncFolder(const char* path) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

bool secureFolder(const char* path, bool removeForeign) {
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link, so a link is
    // reported and refused.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        Preferences::LogMsg(3, "folder %s cannot be used: %s\n", path, strerror(errno));
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    // 07022 covers the setuid, setgid and sticky bits plus group and other write. For example, a
    // mode of 0777 fails the test and fchmod then sets 0755.
    if (ok && (st.st_uid != geteuid() || (st.st_mode & 07022) != 0)) {
        Preferences::LogMsg(3, "folder %s was open to other users (mode %o, owner %d), made the daemon's own\n", path,
                            static_cast<unsigned>(st.st_mode & 07777), static_cast<int>(st.st_uid));
        ok = fchown(fd, geteuid(), getegid()) == 0 && fchmod(fd, st.st_mode & 0755) == 0;
    }
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // passed and fd is closed separately below.
    DIR* folder = ok && removeForeign ? fdopendir(dup(fd)) : nullptr;
    while (dirent* entry = folder ? readdir(folder) : nullptr) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        struct stat file;
        // AT_SYMLINK_NOFOLLOW judges a link by its own owner, not by its target. Entries that
        // vanished or that this user owns are left alone.
        if (fstatat(dirfd(folder), entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0 || file.st_uid == geteuid()) continue;
        Preferences::LogMsg(3, "removing %s%s of another user\n", path, entry->d_name);
        unlinkat(dirfd(folder), entry->d_name, S_ISDIR(file.st_mode) ? AT_REMOVEDIR : 0);
    }
    if (folder) closedir(folder);
    close(fd);
    return ok;
}

// snprintf cuts a path longer than the 255 characters path_ can hold.
TrackingState::TrackingState(const char* path) { snprintf(path_, sizeof path_, "%s", path); }

TrackingState::~TrackingState() { pthread_mutex_destroy(&mutex_); }

void TrackingState::load() {
    Lock lock(&mutex_);
    XmlUtil xml;
    struct stat st;
    bool exists = lstat(path_, &st) == 0;
    // lstat only checks whether anything exists at the path; the parse decides whether it is
    // readable.
    bool readable = exists && xml.loadXMLFile(path_);
    if (readable && xmlStrcmp(xml.root->name, BAD_CAST "trackingstate") != 0) {
        xml.close();
        readable = false;
    }
    // An unreadable file is moved aside and the state stays empty. On a first load written_ is
    // still empty, so every draft in the activities folder is removed.
    if (!readable) {
        if (exists) setAsideLocked();
        removeDraftsExcept(written_);
        return;
    }
    // listedat is read from the root; the fingerprint in saveLocked leaves it out.
    if (xml.root) listedAt_ = numberAttribute(xml, xml.root, "listedat", 0);
    for (xmlNodePtr node = xml.root ? xml.root->children : nullptr; node; node = node->next) {
        if (isElement(node, "written")) {
            int id = numberAttribute(xml, node, "jobid", -1);
            // Ids of 0 or below, including non-numeric text, are skipped.
            if (id > 0) written_.push_back({id, ofEarlierHistoryElement(xml, node)});
            continue;
        }
        if (!isElement(node, "device")) continue;
        char* name = xml.getAttrText(node, "name");
        if (!name) continue;
        // A file of a version that did not note creation times has none:
        // the position's job is then noted afresh.
        Device device{name, numberAttribute(xml, node, "lastjobid", -1), {}, longAttribute(xml, node, "lastcreated"),
                      textAttribute(xml, node, "lastuuid"), ""};
        // Children are read by tag: waiting ids stay with the device, while pending and copied
        // become flat entries that carry the device name and the history flag. Pending entries
        // start with inFlight false, so takeDue hands them out again after the restart.
        for (xmlNodePtr job = node->children; job; job = job->next) {
            int id = job->type == XML_ELEMENT_NODE ? numberAttribute(xml, job, "jobid", -1) : -1;
            if (id <= 0) continue;
            bool earlier = ofEarlierHistoryElement(xml, job);
            if (isElement(job, "waiting")) device.waiting.push_back(id);
            if (isElement(job, "pending")) pending_.push_back({{name, id, earlier}, false});
            if (isElement(job, "copied")) copied_.push_back({name, id, earlier});
        }
        devices_.push_back(device);
        xmlFree(name);
    }
    xml.close();
    // writing_ is empty right after a start, so every written job's draft is tried here; those
    // that publish leave written_ before the draft sweep.
    publishWrittenLocked();
    removeDraftsExcept(written_);
}

void TrackingState::setAsideLocked() {
    std::string aside = std::string(path_) + ".bad";
    // rename replaces any earlier ".bad" file. When the rename fails, the file is unlinked so that
    // the next save starts fresh.
    bool moved = rename(path_, aside.c_str()) == 0;
    Preferences::LogMsg(3, "tracking state %s cannot be read%s%s; the jobs cups lists now count as handled\n", path_,
                        moved ? ", set aside as " : "", moved ? aside.c_str() : "");
    if (!moved) unlink(path_);
}

int TrackingState::restore(PrinterMonitor& monitor) {
    Lock lock(&mutex_);
    int restored = 0;
    for (const Device& device : devices_) {
        // A position of -1 means the file had no lastjobid (a device saved only for its pending or
        // copied jobs), so it is not resumed.
        if (device.lastJobId < 0) continue;
        if (!monitor.resume(device.name.c_str(), device.lastJobId, device.waiting, device.lastCreatedAt,
                            device.lastUuid))
            continue;
        Preferences::LogMsg(3, "resuming %s after job %d\n", device.name.c_str(), device.lastJobId);
        ++restored;
    }
    if (!pending_.empty())
        Preferences::LogMsg(3, "%d jobs found before the stop are not written yet\n", static_cast<int>(pending_.size()));
    return restored;
}

bool TrackingState::recordPass(const PrinterMonitor& monitor, const std::vector<Job>& found,
                              const std::vector<Job>& copied, const CupsJobList* list, long long listedAt,
                              unsigned long long claimsBeforeList) {
    Lock lock(&mutex_);
    // devices_ is rebuilt from the monitor. A device that is untracked or whose position is
    // unknown drops out, but its pending and copied jobs stay and saveLocked writes them under an
    // entry without a position.
    devices_.clear();
    for (int i = 0; i < monitor.printerCount; ++i) {
        const printer_t& printer = monitor.printers[i];
        if (!printer.tracked || !monitor.positionKnown(i)) continue;
        const WaitingJobList& waiting = monitor.waitingJobs(i);
        // A negative lastJobId is stored as 0, so a device named here always reads back as
        // resumable.
        devices_.push_back({printer.name, std::max(printer.lastJobId, 0),
                            std::vector<int>(waiting.begin(), waiting.end()), monitor.positionCreatedAt(i),
                            monitor.positionUuid(i),
                            printer.cupsName});
    }
    for (const Job& job : found) {
        // A job found by a pass stops being copied and loses its claim rank. It is added as
        // pending with inFlight true because the caller is processing it now, and a duplicate is
        // not added.
        copied_.erase(std::remove_if(copied_.begin(), copied_.end(), [&](const Job& c) { return c.jobId == job.jobId; }),
                      copied_.end());
        claimedAt_.erase(job.jobId);
        bool known = std::any_of(pending_.begin(), pending_.end(),
                                 [&](const Pending& p) { return p.job.jobId == job.jobId; });
        if (!known) pending_.push_back({job, true});
    }
    for (const Job& job : copied)
        if (!namesLocked(job.jobId)) copied_.push_back(job);
    // Copied jobs are settled only against a complete list; with a partial one, a missing job
    // proves nothing. listedAt_ moves only for a positive time.
    if (list && list->complete()) {
        settleCopiedLocked(monitor, *list, claimsBeforeList);
        if (listedAt > 0) listedAt_ = listedAt;
    }
    publishWrittenLocked();
    bool saved = saveLocked();
    bool released = releaseHeldBackLocked();
    // wakeIf takes mutex_ again and the mutex is not recursive, so the lock must be released
    // before the call.
    lock.unlock();
    wakeIf(released);
    return saved;
}

void TrackingState::settleCopiedLocked(const PrinterMonitor& monitor, const CupsJobList& list,
                                       unsigned long long claimsBeforeList) {
    std::vector<Job> kept;
    for (const Job& job : copied_) {
        auto claimed = claimedAt_.find(job.jobId);
        // claimedAt_ holds the claim count at each job's claim. Example: claimsBeforeList is 5 and
        // the job was claim 7; if it is missing from the list, it was claimed after the list was
        // read and is kept.
        if (claimed != claimedAt_.end() && claimed->second > claimsBeforeList && !list.find(job.jobId)) {
            // Taken in after the list was read: not listed because it is newer.
            kept.push_back(job);
            continue;
        }
        const printer_t* printer = nullptr;
        int index = -1;
        for (int i = 0; i < monitor.printerCount; ++i) {
            if (monitor.printers[i].tracked && monitor.positionKnown(i) && monitor.printers[i].name == job.device) {
                printer = &monitor.printers[i];
                index = i;
                break;
            }
        }
        // A job of a lost history is not the job CUPS lists under its id.
        const CupsListedJob* listed = job.earlierHistory ? nullptr : list.find(job.jobId);
        if (printer && !listed) {
            // CUPS purged it (MaxJobs) before a pass saw it end.
            Preferences::LogMsg(3, "job %d is no longer listed by cups, written from what was kept\n", job.jobId);
            pending_.push_back({job, false});
            continue;
        }
        const WaitingJobList& waiting = printer ? monitor.waitingJobs(index) : WaitingJobList();
        // passed means the position has moved beyond the job while it is not waiting. Example:
        // lastJobId 50, job 48 not waiting, so passed; job 48 still waiting, so kept.
        bool passed = printer && job.jobId <= printer->lastJobId &&
                      std::find(waiting.begin(), waiting.end(), job.jobId) == waiting.end();
        bool aborted = listed && listed->state == IPP_JSTATE_ABORTED;
        // Copies are deleted when no tracked device with a known position has the job, when the
        // device has passed it, or when CUPS lists it as aborted.
        if (!printer || passed || aborted) {
            Preferences::LogMsg(6, "job %d gets no document, its copies go", job.jobId);
            IPPPrinterManager::deleteSpoolCopies(job.jobId);
            continue;
        }
        kept.push_back(job);
    }
    copied_.swap(kept);
    // Claim ranks are kept only for jobs still copied; jobs that became pending or were dropped
    // lose theirs.
    for (auto it = claimedAt_.begin(); it != claimedAt_.end();) {
        bool stillCopied = std::any_of(copied_.begin(), copied_.end(), [&](const Job& c) { return c.jobId == it->first; });
        it = stillCopied ? std::next(it) : claimedAt_.erase(it);
    }
}

bool TrackingState::mayTakeIn(int jobId) {
    Lock lock(&mutex_);
    // The id still names a job of a lost history: its copy and kept
    // attributes are that job's until it is written.
    if (ofEarlierHistoryLocked(jobId)) return false;
    for (const Device& device : devices_)
        if (!device.queue.empty() && jobId > device.lastJobId) return true;
    return std::any_of(copied_.begin(), copied_.end(), [&](const Job& c) { return c.jobId == jobId; });
}

bool TrackingState::ofLostHistory(int jobId) {
    Lock lock(&mutex_);
    return ofEarlierHistoryLocked(jobId);
}

bool TrackingState::knowsJob(int jobId) {
    Lock lock(&mutex_);
    return namesLocked(jobId);
}

// Results match the input by index, one device name or an empty string for each job.
std::vector<std::string> TrackingState::claimCopies(const std::vector<std::pair<std::string, int>>& jobs) {
    Lock lock(&mutex_);
    std::vector<std::string> devices;
    bool claimedAnew = false;
    for (const auto& job : jobs) {
        const int jobId = job.second;
        const Device* device = nullptr;
        for (const Device& d : devices_)
            if (!d.queue.empty() && ipp::equalsIgnoreCase(d.queue.c_str(), job.first.c_str())) device = &d;
        auto copied = std::find_if(copied_.begin(), copied_.end(), [&](const Job& c) { return c.jobId == jobId; });
        if (!device || ofEarlierHistoryLocked(jobId)) {
            devices.emplace_back();
        } else if (copied != copied_.end()) {
            devices.push_back(copied->device);
        } else if (jobId > device->lastJobId && !namesLocked(jobId)) {
            copied_.push_back({device->name, jobId});
            claimedAt_[jobId] = ++claims_;
            devices.push_back(device->name);
            claimedAnew = true;
        } else {
            devices.emplace_back();
        }
    }
    // One save covers the whole batch. When it fails, the failure is logged and the devices are
    // still returned.
    if (claimedAnew && !saveLocked()) Preferences::LogMsg(3, "jobs taken in are not saved in the tracking state\n");
    return devices;
}

unsigned long long TrackingState::claimMark() {
    Lock lock(&mutex_);
    return claims_;
}

long long TrackingState::listedAt() {
    Lock lock(&mutex_);
    return listedAt_;
}

bool TrackingState::namesLocked(int jobId) const {
    auto same = [&](const Job& job) { return job.jobId == jobId; };
    return std::any_of(copied_.begin(), copied_.end(), same) ||
           std::any_of(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.job.jobId == jobId; }) ||
           std::any_of(written_.begin(), written_.end(), [&](const Written& w) { return w.jobId == jobId; });
}

bool TrackingState::ofEarlierHistoryLocked(int jobId) const {
    return std::any_of(copied_.begin(), copied_.end(),
                       [&](const Job& c) { return c.jobId == jobId && c.earlierHistory; }) ||
           std::any_of(pending_.begin(), pending_.end(),
                       [&](const Pending& p) { return p.job.jobId == jobId && p.job.earlierHistory; }) ||
           std::any_of(written_.begin(), written_.end(),
                       [&](const Written& w) { return w.jobId == jobId && w.earlierHistory; });
}

bool TrackingState::ofEarlierHistory(int jobId) {
    Lock lock(&mutex_);
    return ofEarlierHistoryLocked(jobId);
}

std::vector<int> TrackingState::namedJobIds() {
    Lock lock(&mutex_);
    // A set drops duplicates, since one id can appear in more than one list, and returns the ids
    // in ascending order.
    std::set<int> ids;
    for (const Job& c : copied_) ids.insert(c.jobId);
    for (const Pending& p : pending_) ids.insert(p.job.jobId);
    for (const Written& w : written_) ids.insert(w.jobId);
    return std::vector<int>(ids.begin(), ids.end());
}

void TrackingState::markEarlierHistory(const std::set<int>& ofCurrentHistory) {
    Lock lock(&mutex_);
    // Every named id missing from ofCurrentHistory counts as lost.
    markEarlierHistoryLocked([&](int jobId) { return ofCurrentHistory.count(jobId) == 0; });
}

void TrackingState::markLostHistoryOf(const std::set<int>& jobIds) {
    // An empty set returns before the lock is taken, since nothing could be marked.
    if (jobIds.empty()) return;
    Lock lock(&mutex_);
    markEarlierHistoryLocked([&](int jobId) { return jobIds.count(jobId) > 0; });
}

template <typename Predicate>
void TrackingState::markEarlierHistoryLocked(Predicate ofLostHistory) {
    int marked = 0;
    auto mark = [&](int jobId, bool& earlier) {
        // Entries already marked are skipped, so marked counts only new marks and an unchanged
        // state is neither logged nor saved.
        if (earlier || !ofLostHistory(jobId)) return;
        ++marked;
        earlier = true;
    };
    for (Job& c : copied_) mark(c.jobId, c.earlierHistory);
    for (Pending& p : pending_) mark(p.job.jobId, p.job.earlierHistory);
    for (Written& w : written_) mark(w.jobId, w.earlierHistory);
    if (marked == 0) return;
    Preferences::LogMsg(3, "%d jobs not written yet are of the job history cups lost; later jobs under their ids "
                        "wait for them\n", marked);
    saveLocked();
}

int TrackingState::holdBackReusedIds(const CupsJobList& list, CupsJobList* toCopy, CupsJobList* toCheck) {
    Lock lock(&mutex_);
    // Both outputs take the input list's completeness, so settleCopiedLocked and the checks judge
    // them like the list itself.
    toCopy->setComplete(list.complete());
    toCheck->setComplete(list.complete());
    std::set<int> earlier;
    for (const Job& c : copied_)
        if (c.earlierHistory) earlier.insert(c.jobId);
    for (const Pending& p : pending_)
        if (p.job.earlierHistory) earlier.insert(p.job.jobId);
    for (const Written& w : written_)
        if (w.earlierHistory) earlier.insert(w.jobId);
    std::vector<int> held;
    for (const CupsListedJob& job : list.jobs()) {
        // Only ids that the state names for a job of the lost history are held; every other job
        // passes into both outputs unchanged.
        if (!earlier.count(job.id)) {
            toCopy->add(job);
            toCheck->add(job);
            continue;
        }
        bool before = std::find(heldBack_.begin(), heldBack_.end(), job.id) != heldBack_.end();
        // An id that the previous pass already held is logged at the quieter level 6, so each hold
        // is announced at level 3 once.
        Preferences::LogMsg(before ? 6 : 3,
                            "job %d waits: the job of the lost history under its id is not written yet\n", job.id);
        CupsListedJob waiting = job;
        // The held copy goes only to toCheck, marked HELD with no reason, so the job stays
        // unfinished there and toCopy never sees it.
        waiting.state = IPP_JSTATE_HELD;
        waiting.reason.clear();
        toCheck->add(waiting);
        held.push_back(job.id);
    }
    // heldBack_ becomes exactly this pass's held ids; releaseHeldBackLocked later drops those the
    // state no longer names.
    heldBack_.swap(held);
    return static_cast<int>(heldBack_.size());
}

void TrackingState::setWakeWhenIdFreed(void (*wake)()) {
    Lock lock(&mutex_);
    wake_ = wake;
}

bool TrackingState::releaseHeldBackLocked() {
    // An id is released once no copied, pending or written entry names it any more.
    auto end = std::remove_if(heldBack_.begin(), heldBack_.end(), [this](int jobId) { return !namesLocked(jobId); });
    bool released = end != heldBack_.end();
    heldBack_.erase(end, heldBack_.end());
    return released;
}

void TrackingState::wakeIf(bool released) {
    if (!released) return;
    void (*wake)() = nullptr;
    {
        Lock lock(&mutex_);
        wake = wake_;
    }
    if (wake) wake();
}

void TrackingState::sweepTemp() {
    DIR* folder = opendir(QUORIX_TEMP_FOLDER);
    if (!folder) return;
    std::vector<std::string> names;
    while (dirent* entry = readdir(folder)) {
        int id = jobOfTempEntry(entry->d_name);
        if (id < 0) continue;
        // The lock is taken per entry rather than for the whole scan. Names are collected first
        // and unlinked after the scan, so the folder does not change while readdir runs.
        Lock lock(&mutex_);
        if (namesLocked(id)) continue;
        names.push_back(entry->d_name);
    }
    for (const std::string& name : names) {
        Preferences::LogMsg(6, "removing %s of a job already handled or lost", name.c_str());
        unlinkat(dirfd(folder), name.c_str(), 0);
    }
    closedir(folder);
}

std::vector<TrackingState::Job> TrackingState::takeDue() {
    Lock lock(&mutex_);
    std::vector<Job> due;
    for (Pending& p : pending_) {
        if (p.inFlight) continue;
        // Marking inFlight keeps a second takeDue from handing out the same job; recordRetry
        // clears it and recordHandled removes the entry.
        p.inFlight = true;
        due.push_back(p.job);
    }
    return due;
}

bool TrackingState::hasDue() {
    Lock lock(&mutex_);
    return std::any_of(pending_.begin(), pending_.end(), [](const Pending& p) { return !p.inFlight; });
}

int TrackingState::pendingCount() {
    Lock lock(&mutex_);
    return static_cast<int>(pending_.size());
}

bool TrackingState::recordWritten(int jobId) {
    Lock lock(&mutex_);
    // The copy of pending_ lets a failed save restore exactly what was there before, as the header
    // promises.
    std::vector<Pending> before = pending_;
    bool earlier = ofEarlierHistoryLocked(jobId);
    erasePendingLocked(jobId);
    written_.push_back({jobId, earlier});
    if (saveLocked()) {
        // writing_ keeps publishWrittenLocked from renaming this draft while the writer is still
        // publishing it itself.
        writing_.push_back(jobId);
        return true;
    }
    pending_ = before;
    written_.pop_back();
    return false;
}

void TrackingState::recordHandled(int jobId) {
    Lock lock(&mutex_);
    writing_.erase(std::remove(writing_.begin(), writing_.end(), jobId), writing_.end());
    // After a successful recordWritten the job is no longer pending, so no save is needed here;
    // its removal from written_ reaches the file with the next save. A job left out on purpose is
    // still pending and is saved now.
    bool wasPending = erasePendingLocked(jobId);
    publishWrittenLocked();
    if (wasPending) saveLocked();
    bool released = releaseHeldBackLocked();
    lock.unlock();
    wakeIf(released);
}

void TrackingState::recordRetry(int jobId) {
    Lock lock(&mutex_);
    writing_.erase(std::remove(writing_.begin(), writing_.end(), jobId), writing_.end());
    // Only a pending entry is reset; once it is not inFlight, takeDue hands it out again.
    for (Pending& p : pending_)
        if (p.job.jobId == jobId) p.inFlight = false;
}

bool TrackingState::erasePendingLocked(int jobId) {
    auto end = std::remove_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.job.jobId == jobId; });
    bool found = end != pending_.end();
    pending_.erase(end, pending_.end());
    return found;
}

bool TrackingState::publishWritten(int jobId) {
    if (IPPPrinterManager::publishActivityDraft(jobId)) return true;
    // A false result keeps the job in written_, so the next publishWrittenLocked tries it again.
    if (errno == ENOENT) return true;  // published before
    Preferences::LogMsg(3, "failed to save activity to file (%d)\n", errno);
    return false;
}

void TrackingState::publishWrittenLocked() {
    written_.erase(std::remove_if(written_.begin(), written_.end(),
                                  [this](const Written& w) {
                                      // Jobs whose attempt is still under way are skipped; each
                                      // other job is published and leaves written_ only when no
                                      // draft is left.
                                      bool underWay = std::find(writing_.begin(), writing_.end(), w.jobId) !=
                                                      writing_.end();
                                      return !underWay && publishWritten(w.jobId);
                                  }),
                   written_.end());
}

bool TrackingState::saveLocked() {
    XmlUtil xml;
    if (!xml.loadXMLString("<trackingstate/>")) return false;
    for (const Device& device : devices_) {
        xmlNodePtr node = xml.addNode(static_cast<xmlNodePtr>(nullptr), "device", "");
        xml.addAttrib(node, "name", device.name.c_str());
        xml.addAttrib(node, "lastjobid", std::to_string(device.lastJobId).c_str());
        if (device.lastCreatedAt > 0) xml.addAttrib(node, "lastcreated", std::to_string(device.lastCreatedAt).c_str());
        if (!device.lastUuid.empty()) xml.addAttrib(node, "lastuuid", device.lastUuid.c_str());
        for (int id : device.waiting) addJobElement(xml, node, "waiting", id);
        for (const Pending& p : pending_)
            if (p.job.device == device.name) addJobElement(xml, node, "pending", p.job.jobId, p.job.earlierHistory);
        for (const Job& c : copied_)
            if (c.device == device.name) addJobElement(xml, node, "copied", c.jobId, c.earlierHistory);
    }
    // Pending jobs of a device without a known position keep an entry
    // without one.
    std::vector<std::string> unlisted;
    std::vector<Job> named;
    for (const Pending& p : pending_) named.push_back(p.job);
    named.insert(named.end(), copied_.begin(), copied_.end());
    // Devices named by pending or copied jobs but absent from devices_ are collected once each.
    // Their entries get no lastjobid, so load reads -1 and restore skips them.
    for (const Job& job : named) {
        auto same = [&](const std::string& name) { return name == job.device; };
        bool listed = std::any_of(devices_.begin(), devices_.end(), [&](const Device& d) { return same(d.name); });
        if (!listed && std::none_of(unlisted.begin(), unlisted.end(), same)) unlisted.push_back(job.device);
    }
    for (const std::string& name : unlisted) {
        xmlNodePtr node = xml.addNode(static_cast<xmlNodePtr>(nullptr), "device", "");
        xml.addAttrib(node, "name", name.c_str());
        for (const Pending& p : pending_)
            if (p.job.device == name) addJobElement(xml, node, "pending", p.job.jobId, p.job.earlierHistory);
        for (const Job& c : copied_)
            if (c.device == name) addJobElement(xml, node, "copied", c.jobId, c.earlierHistory);
    }
    // Written jobs sit at the top level because they are not tied to a device.
    for (const Written& w : written_)
        addJobElement(xml, static_cast<xmlNodePtr>(nullptr), "written", w.jobId, w.earlierHistory);

    char* text = xml.toString();
    // A failed serialization gives 0.
    unsigned long long print = text ? fingerprint(text) : 0;
    free(text);
    // Not part of the fingerprint: a pass that changed nothing else needs no
    // save of its own for it.
    if (xml.root) xml.addAttrib(xml.root, "listedat", std::to_string(listedAt_).c_str());
    bool ok = true;
    // lastSaved_ changes only after a successful write and folder sync, so after a failure the
    // next call writes again even when nothing changed.
    if (print != lastSaved_) {
        ok = xml.saveXMLFile(path_);
        // The rename itself must last too.
        const char* slash = strrchr(path_, '/');
        // The folder path keeps its trailing slash, for example "/x/state.xml" gives "/x/". A path
        // without a slash skips the sync.
        if (ok && slash) ok = syncFolder(std::string(path_, static_cast<size_t>(slash - path_ + 1)).c_str());
        if (ok) {
            lastSaved_ = print;
        } else {
            Preferences::LogMsg(3, "failed to save tracking state to %s\n", path_);
        }
    }
    xml.close();
    return ok;
}
