// KitJobBudget: see KitJobBudget.h.
#include "KitJobBudget.h"

#include <algorithm>

namespace quorix {

namespace {

thread_local KitJobBudget* tBudget = nullptr;

}  // namespace

KitJobBudget::KitJobBudget(std::chrono::milliseconds total, std::chrono::milliseconds chainTotal)
    : deadline_(std::chrono::steady_clock::now() + total), chainLeft_(chainTotal), outer_(tBudget) {
    tBudget = this;
}

KitJobBudget::~KitJobBudget() { tBudget = outer_; }

bool KitJobBudget::usedUp() const { return cut_ && std::chrono::steady_clock::now() >= deadline_; }

std::chrono::milliseconds KitJobBudget::limitRun(std::chrono::milliseconds limit) {
    KitJobBudget* budget = tBudget;
    if (!budget) return limit;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(budget->deadline_ -
                                                                      std::chrono::steady_clock::now());
    if (left > limit) return limit;
    budget->cut_ = true;
    // A run with no time left is killed as soon as it starts.
    return std::max(left, std::chrono::milliseconds(1));
}

KitJobBudget::ChainTime::ChainTime() : budget_(tBudget), start_(std::chrono::steady_clock::now()) {}

KitJobBudget::ChainTime::~ChainTime() {
    if (!budget_) return;
    const auto spent = std::chrono::steady_clock::now() - start_;
    budget_->deadline_ += spent;
    budget_->chainLeft_ -= std::chrono::duration_cast<std::chrono::milliseconds>(spent);
}

std::chrono::milliseconds KitJobBudget::ChainTime::limitRun(std::chrono::milliseconds limit) const {
    if (!budget_) return limit;
    // A run with no time left is killed as soon as it starts.
    return std::max(std::min(limit, budget_->chainLeft_), std::chrono::milliseconds(1));
}

}  // namespace quorix
