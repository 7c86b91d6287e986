// KitJobBudget: the measuring time of one print job, shared by the document
// kit's runs for all of the job's documents, so that a job of many slow or
// endless documents costs no more than one budget. The filter chain's runs
// for the job's documents share a time of their own (ChainTime): a chain
// that runs out of time leaves the kit all of the job's time to measure the
// same document on its own, and the job's whole measuring time stays
// bounded by the two.
//
// While an object lives, every kit run on the thread that made it gets at
// most the time the job has left (the kit asks limitRun() before each run).
// Objects belong to one thread and nest: the innermost one holds.
#ifndef QUORIX_KIT_JOB_BUDGET_H
#define QUORIX_KIT_JOB_BUDGET_H

#include <chrono>

namespace quorix {

class KitJobBudget {
public:
    KitJobBudget(std::chrono::milliseconds total, std::chrono::milliseconds chainTotal);
    ~KitJobBudget();
    KitJobBudget(const KitJobBudget&) = delete;
    KitJobBudget& operator=(const KitJobBudget&) = delete;

    // Some run was given only the time left, and that time has passed: the
    // job's measurements may be cut short.
    bool usedUp() const;

    // The time limit of a run that would get `limit` on its own: `limit`
    // itself when this thread holds no budget.
    static std::chrono::milliseconds limitRun(std::chrono::milliseconds limit);

    // A filter chain run on this thread: while the object lives, the time
    // that passes counts against the job's chain time, not against the
    // kit's, which must not leave the kit's runs after it without time.
    class ChainTime {
    public:
        ChainTime();
        ~ChainTime();
        ChainTime(const ChainTime&) = delete;
        ChainTime& operator=(const ChainTime&) = delete;

        // The time limit of the run that would get `limit` on its own:
        // `limit` itself when this thread holds no budget.
        std::chrono::milliseconds limitRun(std::chrono::milliseconds limit) const;

    private:
        KitJobBudget* budget_;
        std::chrono::steady_clock::time_point start_;
    };

private:
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::milliseconds chainLeft_;
    bool cut_ = false;
    KitJobBudget* outer_;
};

}  // namespace quorix

#endif
