#include "FileWrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

namespace {

bool isOwnPlainFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 && (st.st_mode & 022) == 0;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Moves what stands at path out of the way, provided it is still the entry
// that was looked at (found). A folder cannot simply be removed, as it may
// hold files: it is renamed beside the path instead.
bool moveAside(const char* path, const struct stat& found) {
    struct stat now;
    if (lstat(path, &now) != 0) return errno == ENOENT;
    if (!sameFile(now, found)) return true;  // replaced meanwhile: look again
    if (!S_ISDIR(now.st_mode)) return unlink(path) == 0 || errno == ENOENT;
    for (int n = 0; n < 100; ++n) {
        std::string aside = std::string(path) + ".moved." + std::to_string(getpid()) + "." + std::to_string(n);
        if (rename(path, aside.c_str()) == 0) return true;
        if (errno != EEXIST && errno != ENOTEMPTY) return false;
    }
    return false;
}

}  // namespace

int openOwnFile(const char* path, int flags, mode_t mode, bool* replaced) {
    if (replaced) *replaced = false;
    const int access = flags & (O_ACCMODE | O_APPEND);
    for (int attempt = 0; attempt < 10; ++attempt) {
        int fd = open(path, access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            struct stat st;
            if (fstat(fd, &st) != 0) {
                int saved = errno;
                close(fd);
                errno = saved;
                return -1;
            }
            if (isOwnPlainFile(st)) {
                // Never more open than asked: a file an earlier version made
                // readable to all loses that before anything is written.
                bool wider = (st.st_mode & 0777 & ~mode) != 0;
                if ((wider && fchmod(fd, mode & 0777) != 0) || fcntl(fd, F_SETFL, access) != 0 ||
                    ((flags & O_TRUNC) && ftruncate(fd, 0) != 0)) {
                    int saved = errno;
                    close(fd);
                    errno = saved;
                    return -1;
                }
                return fd;
            }
            close(fd);
            if (!moveAside(path, st)) return -1;
            if (replaced) *replaced = true;
            continue;
        }
        if (errno == ENOENT) {
            fd = open(path, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
            if (fd >= 0) {
                if (fchmod(fd, mode) != 0) {
                    int saved = errno;
                    close(fd);
                    unlink(path);
                    errno = saved;
                    return -1;
                }
                return fd;
            }
            if (errno == EEXIST) continue;
            return -1;
        }
        // Could not even be opened: a link (ELOOP), a FIFO without a reader
        // (ENXIO), a folder (EISDIR), or something this user may not open.
        int openError = errno;
        struct stat st;
        if (lstat(path, &st) != 0) {
            if (errno == ENOENT) continue;
            return -1;
        }
        if (isOwnPlainFile(st)) {
            errno = openError;
            return -1;
        }
        if (!moveAside(path, st)) return -1;
        if (replaced) *replaced = true;
    }
    errno = EAGAIN;
    return -1;
}
