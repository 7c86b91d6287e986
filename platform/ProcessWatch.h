// ProcessWatch: waits for one process to end, through a pidfd.
//
// open() takes hold of the process by its id; from then on the watch refers
// to that very process, even if its id is later given to another one.
// wait() returns Exited once it has ended (also while it is an unreaped
// zombie of its parent), so any process may be watched, not only children.
//
// Ownership and threads: the object owns its pidfd and wake-up descriptor.
// open(), close() and wait() belong to one thread; stop() may be called
// from any thread at any time and makes every later wait() return Stopped.
#pragma once

#include <sys/types.h>

#include <atomic>

namespace platform {

class ProcessWatch {
public:
    enum class OpenResult {
        Watching,   // the process exists and is watched
        NoProcess,  // no process has this id (it has ended and was reaped)
        Failed,     // the watch could not be made (errno set)
    };
    enum class Result { Exited, TimedOut, Stopped, Failed };

    ProcessWatch();
    ~ProcessWatch();
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;

    // Watches pid, closing an earlier watch first. pid must be positive.
    OpenResult open(pid_t pid);
    void close();
    bool isOpen() const { return pidFd_ >= 0; }
    pid_t pid() const { return pid_; }

    // Blocks until the process ends (timeoutMs < 0: without limit).
    Result wait(int timeoutMs = -1);

    void stop();

private:
    int pidFd_ = -1;
    pid_t pid_ = -1;
    int wakeFd_ = -1;  // eventfd written by stop()
    std::atomic<bool> stopped_{false};
};

}  // namespace platform
