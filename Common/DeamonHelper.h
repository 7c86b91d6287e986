// Daemon start-up shared by the three programs: detach from the starter,
// single-instance lock in /tmp, SIGTERM ends the program with status 0.
// Only a running instance of the same program keeps a start from going on:
// a lock file that is not root's own plain file, or that another process
// holds, is replaced.
// Called once on the main thread before any other thread exists.
#pragma once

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
