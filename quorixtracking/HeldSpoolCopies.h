// HeldSpoolCopies: hard links to a job's spool copies in the Temp folder,
// kept while the job's document is written. Measuring consumes the copies;
// a job that is not written then (a stop, its time budget used up, no
// scheduler) must find them again at its next attempt, even once CUPS has
// dropped its own files. The links have hidden names (".d00012-001.held")
// that the copy code ignores, and are removed when the object goes away.
//
// One object per attempt, on the thread that writes the job.
#pragma once

#include <string>
#include <vector>

class HeldSpoolCopies {
public:
    explicit HeldSpoolCopies(int jobId);
    ~HeldSpoolCopies();
    HeldSpoolCopies(const HeldSpoolCopies&) = delete;
    HeldSpoolCopies& operator=(const HeldSpoolCopies&) = delete;

    // Puts every copy back under its own name.
    void restore();

    // Removes the links that a crash left behind (at start, before any
    // attempt); their jobs are copied again from CUPS when handed over.
    static void removeLeftovers();

private:
    std::vector<std::string> names_;  // the copies held
};
