// Daemon start-up shared by the three programs: detach from the starter,
// single-instance lock in /tmp, SIGTERM ends the program with status 0.
// A program started by process 1 (a service manager) stays in the
// foreground as it was started, but takes the lock all the same: one
// instance of each program runs, however it was started. Started otherwise,
// the first process ends once the detached daemon holds its lock (status
// 0), or with the daemon's own status when it ended first (0 when another
// instance runs, 1 when no lock could be had), so that a starter learns
// whether the daemon came up.
// Only a running instance of the same program (by name, of root's, wherever
// its copy lies) keeps a start from going on: a lock file that is not
// root's own plain file (mode 0600), that was once open to other users, or
// that another process holds, is replaced.
// Called once on the main thread before any other thread exists.
#pragma once

#include <signal.h>

void daemonize();       // quorixtracking, /tmp/quorixtracking.lock
void daemonizehttp();   // quorixhttp, /tmp/quorixhttp.lock
void daemonizeagent();  // quorixagent, /tmp/quorixagent.lock

void signal_handler(int sig);
void signal_handler_http(int sig);
void signal_handler_agent(int sig);

// The start-up sequence every program's main runs before its own work:
// system log under identity, the dash line, the daemon variant, the log
// level from logLevelKey, and the start message (a format taking the
// version text and the mask).
void runDaemonStartup(const char* identity, void (*variant)(), const char* logLevelKey,
                      const char* startFormat);

#define QUORIX_VERSION "3.3.1.0"

// Holds off SIGTERM while a step that must not be cut in half runs (an
// upload the server may already have accepted, and the removal of its
// document). A SIGTERM that arrives meanwhile takes the effect it would have
// had (the handler's exit, or the default end) when the hold is released.
// Made on the stack of the one thread that runs such steps; holds do not nest.
class TerminationHold {
public:
    TerminationHold();
    ~TerminationHold();
    TerminationHold(const TerminationHold&) = delete;
    TerminationHold& operator=(const TerminationHold&) = delete;

private:
    struct sigaction previous_;
};
