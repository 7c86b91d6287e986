// ProcessTable: the process list and program start-up that the Mac OS X
// design reaches through ps and "sudo -u user open", done directly: /proc is read
// for the processes, and a program is started with fork and exec from an
// argument array, never through a shell.
//
// Stateless; any thread may call. launchAsUser forks: call it only when
// nothing in the process depends on fork handlers.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// One account of the user database.
struct UserAccount {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
    std::string shell;
};

// Looks the user up by name; a name made only of digits that no account
// has is taken as a user id (as ls shows an owner without a name). False
// when there is no such user.
bool lookupUser(const std::string& name, UserAccount* account);

// A small /proc file read whole with plain reads (a process may end while
// it is read, which only shortens the text); empty when it cannot be read.
std::string readProcFile(const std::string& path);

// The ids of the processes whose real user is uid and whose command line
// (its arguments joined by blanks) matches pattern, an extended regular
// expression, in ascending order of id (the order ps lists them in).
// Processes without a command line (zombies, kernel threads) never match.
// False when the pattern is not a valid expression or /proc cannot be read.
bool findProcesses(uid_t uid, const char* pattern, std::vector<pid_t>* found);

// Stands for every user in findProcessesRunning.
constexpr uid_t kAnyUser = static_cast<uid_t>(-1);

// The ids of the processes whose real user is uid (any with kAnyUser) that
// run the program file at path (also one replaced on disk since they
// started) in this process's mount namespace, ascending. The same path in
// another mount namespace (a container's) is another installation's file;
// a process that only names the file in its command line does not run it.
// False when /proc cannot be read.
bool findProcessesRunning(uid_t uid, const std::string& path, std::vector<pid_t>* found);

// The command line of pid with its arguments joined by blanks; empty when
// the process is gone or has none.
std::string commandLine(pid_t pid);

// The real user id of pid; -1 when the process is gone.
long realUserIdOf(pid_t pid);

// Starts argv[0] (an absolute path) with the arguments argv as user: that
// user's user id, group id and supplementary groups, a session of its own,
// the working folder and HOME set to the user's home (the root folder when
// the home is missing), USER, LOGNAME, SHELL and a standard PATH, the
// user's desktop session as a login manager hands it out
// (XDG_RUNTIME_DIR=/run/user/<uid> and the session bus in it,
// DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/<uid>/bus), the
// standard streams on /dev/null, file-creation mask 022, default signal
// handling, and no descriptor of the caller. The program is not left as a
// child of the caller: it is handed to the system's reaper, as an
// application opened from the desktop would be.
//
// Returns the new process's id once the program has been executed; -1 with
// errno set when it could not be started (fork, the change of user or the
// exec failed; a caller that is not root can only start programs as itself).
pid_t launchAsUser(const UserAccount& user, const std::vector<std::string>& argv);

}  // namespace platform
