#include "ProcessStop.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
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
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// 'Z' for a zombie, 0 when the process is gone.
char processState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return 0;
    return text[close + 2];
}

}  // namespace

std::vector<pid_t> processesNamed(const char* name, uid_t owner) {
    std::vector<pid_t> found;
    if (!name || !*name) return found;
    for (pid_t pid : allProcesses()) {
        struct stat st;
        if (stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0 || st.st_uid != owner) continue;
        if (processName(pid) == name) found.push_back(pid);
    }
    return found;
}

std::vector<pid_t> processesWithCommandLine(const char* text) {
    std::vector<pid_t> found;
    if (!text || !*text) return found;
    for (pid_t pid : allProcesses()) {
        std::string line = commandLine(pid);
        if (!line.empty() && line.find(text) != std::string::npos) found.push_back(pid);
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
