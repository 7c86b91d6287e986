#include "HttpRefusalLog.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <new>

#include "Preferences.h"

namespace {

struct RefusalBudget {
    std::atomic<long long> windowStart{0};  // monotonic seconds
    std::atomic<int> logged{0};
    std::atomic<int> suppressed{0};
};
static_assert(std::atomic<long long>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the budget is shared between processes");

RefusalBudget gOwnBudget;
RefusalBudget* gBudget = &gOwnBudget;

long long monotonicSeconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec);
}

}  // namespace

void HttpRefusalLog::shareAcrossProcesses() {
    if (gBudget != &gOwnBudget) return;
    void* shared = mmap(nullptr, sizeof(RefusalBudget), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;
    gBudget = new (shared) RefusalBudget();
}

void HttpRefusalLog::note(short level, const char* format, ...) {
    // Lines the log level drops spend nothing of the budget.
    if (level > Preferences::g_LogMask) return;
    RefusalBudget& budget = *gBudget;
    long long now = monotonicSeconds();
    long long start = budget.windowStart.load();
    if (now - start >= kWindowSeconds && budget.windowStart.compare_exchange_strong(start, now)) {
        // This process opened the new window: it reports what the last one held back.
        int held = budget.suppressed.exchange(0);
        budget.logged.store(0);
        if (held > 0) Preferences::LogMsg(level, "%d further refusals were not logged", held);
    }
    if (budget.logged.fetch_add(1) >= kLinesPerWindow) {
        budget.suppressed.fetch_add(1);
        return;
    }
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    Preferences::LogMsg(level, "%s", line);
}

std::string HttpRefusalLog::loggable(const char* value) {
    if (!value) return "-";
    std::string text;
    size_t i = 0;
    for (; value[i] && i < kLoggedValueLength; ++i) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        text += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    if (value[i]) text += "...";
    return text;
}
