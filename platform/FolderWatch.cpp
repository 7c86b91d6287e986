/*
 * Implements FolderWatch with Linux inotify and an eventfd. open() checks that the path is a
 * directory and adds one watch to a new nonblocking inotify descriptor. wait() polls that
 * descriptor together with the eventfd that stop() writes, and drainEvents() reads every queued
 * event to decide whether any of them counts as a change. The atomic stopped_ flag is checked
 * before and after each poll, so a stop() from another thread ends the wait.
 */
#include "FolderWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {
namespace {

const uint32_t kChangeMask = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB |
                             IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

// eventfd can fail and leave -1 here; wait() then polls only the inotify descriptor, and stop()
// can only set the flag.
FolderWatch::FolderWatch() { wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

FolderWatch::~FolderWatch() {
    close();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool FolderWatch::open(const char* folder) {
    close();
    struct stat st;
    if (!folder || stat(folder, &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return false;
    // IN_ONLYDIR makes the kernel itself refuse a non-directory, so the path cannot be swapped for
    // a file between stat() and here.
    int wd = inotify_add_watch(fd, folder, kChangeMask | IN_ONLYDIR);
    if (wd < 0) {
        // close() may overwrite errno, so it is saved to let the caller see why inotify_add_watch
        // failed.
        int saved = errno;
        ::close(fd);
        errno = saved;
        return false;
    }
    inotifyFd_ = fd;
    watchDescriptor_ = wd;
    // Cleared so that a folder deleted under an earlier watch does not mark the new one as gone.
    gone_ = false;
    folder_ = folder;
    return true;
}

// Closing the inotify descriptor drops its watch with it. stopped_ is left alone, so a stop()
// stays in force across reopening.
void FolderWatch::close() {
    if (inotifyFd_ >= 0) ::close(inotifyFd_);
    inotifyFd_ = -1;
    watchDescriptor_ = -1;
    folder_.clear();
}

void FolderWatch::stop() {
    stopped_ = true;
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        if (write(wakeFd_, &one, sizeof one) < 0) {
            // Already signalled (counter full) or closed: the flag suffices.
        }
    }
}

bool FolderWatch::drainEvents() {
    // Large enough for many events at once; names are at most NAME_MAX.
    alignas(struct inotify_event) char buffer[16 * (sizeof(struct inotify_event) + 256)];
    bool changed = false;
    for (;;) {
        ssize_t n = read(inotifyFd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EAGAIN: all taken
        // Records vary in length: a fixed header followed by event->len bytes of name, so the
        // cursor steps over both.
        for (char* at = buffer; at < buffer + n;) {
            auto* event = reinterpret_cast<struct inotify_event*>(at);
            if (event->mask & IN_Q_OVERFLOW) changed = true;  // events were lost: rescan
            if (event->mask & kChangeMask) changed = true;
            // IN_IGNORED arrives once the kernel has removed the watch, so after any of these bits
            // nothing more will come.
            if (event->mask & (IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) {
                changed = true;
                gone_ = true;
            }
            at += sizeof(struct inotify_event) + event->len;
        }
    }
    return changed;
}

FolderWatch::Result FolderWatch::wait(int timeoutMs) {
    if (stopped_) return Result::Stopped;
    if (inotifyFd_ < 0) return Result::Failed;
    struct pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    nfds_t count = wakeFd_ >= 0 ? 2 : 1;
    for (;;) {
        fds[0].revents = fds[1].revents = 0;
        int ready = poll(fds, count, timeoutMs);
        // Checked before the poll result, so a stop() wins even when events are also pending.
        if (stopped_) return Result::Stopped;
        if (ready < 0) {
            if (errno == EINTR) continue;
            return Result::Failed;
        }
        if (ready == 0) return Result::TimedOut;
        if (fds[0].revents & (POLLERR | POLLNVAL)) return Result::Failed;
        // drainEvents() reads until EAGAIN, so the next poll blocks until new events arrive.
        if ((fds[0].revents & POLLIN) && drainEvents()) return Result::Changed;
        // Only events outside the mask (or none): keep waiting. The time
        // limit then restarts, which only lengthens an idle wait.
    }
}

}  // namespace platform
