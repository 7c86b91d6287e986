// ChildProcess: see ChildProcess.h.
#include "ChildProcess.h"
#include "OwnedFd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorix {

namespace {

using Fd = OwnedFd;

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

std::atomic<bool> gStopping{false};

// Readable once stopAll() was called: every run polls it beside the
// child's outputs. Made on first use, close-on-exec, never closed.
int stopEvent() {
    static const int fd = [] {
        int made = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        int high = lift(made);
        if (made >= 0) ::close(made);
        return high;
    }();
    return fd;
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

// Everything the child needs, prepared before the fork: between fork and
// exec the child may only make plain system calls (the parent may have other
// threads, whose locks the child inherits held).
struct ChildPlan {
    char* const* argv;
    char* const* envp;
    int stdoutFd, stderrFd;
    int stdoutChildFd;  // where the program finds stdoutFd: 1, or a number >= 3
    const std::pair<int, int>* passed;  // (our lifted descriptor, child's number)
    std::size_t passedCount;
    int highestChildFd;
    int reportFd;  // close-on-exec; receives errno when the start fails
    pid_t parent;
    int parentFd;  // a pidfd of the parent process, -1 when none
    bool ownPidSpace;
    rlimit memory, fileSize, cpu;
    bool capMemory, capFileSize;
    bool switchIdentity;
    uid_t uid;
    gid_t gid;
    const char* privateFolder;  // null: the program shares our mounts
    const char* privateFolderSeenAs;
    const char* privateFolderCover;  // the parent of privateFolderSeenAs
    int privateFolderFd;  // a number of ours that the folder takes in the child
    const char* privateFolderByFd;  // "/proc/self/fd/<privateFolderFd>"
};

[[noreturn]] void failStart(int reportFd) {
    int error = errno;
    ssize_t ignored = ::write(reportFd, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

[[noreturn]] void becomeProgram(const ChildPlan& p) {
    ::setpgid(0, 0);
    restoreDefaultSignals();

    int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int standardOutput = p.stdoutChildFd == 1 ? p.stdoutFd : p.stderrFd;
    if (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(standardOutput, 1) < 0 || ::dup2(p.stderrFd, 2) < 0 ||
        (p.stdoutChildFd != 1 && ::dup2(p.stdoutFd, p.stdoutChildFd) < 0))
        failStart(p.reportFd);
    for (std::size_t i = 0; i < p.passedCount; ++i)
        if (::dup2(p.passed[i].first, p.passed[i].second) < 0) failStart(p.reportFd);
    // Whatever else is open (descriptors of other threads' work, ours) must
    // not reach the program.
    if (::close_range(static_cast<unsigned>(p.highestChildFd) + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        failStart(p.reportFd);
    // Private, so that no mount reaches the mounts everyone else sees. The
    // folder's parent is covered by an empty one that anyone may pass
    // through (the scheduler's spool folder is closed to other accounts).
    // The folder is opened in the new namespace (a bind takes its source
    // from there only) before its way may be covered.
    if (p.privateFolder) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            failStart(p.reportFd);
        const int folder = ::open(p.privateFolder, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0 || ::dup3(folder, p.privateFolderFd, O_CLOEXEC) < 0) failStart(p.reportFd);
        ::close(folder);
        if (::mount("tmpfs", p.privateFolderCover, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                    "mode=0711,size=64k,nr_inodes=64") != 0 ||
            ::mkdir(p.privateFolderSeenAs, 0711) != 0 ||
            ::mount(p.privateFolderByFd, p.privateFolderSeenAs, nullptr, MS_BIND, nullptr) != 0)
            failStart(p.reportFd);
    }
    if (::chdir("/") != 0) failStart(p.reportFd);

    const rlimit noCore{0, 0};
    if (::setrlimit(RLIMIT_CORE, &noCore) != 0 || ::setrlimit(RLIMIT_CPU, &p.cpu) != 0 ||
        (p.capMemory && ::setrlimit(RLIMIT_AS, &p.memory) != 0) ||
        (p.capFileSize && ::setrlimit(RLIMIT_FSIZE, &p.fileSize) != 0))
        failStart(p.reportFd);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) failStart(p.reportFd);
    if (p.switchIdentity) {
        // Plain system calls, not the C library's: its wrappers apply the
        // change to every thread it knows of, and a child made by a bare
        // clone still lists the parent's threads, which it would wait for
        // for ever.
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, p.gid, p.gid, p.gid) != 0 ||
            ::syscall(SYS_setresuid, p.uid, p.uid, p.uid) != 0)
            failStart(p.reportFd);
    }
    // After the identity switch, which clears it. The parent may have died
    // before the setting took hold: then no signal would ever come.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) failStart(p.reportFd);
    if (p.parentFd >= 0) {
        // The parent may lie outside our PID namespace (getppid() gives 0
        // there): its pidfd turns readable when it has ended.
        pollfd parent{p.parentFd, POLLIN, 0};
        if (::poll(&parent, 1, 0) != 0) ::_exit(127);
    } else if (!p.ownPidSpace && ::getppid() != p.parent) {
        ::_exit(127);
    }

    ::execve(p.argv[0], p.argv, p.envp);
    failStart(p.reportFd);
}

rlimit limitOf(unsigned long long value) { return rlimit{value, value}; }

// Waits until the start report pipe has something to say (an errno, or its
// close at the exec); false when the deadline passed or a stop came first.
bool awaitStartReport(int reportFd, int stopFd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || gStopping) return false;
        pollfd fds[2] = {{reportFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) return false;
        if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) return true;
    }
}

// fork() into a new PID namespace, in which the child is process 1. Like
// fork(), the child goes on with a copy of the caller's memory and stack.
// -1 with errno EPERM (or EINVAL) when the caller may not make one.
pid_t forkIntoOwnPidSpace() {
    return static_cast<pid_t>(::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, 0));
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> environment)
    : argv_(std::move(argv)), environment_(std::move(environment)) {}

void ChildProcess::passDescriptor(int fd, int childFd) { passed_.emplace_back(fd, childFd); }

void ChildProcess::setIdentity(uid_t uid, gid_t gid) {
    switchIdentity_ = true;
    uid_ = uid;
    gid_ = gid;
}

void ChildProcess::setPrivateFolder(std::string folder, std::string seenAs) {
    privateFolder_ = std::move(folder);
    privateFolderSeenAs_ = std::move(seenAs);
}

void ChildProcess::stopAll() {
    gStopping = true;
    const uint64_t one = 1;
    ssize_t ignored = ::write(stopEvent(), &one, sizeof one);
    (void)ignored;
}

bool ChildProcess::stopping() { return gStopping; }

int ChildProcess::stopDescriptor() { return stopEvent(); }

ChildOutcome ChildProcess::run() {
    ChildOutcome outcome;
    endRequested_ = false;
    const int stopFd = stopEvent();
    if (gStopping) outcome.stopped = true;
    if (argv_.empty() || gStopping) return outcome;

    Fd outRead, outWrite, errRead, errWrite, reportRead, reportWrite;
    if (!makePipe(outRead, outWrite) || !makePipe(errRead, errWrite) || !makePipe(reportRead, reportWrite))
        return outcome;

    // A program reaches that descriptor by its name (/dev/fd/N), which
    // opens the pipe anew: its identity must own it.
    if (stdoutChildFd_ != 1 && switchIdentity_ && ::fchown(outWrite.get(), uid_, gid_) != 0) return outcome;

    std::vector<Fd> lifted(passed_.size());
    std::vector<std::pair<int, int>> passed;
    if (stdoutChildFd_ != 1 && stdoutChildFd_ < 3) return outcome;
    int highestChildFd = std::max(2, stdoutChildFd_);
    for (std::size_t i = 0; i < passed_.size(); ++i) {
        lifted[i].reset(lift(passed_[i].first));
        if (lifted[i].get() < 0 || passed_[i].second < 3 || passed_[i].second == stdoutChildFd_) return outcome;
        passed.emplace_back(lifted[i].get(), passed_[i].second);
        highestChildFd = std::max(highestChildFd, passed_[i].second);
    }

    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> env;
    for (auto& e : environment_) env.push_back(e.data());
    env.push_back(nullptr);

    // The CPU time may not exceed the wall time: a child that outlives us
    // (or that we stopped watching) still cannot spin for ever.
    const auto cpuSeconds = static_cast<rlim_t>((limit_.count() + 999) / 1000);
    ChildPlan plan{};
    plan.argv = args.data();
    plan.envp = env.data();
    plan.stdoutFd = outWrite.get();
    plan.stderrFd = errWrite.get();
    plan.stdoutChildFd = stdoutChildFd_;
    plan.passed = passed.data();
    plan.passedCount = passed.size();
    plan.highestChildFd = highestChildFd;
    plan.reportFd = reportWrite.get();
    plan.parent = ::getpid();
    // Lifted like the rest: at a low number the child's own descriptors
    // would replace it before it is looked at.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    Fd parentFd(lift(pidfd));
    if (pidfd >= 0) ::close(pidfd);
    plan.parentFd = parentFd.get();
    plan.memory = limitOf(memoryLimit_);
    plan.fileSize = limitOf(fileSizeLimit_);
    plan.cpu = rlimit{std::max<rlim_t>(cpuSeconds, 1), std::max<rlim_t>(cpuSeconds, 1) + 1};
    plan.capMemory = memoryLimit_ > 0;
    plan.capFileSize = fileSizeLimit_ > 0;
    plan.switchIdentity = switchIdentity_;
    plan.uid = uid_;
    plan.gid = gid_;
    // A number of ours, which the child may reuse for the folder.
    Fd privateFolderNumber;
    std::string privateFolderByFd, privateFolderCover;
    if (!privateFolder_.empty()) {
        const std::size_t slash = privateFolderSeenAs_.rfind('/');
        if (slash == std::string::npos || slash == 0 || slash + 1 == privateFolderSeenAs_.size()) return outcome;
        privateFolderCover = privateFolderSeenAs_.substr(0, slash);
        int opened = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        privateFolderNumber.reset(lift(opened));
        if (opened >= 0) ::close(opened);
        if (privateFolderNumber.get() < 0) return outcome;
        privateFolderByFd = "/proc/self/fd/" + std::to_string(privateFolderNumber.get());
        plan.privateFolder = privateFolder_.c_str();
        plan.privateFolderSeenAs = privateFolderSeenAs_.c_str();
        plan.privateFolderCover = privateFolderCover.c_str();
        plan.privateFolderFd = privateFolderNumber.get();
        plan.privateFolderByFd = privateFolderByFd.c_str();
    }

    const auto deadline = std::chrono::steady_clock::now() + limit_;
    plan.ownPidSpace = true;
    pid_t pid = forkIntoOwnPidSpace();
    if (pid < 0) {
        plan.ownPidSpace = false;
        pid = ::fork();
    }
    if (pid == 0) becomeProgram(plan);
    outcome.sealed = plan.ownPidSpace;
    outWrite.reset();
    errWrite.reset();
    reportWrite.reset();
    for (auto& fd : lifted) fd.reset();
    if (pid < 0) return outcome;

    // The report pipe closes at the exec; an errno arrives when the start
    // failed. A child that never gets that far is given up like a run out
    // of time.
    if (!awaitStartReport(reportRead.get(), stopFd, deadline)) {
        outcome.timedOut = true;
        outcome.stopped = gStopping;
        ::kill(pid, SIGKILL);
        reap(pid, outcome);
        return outcome;
    }
    int startError = 0;
    ssize_t reported;
    while ((reported = ::read(reportRead.get(), &startError, sizeof startError)) < 0 && errno == EINTR) {
    }
    if (reported != 0) {
        reap(pid, outcome);
        outcome = ChildOutcome{};
        return outcome;
    }
    outcome.started = true;

    // Pump both pipes until the child has closed them, time is up or the
    // process stops.
    OutputPipes pipes(outRead.get(), errRead.get(), stdoutSink_, stderrSink_);
    while (pipes.open()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || gStopping) {
            outcome.timedOut = true;
            outcome.stopped = gStopping;
            break;
        }
        pollfd fds[3];
        nfds_t n = 0;
        fds[n++] = {stopFd, POLLIN, 0};
        n = pipes.watch(fds, n);
        int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            outcome.timedOut = true;  // cannot watch it any more: treat as runaway
            break;
        }
        pipes.read(fds, 1, n);
        if (endRequested_) {
            outcome.cut = true;
            break;
        }
    }

    if (!outcome.timedOut && !outcome.cut) {
        // The outputs are closed; give the child until the deadline to exit.
        for (;;) {
            int status = 0;
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                takeStatus(status, outcome);
                return outcome;
            }
            if (r < 0 && errno != EINTR) return outcome;  // reaped by the kernel
            if (std::chrono::steady_clock::now() >= deadline || gStopping) {
                outcome.timedOut = true;
                outcome.stopped = gStopping;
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

void restoreDefaultSignals() {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &standard, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

OutputPipes::OutputPipes(int outFd, int errFd, const ChildProcess::Sink& out, const ChildProcess::Sink& err)
    : outFd_(outFd), errFd_(errFd), out_(out), err_(err), buffer_(1 << 16) {}

nfds_t OutputPipes::watch(pollfd* fds, nfds_t n) const {
    if (outOpen_) fds[n++] = {outFd_, POLLIN, 0};
    if (errOpen_) fds[n++] = {errFd_, POLLIN, 0};
    return n;
}

void OutputPipes::read(const pollfd* fds, nfds_t from, nfds_t n) {
    for (nfds_t i = from; i < n; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const bool isOut = fds[i].fd == outFd_;
        ssize_t got = ::read(fds[i].fd, buffer_.data(), buffer_.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
            (isOut ? outOpen_ : errOpen_) = false;
            continue;
        }
        const ChildProcess::Sink& sink = isOut ? out_ : err_;
        if (sink) sink(buffer_.data(), static_cast<std::size_t>(got));
    }
}

}  // namespace quorix
