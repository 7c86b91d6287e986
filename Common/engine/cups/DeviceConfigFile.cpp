/*
 * Takes an exclusive flock on the configuration's lock file for a DeviceConfigLock's lifetime. It
 * also takes stat stamps that tell one version of the configuration file from another.
 */
#include "DeviceConfigFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Preferences.h"

DeviceConfigLock::DeviceConfigLock() {
    // O_NOFOLLOW refuses a symbolic link at the lock path; a new lock file gets mode 0600.
    fd_ = open(QUORIX_DEVICE_CONFIG_LOCK, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        Preferences::LogMsg(6, "cannot open device config lock %s: %s\n", QUORIX_DEVICE_CONFIG_LOCK,
                            strerror(errno));
        return;
    }
    int rc;
    // flock is retried when a signal interrupts it.
    do {
        rc = flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    // Any other failure closes the file and leaves fd_ at -1, so locked() is false.
    if (rc != 0) {
        Preferences::LogMsg(3, "cannot lock device config: %s\n", strerror(errno));
        ::close(fd_);
        fd_ = -1;
    }
}

DeviceConfigLock::~DeviceConfigLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

DeviceConfigStamp DeviceConfigStamp::of(const char* path) {
    DeviceConfigStamp stamp;
    struct stat st;
    // A missing file gives a default stamp, and two such stamps compare as the same version.
    if (stat(path, &st) != 0) return stamp;
    stamp.present = true;
    stamp.mtime = st.st_mtim;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    return stamp;
}

bool DeviceConfigStamp::sameVersionAs(const DeviceConfigStamp& other) const {
    // The change time is not compared; the modification time is compared to the nanosecond.
    return present == other.present && mtime.tv_sec == other.mtime.tv_sec &&
           mtime.tv_nsec == other.mtime.tv_nsec && inode == other.inode && size == other.size;
}
