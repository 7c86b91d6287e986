// lock_and_run LOCKFILE PROGRAM [ARGUMENTS...]: takes the single-instance
// lock a Quorix daemon takes (a lockf lock on its lock file, root's alone,
// holding the process id) and runs PROGRAM in this same process with the
// lock held, as record locks outlive exec. Ends with status 1 when another
// process holds the lock. Lets a stand-in script be the running daemon.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    int lock = open(argv[1], O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (lock < 0 || fchmod(lock, 0600) != 0 || lockf(lock, F_TLOCK, 0) != 0) return 1;
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(lock, 0) != 0 || write(lock, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) return 1;
    execv(argv[2], argv + 2);
    perror(argv[2]);
    return 127;
}
