// ChildProcess: see ChildProcess.h.
#include "ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorix {

namespace {

// A descriptor closed when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Moves a descriptor to 10 or above with close-on-exec, so that it can never
// collide with the numbers the child expects (0, 1, 2, passed ones).
int lift(int fd) {
    if (fd < 0) return -1;
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    return high;
}

bool makePipe(Fd& readEnd, Fd& writeEnd) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    readEnd.reset(lift(p[0]));
    writeEnd.reset(lift(p[1]));
    ::close(p[0]);
    ::close(p[1]);
    return readEnd.get() >= 0 && writeEnd.get() >= 0;
}

// Collects a waitpid status into the outcome.
void takeStatus(int status, ChildOutcome& outcome) {
    outcome.statusKnown = true;
    if (WIFEXITED(status)) {
        outcome.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.termSignal = WTERMSIG(status);
    }
}

// Reaps the child. With SIGCHLD ignored by the process the kernel reaps it
// itself and waitpid reports ECHILD: the status then stays unknown.
void reap(pid_t pid, ChildOutcome& outcome) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) {
            takeStatus(status, outcome);
            return;
        }
        if (r < 0 && errno == EINTR) continue;
        return;
    }
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> environment)
    : argv_(std::move(argv)), environment_(std::move(environment)) {}

void ChildProcess::passDescriptor(int fd, int childFd) { passed_.emplace_back(fd, childFd); }

ChildOutcome ChildProcess::run() {
    ChildOutcome outcome;
    if (argv_.empty()) return outcome;

    Fd outRead, outWrite, errRead, errWrite;
    if (!makePipe(outRead, outWrite) || !makePipe(errRead, errWrite)) return outcome;

    std::vector<Fd> lifted(passed_.size());
    int highestChildFd = 2;
    for (std::size_t i = 0; i < passed_.size(); ++i) {
        lifted[i].reset(lift(passed_[i].first));
        if (lifted[i].get() < 0 || passed_[i].second < 3) return outcome;
        if (passed_[i].second > highestChildFd) highestChildFd = passed_[i].second;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
    for (std::size_t i = 0; i < passed_.size(); ++i)
        posix_spawn_file_actions_adddup2(&actions, lifted[i].get(), passed_[i].second);
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    posix_spawn_file_actions_addclosefrom_np(&actions, highestChildFd + 1);

    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETPGROUP);

    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> env;
    for (auto& e : environment_) env.push_back(e.data());
    env.push_back(nullptr);

    const auto deadline = std::chrono::steady_clock::now() + limit_;
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    outWrite.reset();
    errWrite.reset();
    for (auto& fd : lifted) fd.reset();
    if (rc != 0) return outcome;
    outcome.started = true;
    const rlimit noCore{0, 0};
    ::prlimit(pid, RLIMIT_CORE, &noCore, nullptr);
    if (memoryLimit_ > 0) {
        const rlimit memory{memoryLimit_, memoryLimit_};
        ::prlimit(pid, RLIMIT_AS, &memory, nullptr);
    }

    // Pump both pipes until the child has closed them or time is up.
    std::vector<char> buffer(1 << 16);
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            outcome.timedOut = true;
            break;
        }
        pollfd fds[2];
        nfds_t n = 0;
        if (outOpen) fds[n++] = {outRead.get(), POLLIN, 0};
        if (errOpen) fds[n++] = {errRead.get(), POLLIN, 0};
        int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            outcome.timedOut = true;  // cannot watch it any more: treat as runaway
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            bool isOut = fds[i].fd == outRead.get();
            ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) {
                (isOut ? outOpen : errOpen) = false;
                continue;
            }
            const Sink& sink = isOut ? stdoutSink_ : stderrSink_;
            if (sink) sink(buffer.data(), static_cast<std::size_t>(got));
        }
    }

    if (!outcome.timedOut) {
        // The outputs are closed; give the child until the deadline to exit.
        for (;;) {
            int status = 0;
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                takeStatus(status, outcome);
                return outcome;
            }
            if (r < 0 && errno != EINTR) return outcome;  // reaped by the kernel
            if (std::chrono::steady_clock::now() >= deadline) {
                outcome.timedOut = true;
                break;
            }
            ::usleep(2000);
        }
    }
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    outRead.reset();
    errRead.reset();
    reap(pid, outcome);
    return outcome;
}

}  // namespace quorix
