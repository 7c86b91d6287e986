#include "DeamonHelper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FileWrite.h"
#include "Preferences.h"

namespace {

// The identity the system log was opened with; the log is reopened under it
// once the descriptors have been closed.
const char* gLogIdentity = nullptr;

// Closes every descriptor but keep (which is 3 or above).
void closeAllDescriptorsBut(int keep) {
    const unsigned kept = static_cast<unsigned>(keep);
    if (close_range(0, kept - 1, 0) == 0 && close_range(kept + 1, ~0U, 0) == 0) return;
    for (int fd = getdtablesize(); fd >= 0; --fd)
        if (fd != keep) close(fd);
}

// The first process of a start from a shell (or from a restart without a
// service manager) waits for the detached daemon's word through its start
// pipe and ends with it: 0 once the daemon holds its lock; when the daemon
// ended first, the daemon's own status (0 when another instance runs).
// Whoever started the program thus learns whether a daemon came up, not
// only whether the fork worked.
[[noreturn]] void endWithDaemonsWord(int startPipe, pid_t daemon) {
    char word = 0;
    ssize_t got;
    while ((got = read(startPipe, &word, 1)) < 0 && errno == EINTR) {
    }
    if (got == 1) exit(0);
    int status = 0;
    while (waitpid(daemon, &status, 0) < 0)
        if (errno != EINTR) exit(1);
    exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// In the daemon, once it holds its lock: tells the first process it runs.
void tellStarterItRuns(int startPipe) {
    const char word = 'r';
    ssize_t written = write(startPipe, &word, 1);
    (void)written;
    close(startPipe);
}

// What F_GETLK tells of a lock on the whole file.
struct LockProbe {
    enum Kind { Free, HeldBy, Unseen, Unknown } kind;
    pid_t pid;  // the holder, for HeldBy
};

// Who holds a lock that conflicts with a whole-file lock on fd: nobody (any
// more), a process of this pid namespace, a process this one cannot see (one
// in another pid namespace: the kernel reports it as 0), or something that
// cannot be told (an open file description lock, a failed probe).
LockProbe probeLock(int fd) {
    struct flock probe;
    memset(&probe, 0, sizeof probe);
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &probe) != 0) return {LockProbe::Unknown, -1};
    if (probe.l_type == F_UNLCK) return {LockProbe::Free, 0};
    if (probe.l_pid > 0) return {LockProbe::HeldBy, probe.l_pid};
    if (probe.l_pid == 0) return {LockProbe::Unseen, 0};
    return {LockProbe::Unknown, -1};
}

std::string readSmallFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

// The program file a process runs, as the kernel names it (without the
// " (deleted)" of a program file replaced since it started).
std::string programOf(const std::string& process) {
    char target[4096];
    ssize_t n = readlink(("/proc/" + process + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0) return "";
    std::string path(target, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path;
}

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The effective user of a process; false when it cannot be read.
bool effectiveUserOf(pid_t pid, uid_t* uid) {
    std::string status = readSmallFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("\nUid:");
    if (at == std::string::npos) return false;
    unsigned long real = 0;
    unsigned long effective = 0;
    if (sscanf(status.c_str() + at + 5, "%lu %lu", &real, &effective) != 2) return false;
    *uid = static_cast<uid_t>(effective);
    return true;
}

// Whether pid is an instance of the program named program running as this
// process's user: its name (as the kernel keeps it, or its program file's)
// is the program's, wherever its copy lies, or it runs this very file. A
// process of another user is none, whatever it calls itself.
bool isInstanceOf(pid_t pid, const char* program) {
    uid_t owner;
    if (!effectiveUserOf(pid, &owner) || owner != geteuid()) return false;
    std::string comm = readSmallFile("/proc/" + std::to_string(pid) + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    std::string exe = programOf(std::to_string(pid));
    std::string own = programOf("self");
    return comm == program || baseName(exe) == program || (!own.empty() && (exe == own || baseName(exe) == baseName(own)));
}

// Removes the lock file at path, provided it is still the file fd has open.
void removeLockFile(const char* path, int fd) {
    struct stat held;
    struct stat now;
    if (fstat(fd, &held) == 0 && lstat(path, &now) == 0 && held.st_dev == now.st_dev && held.st_ino == now.st_ino)
        unlink(path);
}

// Ends this start with status 0: another instance of the program runs.
[[noreturn]] void leaveToRunningInstance(const char* program, pid_t holder) {
    if (holder > 0)
        Preferences::LogMsg(3, "%s already runs as process %d; this start ends", program, static_cast<int>(holder));
    else
        Preferences::LogMsg(3, "%s already runs (in another pid namespace); this start ends", program);
    exit(0);
}

// Opens and locks the lock file at path, writes the process id into it and
// returns its descriptor. Ends the process with status 0 when a running
// instance of program (by name, of this user) holds the lock, with status 1
// when no lock can be had. The lock file is root's own plain file, readable
// and writable by root alone: no other user can open it, so no other user
// can hold a lock on it. Whatever else stands at path (another user's file,
// a link, a file once open to others, a file that another program holds)
// is replaced, never followed.
int takeInstanceLock(const char* path, const char* program) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        // A file that was ever open to other users may be open in one of
        // their processes, which could lock it: it is not narrowed but
        // replaced, unless an instance of the program holds it.
        struct stat st;
        bool wasOpenToOthers = lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                               st.st_nlink == 1 && (st.st_mode & 077) != 0;
        bool replaced = false;
        int lock = openOwnFile(path, O_RDWR, 0600, &replaced);
        if (lock < 0) exit(1);
        if (replaced) Preferences::LogMsg(3, "lock file %s was not a plain file of root's, replaced", path);
        if (!wasOpenToOthers && lockf(lock, F_TLOCK, 0) == 0) {
            char pidText[32];
            int length = snprintf(pidText, sizeof pidText, "%d\n", getpid());
            if (pwrite(lock, pidText, static_cast<size_t>(length), 0) != length || ftruncate(lock, length) != 0) {
                // Not fatal: the lock is what keeps a second instance out.
            }
            return lock;
        }
        LockProbe holder = probeLock(lock);
        if (holder.kind == LockProbe::HeldBy && isInstanceOf(holder.pid, program))
            leaveToRunningInstance(program, holder.pid);
        // Only root's processes can open a file that was never open to
        // others: an unseen holder of one is an instance in an outer pid
        // namespace.
        if (holder.kind == LockProbe::Unseen && !wasOpenToOthers) leaveToRunningInstance(program, 0);
        if (holder.kind != LockProbe::Free || wasOpenToOthers) {
            if (wasOpenToOthers)
                Preferences::LogMsg(3, "lock file %s was open to other users, replaced", path);
            else
                Preferences::LogMsg(3, "lock file %s held by process %d, not an instance of this program, replaced",
                                    path, static_cast<int>(holder.pid));
            removeLockFile(path, lock);
        }
        close(lock);
    }
    exit(1);
}

// The lock file of program, by its full path: the same whether or not the
// working folder was changed.
std::string lockPathOf(const char* program) { return std::string("/tmp/") + program + ".lock"; }

void detachAsDaemon(const char* program, void (*termHandler)(int)) {
    const std::string lockPath = lockPathOf(program);
    if (getppid() == 1) {
        // Started by a service manager (or orphaned at once): it stays in
        // the foreground as it was started, but it is still the only
        // instance of its program.
        takeInstanceLock(lockPath.c_str(), program);
        return;
    }

    // Its status is read should the daemon end before it runs, whatever
    // the starter left SIGCHLD at.
    signal(SIGCHLD, SIG_DFL);
    int startPipe[2];
    if (pipe2(startPipe, O_CLOEXEC) != 0) exit(1);
    pid_t pid = fork();
    if (pid < 0) exit(1);
    if (pid > 0) {
        close(startPipe[1]);
        endWithDaemonsWord(startPipe[0], pid);
    }
    close(startPipe[0]);
    // Above the standard streams, which are given /dev/null below.
    const int toStarter = fcntl(startPipe[1], F_DUPFD_CLOEXEC, 3);
    if (toStarter < 0) exit(1);
    close(startPipe[1]);

    setsid();
    // Forget the log connection before its descriptor is closed, so that the
    // logger never mistakes a later descriptor (the lock file's) for its own.
    closelog();
    closeAllDescriptorsBut(toStarter);
    int devNull = open("/dev/null", O_RDWR);
    if (devNull == 0) {
        dup(devNull);
        dup(devNull);
    }
    umask(027);
    if (chdir("/tmp") != 0) {
        // The lock file is reached by its full path all the same.
    }

    // The log's connection is made before the lock file is opened, so that
    // the logger never takes the lock file's descriptor for its own.
    if (gLogIdentity) openlog(gLogIdentity, LOG_PID | LOG_NDELAY, LOG_DAEMON);
    takeInstanceLock(lockPath.c_str(), program);

    signal(SIGCHLD, SIG_IGN);
    signal(SIGTSTP, SIG_IGN);
    signal(SIGTTOU, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
    signal(SIGTERM, termHandler);
    tellStarterItRuns(toStarter);
}

void exitOnTerm(int sig) {
    if (sig == SIGTERM) _exit(0);
}

volatile sig_atomic_t gTermWhileHeld = 0;

void noteTerm(int) { gTermWhileHeld = 1; }

}  // namespace

TerminationHold::TerminationHold() {
    gTermWhileHeld = 0;
    struct sigaction note;
    memset(&note, 0, sizeof note);
    note.sa_handler = noteTerm;
    sigemptyset(&note.sa_mask);
    note.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &note, &previous_);
}

TerminationHold::~TerminationHold() {
    // A SIGTERM after this point meets the former disposition by itself.
    sigaction(SIGTERM, &previous_, nullptr);
    if (!gTermWhileHeld) return;
    if (previous_.sa_handler == SIG_DFL) {
        raise(SIGTERM);
    } else if (previous_.sa_handler != SIG_IGN) {
        previous_.sa_handler(SIGTERM);
    }
}

void signal_handler(int sig) { exitOnTerm(sig); }
void signal_handler_http(int sig) { exitOnTerm(sig); }
void signal_handler_agent(int sig) { exitOnTerm(sig); }

void daemonize() { detachAsDaemon("quorixtracking", signal_handler); }
void daemonizehttp() { detachAsDaemon("quorixhttp", signal_handler_http); }
void daemonizeagent() { detachAsDaemon("quorixagent", signal_handler_agent); }

void runDaemonStartup(const char* identity, void (*variant)(), const char* logLevelKey,
                      const char* startFormat) {
    // A peer that goes away must never kill a daemon through a write.
    signal(SIGPIPE, SIG_IGN);

    gLogIdentity = identity;
    openlog(identity, LOG_PID, LOG_DAEMON);
    setlogmask(LOG_UPTO(LOG_ERR));
    Preferences::LogMsg(3, "----------------------------------");

    variant();

    char level[12] = {0};
    Preferences().getValue(QUORIX_SECTION, logLevelKey, level, "3");
    Preferences::g_LogMask = static_cast<short>(atoi(level));
    Preferences::LogMsg(3, startFormat, QUORIX_VERSION, Preferences::g_LogMask);
}
