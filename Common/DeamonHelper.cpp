#include "DeamonHelper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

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

void closeAllDescriptors() {
    if (close_range(0, ~0U, 0) == 0) return;
    for (int fd = getdtablesize(); fd >= 0; --fd) close(fd);
}

// The process that holds a lock conflicting with a whole-file lock on fd;
// 0 when none does (any more), -1 when it cannot be told (an open file
// description lock, or a holder in another pid namespace).
pid_t lockHolder(int fd) {
    struct flock probe;
    memset(&probe, 0, sizeof probe);
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &probe) != 0) return -1;
    if (probe.l_type == F_UNLCK) return 0;
    return probe.l_pid > 0 ? probe.l_pid : -1;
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

// Whether pid runs this very program: only such a process may keep another
// start from running. When this process cannot tell, it assumes so, as a
// second instance always did.
bool isInstanceOfThisProgram(pid_t pid) {
    std::string own = programOf("self");
    if (own.empty()) return true;
    return programOf(std::to_string(pid)) == own;
}

// Opens and locks the lock file name (in the working folder), writes the
// process id into it and returns its descriptor. Ends the process with
// status 0 when a running instance of this program holds the lock, with
// status 1 when no lock can be had. A lock file that is not root's own plain
// file, or that something else holds, is replaced: no other user, and no
// other program, can keep the daemon from starting.
int takeInstanceLock(const char* name) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        bool replaced = false;
        int lock = openOwnFile(name, O_RDWR, 0644, &replaced);
        if (lock < 0) exit(1);
        if (replaced) Preferences::LogMsg(3, "lock file %s was not a plain file of root's, replaced", name);
        if (lockf(lock, F_TLOCK, 0) == 0) {
            char pidText[32];
            int length = snprintf(pidText, sizeof pidText, "%d\n", getpid());
            if (pwrite(lock, pidText, static_cast<size_t>(length), 0) < 0) {
                // Not fatal: the lock is what keeps a second instance out.
            }
            return lock;
        }
        pid_t holder = lockHolder(lock);
        if (holder > 0 && isInstanceOfThisProgram(holder)) exit(0);
        if (holder != 0) {
            Preferences::LogMsg(3, "lock file %s held by process %d, not an instance of this program, replaced",
                                name, static_cast<int>(holder));
            struct stat held;
            struct stat now;
            if (fstat(lock, &held) == 0 && lstat(name, &now) == 0 && held.st_dev == now.st_dev &&
                held.st_ino == now.st_ino)
                unlink(name);
        }
        close(lock);
    }
    exit(1);
}

void detachAsDaemon(const char* lockName, void (*termHandler)(int)) {
    if (getppid() == 1) return;

    pid_t pid = fork();
    if (pid < 0) exit(1);
    if (pid > 0) exit(0);

    setsid();
    // Forget the log connection before its descriptor is closed, so that the
    // logger never mistakes a later descriptor (the lock file's) for its own.
    closelog();
    closeAllDescriptors();
    int devNull = open("/dev/null", O_RDWR);
    if (devNull == 0) {
        dup(devNull);
        dup(devNull);
    }
    umask(027);
    if (chdir("/tmp") != 0) {
        // Where the lock file goes is then the starter's folder; as before.
    }

    // The log's connection is made before the lock file is opened, so that
    // the logger never takes the lock file's descriptor for its own.
    if (gLogIdentity) openlog(gLogIdentity, LOG_PID | LOG_NDELAY, LOG_DAEMON);
    takeInstanceLock(lockName);

    signal(SIGCHLD, SIG_IGN);
    signal(SIGTSTP, SIG_IGN);
    signal(SIGTTOU, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
    signal(SIGTERM, termHandler);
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

void daemonize() { detachAsDaemon("quorixtracking.lock", signal_handler); }
void daemonizehttp() { detachAsDaemon("quorixhttp.lock", signal_handler_http); }
void daemonizeagent() { detachAsDaemon("quorixagent.lock", signal_handler_agent); }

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
