// HttpRefusalLog: the log lines of refused connections and requests, at a
// bounded rate and without the caller's texts at full length.
//
// Any local user, and any listed host, can have requests refused as fast as
// it connects; each refusal logged in full (with a header value of a
// kilobyte) would fill the system log. So refusals share one budget of lines
// per window of time across the listening process and all its serving
// processes: the counters live in a shared anonymous mapping that
// shareAcrossProcesses() makes in the listening process before it forks, and
// that every serving process inherits. Refusals beyond the budget are
// counted, and the count is logged with the first line of a later window.
// Without the shared mapping (a test that serves in its own process) the
// counters are the process's own.
//
// Caller values (header values, addresses as sent) are cut to a short,
// printable text before they are logged.
//
// The counters are lock-free atomics: any process, on any thread.
#pragma once

#include <cstddef>
#include <string>

class HttpRefusalLog {
public:
    // At most this many refusal lines per window.
    static const int kLinesPerWindow = 20;
    static const int kWindowSeconds = 10;
    // The longest caller value logged, in characters.
    static const size_t kLoggedValueLength = 64;

    // Makes the shared counters (once); call in the listening process
    // before serving processes are forked.
    static void shareAcrossProcesses();

    // Logs one refusal at level (Preferences::LogMsg), within the budget.
    static void note(short level, const char* format, ...) __attribute__((format(printf, 2, 3)));

    // value cut to kLoggedValueLength characters ("..." appended when cut),
    // with every byte that is no printable ASCII character shown as '?';
    // "-" for null.
    static std::string loggable(const char* value);
};
