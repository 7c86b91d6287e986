// quorixkit: the document kit's interpreter, started once and forked for
// every document.
//
// Started by the tracking side with the interpreter's arguments of one
// kind of run (everything but the statements that carry a run's token) and
// a clean environment; it talks only over the socket it inherits as
// descriptor 3 (KitServerProtocol.h) and dies with its parent. It starts
// the interpreter with those arguments before any document exists, then
// serves requests: each is a ConfinedInterpreterRun, a child that runs the
// request's statements over the request's document. The server never reads
// a document; it reaps its runs and reports how each ended. Single-threaded.
#include "ConfinedInterpreterRun.h"
#include "KitServerProtocol.h"

#include <ghostscript/gserrors.h>
#include <ghostscript/iapi.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace quorix {
namespace kitserver {
namespace {

// How long a run may take to be confined, before it counts as not started.
constexpr int kStartMillis = 10000;

bool sendReport(int socket, ReportKind kind, int value) {
    Report report{kind, value};
    return ::send(socket, &report, sizeof report, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof report);
}

void closeAll(const std::vector<int>& fds) {
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

// The descriptors from 4 up, as the interpreter left them after its start.
std::vector<int> openDescriptors(int except) {
    std::vector<int> fds;
    DIR* listing = ::opendir("/proc/self/fd");
    if (!listing) return fds;
    while (dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        int fd = std::atoi(entry->d_name);
        if (fd > 3 && fd != except && fd != ::dirfd(listing)) fds.push_back(fd);
    }
    ::closedir(listing);
    return fds;
}

// One request taken apart; owns the descriptors it received.
class Request {
public:
    ~Request() { closeAll(fds_); }
    bool receive(int socket, bool& peerGone);
    int runSocket() const { return fds_.empty() ? -1 : fds_[0]; }
    // Hands the run's socket over to the caller.
    int takeRunSocket() {
        int fd = fds_[0];
        fds_[0] = -1;
        return fd;
    }
    RunPlan plan(const std::string& interpreterTemp) const;

private:
    std::vector<int> fds_;
    RunRequestHeader header_{};
    std::string runFolder_;
    std::vector<std::string> statements_;
};

bool Request::receive(int socket, bool& peerGone) {
    std::vector<char> bytes(kMaxRequestBytes);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kRequestDescriptors)];
    iovec part{bytes.data(), bytes.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    while ((got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (got <= 0) {
        peerGone = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        return false;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            fds_.push_back(fd);
        }
    }
    if (fds_.size() != static_cast<std::size_t>(kRequestDescriptors) || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) ||
        static_cast<std::size_t>(got) < sizeof header_)
        return false;
    std::memcpy(&header_, bytes.data(), sizeof header_);
    if (header_.version != kVersion) return false;
    // The folder, then the statements, each ended by a zero byte.
    std::size_t at = sizeof header_;
    std::vector<std::string> texts;
    while (at < static_cast<std::size_t>(got)) {
        const char* start = bytes.data() + at;
        const void* end = std::memchr(start, '\0', static_cast<std::size_t>(got) - at);
        if (!end) return false;
        texts.emplace_back(start, static_cast<const char*>(end));
        at += texts.back().size() + 1;
    }
    if (texts.size() != header_.statementCount + 1u || texts[0].empty() || texts[0][0] != '/') return false;
    runFolder_ = texts[0];
    statements_.assign(texts.begin() + 1, texts.end());
    return true;
}

RunPlan Request::plan(const std::string& interpreterTemp) const {
    RunPlan plan;
    plan.documentFd = fds_[1];
    plan.outputFd = fds_[2];
    plan.messagesFd = fds_[3];
    plan.runFolder = runFolder_;
    plan.interpreterTemp = interpreterTemp;
    plan.statements = statements_;
    plan.cpuSeconds = header_.cpuSeconds > 0 ? header_.cpuSeconds : 1;
    plan.memoryLimit = header_.memoryLimit;
    plan.fileSizeLimit = header_.fileSizeLimit;
    plan.switchIdentity = header_.switchIdentity == 1;
    plan.uid = header_.uid;
    plan.gid = header_.gid;
    return plan;
}

// A run under way: its child, a pidfd of it and the caller's socket.
struct RunningRun {
    pid_t pid = -1;
    int pidFd = -1;
    int socket = -1;
    bool killed = false;
};

// Waits for the start report of a run: true when it started (the pipe
// closed without a word); an errno otherwise.
bool awaitStart(int startPipe, int& error) {
    pollfd pipe{startPipe, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&pipe, 1, kStartMillis)) < 0 && errno == EINTR) {
    }
    if (ready <= 0) {
        error = ETIMEDOUT;
        return false;
    }
    ssize_t got;
    while ((got = ::read(startPipe, &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (got == 0) return true;
    if (got != static_cast<ssize_t>(sizeof error)) error = EIO;
    return false;
}

class KitServer {
public:
    KitServer(void* interpreter, int socket, std::string interpreterTemp)
        : socket_(socket),
          interpreterTemp_(std::move(interpreterTemp)),
          serverPidFd_(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0))),
          runner_(interpreter, openDescriptors(socket), serverPidFd_) {}

    int serve();

private:
    void take();
    void reap(std::size_t index);

    int socket_;
    std::string interpreterTemp_;
    int serverPidFd_;
    ConfinedInterpreterRun runner_;
    std::vector<RunningRun> runs_;
};

int KitServer::serve() {
    if (!sendReport(socket_, kServerReady, 0)) return 1;
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({socket_, POLLIN, 0});
        for (const RunningRun& run : runs_) {
            fds.push_back({run.pidFd, POLLIN, 0});
            // A run told to die is not listened to again (its caller may
            // have hung up, which would wake every poll).
            fds.push_back({run.killed ? -1 : run.socket, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            if (!(fds[0].revents & POLLIN)) return 0;  // the tracking side is gone: so are the runs (their PDEATHSIG)
        }
        // Ended runs first: their slots go.
        for (std::size_t i = runs_.size(); i-- > 0;) {
            const pollfd& caller = fds[2 + 2 * i];
            if (caller.revents) {
                // Any word from the caller, or its close: the run goes. The
                // word is taken, or closing the socket on it would reset the
                // caller's end before it reads how the run ended.
                char word;
                while (::recv(runs_[i].socket, &word, sizeof word, MSG_DONTWAIT) > 0) {
                }
                ::syscall(SYS_pidfd_send_signal, runs_[i].pidFd, SIGKILL, nullptr, 0);
                runs_[i].killed = true;
            }
            if (fds[1 + 2 * i].revents) reap(i);
        }
        if (fds[0].revents & POLLIN) take();
    }
}

void KitServer::take() {
    Request request;
    bool peerGone = false;
    if (!request.receive(socket_, peerGone)) {
        if (peerGone) std::exit(0);
        if (request.runSocket() >= 0) sendReport(request.runSocket(), kRunNotStarted, EINVAL);
        return;
    }
    int startPipe = -1;
    pid_t pid = runner_.start(request.plan(interpreterTemp_), &startPipe);
    if (pid < 0) {
        sendReport(request.runSocket(), kRunNotStarted, errno);
        return;
    }
    RunningRun run;
    run.pid = pid;
    run.pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    run.socket = request.takeRunSocket();
    int error = 0;
    bool started = awaitStart(startPipe, error);
    ::close(startPipe);
    if (!started || run.pidFd < 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        sendReport(run.socket, kRunNotStarted, started ? EMFILE : error);
        closeAll({run.socket, run.pidFd});
        return;
    }
    sendReport(run.socket, kRunStarted, 0);
    runs_.push_back(run);
}

void KitServer::reap(std::size_t index) {
    RunningRun run = runs_[index];
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(run.pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r == run.pid) sendReport(run.socket, kRunEnded, status);
    closeAll({run.socket, run.pidFd});
    runs_.erase(runs_.begin() + static_cast<long>(index));
}

}  // namespace
}  // namespace kitserver
}  // namespace quorix

int main(int argc, char** argv) {
    using namespace quorix::kitserver;
    if (argc < 2) return 2;
    const char* temp = std::getenv("TMPDIR");
    if (!temp || temp[0] != '/') return 2;
    void* interpreter = nullptr;
    if (gsapi_new_instance(&interpreter, nullptr) < 0) return 2;
    gsapi_set_arg_encoding(interpreter, GS_ARG_ENCODING_UTF8);
    // The interpreter believes it was started as the program named first.
    int code = gsapi_init_with_args(interpreter, argc - 1, argv + 1);
    if (code < 0 && code != gs_error_Quit) return 2;
    std::fflush(nullptr);
    // Up and away from 3, which the runs give to their document; 3 stays
    // taken, so that no descriptor of the server's lands there.
    int socket = ::fcntl(kServerSocketFd, F_DUPFD_CLOEXEC, 4);
    int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (socket < 0 || devNull < 0 || ::dup3(devNull, kServerSocketFd, O_CLOEXEC) < 0) return 2;
    ::close(devNull);
    return KitServer(interpreter, socket, temp).serve();
}
