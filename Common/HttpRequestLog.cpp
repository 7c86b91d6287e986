#include "HttpRequestLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The log at path when it is one this process may write: a regular file of
// this process's user (root, for the daemon) with a single name. O_NONBLOCK
// keeps a planted FIFO from blocking the open; -1 for anything else.
int openOwnLog(const char* path) {
    int fd = ::open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
        ((st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool HttpRequestLog::open(const char* path) {
    close();
    int fd = openOwnLog(path);
    if (fd < 0) {
        // Missing, or planted by someone else: a file of our own takes its
        // place. Only the name is removed; what it pointed to stays as it is.
        unlink(path);
        fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        // Another serving process may have made it in the meantime.
        if (fd < 0 && errno == EEXIST) fd = openOwnLog(path);
    }
    if (fd < 0) return false;
    if (ftruncate(fd, 0) != 0) {
        ::close(fd);
        return false;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    fd_ = fd;
    return true;
}

void HttpRequestLog::write(const char* text) { write(text, strlen(text)); }

void HttpRequestLog::write(const void* data, size_t length) {
    if (fd_ < 0) return;
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = ::write(fd_, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a full disk costs the log, never the request
        bytes += n;
        length -= static_cast<size_t>(n);
    }
}

void HttpRequestLog::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}
