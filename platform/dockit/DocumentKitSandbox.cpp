// The confinement of one interpreter run: see DocumentKitSandbox.h.
#include "DocumentKitSandbox.h"

#include "SchedulerTempFolder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quorix {

namespace {

// Accounts are tried in this order; the first that exists with a nonzero uid and a nonzero gid is
// used.
const char* const kAccounts[] = {"quorixkit", "nobody"};
// Used for both uid and gid when neither account qualifies.
constexpr uid_t kOverflowId = 65534;
// Folders nested deeper than this are not emptied, so removing them fails and they stay.
constexpr int kMaxDepth = 16;

KitIdentity lookUpIdentity() {
    KitIdentity identity;
    // A process that is not root cannot switch accounts, so it keeps its own real ids and
    // switchUser stays false.
    if (::geteuid() != 0) {
        identity.uid = ::getuid();
        identity.gid = ::getgid();
        return identity;
    }
    identity.switchUser = true;
    identity.uid = kOverflowId;
    identity.gid = kOverflowId;
    // If an entry does not fit in this buffer, getpwnam_r fails and the next account is tried.
    std::vector<char> buffer(16384);
    for (const char* name : kAccounts) {
        passwd entry{};
        passwd* found = nullptr;
        if (::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
            found->pw_uid != 0 && found->pw_gid != 0) {
            identity.uid = found->pw_uid;
            identity.gid = found->pw_gid;
            break;
        }
    }
    return identity;
}

// Removes `name` inside the folder `parent`: a folder with everything in
// it, anything else by unlinking it (a link itself, never what it names).
void removeEntry(int parent, const char* name, int depth) {
    // Unlinking without AT_REMOVEDIR removes files and links. EISDIR or EPERM means the entry is a
    // folder; any other error ends the attempt.
    if (::unlinkat(parent, name, 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
    if (depth < kMaxDepth) {
        // O_NOFOLLOW keeps a link that takes the folder's place from being descended.
        int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR* folder = fd >= 0 ? ::fdopendir(fd) : nullptr;
        // If fdopendir fails, fd is still ours to close; if it succeeds, closedir closes it.
        if (!folder && fd >= 0) ::close(fd);
        if (folder) {
            while (dirent* entry = ::readdir(folder)) {
                if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
                removeEntry(::dirfd(folder), entry->d_name, depth + 1);
            }
            ::closedir(folder);
        }
    }
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

const KitIdentity& kitIdentity() {
    static const KitIdentity identity = lookUpIdentity();
    return identity;
}

RunFolder::RunFolder(const KitIdentity& identity) {
    char pattern[] = "/tmp/quorix-kit-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    // name_ is set right after mkdtemp, so the destructor removes the folder even when later steps
    // fail.
    name_ = pattern + std::strlen("/tmp/");
    int outer = ::open(pattern, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (outer < 0) return;
    // With 0711 the identity can pass through to "tmp" but can neither list nor write the outer
    // folder.
    bool made = ::fchmod(outer, 0711) == 0 && ::mkdirat(outer, "tmp", 0700) == 0 &&
                (!identity.switchUser || ::fchownat(outer, "tmp", identity.uid, identity.gid, AT_SYMLINK_NOFOLLOW) == 0);
    ::close(outer);
    outerPath_ = pattern;
    tempPath_ = outerPath_ + "/tmp";
    seenPath_ = tempPath_;
    // Only root can give a run mounts of its own; a scheduler's folder
    // that is missing, or whose parent is the root (which cannot be
    // covered), is not shown.
    const std::string scheduler = schedulerTempFolder();
    struct stat status {};
    // A slash only at index 0, as in "/spool", gives 0 and is rejected.
    if (identity.switchUser && scheduler.rfind('/') > 0 && ::stat(scheduler.c_str(), &status) == 0 &&
        S_ISDIR(status.st_mode))
        seenPath_ = scheduler;
    // The paths are set either way; ready is true only if chmod, mkdir and any chown all
    // succeeded.
    ready_ = made;
}

RunFolder::~RunFolder() {
    if (name_.empty()) return;
    int tmp = ::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tmp < 0) return;
    removeEntry(tmp, name_.c_str(), 0);
    ::close(tmp);
}

SealedCopy::SealedCopy(int source) {
    // MFD_ALLOW_SEALING is required for the F_ADD_SEALS call below.
    int fd = ::memfd_create("quorix-kit-document", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return;
    off_t offset = 0;
    for (;;) {
        // An explicit offset starts the copy at 0 and leaves the source's own offset unchanged;
        // the loop stops when sendfile returns 0 at the end.
        ssize_t sent = ::sendfile(fd, source, &offset, 1 << 30);
        if (sent > 0) continue;
        if (sent < 0 && errno == EINTR) continue;
        if (sent == 0) break;
        ::close(fd);
        return;
    }
    // If sealing fails the copy is dropped and fd_ stays -1.
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

SealedCopy::~SealedCopy() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace quorix
