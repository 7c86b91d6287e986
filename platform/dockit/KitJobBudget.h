// KitJobBudget: the measuring time of one print job, shared by the document
// kit's runs for all of the job's documents, so that a job of many slow or
// endless documents costs no more than one budget.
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
    explicit KitJobBudget(std::chrono::milliseconds total);
    ~KitJobBudget();
    KitJobBudget(const KitJobBudget&) = delete;
    KitJobBudget& operator=(const KitJobBudget&) = delete;

    // Some run was given only the time left, and that time has passed: the
    // job's measurements may be cut short.
    bool usedUp() const;

    // The time limit of a run that would get `limit` on its own: `limit`
    // itself when this thread holds no budget.
    static std::chrono::milliseconds limitRun(std::chrono::milliseconds limit);

    // While an object lives, the time that passes on this thread does not
    // count against the thread's budget: for work with a time limit of its
    // own (a filter chain run), which must not leave the kit's runs after
    // it without time.
    class NotCounted {
    public:
        NotCounted();
        ~NotCounted();
        NotCounted(const NotCounted&) = delete;
        NotCounted& operator=(const NotCounted&) = delete;

    private:
        KitJobBudget* budget_;
        std::chrono::steady_clock::time_point start_;
    };

private:
    std::chrono::steady_clock::time_point deadline_;
    bool cut_ = false;
    KitJobBudget* outer_;
};

}  // namespace quorix

#endif
