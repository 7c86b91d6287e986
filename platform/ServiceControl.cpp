#include "ServiceControl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace platform {

const char* serviceUnit(QuorixService service) {
    switch (service) {
    case QuorixService::Tracking: return "quorixtracking.service";
    case QuorixService::Http: return "quorixhttp.service";
    case QuorixService::Agent: return "quorixagent.service";
    }
    return "";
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
