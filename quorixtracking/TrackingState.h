// TrackingState: what the tracking daemon must remember across a stop, a
// crash or a kill, kept in a small XML file that is replaced atomically and
// synced at every change:
//  - per tracked device, its last handled job, the unfinished jobs it still
//    waits for, the jobs whose data was copied and whose end was not seen
//    yet ("copied"), and the finished jobs found but not yet written
//    ("pending");
//  - the jobs recorded as written whose documents may still lie under their
//    draft name ("written").
// Each device's position also keeps when CUPS created the job there, which
// tells that job from a later one under the same id once CUPS has lost its
// job history and given the ids again. The jobs not written by then are
// marked as of the lost history: nothing CUPS holds under their ids is
// theirs, and a later job under one of them waits until it is written (they
// would share its Temp names and its draft).
// A job is handled once its document is written or it is left out on
// purpose; until then it is pending, and every restart hands it over again.
// A copied job that CUPS no longer lists ended unseen: it becomes pending
// and is written from what was kept of it. Nothing of a job stays in the
// Temp folder once the state no longer names it.
//
// A document is published only after the state names its job as written,
// so that a job is never measured again once its document can have reached
// the uploader: the draft is on disk first, then the state says written,
// then the draft is renamed into place (and at the next start, if a stop
// came in between).
//
// The tracking loop's thread records passes and takes the jobs due; the
// thread that writes documents records each job's outcome. Every operation
// takes the object's own lock.
#pragma once

#include <pthread.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "PrinterMonitor.h"

#define QUORIX_TRACKING_STATE_FILE "/Applications/Quorix/QuorixTrackingState.xml"

// Makes the entries of a folder durable (fsync of the folder).
bool syncFolder(const char* path);
// Makes a folder of the daemon's the daemon's alone to write: owned by this
// user, written by nobody else. With removeForeign, entries
// that another user owns are removed: nobody else may plant a job's copy or
// its kept attributes. False when the path is not a folder of its own (a
// link, say).
bool secureFolder(const char* path, bool removeForeign);

class TrackingState {
public:
    struct Job {
        std::string device;  // the device's name
        int jobId;
        // The job is of a job history CUPS has lost since: the id may name
        // a later job in CUPS now, and nothing CUPS holds under it is this
        // job's (its copies and kept attributes are all there is of it).
        bool earlierHistory = false;
    };

    explicit TrackingState(const char* path = QUORIX_TRACKING_STATE_FILE);
    ~TrackingState();
    TrackingState(const TrackingState&) = delete;
    TrackingState& operator=(const TrackingState&) = delete;

    // Reads the file (nothing when there is none) and publishes the drafts of
    // the jobs it names as written. A file that cannot be read (damaged, not
    // a plain file) is logged and set aside: the start is then a first one.
    void load();
    // Puts the saved positions back into the monitor's tracked printers. The
    // saved position wins over whatever the load read from CUPS. Returns the
    // number of printers resumed.
    int restore(PrinterMonitor& monitor);

    // After a pass: takes the position and the waiting jobs of every tracked
    // printer whose position is known, adds the jobs found in the pass as
    // pending (being processed from now on), notes the jobs copied, and
    // saves. With the pass's job list (complete), a copied job that CUPS no
    // longer lists becomes pending (due), and one that ended without a
    // document (aborted, or passed by a device that started anew) is
    // dropped with its copies. listedAt: when the list was read;
    // claimsBeforeList: claimMark() taken before it was read (a job claimed
    // later may be missing from the list only because it is newer). False
    // when the file could not be written.
    bool recordPass(const PrinterMonitor& monitor, const std::vector<Job>& found,
                    const std::vector<Job>& copied = {}, const CupsJobList* list = nullptr,
                    long long listedAt = 0, unsigned long long claimsBeforeList = ~0ULL);

    // The spool intake takes a job in the moment its data reaches the spool
    // folder, long before a pass may see it. Whether some tracked printer
    // could still take in a job of that id: it is above the printer's
    // position, or it is copied and not found yet.
    bool mayTakeIn(int jobId);
    // Whether the job is copied, pending or written here: one that the
    // spool intake never saw may still have been found by a pass.
    bool knowsJob(int jobId);
    // Whether the id names a job of a job history CUPS lost, not written
    // yet: what CUPS now says of that id is another job's.
    bool ofLostHistory(int jobId);
    // Claims the listed jobs (queue name, job id) for their copies: each
    // result is the device that takes the job in, or empty when none does
    // (the queue is not tracked, its position is not known, or the job was
    // handled or found already). A job copied before is claimed again (its
    // copies are renewed). Jobs claimed anew are named as copied and saved
    // before any of their files is taken: from then on nothing sweeps them
    // away, and a job CUPS purges is written from what was taken.
    std::vector<std::string> claimCopies(const std::vector<std::pair<std::string, int>>& jobs);
    // Counts the claims made so far (see recordPass).
    unsigned long long claimMark();
    // When the last complete job list was read (0 when never): jobs CUPS
    // created before it were seen by a pass.
    long long listedAt();
    // Deletes whatever the Temp folder holds of jobs the state does not name
    // (copies and kept attributes of jobs lost or handled).
    void sweepTemp();
    // The pending jobs that nobody is processing now; they count as being
    // processed from here on.
    std::vector<Job> takeDue();
    bool hasDue();
    // Pending jobs, those being processed included.
    int pendingCount();

    // Every job id the state names (copied, pending or written).
    std::vector<int> namedJobIds();
    // CUPS's job ids started again: every job the state names now is of the
    // lost history, except those known to be CUPS's current jobs of their
    // id (taken in after the history was lost). Saves.
    void markEarlierHistory(const std::set<int>& ofCurrentHistory);
    // CUPS now gives these ids to other jobs than those the state names
    // under them (another uuid): those jobs are of a lost history, as
    // above. Saves when it marked any.
    void markLostHistoryOf(const std::set<int>& jobIds);
    // Whether the state names the job as one of a lost history.
    bool ofEarlierHistory(int jobId);
    // The pass's job list as the spool copies (toCopy) and the job checks
    // (toCheck) may take it. A listed job whose id the state still names for
    // a job of a lost history waits until that job is handled: the two would
    // share the Temp names of their copies and kept attributes, and the
    // draft of their documents. toCopy leaves it out; toCheck shows it held,
    // so that the checks keep it as unfinished instead of passing it by.
    // Returns the number of jobs held back.
    int holdBackReusedIds(const CupsJobList& list, CupsJobList* toCopy, CupsJobList* toCheck);
    // Called (on the thread that freed it, without the state's lock) once a
    // job that held a reused id back is handled: a pass can take the later
    // job now.
    void setWakeWhenIdFreed(void (*wake)());

    // The job's document is on disk as a draft: records the job as written
    // and saves. False, with nothing changed, when the file could not be
    // written: the draft must then not be published.
    bool recordWritten(int jobId);
    // The job is handled: its document is published, or it was left out on
    // purpose. Ends its attempt.
    void recordHandled(int jobId);
    // The job could not be finished now; it is due again. Ends its attempt.
    void recordRetry(int jobId);

private:
    struct Device {
        std::string name;
        int lastJobId;
        std::vector<int> waiting;
        long long lastCreatedAt;  // of the job at lastJobId; 0 when not known
        std::string lastUuid;     // of the same job; empty when not known
        std::string queue;        // its CUPS queue; empty until a pass names it
    };
    struct Written {
        int jobId;
        bool earlierHistory;
    };
    // Whether the state names the job (copied, pending or written).
    bool namesLocked(int jobId) const;
    bool ofEarlierHistoryLocked(int jobId) const;
    // Marks the named jobs for which ofLostHistory is true; saves and logs
    // when it marked any.
    template <typename Predicate>
    void markEarlierHistoryLocked(Predicate ofLostHistory);
    // Drops the held-back ids the state no longer names; true when some
    // was dropped.
    bool releaseHeldBackLocked();
    // Calls the wake (without the lock) when released.
    void wakeIf(bool released);
    // Settles the copied jobs against a complete job list read after
    // claimsBeforeList claims.
    void settleCopiedLocked(const PrinterMonitor& monitor, const CupsJobList& list,
                            unsigned long long claimsBeforeList);
    struct Pending {
        Job job;
        bool inFlight;
    };

    bool saveLocked();
    // Moves an unreadable file out of the way (kept beside it for a look).
    void setAsideLocked();
    // Publishes the draft of a written job; true when no draft is left.
    static bool publishWritten(int jobId);
    // Drops the written jobs whose drafts are published now.
    void publishWrittenLocked();
    bool erasePendingLocked(int jobId);

    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    char path_[256];
    std::vector<Device> devices_;
    std::vector<Pending> pending_;
    std::vector<Written> written_;
    std::vector<Job> copied_;
    // Ids of listed jobs that the last pass held back.
    std::vector<int> heldBack_;
    void (*wake_)() = nullptr;
    // The claim count at which each job the intake claimed was named as
    // copied (jobs of a pass or of the saved file are not in it).
    std::map<int, unsigned long long> claimedAt_;
    unsigned long long claims_ = 0;
    long long listedAt_ = 0;
    // Written jobs whose attempt is still under way: it publishes the draft
    // itself, so no other thread may rename it away before.
    std::vector<int> writing_;
    // A fingerprint of the last saved contents, to skip unchanged saves.
    unsigned long long lastSaved_ = 0;
};
