#include "SpoolIntake.h"

#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "IPPPrinterManager.h"
#include "IPPRequest.h"
#include "Preferences.h"
#include "TrackingState.h"

namespace {

// The job id of a spool folder entry: a data file "d<id>-<document>"
// (*document set to its number) or a control file "c<id>" (*document 0);
// -1 for anything else.
int jobOfSpoolEntry(const char* name, int* document) {
    if ((name[0] != 'd' && name[0] != 'c') || !isdigit(static_cast<unsigned char>(name[1]))) return -1;
    int id = -1, number = 0, end = 0;
    if (name[0] == 'd') {
        if (sscanf(name, "d%d-%d%n", &id, &number, &end) != 2 || name[end] != '\0' || number <= 0) return -1;
        *document = number;
        return id > 0 ? id : -1;
    }
    if (sscanf(name, "c%d%n", &id, &end) != 1 || name[end] != '\0') return -1;
    *document = 0;
    return id > 0 ? id : -1;
}

// The job's data files, in order, opened for reading; ends at the first
// document number that cannot be opened.
std::vector<int> openDocuments(int jobId) {
    std::vector<int> opened;
    for (int document = 1;; ++document) {
        char path[128];
        snprintf(path, sizeof path, "%sd%.5d-%.3d", QUORIX_CUPS_SPOOL_FOLDER, jobId, document);
        int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) break;
        opened.push_back(fd);
    }
    return opened;
}

// When the job's control file (name, in the folder) last changed.
void readControlTime(int folder, const char* name, SpoolIntake::SpoolFiles& files) {
    struct stat st;
    if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0) files.control = st.st_mtim;
    files.controlUnread = false;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool sameListing(const std::map<int, SpoolIntake::SpoolFiles>& a, const std::map<int, SpoolIntake::SpoolFiles>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
               return x.first == y.first && x.second.firstDocument == y.second.firstDocument &&
                      x.second.documents == y.second.documents && sameTime(x.second.control, y.second.control) &&
                      x.second.controlUnread == y.second.controlUnread;
           });
}

}  // namespace

SpoolIntake::SpoolIntake(TrackingState& state) : state_(state) {}

int SpoolIntake::scan() {
    // Taken in first: an end is kept only with attributes kept before it.
    int taken = takeIn();
    // A job's end shows in the spool folder (its control file rewritten, or
    // its files purged); other changes are not worth a request to CUPS.
    if (listingChanged_) keepJobEnds();
    return taken;
}

void SpoolIntake::keepJobEnds() {
    for (const JobEndEvents::JobEnd& end : jobEnds_.read()) {
        // After CUPS lost its history the id is another job's, created
        // maybe within the same second: its end is not the kept job's.
        if (state_.ofLostHistory(end.jobId)) {
            Preferences::LogMsg(6, "end of job %d left aside: the job kept under its id is of the history cups lost",
                                end.jobId);
            continue;
        }
        IPPPrinterManager::keepJobEnd(end);
    }
}

void SpoolIntake::noteNewIds(const std::map<int, SpoolFiles>& spool) {
    // At most this many ids wait for CUPS's answer; a larger jump (ids
    // given again after a lost history, a restored spool) starts afresh
    // above it.
    const int kMostUnanswered = 10000;
    if (spool.empty()) return;
    const int highest = spool.rbegin()->first;
    // The first look only sets where ids start; ids given again below the
    // highest (a lost history) are not new.
    if (highestListed_ < 0 || highest <= highestListed_) {
        highestListed_ = std::max(highestListed_, highest);
        return;
    }
    if (highest - highestListed_ <= kMostUnanswered) {
        for (int id = highestListed_ + 1; id <= highest; ++id)
            if (static_cast<int>(unanswered_.size()) < kMostUnanswered) unanswered_.insert(id);
    }
    highestListed_ = highest;
}

void SpoolIntake::reportVanished(const std::map<int, ipp_t*>& fetched, const std::vector<int>& looks) {
    const std::set<int> looked(looks.begin(), looks.end());
    for (auto it = unanswered_.begin(); it != unanswered_.end();) {
        const int id = *it;
        // Known to CUPS: its printer decides, as for any job. Looked at and
        // unknown: named as such below.
        if (!fetched.count(id) && !looked.count(id) && !state_.knowsJob(id))
            Preferences::LogMsg(3, "job %d was gone from cups before its printer was known (cups purged it at once, "
                                "its MaxJobs full): if it printed on a tracked printer it cannot be billed\n", id);
        it = unanswered_.erase(it);
    }
}

int SpoolIntake::takeIn() {
    std::map<int, SpoolFiles> spool;
    DIR* folder = opendir(QUORIX_CUPS_SPOOL_FOLDER);
    listingChanged_ = true;
    if (!folder) return 0;
    while (dirent* entry = readdir(folder)) {
        int document = 0;
        int id = jobOfSpoolEntry(entry->d_name, &document);
        if (id < 0) continue;
        SpoolFiles& files = spool[id];
        if (document == 0) {
            // Only the control files of jobs that may be looked at again
            // are read: a folder of many finished jobs is scanned at every
            // change.
            auto known = seen_.find(id);
            if (known == seen_.end() || known->second.takenIn) readControlTime(dirfd(folder), entry->d_name, files);
            else files.controlUnread = true;
        } else {
            ++files.documents;
            if (document == 1) files.firstDocument = entry->d_ino;
        }
    }

    // A job whose first document is gone was purged (or its id names a
    // later job now): forgotten.
    for (auto it = seen_.begin(); it != seen_.end();) {
        auto now = spool.find(it->first);
        bool same = now != spool.end() && now->second.firstDocument == it->second.files.firstDocument;
        it = same ? std::next(it) : seen_.erase(it);
    }
    // A job forgotten just now is new again: its control file counts.
    for (auto& job : spool) {
        if (!job.second.controlUnread || seen_.count(job.first)) continue;
        char name[32];
        snprintf(name, sizeof name, "c%.5d", job.first);
        readControlTime(dirfd(folder), name, job.second);
    }
    closedir(folder);
    listingChanged_ = !sameListing(spool, lastListing_);
    lastListing_ = spool;
    noteNewIds(spool);
    // New jobs, and jobs taken in whose data grew or whose control file
    // CUPS rewrote (it does when the job ends).
    std::vector<int> looks;
    for (const auto& job : spool) {
        const SpoolFiles& files = job.second;
        if (!files.firstDocument) continue;  // its data is not there yet
        auto seen = seen_.find(job.first);
        if (seen == seen_.end()) {
            if (state_.mayTakeIn(job.first)) looks.push_back(job.first);
        } else if (seen->second.takenIn && (seen->second.files.documents != files.documents ||
                                            !sameTime(seen->second.files.control, files.control))) {
            // Once a pass found the job, the pass keeps what it needs.
            if (state_.mayTakeIn(job.first)) {
                looks.push_back(job.first);
            } else {
                seen->second.takenIn = false;
            }
        }
    }
    if (looks.empty() && unanswered_.empty()) return 0;
    // Their data opened first: what CUPS deletes while its attributes are
    // asked for stays readable.
    std::map<int, std::vector<int>> documents;
    for (int id : looks) documents[id] = openDocuments(id);
    struct Closer {
        std::map<int, std::vector<int>>& documents;
        ~Closer() {
            for (auto& job : documents)
                for (int fd : job.second) close(fd);
        }
    } closer{documents};

    // Not reachable now: the next change looks again, and the pass copies
    // what it lists.
    http_t* connection = ipp::connect("localhost", 631);
    if (!connection) return 0;
    // One request for all of them: a job waits for no other job's answer.
    // A job CUPS does not know any more is not taken in: looked at again
    // while its data stays.
    Preferences::LogMsg(6, "asking cups for %d jobs of the spool folder", static_cast<int>(looks.size()));
    std::vector<int> asked(looks);
    asked.insert(asked.end(), unanswered_.begin(), unanswered_.end());
    std::map<int, ipp_t*> fetched = IPPPrinterManager::fetchJobsAttributes(asked, connection);
    httpClose(connection);
    // CUPS answered: the new ids it does not know are gone.
    if (!fetched.empty()) reportVanished(fetched, looks);
    for (auto it = fetched.begin(); it != fetched.end();) {
        if (std::find(looks.begin(), looks.end(), it->first) != looks.end()) {
            ++it;
            continue;
        }
        ippDelete(it->second);
        it = fetched.erase(it);
    }
    // Data files of jobs CUPS does not know (left from a lost job history)
    // are not asked for again while they stay; when CUPS answered nothing
    // at all, every job is asked for again at the next change.
    if (!fetched.empty()) {
        for (int id : looks) {
            if (fetched.count(id)) continue;
            // Purged the moment it ended (MaxJobs), or left from a lost
            // history: either way nothing could bill it.
            if (!seen_.count(id))
                Preferences::LogMsg(3, "job %d was gone from cups before its attributes could be kept: if it was "
                                    "of a tracked printer it cannot be billed\n", id);
            seen_[id] = Seen{spool[id], false};
        }
    }
    std::vector<std::pair<std::string, int>> jobs;
    std::vector<ipp_t*> answers;
    // An id whose kept attributes are another job's: CUPS lost its job
    // history and gave the id again. The earlier job keeps its copy and
    // attributes; the later one waits until it is written.
    std::set<int> reused;
    for (const auto& answer : fetched) {
        const std::string keptUuid = IPPPrinterManager::keptJobUuid(answer.first);
        const std::string uuid = ipp::jobUuid(answer.second);
        if (!keptUuid.empty() && !uuid.empty() && keptUuid != uuid) reused.insert(answer.first);
    }
    state_.markLostHistoryOf(reused);
    for (const auto& answer : fetched) {
        if (reused.count(answer.first)) {
            seen_[answer.first] = Seen{spool[answer.first], false};
            ippDelete(answer.second);
            continue;
        }
        ipp_attribute_t* printer = ippFindAttribute(answer.second, "job-printer-uri", IPP_TAG_URI);
        jobs.emplace_back(queueOfPrinterUri(printer ? ippGetString(printer, 0, nullptr) : nullptr), answer.first);
        answers.push_back(answer.second);
    }

    std::vector<std::string> devices = state_.claimCopies(jobs);
    int taken = 0;
    for (size_t i = 0; i < jobs.size(); ++i) {
        const int id = jobs[i].second;
        Seen& seen = seen_[id];
        seen.files = spool[id];
        seen.takenIn = !devices[i].empty();
        if (seen.takenIn) {
            const std::vector<int>& opened = documents[id];
            for (size_t document = 0; document < opened.size(); ++document)
                IPPPrinterManager::copySpoolDocument(id, static_cast<int>(document) + 1, opened[document]);
            IPPPrinterManager::keepJobAttributes(id, answers[i]);
            Preferences::LogMsg(6, "job %d of %s taken in from the spool folder", id, devices[i].c_str());
            ++taken;
        }
        ippDelete(answers[i]);
    }
    return taken;
}
