// ServiceControl: stopping, starting and restarting the three Quorix services
// through the system's service manager (systemd units quorixtracking,
// quorixhttp and quorixagent, shipped in systemd/), and running a program
// without a shell.
//
// The service manager is "systemctl", found through PATH, called with an
// argument array. When the environment variable QUORIX_SERVICE_MANAGER is
// set, the program it names is called instead, with the same arguments; the
// tests use a stand-in that records what it was asked. (An environment
// variable rather than a preference: the preferences can be changed over the
// local web service, and must never choose a program that runs as root.)
//
// Without systemd (no /run/systemd/system, as on a machine booted by another
// init), a daemon is restarted directly: the running one (the root process
// of the daemon's name that holds its lock file, /tmp/<program>.lock) is
// stopped with its child processes and waited for, then the installed
// program is started. The installed programs
// are the ones beside the running program (the three daemons are installed
// together); when QUORIX_PROGRAM_FOLDER is set they are taken from that
// folder instead, which the tests fill with stand-ins.
//
// Stateless. Any thread may call, but the caller must not ignore SIGCHLD
// (the exit status of the program is read with waitpid).
#pragma once

#include <string>
#include <vector>

namespace platform {

enum class QuorixService { Tracking, Http, Agent };

// "quorixtracking.service", "quorixhttp.service", "quorixagent.service".
const char* serviceUnit(QuorixService service);

// $QUORIX_SERVICE_MANAGER when set and not empty, else "systemctl".
std::string serviceManagerProgram();

struct ServiceRequest {
    bool noBlock = false;    // enqueue the job and return at once (--no-block)
    int timeoutSeconds = 90; // the manager is killed when it takes longer
};

// Runs the service manager with verb ("start", "stop", "restart") and the
// unit. Returns its exit status (0: done), or -1 when it could not be run,
// was killed by a signal or ran out of time (it is then killed).
int controlService(const char* verb, QuorixService service, const ServiceRequest& request = {});
inline int startService(QuorixService s, const ServiceRequest& r = {}) { return controlService("start", s, r); }
inline int stopService(QuorixService s, const ServiceRequest& r = {}) { return controlService("stop", s, r); }
inline int restartService(QuorixService s, const ServiceRequest& r = {}) { return controlService("restart", s, r); }

// Whether systemd runs this system (it keeps /run/systemd/system).
bool serviceManagerRuns();

// The installed program of service (see above).
std::string daemonProgram(QuorixService service);

// Restarts service so that a new daemon runs afterwards. Under systemd one
// "restart" of its unit, which stops the old process before it starts the
// new one. Otherwise the running daemon, its children and, when it leads
// one, the members of its process group get SIGTERM and stopSeconds to end (then SIGKILL), and
// the installed program is started. No other process is signalled, whatever
// its name; the caller must not be the daemon that holds the lock.
// Returns 0 when the restart was done, else the failed program's status or -1.
int restartDaemon(QuorixService service, int stopSeconds);

// Runs argv[0] (looked up in PATH) with argv, standard input, output and
// error on /dev/null, and waits for it at most timeoutSeconds; the exit
// status, or -1 as above.
int runProgram(const std::vector<std::string>& argv, int timeoutSeconds);

}  // namespace platform
