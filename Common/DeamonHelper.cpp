#include "DeamonHelper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Preferences.h"

namespace {

// The identity the system log was opened with; the log is reopened under it
// once the descriptors have been closed.
const char* gLogIdentity = nullptr;

void closeAllDescriptors() {
    if (close_range(0, ~0U, 0) == 0) return;
    for (int fd = getdtablesize(); fd >= 0; --fd) close(fd);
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

    int lock = open(lockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (lock < 0) exit(1);
    if (lockf(lock, F_TLOCK, 0) < 0) exit(0);
    char pidText[32];
    int length = snprintf(pidText, sizeof pidText, "%d\n", getpid());
    if (pwrite(lock, pidText, static_cast<size_t>(length), 0) < 0) {
        // Not fatal: the lock is what keeps a second instance out.
    }

    if (gLogIdentity) openlog(gLogIdentity, LOG_PID | LOG_NDELAY, LOG_DAEMON);

    signal(SIGCHLD, SIG_IGN);
    signal(SIGTSTP, SIG_IGN);
    signal(SIGTTOU, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
    signal(SIGTERM, termHandler);
}

void exitOnTerm(int sig) {
    if (sig == SIGTERM) _exit(0);
}

}  // namespace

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
