/*
 * Waits for a process to end by polling its pidfd beside an eventfd that stop() writes to wake the
 * waiting thread. open() takes the pidfd with pidfd_open, and wait() polls both descriptors.
 * stopped_ is checked before and after each poll, so a stop outranks an exit or a timeout seen in
 * the same round.
 */
#include "ProcessWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {

// When eventfd fails, wakeFd_ holds -1, wait() polls only the pidfd, and stop() can only set the
// flag.
ProcessWatch::ProcessWatch() { wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

ProcessWatch::~ProcessWatch() {
    close();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

ProcessWatch::OpenResult ProcessWatch::open(pid_t pid) {
    close();
    if (pid <= 0) {
        errno = EINVAL;
        return OpenResult::Failed;
    }
    long fd = syscall(SYS_pidfd_open, pid, 0);
    // ESRCH means no process has that id, reported as NoProcess; any other error leaves errno for
    // the caller.
    if (fd < 0) return errno == ESRCH ? OpenResult::NoProcess : OpenResult::Failed;
    // A pidfd is close-on-exec from the start.
    pidFd_ = static_cast<int>(fd);
    pid_ = pid;
    return OpenResult::Watching;
}

void ProcessWatch::close() {
    if (pidFd_ >= 0) ::close(pidFd_);
    pidFd_ = -1;
    pid_ = -1;
}

void ProcessWatch::stop() {
    stopped_ = true;
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        if (write(wakeFd_, &one, sizeof one) < 0) {
            // Counter full or closed: the flag suffices.
        }
    }
}

ProcessWatch::Result ProcessWatch::wait(int timeoutMs) {
    if (stopped_) return Result::Stopped;
    if (pidFd_ < 0) return Result::Failed;
    struct pollfd fds[2] = {{pidFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    nfds_t count = wakeFd_ >= 0 ? 2 : 1;
    for (;;) {
        // wait() never reads the eventfd, so once stop() wrote it every later poll returns at
        // once.
        int ready = poll(fds, count, timeoutMs);
        if (stopped_) return Result::Stopped;
        if (ready < 0) {
            if (errno == EINTR) continue;
            return Result::Failed;
        }
        if (ready == 0) return Result::TimedOut;
        // Readable once the process has ended; newer kernels add a hang-up
        // once it has also been reaped.
        if (fds[0].revents & (POLLIN | POLLHUP)) return Result::Exited;
        if (fds[0].revents & (POLLERR | POLLNVAL)) return Result::Failed;
    }
}

}  // namespace platform
