// JobEndEvents: how each job of the local CUPS scheduler ended, as the
// scheduler itself tells it through its event notifications. CUPS may purge
// a finished job (MaxJobs) before anyone asked how it ended; the events it
// sent about the job stay readable a while longer.
//
// Owns one server-wide pull subscription ("ippget", no lease end) for the
// job-created, job-state-changed and job-completed events, made as root over
// CUPS's domain socket. Its id is recorded in a file of root's (the record):
// only that subscription is followed, found again at every start (so that
// events sent while the daemon was stopped are read). Under a policy that
// trusts the requesting user's name anyone may cancel it, or make one with
// the same name and owner: when the recorded one is gone, a new one is made
// (and logged), and the others bearing its name are cancelled; one made by
// someone else is never followed. Each read asks for the events after the
// last one read; CUPS keeps only its latest ones (MaxEvents, 100 by
// default), a gap is noticed.
//
// A job's end is given with what identifies the job (when it was created,
// from its job-created event) and whether it was ever processed, as far as
// the events read without a gap show it. Whoever applies an end must check
// that identity against what it knows of the job: job ids start again when
// CUPS loses its job history.
//
// One object serves one thread.
#pragma once

#include <cups/cups.h>

#define QUORIX_JOB_EVENTS_RECORD "/Applications/Quorix/QuorixJobEventsSubscription"
// The scheduler's domain socket: requests over it come from this process's
// user as the kernel tells it, not as a request names it.
#define QUORIX_CUPS_DOMAIN_SOCKET "/run/cups/cups.sock"

#include <ctime>
#include <map>
#include <string>
#include <vector>

class JobEndEvents {
public:
    // What the events say of one job that ended.
    struct JobEnd {
        int jobId = 0;
        time_t createdAt = 0;  // from its job-created event; 0 when none was read
        enum class Processed { No, Yes, Unknown } processed = Processed::Unknown;
        time_t processingAt = 0;  // when it started to be processed (Yes only)
        int state = 0;            // job-state: completed, canceled or aborted
        std::vector<std::string> reasons;  // job-state-reasons
        int impressions = -1;     // job-impressions-completed; -1 when not told
        time_t completedAt = 0;   // when the event was sent
    };

    // record: the file that keeps the id of the subscription followed.
    explicit JobEndEvents(const char* record = QUORIX_JOB_EVENTS_RECORD);
    ~JobEndEvents();
    JobEndEvents(const JobEndEvents&) = delete;
    JobEndEvents& operator=(const JobEndEvents&) = delete;

    // The ends of the jobs that ended since the last read (the first read
    // finds or makes the subscription and reads every event CUPS still
    // keeps). Empty when the scheduler cannot be reached.
    std::vector<JobEnd> read();

    // The user data that names the subscription.
    static const char* subscriptionName();

private:
    struct OpenJob {
        time_t createdAt = 0;
        time_t processingAt = 0;
        bool eventsMissed = false;  // a gap in the events since its creation
    };

    bool connect();
    void disconnect();
    // The recorded subscription when CUPS still has it as made here, else
    // a new one (recorded); 0 when neither worked.
    int findOrMakeSubscription();
    int recordedSubscription() const;
    void record(int subscription) const;
    // Reads the events from nextSequence_ on into ends; false when the
    // subscription is gone.
    bool readEvents(std::vector<JobEnd>& ends);
    void take(ipp_t* event, std::vector<JobEnd>& ends);

    std::string record_;
    http_t* connection_ = nullptr;
    int subscription_ = 0;
    int nextSequence_ = 1;
    bool announced_ = false;
    bool complained_ = false;  // the last failure was logged
    time_t retryAt_ = 0;       // no subscription asked for before then
    std::map<int, OpenJob> open_;
};
