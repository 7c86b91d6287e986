// The device configuration file /Applications/Quorix/QuorixTrackingConfig.xml:
// its path, the lock that serialises its writers and the stamp by which a
// reader notices that it changed.
//
// Writers (quorixhttp's request processes and quorixtracking's device
// synchronisation) hold a DeviceConfigLock from loading the file to saving
// it, so that no edit is lost to a concurrent writer; the save itself goes
// to a new file renamed into place (XmlUtil::saveXMLFile), so readers never
// see a half-written file and need no lock. A DeviceConfigLock belongs to
// the thread that made it; the stamp functions may be called from any thread.
#pragma once

#include <sys/types.h>

#include <ctime>

#define QUORIX_DEVICE_CONFIG_FILE "/Applications/Quorix/QuorixTrackingConfig.xml"
#define QUORIX_DEVICE_CONFIG_LOCK "/Applications/Quorix/QuorixTrackingConfig.xml.lock"

// An exclusive advisory lock (flock) on the configuration's lock file, held
// for the object's lifetime. When the lock file cannot be opened (no
// /Applications/Quorix folder) the object holds nothing and locked() is
// false; the caller goes on, since its save would then fail anyway.
class DeviceConfigLock {
public:
    DeviceConfigLock();
    ~DeviceConfigLock();
    DeviceConfigLock(const DeviceConfigLock&) = delete;
    DeviceConfigLock& operator=(const DeviceConfigLock&) = delete;

    bool locked() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// What identifies one version of the file: every save renames a new file
// into place, so the inode changes even when two saves fall into the same
// second; the nanosecond time and the size catch edits in place.
struct DeviceConfigStamp {
    bool present = false;
    struct timespec mtime = {0, 0};
    ino_t inode = 0;
    off_t size = 0;

    // The stamp of path; present is false when it cannot be read.
    static DeviceConfigStamp of(const char* path);
    bool sameVersionAs(const DeviceConfigStamp& other) const;
};
