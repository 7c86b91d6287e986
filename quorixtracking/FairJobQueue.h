// FairJobQueue: the finished jobs waiting for a measurement worker, and the
// choice of the next one. A job that stalls under measurement holds its
// worker for the whole of its measuring time, so a queue taken in order of
// arrival lets one user who sends many such jobs hold every worker, again
// and again, while everybody else's jobs wait. Instead the next job goes to
// the owners in turn (round-robin among those with jobs waiting), each
// owner's oldest first, and one owner holds at most all workers but one
// (in a pool of three or more): another user's job then finds a worker at
// once, however many of one user's jobs are being measured. A pool of one
// or two workers keeps none back, so that a lone user's jobs do not wait
// behind one of theirs that is slow.
//
// Owns the queued records until take() hands one out (or drain() all).
// Not thread-safe: the caller serialises every call (queue_lock_mutex).
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "PrinterTypes.h"

class FairJobQueue {
public:
    // The number of workers that take jobs from the queue.
    void setWorkers(int workers) { workers_ = workers; }
    // The most workers one owner may hold at once.
    int workersPerOwner() const { return workers_ >= 3 ? workers_ - 1 : workers_; }

    // Queues a job of `owner` (empty when unknown) behind that owner's others.
    void push(activity_process_t* record, const std::string& owner);
    // The next job the owners' turn and the cap allow, its owner in *owner
    // (who now holds one worker more); null when none may be taken now.
    activity_process_t* take(std::string* owner);
    // A worker is done with a job of `owner` that take() handed out.
    void finished(const std::string& owner);

    size_t size() const;
    // Every queued record, the queue left empty.
    std::vector<activity_process_t*> drain();

private:
    int workers_ = 1;
    // Owners with jobs waiting, in the order of their turns.
    std::deque<std::string> turns_;
    std::map<std::string, std::deque<activity_process_t*>> waiting_;
    std::map<std::string, int> holding_;
};
