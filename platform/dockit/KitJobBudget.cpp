// KitJobBudget: see KitJobBudget.h.
#include "KitJobBudget.h"

#include <algorithm>

namespace quorix {

namespace {

thread_local KitJobBudget* tBudget = nullptr;

}  // namespace

KitJobBudget::KitJobBudget(std::chrono::milliseconds total)
    : deadline_(std::chrono::steady_clock::now() + total), outer_(tBudget) {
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

KitJobBudget::NotCounted::NotCounted() : budget_(tBudget), start_(std::chrono::steady_clock::now()) {}

KitJobBudget::NotCounted::~NotCounted() {
    if (budget_) budget_->deadline_ += std::chrono::steady_clock::now() - start_;
}

}  // namespace quorix
