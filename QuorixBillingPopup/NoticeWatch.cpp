/*
 * Watches the folder of the job notification file with inotify for files closed after writing and
 * files moved in, which catches the rename that puts a new notice in place. start records the
 * current content, so a notice already present is not shown. takeEvents drains the events and
 * re-reads the file only when that name was touched or the queue overflowed. Removing or moving
 * the folder ends the watch, and the caller must call start again.
 */
#include "NoticeWatch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace popup {
namespace {

// The file is at most 511 bytes when quorixhttp writes it; more is cut.
const size_t kMaxNotice = 4096;

}  // namespace

NoticeWatch::NoticeWatch(const std::string& folder, const std::string& name) : folder_(folder), name_(name) {}

NoticeWatch::~NoticeWatch() { end(); }

void NoticeWatch::end() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

bool NoticeWatch::start() {
    end();
    // Non-blocking, so the read loop in takeEvents stops once no events are left.
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return false;
    if (inotify_add_watch(fd, folder_.c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return false;
    }
    fd_ = fd;
    seen_ = readNotice();
    return true;
}

std::string NoticeWatch::readNotice() const {
    std::string path = folder_ + "/" + name_;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return "";
    std::string content;
    char buffer[1024];
    // Reads until end of file or until kMaxNotice is reached. The last read can overshoot by up to
    // 1023 bytes, which the resize cuts off.
    while (content.size() < kMaxNotice) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        content.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    if (content.size() > kMaxNotice) content.resize(kMaxNotice);
    return content;
}

bool NoticeWatch::takeEvents(std::string* content) {
    bool touched = false;
    alignas(struct inotify_event) char buffer[8192];
    while (fd_ >= 0) {
        ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Each event is a header followed by len bytes of padded name, so the offset advances by
        // both.
        for (ssize_t at = 0; at < n;) {
            auto* event = reinterpret_cast<struct inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            // IN_IGNORED arrives when the watch is gone. The break leaves this batch and the outer
            // loop then stops on fd_ -1, but an earlier event that touched the file still leads to
            // a read.
            if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                end();
                break;
            }
            // After an overflow any file may have changed: look again.
            if ((event->mask & IN_Q_OVERFLOW) || (event->len > 0 && name_ == event->name)) touched = true;
        }
    }
    if (!touched) return false;
    std::string now = readNotice();
    // A missing or empty file, or content equal to the last one shown (same time line and same
    // query), is not reported, and seen_ is left as it was.
    if (now.empty() || now == seen_) return false;
    seen_ = now;
    *content = now;
    return true;
}

}  // namespace popup
