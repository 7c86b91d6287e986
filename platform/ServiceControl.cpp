#include "ServiceControl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "ProcessStop.h"

namespace platform {

const char* serviceUnit(QuorixService service) {
    switch (service) {
    case QuorixService::Tracking: return "quorixtracking.service";
    case QuorixService::Http: return "quorixhttp.service";
    case QuorixService::Agent: return "quorixagent.service";
    }
    return "";
}

namespace {

const char* programName(QuorixService service) {
    switch (service) {
    case QuorixService::Tracking: return "quorixtracking";
    case QuorixService::Http: return "quorixhttp";
    case QuorixService::Agent: return "quorixagent";
    }
    return "";
}

// The daemon's single-instance lock file, where its start-up takes it.
std::string lockFileOf(QuorixService service) { return std::string("/tmp/") + programName(service) + ".lock"; }

// Ends the daemon process daemon with its serving processes and helpers:
// SIGTERM and stopSeconds to end, then SIGKILL.
void stopDaemon(pid_t daemon, int stopSeconds) {
    const bool leadsGroup = getpgid(daemon) == daemon && getpgrp() != daemon;
    std::vector<pid_t> processes = processesOfDaemon(daemon);
    signalProcesses(processes, SIGTERM);
    if (!waitProcessesEnded(processes, stopSeconds)) {
        signalProcesses(processes, SIGKILL);
        waitProcessesEnded(processes, 5);
    }
    if (!leadsGroup) return;
    // A process it started while it was being stopped is still in its group;
    // the group's id (the daemon's process id) goes to no new process while
    // the group has members.
    processes = processGroupMembers(daemon);
    signalProcesses(processes, SIGKILL);
    waitProcessesEnded(processes, 5);
}

// The folder of the running program's executable, without the last '/'.
std::string ownFolder() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    std::string exe(path, static_cast<size_t>(n));
    size_t slash = exe.rfind('/');
    return slash == std::string::npos ? "" : exe.substr(0, slash);
}

}  // namespace

bool serviceManagerRuns() {
    struct stat st;
    return lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

std::string daemonProgram(QuorixService service) {
    const char* standIns = getenv("QUORIX_PROGRAM_FOLDER");
    std::string folder = standIns && *standIns ? standIns : ownFolder();
    return folder + "/" + programName(service);
}

int restartDaemon(QuorixService service, int stopSeconds) {
    if (serviceManagerRuns()) {
        ServiceRequest request;
        request.timeoutSeconds = stopSeconds + 30;
        return restartService(service, request);
    }
    // The old daemon must be gone before the new one starts: it holds the
    // lock file (and quorixhttp its port), and a second instance would end
    // at once. The running daemon is the one that holds the lock file:
    // other root programs of its name (a container's daemon seen through
    // /proc, say) are left alone.
    pid_t running = recordLockHolder(lockFileOf(service).c_str(), 0);
    if (isProcessNamed(running, programName(service), 0)) stopDaemon(running, stopSeconds);
    // The daemon detaches: its first process ends once it runs.
    return runProgram({daemonProgram(service)}, 30);
}

std::string serviceManagerProgram() {
    const char* standIn = getenv("QUORIX_SERVICE_MANAGER");
    if (standIn && *standIn) return standIn;
    return "systemctl";
}

int controlService(const char* verb, QuorixService service, const ServiceRequest& request) {
    std::vector<std::string> argv = {serviceManagerProgram()};
    if (request.noBlock) argv.push_back("--no-block");
    argv.push_back(verb);
    argv.push_back(serviceUnit(service));
    return runProgram(argv, request.timeoutSeconds);
}

namespace {

long long monotonicMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int exitStatusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

int runProgram(const std::vector<std::string>& argv, int timeoutSeconds) {
    if (argv.empty() || argv[0].empty()) return -1;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int devNull = open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            dup2(devNull, 0);
            dup2(devNull, 1);
            dup2(devNull, 2);
            if (devNull > 2) close(devNull);
        }
        signal(SIGPIPE, SIG_DFL);
        execvp(args[0], args.data());
        _exit(127);
    }

    long long end = monotonicMs() + static_cast<long long>(timeoutSeconds) * 1000;
    useconds_t pause = 1000;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            int code = exitStatusOf(status);
            return code == 127 ? -1 : code;
        }
        if (done < 0 && errno != EINTR) return -1;
        if (monotonicMs() >= end) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return -1;
        }
        usleep(pause);
        if (pause < 50000) pause *= 2;
    }
}

}  // namespace platform
