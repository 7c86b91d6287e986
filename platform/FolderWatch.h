// FolderWatch: tells a thread that something changed in one folder.
//
// An inotify watch on a single folder (not its subfolders). Any of these
// counts as a change: an entry created, moved in, moved out or deleted, a
// file in it written (each write and the final close after writing), and a
// change of attributes (mode, owner, times, links) of the folder or of an
// entry. The folder itself being moved or deleted is a change too. A moved
// folder stays watched under its new name (the watch follows the folder,
// not the path); a deleted one reports nothing more, see folderGone().
//
// What changed is deliberately not reported: callers rescan the folder.
// Several events that arrive together are reported as one change, and an
// overflow of the kernel's event queue is reported as a change as well, so a
// caller that rescans after every wake-up never misses an entry.
//
// Ownership and threads: the object owns its inotify and wake-up
// descriptors. open(), close() and wait() belong to one thread (the
// watching thread); stop() may be called from any thread at any time, also
// before open() or while wait() blocks, and makes every later wait() return
// Stopped at once.
#pragma once

#include <atomic>
#include <string>

namespace platform {

class FolderWatch {
public:
    enum class Result {
        Changed,   // something changed in the folder since the last wait
        TimedOut,  // nothing changed within the time given
        Stopped,   // stop() was called
        Failed,    // the watch is not open or the wait itself failed
    };

    FolderWatch();
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Starts watching folder. False (errno set) when the folder does not
    // exist, is not a folder or cannot be watched; a watch opened before is
    // closed first.
    bool open(const char* folder);
    void close();
    bool isOpen() const { return inotifyFd_ >= 0; }
    const std::string& folder() const { return folder_; }

    // Blocks until a change arrives (timeoutMs < 0: without limit). All
    // events waiting at that moment are taken together.
    Result wait(int timeoutMs = -1);

    void stop();

    // True once the watched folder was deleted (or its file system
    // unmounted); wait() then
    // only returns on stop() or its time limit.
    bool folderGone() const { return gone_; }

private:
    // Reads every pending event; true when one of them is a change.
    bool drainEvents();

    int inotifyFd_ = -1;
    int watchDescriptor_ = -1;
    int wakeFd_ = -1;  // eventfd written by stop()
    std::atomic<bool> stopped_{false};
    bool gone_ = false;
    std::string folder_;
};

}  // namespace platform
