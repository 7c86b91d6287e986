#include "HttpRequestLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool HttpRequestLog::open(const char* path) {
    close();
    // O_NONBLOCK keeps a planted FIFO from blocking the open; it is refused below.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0640);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || ftruncate(fd, 0) != 0) {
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
