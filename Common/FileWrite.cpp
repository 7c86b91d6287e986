/*
 * Writes in a loop, retrying EINTR and advancing past short writes; a zero or failed write returns
 * false.
 */
#include "FileWrite.h"

#include <unistd.h>

#include <cerrno>

bool writeAll(int fd, const void* data, size_t length) {
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = write(fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}
