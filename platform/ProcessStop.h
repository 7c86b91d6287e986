// ProcessStop: ending processes found in /proc, for what the Mac OS X design
// does with "killall name" and "ps -A | grep ... | xargs kill": without a
// shell and without building a command line from outside text.
//
// Stateless; any thread may call. The calling process itself is never
// signalled.
#pragma once

#include <sys/types.h>

#include <vector>

namespace platform {

// The ids of the processes of the user owner (their effective user) whose
// name, as the kernel keeps it in /proc/<pid>/comm (at most 15 characters),
// equals name exactly, in ascending order.
std::vector<pid_t> processesNamed(const char* name, uid_t owner);

// Whether pid is a process of the user owner (its effective user) named
// name, as processesNamed compares.
bool isProcessNamed(pid_t pid, const char* name, uid_t owner);

// The process that holds a record lock (lockf, fcntl F_SETLK) on the file
// at path, which the daemons take as their single-instance lock: 0 when the
// file is missing, is not a plain file of the user owner open to nobody else
// (no link is followed), is not locked, or is locked by a process outside
// this pid namespace. The caller must hold no record lock on that file
// (its own locks are not reported, and looking releases them).
pid_t recordLockHolder(const char* path, uid_t owner);

// The processes of the daemon process daemon: itself, the processes whose
// parent it is, and, when it leads a process group (a detached daemon
// does), the members of that group; ascending.
std::vector<pid_t> processesOfDaemon(pid_t daemon);

// The members of the process group group, zombies too; ascending.
std::vector<pid_t> processGroupMembers(pid_t group);

// Sends sig to every process of pids; the number of processes signalled.
int signalProcesses(const std::vector<pid_t>& pids, int sig);

// Waits up to seconds for every process of pids to end (or become a
// zombie); true when all have ended.
bool waitProcessesEnded(const std::vector<pid_t>& pids, double seconds);

}  // namespace platform
