// The confinement of one interpreter run, beside what ChildProcess gives
// every child (no_new_privs, death with its parent, resource limits):
//
//  - KitIdentity: the unprivileged account the interpreter runs under when
//    the kit runs as root: the dedicated system account "quorixkit" (made
//    by the install step: no login, no home, in no other group, owning no
//    file, so a document can reach nothing through it), else "nobody" with
//    its group, else uid/gid 65534. Never root.
//  - RunFolder: a fresh private temporary folder, given to the interpreter
//    as TMPDIR (the only place its safe mode lets it write): the folder
//    /tmp/quorix-kit-XXXXXX, root's, holding "tmp", 0700 and the
//    identity's. The identity can neither rename its folder away nor reach
//    anything else of ours; the whole tree is removed on destruction,
//    whatever the run left in it, without following links. A run that can
//    have a mount namespace of its own (a root caller) sees the folder at
//    the print scheduler's temporary folder (SchedulerTempFolder.h), bound
//    there, so that a document finds the same temporary folder as under
//    the scheduler's own filters; the scheduler's folder itself is never
//    written.
//  - SealedCopy: the document copied into a sealed in-memory file, which
//    the interpreter inherits as a descriptor: it needs no access to the
//    caller's folders and cannot change the copy.
//
// Each object belongs to the thread that measures; the identity is looked
// up once per process and may be read from any thread.
#ifndef QUORIX_DOCUMENT_KIT_SANDBOX_H
#define QUORIX_DOCUMENT_KIT_SANDBOX_H

#include <string>
#include <sys/types.h>

namespace quorix {

struct KitIdentity {
    bool switchUser = false;  // false when the process is not root: it runs as itself
    uid_t uid = 0;
    gid_t gid = 0;
};

const KitIdentity& kitIdentity();

class RunFolder {
public:
    explicit RunFolder(const KitIdentity& identity);
    ~RunFolder();
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;

    bool ready() const { return ready_; }
    // The folder the interpreter may write in.
    const std::string& tempPath() const { return tempPath_; }
    // Where the run sees that folder (its TMPDIR): the scheduler's
    // temporary folder when the run binds it there (bound()), else
    // tempPath().
    const std::string& seenPath() const { return seenPath_; }
    bool bound() const { return seenPath_ != tempPath_; }
    // The root-owned folder around tempPath(), for root's own files of the
    // run (readable, not writable, by the identity).
    const std::string& outerPath() const { return outerPath_; }

private:
    std::string name_;  // of the outer folder inside /tmp, empty when none was made
    std::string outerPath_;
    std::string tempPath_;
    std::string seenPath_;
    bool ready_ = false;
};

class SealedCopy {
public:
    // Copies the whole file behind fd (from its start; fd's offset stays).
    explicit SealedCopy(int fd);
    ~SealedCopy();
    SealedCopy(const SealedCopy&) = delete;
    SealedCopy& operator=(const SealedCopy&) = delete;

    // -1 when the copy could not be made.
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

}  // namespace quorix

#endif
