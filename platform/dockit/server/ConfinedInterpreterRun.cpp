// ConfinedInterpreterRun: see ConfinedInterpreterRun.h.
#include "ConfinedInterpreterRun.h"

#include "KitServerProtocol.h"

#include <ghostscript/gserrors.h>
#include <ghostscript/iapi.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quorix {
namespace kitserver {

namespace {

[[noreturn]] void failStart(int reportFd) {
    int error = errno;
    ssize_t ignored = ::write(reportFd, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

rlimit limitOf(std::uint64_t value) { return rlimit{value, value}; }

// The interpreter's command line hands its errors to the PostScript error
// handler, as here.
constexpr int kUserErrors = 1;

// A -c argument as the interpreter's command line runs it: as a string
// literal, with its parentheses and backslashes escaped, run by
// .runstring. So the document finds the same stacks and the same use of
// memory as under an interpreter started for it.
std::string asCommandLineRunsIt(const std::string& statement) {
    std::string line = "(";
    for (char c : statement) {
        if (c == '(' || c == ')' || c == '\\') line += '\\';
        line += c;
    }
    return line + ").runstring";
}

// The folder of a path ("/a/b" of "/a/b/c").
std::string parentOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// Closes every descriptor from 4 up but those kept.
void closeAllBut(const std::vector<int>& keep) {
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds) {
        // Without /proc: by the numbers the process may have.
        rlimit open{};
        ::getrlimit(RLIMIT_NOFILE, &open);
        int highest = open.rlim_cur == RLIM_INFINITY ? 65536 : static_cast<int>(open.rlim_cur);
        for (int fd = 4; fd < highest; ++fd)
            if (std::find(keep.begin(), keep.end(), fd) == keep.end()) ::close(fd);
        return;
    }
    std::vector<int> open;
    const int listing = ::dirfd(fds);
    while (dirent* entry = ::readdir(fds)) {
        int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9' && fd > 3 && fd != listing) open.push_back(fd);
    }
    ::closedir(fds);
    for (int fd : open)
        if (std::find(keep.begin(), keep.end(), fd) == keep.end()) ::close(fd);
}

}  // namespace

ConfinedInterpreterRun::ConfinedInterpreterRun(void* interpreter, std::vector<int> interpreterFds, int serverPidFd)
    : interpreter_(interpreter), interpreterFds_(std::move(interpreterFds)), serverPidFd_(serverPidFd) {}

pid_t ConfinedInterpreterRun::start(const RunPlan& plan, int* startPipe) const {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;
    // Nothing buffered in the server may come out twice, once per run.
    std::fflush(nullptr);
    pid_t pid = static_cast<pid_t>(
        ::syscall(SYS_clone, CLONE_NEWPID | CLONE_NEWNS | SIGCHLD, nullptr, nullptr, nullptr, 0));
    if (pid == 0) {
        ::close(report[0]);
        becomeRun(plan, report[1]);
    }
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return -1;
    }
    *startPipe = report[0];
    return pid;
}

bool ConfinedInterpreterRun::confine(const RunPlan& plan, int reportFd) const {
    // Signal dispositions and mask stay as the interpreter set them up:
    // the server changes neither.
    // The run's folder, reached before /tmp is covered.
    int folder = ::open(plan.runFolder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return false;
    const std::string folderPath = "/proc/self/fd/" + std::to_string(folder);
    // The interpreter's folder is a name in /tmp, made on the empty /tmp,
    // or the scheduler's temporary folder, made on an empty folder laid
    // over its parent (the scheduler's spool folder, closed to the run).
    const bool inTmp = plan.interpreterTemp.compare(0, 5, "/tmp/") == 0;
    const std::string outer = parentOf(plan.interpreterTemp);
    const char* const kEmpty = "mode=0711,size=64k,nr_inodes=64";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=1777,size=64k,nr_inodes=64") != 0 ||
        (inTmp && ::mkdir(outer.c_str(), 0711) != 0 && errno != EEXIST) ||
        (!inTmp && ::mount("tmpfs", outer.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, kEmpty) != 0) ||
        ::mkdir(plan.interpreterTemp.c_str(), 0700) != 0 ||
        ::mount(folderPath.c_str(), plan.interpreterTemp.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return false;
    ::close(folder);

    // The run's numbers may not replace one the interpreter holds.
    if (std::find(interpreterFds_.begin(), interpreterFds_.end(), kRunOutputFd) != interpreterFds_.end())
        return false;
    // Above every number the interpreter holds, before 0 to 4 are set.
    const int lowest = lowestFreeNumber();
    const int document = ::fcntl(plan.documentFd, F_DUPFD_CLOEXEC, lowest);
    const int output = ::fcntl(plan.outputFd, F_DUPFD_CLOEXEC, lowest);
    const int messages = ::fcntl(plan.messagesFd, F_DUPFD_CLOEXEC, lowest);
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (document < 0 || output < 0 || messages < 0 || devNull < 0 || ::dup2(devNull, 0) < 0 ||
        ::dup2(messages, 1) < 0 || ::dup2(messages, 2) < 0 || ::dup2(document, 3) < 0 ||
        ::dup2(output, kRunOutputFd) < 0)
        return false;
    // The interpreter opens its output by name (/dev/fd/4), which opens the
    // pipe anew: the run's identity must own it.
    if (plan.switchIdentity && ::fchown(kRunOutputFd, plan.uid, plan.gid) != 0) return false;
    // The server's socket, the other runs' descriptors: none may reach the
    // document. The interpreter's own stay, as in an interpreter started
    // for the run.
    std::vector<int> keep = interpreterFds_;
    keep.push_back(kRunOutputFd);
    keep.push_back(reportFd);
    if (serverPidFd_ >= 0) keep.push_back(serverPidFd_);
    closeAllBut(keep);
    if (::chdir("/") != 0) return false;

    const rlimit noCore{0, 0};
    const rlimit cpu{plan.cpuSeconds, plan.cpuSeconds + 1};
    const rlimit memory = limitOf(plan.memoryLimit), fileSize = limitOf(plan.fileSizeLimit);
    if (::setrlimit(RLIMIT_CORE, &noCore) != 0 || ::setrlimit(RLIMIT_CPU, &cpu) != 0 ||
        (plan.memoryLimit > 0 && ::setrlimit(RLIMIT_AS, &memory) != 0) ||
        (plan.fileSizeLimit > 0 && ::setrlimit(RLIMIT_FSIZE, &fileSize) != 0))
        return false;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    if (plan.switchIdentity &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(plan.gid, plan.gid, plan.gid) != 0 ||
         ::setresuid(plan.uid, plan.uid, plan.uid) != 0))
        return false;
    // After the identity switch, which clears it. The server may have died
    // before it took hold: then no signal would ever come.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return false;
    if (serverPidFd_ >= 0) {
        pollfd server{serverPidFd_, POLLIN, 0};
        if (::poll(&server, 1, 0) != 0) ::_exit(127);
        ::close(serverPidFd_);
    }
    return true;
}

int ConfinedInterpreterRun::lowestFreeNumber() const {
    int lowest = 10;
    for (int fd : interpreterFds_) lowest = std::max(lowest, fd + 1);
    if (serverPidFd_ >= 0) lowest = std::max(lowest, serverPidFd_ + 1);
    return lowest;
}

void ConfinedInterpreterRun::becomeRun(const RunPlan& plan, int reportFd) const {
    // Out of the way of the numbers the run's descriptors take.
    const int lifted = ::fcntl(reportFd, F_DUPFD_CLOEXEC, lowestFreeNumber());
    if (lifted < 0) failStart(reportFd);
    ::close(reportFd);
    reportFd = lifted;
    if (!confine(plan, reportFd)) failStart(reportFd);
    ::close(reportFd);  // the run is under way

    int code = 0;
    for (const std::string& statement : plan.statements) {
        int exitCode = 0;
        code = gsapi_run_string(interpreter_, asCommandLineRunsIt(statement).c_str(), kUserErrors, &exitCode);
        if (code < 0) break;
    }
    int ended = gsapi_exit(interpreter_);
    if (code == 0 || code == gs_error_Quit) code = ended;
    std::fflush(nullptr);
    ::_exit(code == 0 || code == gs_error_Quit || code == gs_error_Info ? 0 : 1);
}

}  // namespace kitserver
}  // namespace quorix
