#include "HttpRequestLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "FileWrite.h"

bool HttpRequestLog::open(const char* path) {
    close();
    // Only a file of root's own, readable by no one else: the logs hold
    // whole requests. Anything planted there is replaced.
    fd_ = openOwnFile(path, O_WRONLY | O_TRUNC, 0600);
    return fd_ >= 0;
}

void HttpRequestLog::write(const char* text) { write(text, strlen(text)); }

void HttpRequestLog::write(const void* data, size_t length) {
    // A full disk costs the log, never the request.
    if (fd_ >= 0) writeAll(fd_, data, length);
}

void HttpRequestLog::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}
