#include "ProcessStop.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>

#include "ProcessTable.h"

namespace platform {

namespace {

// Every process id in /proc but the caller's own, ascending.
std::vector<pid_t> allProcesses() {
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (!proc) return pids;
    pid_t self = getpid();
    while (dirent* entry = readdir(proc)) {
        const char* name = entry->d_name;
        if (!*name || strspn(name, "0123456789") != strlen(name)) continue;
        pid_t pid = static_cast<pid_t>(atol(name));
        if (pid > 0 && pid != self) pids.push_back(pid);
    }
    closedir(proc);
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::string processName(pid_t pid) {
    std::string name = readProcFile("/proc/" + std::to_string(pid) + "/comm");
    return name.substr(0, name.find('\n'));
}

// What /proc/<pid>/stat tells after the name: the state ('Z' for a
// zombie), the parent and the process group; false when the process is gone.
struct ProcessStatus {
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
};

bool processStatus(pid_t pid, ProcessStatus* status) {
    const std::string text = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(text.substr(close + 1));
    long parent = 0;
    long group = 0;
    if (!(fields >> status->state >> parent >> group)) return false;
    status->parent = static_cast<pid_t>(parent);
    status->group = static_cast<pid_t>(group);
    return true;
}

// 'Z' for a zombie, 0 when the process is gone.
char processState(pid_t pid) {
    ProcessStatus status;
    return processStatus(pid, &status) ? status.state : 0;
}

}  // namespace

bool isProcessNamed(pid_t pid, const char* name, uid_t owner) {
    if (pid <= 0 || !name || !*name) return false;
    struct stat st;
    if (stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0 || st.st_uid != owner) return false;
    return processName(pid) == name;
}

std::vector<pid_t> processesNamed(const char* name, uid_t owner) {
    std::vector<pid_t> found;
    for (pid_t pid : allProcesses())
        if (isProcessNamed(pid, name, owner)) found.push_back(pid);
    return found;
}

pid_t recordLockHolder(const char* path, uid_t owner) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return 0;
    // Only the owner could have locked a file open to nobody else.
    struct stat st;
    pid_t holder = 0;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner && (st.st_mode & 077) == 0) {
        struct flock probe;
        memset(&probe, 0, sizeof probe);
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        // The kernel names the holder of a record lock; 0 for one it cannot
        // see, -1 for a lock of an open file description (no process holds it).
        if (fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK && probe.l_pid > 0) holder = probe.l_pid;
    }
    close(fd);
    return holder;
}

std::vector<pid_t> processesOfDaemon(pid_t daemon) {
    std::vector<pid_t> found;
    if (daemon <= 0) return found;
    for (pid_t pid : allProcesses()) {
        ProcessStatus status;
        // A group's id is its leader's process id, which no other process
        // gets while the group exists.
        if (processStatus(pid, &status) && (pid == daemon || status.parent == daemon || status.group == daemon))
            found.push_back(pid);
    }
    return found;
}

std::vector<pid_t> processGroupMembers(pid_t group) {
    std::vector<pid_t> found;
    if (group <= 0) return found;
    for (pid_t pid : allProcesses()) {
        ProcessStatus status;
        if (processStatus(pid, &status) && status.group == group) found.push_back(pid);
    }
    return found;
}

int signalProcesses(const std::vector<pid_t>& pids, int sig) {
    int count = 0;
    for (pid_t pid : pids)
        if (pid > 0 && pid != getpid() && kill(pid, sig) == 0) ++count;
    return count;
}

bool waitProcessesEnded(const std::vector<pid_t>& pids, double seconds) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        bool allEnded = true;
        for (pid_t pid : pids) {
            char state = processState(pid);
            if (state != 0 && state != 'Z') allEnded = false;
        }
        if (allEnded) return true;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        double spent = static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
        if (spent >= seconds) return false;
        usleep(20000);
    }
}

}  // namespace platform
