// CupsJobList: every job the local CUPS scheduler knows, read with one cheap
// Get-Jobs request for all queues: id, state, queue and creation time. One
// list serves a whole pass of the tracking loop (the newest job, the spool
// copies and every tracked printer's job check), so that a pass asks CUPS
// for its jobs once however many printers and jobs there are. Only
// attributes the scheduler keeps in memory are asked for: asking for more
// makes it load every job from disk.
//
// A plain value; one thread fills and reads it.
#pragma once

#include <string>
#include <vector>

struct CupsListedJob {
    int id = 0;
    int state = 0;            // IPP job state; 0 when the answer had none
    std::string reason;       // first "job-state-reasons" value, empty when none
    std::string uri;          // "job-uri", empty when none
    std::string queue;        // the queue name from "job-printer-uri"
    long long createdAt = 0;  // "time-at-creation", 0 when none
    std::string uuid;         // "job-uuid", empty when none
};

class CupsJobList {
public:
    // Asks the scheduler; false (list empty, not complete) when it could not
    // be reached or answered with an error.
    bool read();

    // Whether the list holds every job CUPS knows (a successful answer).
    bool complete() const { return complete_; }
    const std::vector<CupsListedJob>& jobs() const { return jobs_; }
    // The listed job of that id, or null.
    const CupsListedJob* find(int id) const;
    // The highest listed id, -1 when the list is empty.
    int newestId() const;

    // For tests and for callers that build a list themselves.
    void add(const CupsListedJob& job) { jobs_.push_back(job); }
    void setComplete(bool complete) { complete_ = complete; }

private:
    std::vector<CupsListedJob> jobs_;
    bool complete_ = false;
};

// The queue name of a printer URI (its last path part, percent-decoded).
std::string queueOfPrinterUri(const char* uri);
