// The kit server seen from the measuring side: see KitServer.h.
#include "KitServer.h"
#include "OwnedFd.h"

#include "KitServerProtocol.h"
#include "SchedulerTempFolder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/close_range.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <random>
#include <set>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quorix {

namespace {

using Clock = std::chrono::steady_clock;

// waitid() on a pidfd (Linux 5.4); the C library may not name it yet.
constexpr int kWaitOnPidFd = 3;

// How long a server may take to start its interpreter.
constexpr std::chrono::seconds kServerStartLimit{30};
// How long a server may take to report a run it was told to kill.
constexpr std::chrono::seconds kKillReportLimit{10};

using Fd = OwnedFd;

int millisUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, std::min<long long>(left, 1000)));
}

// The temporary folder the interpreter is started with, at which each run
// finds its own folder: the scheduler's, as a run started for the document
// sees it (RunFolder), else a random name of the form of a run's folder.
std::string interpreterTempPath() {
    const std::string scheduler = schedulerTempFolder();
    struct stat status {};
    if (scheduler.rfind('/') > 0 && ::stat(scheduler.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        return scheduler;
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string name = "/tmp/quorix-kit-";
    for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    return name + "/tmp";
}

std::string besideOwnProgram() {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    std::string path(self, static_cast<std::size_t>(n));
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1) + "quorixkit";
}

// Starts every server from one thread that lives as long as the process:
// a server is killed when the thread that started it ends (PDEATHSIG), and
// measuring threads come and go.
class ServerLauncher {
public:
    // Starts the program with the socket as descriptor 3; the pidfd of the
    // child, -1 when it could not be started.
    int launch(const std::vector<std::string>& argv, const std::vector<std::string>& env, int socket) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!thread_ || owner_ != ::getpid()) {
            // A fork of the process has no thread of ours: start one.
            owner_ = ::getpid();
            thread_ = true;
            std::thread([this] { serve(); }).detach();
        }
        idle_.wait(lock, [this] { return !job_; });
        job_ = [&] { return spawn(argv, env, socket); };
        result_ = -2;
        wake_.notify_all();
        idle_.wait(lock, [this] { return result_ != -2; });
        int pidFd = result_;
        result_ = -2;
        job_ = nullptr;
        idle_.notify_all();
        return pidFd;
    }

private:
    void serve() {
        const pid_t owner = ::getpid();
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return job_ && result_ == -2; });
            if (owner != ::getpid()) return;
            result_ = job_();
            idle_.notify_all();
        }
    }

    static int spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int socket) {
        std::vector<std::string> args = argv, vars = env;
        std::vector<char*> a, e;
        for (auto& s : args) a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : vars) e.push_back(s.data());
        e.push_back(nullptr);
        const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        const pid_t parent = ::getpid();
        const int parentFd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
        if (devNull < 0 || parentFd < 0) {
            if (devNull >= 0) ::close(devNull);
            if (parentFd >= 0) ::close(parentFd);
            return -1;
        }
        int pidFd = -1;
        // Only plain system calls in the child until the exec: other threads
        // of ours may hold the C library's locks.
        pid_t pid = static_cast<pid_t>(::syscall(SYS_clone, CLONE_PIDFD | SIGCHLD, nullptr, &pidFd, nullptr, 0));
        if (pid == 0) {
            restoreDefaultSignals();
            if (::dup2(socket, kitserver::kServerSocketFd) < 0 || ::dup2(devNull, 0) < 0 || ::dup2(devNull, 1) < 0 ||
                ::dup2(devNull, 2) < 0 || ::close_range(4, ~0U, CLOSE_RANGE_CLOEXEC) != 0 || ::chdir("/") != 0 ||
                ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0)
                ::_exit(127);
            pollfd parentGone{parentFd, POLLIN, 0};
            if (::poll(&parentGone, 1, 0) != 0) ::_exit(127);
            ::execve(a[0], a.data(), e.data());
            ::_exit(127);
        }
        ::close(devNull);
        ::close(parentFd);
        return pid > 0 ? pidFd : -1;
    }

    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::function<int()> job_;
    int result_ = -2;
    bool thread_ = false;
    pid_t owner_ = 0;
};

ServerLauncher& launcher() {
    // Never destroyed: its thread runs until the process ends.
    static ServerLauncher* one = new ServerLauncher;
    return *one;
}

bool awaitReadable(int fd, Clock::time_point deadline, bool watchStop) {
    for (;;) {
        if (Clock::now() >= deadline) return false;
        pollfd fds[2] = {{fd, POLLIN, 0}, {ChildProcess::stopDescriptor(), POLLIN, 0}};
        int ready = ::poll(fds, watchStop ? 2 : 1, millisUntil(deadline));
        if (ready < 0 && errno != EINTR) return false;
        if (ready > 0 && fds[0].revents) return true;
        if (ready > 0 && watchStop && fds[1].revents) return false;
    }
}

// Reads one report; false at the socket's end (or a broken one).
bool readReport(int socket, kitserver::Report& report) {
    ssize_t got;
    while ((got = ::recv(socket, &report, sizeof report, 0)) < 0 && errno == EINTR) {
    }
    return got == static_cast<ssize_t>(sizeof report);
}

}  // namespace

// One server process: its socket and a pidfd of it.
class KitServerProcess {
public:
    KitServerProcess(int socket, int pidFd) : socket_(socket), pidFd_(pidFd) {}
    ~KitServerProcess() {
        // The server's end of the socket closes with ours: it ends itself.
        socket_.reset();
        ::syscall(SYS_pidfd_send_signal, pidFd_.get(), SIGKILL, nullptr, 0);
        siginfo_t info{};
        ::waitid(static_cast<idtype_t>(kWaitOnPidFd), static_cast<id_t>(pidFd_.get()), &info, WEXITED);
    }
    bool alive() const {
        pollfd gone{pidFd_.get(), POLLIN, 0};
        return ::poll(&gone, 1, 0) == 0;
    }
    pid_t pid() const { return pidOf(); }
    int socket() const { return socket_.get(); }

    // Sends one request packet with its descriptors; false when the
    // server is gone.
    bool send(const std::string& bytes, const int* fds, int count) const {
        std::vector<char> control(CMSG_SPACE(sizeof(int) * count));
        iovec part{const_cast<char*>(bytes.data()), bytes.size()};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * count);
        std::memcpy(CMSG_DATA(c), fds, sizeof(int) * count);
        ssize_t sent;
        while ((sent = ::sendmsg(socket_.get(), &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
        }
        return sent == static_cast<ssize_t>(bytes.size());
    }

private:
    pid_t pidOf() const {
        // The pid as /proc tells it for the pidfd.
        std::string path = "/proc/self/fdinfo/" + std::to_string(pidFd_.get());
        Fd info(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        char text[512];
        ssize_t n = info.get() >= 0 ? ::read(info.get(), text, sizeof text - 1) : -1;
        if (n <= 0) return -1;
        text[n] = '\0';
        const char* at = std::strstr(text, "Pid:");
        return at ? static_cast<pid_t>(std::atoi(at + 4)) : -1;
    }

    Fd socket_;
    Fd pidFd_;
};

namespace {

// What a file is, as far as a change of it goes.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec changed{};
    bool operator==(const FileIdentity& o) const {
        return device == o.device && inode == o.inode && size == o.size && changed.tv_sec == o.changed.tv_sec &&
               changed.tv_nsec == o.changed.tv_nsec;
    }
};

FileIdentity identityOf(const std::string& path) {
    FileIdentity id;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.changed = st.st_ctim;
    return id;
}

// Whether the interpreter program is Ghostscript's own front end over its
// shared library, the library the server runs: only then does a run
// through the server see what a run of the program would. Anything else
// there (a wrapper, a stand-in, another build) is run as it is.
bool isLibraryFrontEnd(const std::string& path) {
    constexpr std::size_t kMostBytes = 1 << 20;
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return false;
    std::string bytes(kMostBytes, '\0');
    std::size_t have = 0;
    ssize_t got;
    while (have < bytes.size() && (got = ::read(file.get(), &bytes[have], bytes.size() - have)) > 0)
        have += static_cast<std::size_t>(got);
    bytes.resize(have);
    return bytes.compare(0, 4, "\x7f" "ELF") == 0 && bytes.find("libgs.so.") != std::string::npos;
}

// The servers of this process by their arguments.
struct Registry {
    std::mutex mutex;
    pid_t owner = 0;
    bool programChosen = false;
    std::string program;
    std::map<std::vector<std::string>, std::shared_ptr<KitServerProcess>> servers;
    // Arguments whose server could not be started or could not confine a
    // run: they are run the interpreter's own way from then on.
    std::set<std::vector<std::string>> refused;
    // The interpreter program the servers stand for, and whether they may.
    FileIdentity interpreter;
    bool interpreterServed = false;

    // Forgets whatever a parent process left behind across a fork.
    void ownedByThisProcess() {
        if (owner == ::getpid()) return;
        owner = ::getpid();
        for (auto& entry : servers) new std::shared_ptr<KitServerProcess>(std::move(entry.second));  // the parent's
        servers.clear();
        refused.clear();
    }
    const std::string& programPath() {
        if (!programChosen) {
            program = besideOwnProgram();
            programChosen = true;
        }
        return program;
    }
};

Registry& registry() {
    static Registry* one = new Registry;
    return *one;
}

std::shared_ptr<KitServerProcess> startServer(const std::string& program, const std::vector<std::string>& arguments) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
    Fd ours(pair[0]), theirs(pair[1]);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LC_ALL=C", "TMPDIR=" + interpreterTempPath()};
    int pidFd = launcher().launch(argv, env, theirs.get());
    theirs.reset();
    if (pidFd < 0) return nullptr;
    auto server = std::make_shared<KitServerProcess>(ours.release(), pidFd);
    kitserver::Report ready{};
    if (!awaitReadable(server->socket(), Clock::now() + kServerStartLimit, true) ||
        !readReport(server->socket(), ready) || ready.kind != kitserver::kServerReady)
        return nullptr;
    return server;
}

}  // namespace

bool KitServers::available() {
    if (::geteuid() != 0) return false;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const std::string& program = r.programPath();
    return !program.empty() && ::access(program.c_str(), X_OK) == 0;
}

std::shared_ptr<KitServerProcess> KitServers::serverFor(const std::vector<std::string>& arguments) {
    if (!available()) return nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.ownedByThisProcess();
    const FileIdentity interpreter = identityOf(arguments.empty() ? "" : arguments[0]);
    if (!(interpreter == r.interpreter)) {
        // A new interpreter (an upgrade): the servers of the old one go.
        r.servers.clear();
        r.refused.clear();
        r.interpreter = interpreter;
        r.interpreterServed = isLibraryFrontEnd(arguments[0]);
    }
    if (!r.interpreterServed || r.refused.count(arguments)) return nullptr;
    auto known = r.servers.find(arguments);
    if (known != r.servers.end()) {
        if (known->second->alive()) return known->second;
        r.servers.erase(known);
    }
    if (r.servers.size() >= kMaxServers) return nullptr;
    auto server = startServer(r.programPath(), arguments);
    if (!server) {
        r.refused.insert(arguments);
        return nullptr;
    }
    r.servers[arguments] = server;
    return server;
}

void KitServers::forget(const std::shared_ptr<KitServerProcess>& server) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto i = r.servers.begin(); i != r.servers.end(); ++i)
        if (i->second == server) {
            r.servers.erase(i);
            return;
        }
}

void KitServers::useProgram(const std::string& path) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.ownedByThisProcess();
    r.program = path;
    r.programChosen = true;
    r.servers.clear();
    r.refused.clear();
}

pid_t KitServers::serverPid(const std::vector<std::string>& arguments) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto known = r.servers.find(arguments);
    return known == r.servers.end() || !known->second->alive() ? -1 : known->second->pid();
}

namespace {

void refuse(const std::vector<std::string>& arguments, const std::shared_ptr<KitServerProcess>& server) {
    KitServers::forget(server);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.refused.insert(arguments);
}

}  // namespace

KitServerRun::KitServerRun(std::vector<std::string> arguments, std::vector<std::string> statements,
                           std::string runFolder)
    : arguments_(std::move(arguments)), statements_(std::move(statements)), runFolder_(std::move(runFolder)) {}

void KitServerRun::setIdentity(uid_t uid, gid_t gid) {
    switchIdentity_ = true;
    uid_ = uid;
    gid_ = gid;
}

bool KitServerRun::run(ChildOutcome& outcome) {
    outcome = ChildOutcome{};
    endRequested_ = false;
    if (ChildProcess::stopping()) {
        outcome.stopped = true;
        return true;
    }
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    Fd outRead(p[0]), outWrite(p[1]);
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    Fd errRead(p[0]), errWrite(p[1]);
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, p) != 0) return false;
    Fd runSocket(p[0]), serverEnd(p[1]);

    kitserver::RunRequestHeader header{};
    header.version = kitserver::kVersion;
    header.statementCount = static_cast<std::uint32_t>(statements_.size());
    // The CPU time may not exceed the wall time, as for any child.
    header.cpuSeconds = std::max<std::uint64_t>(1, static_cast<std::uint64_t>((limit_.count() + 999) / 1000));
    header.memoryLimit = memoryLimit_;
    header.fileSizeLimit = fileSizeLimit_;
    header.switchIdentity = switchIdentity_ ? 1 : 0;
    header.uid = uid_;
    header.gid = gid_;
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
    bytes += runFolder_;
    bytes += '\0';
    for (const std::string& s : statements_) {
        bytes += s;
        bytes += '\0';
    }
    if (bytes.size() > kitserver::kMaxRequestBytes || document_ < 0) return false;
    const int fds[kitserver::kRequestDescriptors] = {serverEnd.get(), document_, outWrite.get(), errWrite.get()};

    std::shared_ptr<KitServerProcess> server;
    for (int attempt = 0; attempt < 2 && !server; ++attempt) {
        server = KitServers::serverFor(arguments_);
        if (!server) return false;
        if (!server->send(bytes, fds, kitserver::kRequestDescriptors)) {
            KitServers::forget(server);
            server.reset();
        }
    }
    if (!server) return false;
    serverEnd.reset();
    outWrite.reset();
    errWrite.reset();

    const auto deadline = Clock::now() + limit_;
    const int stopFd = ChildProcess::stopDescriptor();
    bool ended = false, lost = false;
    int status = 0;
    // Takes a report of the run's end (or the server's) from its socket.
    auto takeEnd = [&] {
        kitserver::Report report{};
        if (readReport(runSocket.get(), report) && report.kind == kitserver::kRunEnded) {
            ended = true;
            status = report.value;
        } else {
            lost = true;
        }
    };

    kitserver::Report start{};
    if (!awaitReadable(runSocket.get(), deadline, true)) {
        // Not even confined in time (or the process stops): the server is
        // told to kill it.
        outcome.timedOut = true;
        outcome.stopped = ChildProcess::stopping();
        ::send(runSocket.get(), "K", 1, MSG_NOSIGNAL);
        return true;
    }
    if (!readReport(runSocket.get(), start)) {
        // The server died before the run began: the interpreter is run the
        // other way this time; the next run starts another server.
        KitServers::forget(server);
        return false;
    }
    if (start.kind != kitserver::kRunStarted) {
        // The server cannot confine runs here: the interpreter is run the
        // other way, now and from now on.
        refuse(arguments_, server);
        return false;
    }
    outcome.started = true;
    outcome.sealed = true;

    OutputPipes pipes(outRead.get(), errRead.get(), stdoutSink_, stderrSink_);
    while (pipes.open() && !lost) {
        if (Clock::now() >= deadline || ChildProcess::stopping()) {
            outcome.timedOut = true;
            outcome.stopped = ChildProcess::stopping();
            break;
        }
        pollfd fds[4];
        nfds_t n = 0;
        fds[n++] = {stopFd, POLLIN, 0};
        // Once the end is reported the socket only hangs up: not watched.
        fds[n++] = {ended ? -1 : runSocket.get(), POLLIN, 0};
        n = pipes.watch(fds, n);
        int ready = ::poll(fds, n, millisUntil(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            outcome.timedOut = true;
            break;
        }
        if (fds[1].revents) takeEnd();
        pipes.read(fds, 2, n);
        if (endRequested_) {
            outcome.cut = true;
            break;
        }
    }

    if (!outcome.timedOut && !outcome.cut && !ended && !lost) {
        // The outputs are closed; the run has until the deadline to end.
        if (awaitReadable(runSocket.get(), deadline, true)) takeEnd();
        else {
            outcome.timedOut = true;
            outcome.stopped = ChildProcess::stopping();
        }
    }
    if (!ended && !lost) {
        // Killed: the server kills the run's first process, and with it the
        // whole PID namespace, and reports it reaped.
        ::send(runSocket.get(), "K", 1, MSG_NOSIGNAL);
        if (awaitReadable(runSocket.get(), Clock::now() + kKillReportLimit, false)) takeEnd();
        else lost = true;
    }
    if (lost) {
        // The run died with its server (PDEATHSIG) or was never reported.
        KitServers::forget(server);
        outcome.lost = true;
        outcome.statusKnown = true;
        outcome.termSignal = SIGKILL;
        return true;
    }
    outcome.statusKnown = true;
    if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) outcome.termSignal = WTERMSIG(status);
    return true;
}

}  // namespace quorix
