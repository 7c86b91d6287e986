/*
 * Hands out activity records in turns by owner: take gives the oldest record of the first owner in
 * turn order that holds fewer than workersPerOwner() taken records, and finished frees one of
 * them. turns_ names each owner with waiting records exactly once.
 */
#include "FairJobQueue.h"

void FairJobQueue::push(activity_process_t* record, const std::string& owner) {
    std::deque<activity_process_t*>& jobs = waiting_[owner];
    if (jobs.empty()) turns_.push_back(owner);
    jobs.push_back(record);
}

activity_process_t* FairJobQueue::take(std::string* owner) {
    for (auto turn = turns_.begin(); turn != turns_.end(); ++turn) {
        auto held = holding_.find(*turn);
        // An owner at its limit keeps its place in turns_, so it is served first once a slot
        // frees.
        if (held != holding_.end() && held->second >= workersPerOwner()) continue;
        std::deque<activity_process_t*>& jobs = waiting_[*turn];
        activity_process_t* record = jobs.front();
        jobs.pop_front();
        ++holding_[*turn];
        *owner = *turn;
        turns_.erase(turn);
        if (jobs.empty()) {
            waiting_.erase(*owner);
        } else {
            turns_.push_back(*owner);  // its next job after the other owners' turns
        }
        return record;
    }
    return nullptr;
}

void FairJobQueue::finished(const std::string& owner) {
    auto held = holding_.find(owner);
    if (held != holding_.end() && --held->second <= 0) holding_.erase(held);
}

size_t FairJobQueue::size() const {
    size_t count = 0;
    for (const auto& owned : waiting_) count += owned.second.size();
    return count;
}

std::vector<activity_process_t*> FairJobQueue::drain() {
    std::vector<activity_process_t*> records;
    for (const std::string& owner : turns_)
        for (activity_process_t* record : waiting_[owner]) records.push_back(record);
    // holding_ is left as it is, so records taken earlier still need finished.
    turns_.clear();
    waiting_.clear();
    return records;
}
