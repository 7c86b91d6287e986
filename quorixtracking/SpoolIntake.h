// SpoolIntake: takes each job of a tracked printer in the moment its data
// reaches CUPS's spool folder: copies its data files into the Temp folder and
// keeps its attributes beside them (IPPPrinterManager's spool copies and kept
// attributes). CUPS may finish a job and purge it (MaxJobs) long before the
// tracking loop's next pass, and a pass may wait a long time (a slow
// scheduler, a stop); what was taken in then writes the job's document.
//
// Which jobs are taken in is decided by the tracking state (claimCopies): a
// job of a tracked printer above its position, named as copied before any of
// its files is taken. A job taken in is looked at again when more of its data
// arrives or CUPS rewrites its control file (its end), until a pass found it.
//
// It also follows how jobs end (JobEndEvents) and keeps each end with the
// job's kept attributes: CUPS may purge a job that was cancelled before it
// printed before anyone asked how it ended.
//
// Used by the thread that watches the spool folder only.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <map>
#include <set>
#include <vector>

#include "JobEndEvents.h"

class TrackingState;

class SpoolIntake {
public:
    explicit SpoolIntake(TrackingState& state);
    SpoolIntake(const SpoolIntake&) = delete;
    SpoolIntake& operator=(const SpoolIntake&) = delete;

    // Looks at the spool folder once (after a change in it), then keeps the
    // ends of the jobs that ended meanwhile. Returns the number of jobs
    // taken in or renewed.
    int scan();
    // Keeps the ends of the jobs that ended since the last look (the first
    // call subscribes to CUPS's job events).
    void keepJobEnds();

    // What the spool folder holds of one job.
    struct SpoolFiles {
        ino_t firstDocument = 0;   // the file of its first document; 0 when none
        int documents = 0;
        struct timespec control = {0, 0};  // when its control file last changed
        bool controlUnread = false;        // it has one, not read (a job no longer looked at)
    };

private:
    struct Seen {
        SpoolFiles files;
        bool takenIn = false;
    };

    // Jobs taken in and their data files; see scan().
    int takeIn();
    // Notes the ids CUPS gave since the last look: each is asked of CUPS
    // once, whether or not a look showed its data.
    void noteNewIds(const std::map<int, SpoolFiles>& spool);
    // Names, at level 3, each new id CUPS does not know (fetched holds what
    // it answered; looks were asked for as jobs to take in) and no pass
    // found either; the new ids are then answered.
    void reportVanished(const std::map<int, ipp_t*>& fetched, const std::vector<int>& looks);

    TrackingState& state_;
    JobEndEvents jobEnds_;
    // What the last look found, and whether it differed from the look
    // before.
    std::map<int, SpoolFiles> lastListing_;
    bool listingChanged_ = true;
    // The jobs looked at whose first document is still in the spool folder.
    std::map<int, Seen> seen_;
    // The highest job id any look showed (-1 before the first look), and
    // the ids since then CUPS has not answered for. CUPS gives ids in turn,
    // so with a full MaxJobs and jobs arriving fast, such an id can be a job
    // created, printed and purged before a look saw its data or CUPS named
    // its printer: nothing of it is left to bill.
    int highestListed_ = -1;
    std::set<int> unanswered_;
};
