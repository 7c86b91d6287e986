#include "HttpServer.h"

#include <libxml/parser.h>

#include "HostNames.h"
#include "SocketOwner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "HttpCallerAccess.h"
#include "TextEscape.h"
#include "HttpRefusalLog.h"
#include "HttpRequestLog.h"
#include "Preferences.h"

HttpServerLimits HttpServer::limits;

// ---------------------------------------------------------------------------
// The handler interface's default bodies.

int HttpHandler::CheckResource(const char*) { return 0; }

int HttpHandler::ProcessResource(int, int, const char*, const char*) { return 0; }

int HttpHandler::WriteResponseHeaders(int, const char*, int) { return -1; }

namespace {

long long monotonicMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// accept() errors after which the next accept may well succeed: the peer
// went away, the network hiccuped, or the process ran short of descriptors
// or memory for a moment.
bool isTransientAcceptError(int error) {
    switch (error) {
    case EINTR: case EAGAIN: case ECONNABORTED: case EPROTO: case EPERM:
    case ENETDOWN: case ENETUNREACH: case EHOSTDOWN: case EHOSTUNREACH:
    case ENONET: case ENOPROTOOPT: case EOPNOTSUPP: case ETIMEDOUT:
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
        return true;
    default:
        return false;
    }
}

bool isResourceShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Whether threads other than the caller's run in this process (when it
// cannot tell, it assumes so).
bool hasOtherThreads() {
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return true;
    int count = 0;
    while (dirent* entry = readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
    return count != 1;
}

// The serving processes of the listening process, each with the caller it
// serves: an address of another machine, or a local user.
class ServingProcesses {
public:
    using Caller = uint64_t;

    // The caller of a new connection from peer: its address, or for a
    // connection from this machine the user the kernel names (all local
    // connections whose user cannot be told count as one caller).
    static Caller callerOf(int connection, const sockaddr_in& peer, bool local) {
        if (!local) return peer.sin_addr.s_addr;
        uid_t uid = 0;
        if (platform::connectionPeerUser(connection, &uid)) return (Caller{1} << 32) | uid;
        return Caller{2} << 32;
    }
    // Whether caller is a local user other than root (or a local caller
    // whose user could not be told).
    static bool isLocalUser(Caller caller) { return (caller >> 32) != 0 && caller != (Caller{1} << 32); }

    void add(pid_t pid, Caller caller) {
        callers_[pid] = caller;
        ++perCaller_[caller];
        if (isLocalUser(caller)) ++localUsers_;
    }
    int count() const { return static_cast<int>(callers_.size()); }
    int countOfLocalUsers() const { return localUsers_; }
    int countFor(Caller caller) const {
        auto found = perCaller_.find(caller);
        return found == perCaller_.end() ? 0 : found->second;
    }
    // Collects the serving processes that have ended, without waiting.
    void collectEnded() {
        int status;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) ended(pid);
        if (pid < 0 && errno == ECHILD) clear();
    }
    // Waits until one serving process has ended and collects it.
    void waitForOne() {
        int status;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid > 0) ended(pid);
        else if (errno == ECHILD) clear();
    }

private:
    void ended(pid_t pid) {
        auto found = callers_.find(pid);
        if (found == callers_.end()) return;
        if (--perCaller_[found->second] <= 0) perCaller_.erase(found->second);
        if (isLocalUser(found->second)) --localUsers_;
        callers_.erase(found);
    }
    void clear() {
        callers_.clear();
        perCaller_.clear();
        localUsers_ = 0;
    }

    std::map<pid_t, Caller> callers_;
    std::map<Caller, int> perCaller_;
    int localUsers_ = 0;
};

// Answers a connection the listening process will not serve with the 401
// page at once, without waiting for its request, and closes it.
void refuseAtOnce(int connection) {
    static const char reply[] =
        "HTTP/1.1 401 OK\r\nServer: QuorixWeb v3.3\r\nContent-Type: text/html\r\n\r\n"
        "<HTML>\n<HEAD>\n<TITLE>Server Error 401</TITLE>\n</HEAD>\n\n<BODY>\n<H1>Server Error 401</H1>\n"
        "<P>The request could not be completed.</P>\n</BODY>\n</HTML>\n";
    // A fresh connection's send buffer takes the page whole.
    ssize_t sent = send(connection, reply, sizeof reply - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)sent;
    shutdown(connection, SHUT_WR);
    // Whatever already arrived is read off, so that closing does not reset
    // the connection before the client has read the page.
    char scrap[4096];
    for (int i = 0; i < 16 && recv(connection, scrap, sizeof scrap, MSG_DONTWAIT) > 0; ++i) {
    }
}

// The listening socket of a StartWebServer call: closed on every return,
// with the error number of the failure kept for Error_Quit.
class ListeningSocket {
public:
    explicit ListeningSocket(int fd) : fd_(fd) {}
    ~ListeningSocket() {
        if (fd_ < 0) return;
        int saved = errno;
        ::close(fd_);
        errno = saved;
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

void noteChildEnded(int) {}

// While the server runs, SIGCHLD must not be ignored: the listening process
// counts and collects its serving processes itself (the daemon start-up
// ignores it). SIGCHLD is caught by a handler that does nothing and kept
// blocked except inside the wait for the next connection, so that every
// serving process that ends wakes the loop and is collected at once, with
// no window in which its signal could be missed. Both settings are given
// back when the server returns, and in every serving process.
class ChildSignals {
public:
    ChildSignals() {
        struct sigaction caught;
        memset(&caught, 0, sizeof caught);
        caught.sa_handler = noteChildEnded;
        sigemptyset(&caught.sa_mask);
        sigaction(SIGCHLD, &caught, &savedAction_);
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGCHLD);
        sigprocmask(SIG_BLOCK, &block, &savedMask_);
        waitMask_ = savedMask_;
        sigdelset(&waitMask_, SIGCHLD);
    }
    ~ChildSignals() { restore(); }
    void restore() {
        int saved = errno;
        sigprocmask(SIG_SETMASK, &savedMask_, nullptr);
        sigaction(SIGCHLD, &savedAction_, nullptr);
        errno = saved;
    }
    // The mask in force while waiting for a connection: SIGCHLD let through.
    const sigset_t* waitMask() const { return &waitMask_; }
    // In a serving process: SIGCHLD back to its default, so that the
    // programs a handler runs can be waited for, and nothing blocked.
    void resetForServingProcess() {
        struct sigaction def;
        memset(&def, 0, sizeof def);
        def.sa_handler = SIG_DFL;
        sigemptyset(&def.sa_mask);
        sigaction(SIGCHLD, &def, nullptr);
        sigprocmask(SIG_SETMASK, &waitMask_, nullptr);
    }

private:
    struct sigaction savedAction_;
    sigset_t savedMask_;
    sigset_t waitMask_;
};

}  // namespace

// ---------------------------------------------------------------------------
// The listening process.

int HttpServer::StartWebServer(int port, HttpHandler* handler) {
    // A client that goes away must never end a process through a write.
    signal(SIGPIPE, SIG_IGN);

    ListeningSocket listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.fd() < 0) return Error_Quit("Couldn't create listening socket.", -1);

    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    int reuse = 1;
    setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);

    if (port < 0 || port > 65535) {
        errno = EINVAL;
        return Error_Quit("Couldn't bind listening socket.", -2);
    }
    if (bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0)
        return Error_Quit("Couldn't bind listening socket.", -2);
    if (listen(listener.fd(), 1024) < 0) return Error_Quit("Call to listen failed.", -3);

    // Load once, here, what every serving process would otherwise load
    // afresh: the name-service modules and the XML parser's tables.
    platform::resolveIPv4(platform::hostName().c_str());
    xmlInitParser();
    HttpRefusalLog::shareAcrossProcesses();

    // A single-threaded listening process forks without glibc's fork handlers
    // (_Fork): no other thread can hold a lock a serving process needs, and
    // skipping the round of locks over the malloc arenas, stdio and the
    // loader spares both processes copying the pages those locks live on.
    // This process loads no library that must renew its state in a child
    // (quorixhttp's serving processes load CUPS and its TLS library
    // themselves). With other threads running, the ordinary fork.
    const bool forkWithoutHandlers = !hasOtherThreads();

    ChildSignals childSignals;
    ServingProcesses serving;
    bool shortageLogged = false;
    for (;;) {
        serving.collectEnded();
        // At the cap, new connections wait in the backlog until one ends.
        while (limits.maxServingProcesses > 0 && serving.count() >= limits.maxServingProcesses)
            serving.waitForOne();

        // Sleeps until a connection waits or a serving process has ended.
        pollfd incoming = {listener.fd(), POLLIN, 0};
        if (ppoll(&incoming, 1, nullptr, childSignals.waitMask()) < 0) {
            if (errno != EINTR) usleep(100 * 1000);
            continue;
        }

        // The listening socket does not block: a connection that was reset
        // before it could be taken only means another turn of the loop.
        sockaddr_in peer;
        socklen_t peerLength = sizeof peer;
        memset(&peer, 0, sizeof peer);
        int connection = accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        if (connection < 0) {
            int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) continue;
            if (!isTransientAcceptError(error)) return Error_Quit("Error calling accept()", -4);
            if (isResourceShortage(error)) {
                if (!shortageLogged) Preferences::LogMsg(3, "web server short of resources (%d), waiting", error);
                shortageLogged = true;
                // Give a serving process the chance to end and free what it holds.
                usleep(100 * 1000);
            }
            continue;
        }
        shortageLogged = false;

        // Callers are told apart before anything is read: a slow client
        // holds a serving process only when its address may be served, and
        // then no more than its share of them.
        bool local = false;
        if (!HttpCallerAccess::admitsConnection(connection, peer.sin_addr.s_addr, &local)) {
            refuseAtOnce(connection);
            if (close(connection) < 0) return Error_Quit("Error closing connection socket in parent.", -5);
            continue;
        }
        ServingProcesses::Caller caller = ServingProcesses::callerOf(connection, peer, local);
        const bool overShare = limits.maxPerCaller > 0 && serving.countFor(caller) >= limits.maxPerCaller;
        const bool overUsersShare = limits.maxForLocalUsers > 0 && ServingProcesses::isLocalUser(caller) &&
                                    serving.countOfLocalUsers() >= limits.maxForLocalUsers;
        if (overShare || overUsersShare) {
            HttpRefusalLog::note(7, "too many connections from %s%s, one closed",
                                 platform::formatIPv4(peer.sin_addr.s_addr).c_str(),
                                 overShare ? "" : " (local users' share)");
            if (close(connection) < 0) return Error_Quit("Error closing connection socket in parent.", -5);
            continue;
        }

        pid_t pid = forkWithoutHandlers ? _Fork() : fork();
        if (pid == 0) {
            childSignals.resetForServingProcess();
            if (close(listener.fd()) < 0) Error_Quit("Error closing listening socket in child.", 0);
            if (limits.serveSeconds > 0) alarm(static_cast<unsigned>(limits.serveSeconds));
            // The reply goes out in many small writes (four header lines, six
            // page lines); corked, they leave as full segments instead of
            // each waiting for the client's delayed acknowledgement.
            int cork = 1;
            setsockopt(connection, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
            HttpServer server(handler);
            // Only a reply needs protecting from a reset at close, and only
            // when the client may have sent more than was read.
            if (server.Service_Request(connection) == 0 && server.inputMayRemain(connection))
                server.closeGracefully(connection);
            if (close(connection) < 0) Error_Quit("Error closing connection socket.", 0);
            // _exit: the serving process must not flush or destroy anything
            // it inherited from the listening process.
            _exit(0);
        }
        if (pid > 0) serving.add(pid, caller);
        if (close(connection) < 0) return Error_Quit("Error closing connection socket in parent.", -5);
        // Out of processes: the connection went unanswered; give the running
        // ones a moment rather than dropping the whole backlog at once.
        if (pid < 0) usleep(50 * 1000);
    }
}

// A client that resets its connection is nothing the administrator must
// hear of: any host could fill the log with such lines.
void HttpServer::connectionLost(const char* message) {
    int error = errno;
    if (error == ECONNRESET || error == EPIPE)
        Preferences::LogMsg(7, "%s: connection closed by the client (%d)", message, error);
    else
        Error_Quit(message, 0);
    _exit(1);
}

int HttpServer::Error_Quit(const char* message, int status) {
    int error = errno;
    fprintf(stderr, "WEBSERV: %s\n", message);
    syslog(LOG_ERR, "fatal error: %s (%s-%d)\n", message, strerror(error), error);
    errno = error;
    if (status != 0) return status;
    _exit(1);
}

// ---------------------------------------------------------------------------
// The serving process.

int HttpServer::Service_Request(int fd) {
    ReqInfo info;
    InitReqInfo(&info);
    HttpCallerAccess::rememberPeer(fd);

    if (Get_Request(fd, &info) == -1) {
        FreeReqInfo(&info);
        return -1;
    }
    // A request that ended before its request line (a first line that is
    // empty or a bare carriage return) names no resource.
    if (info.status == 200 && info.resource == nullptr) info.status = 400;
    if (info.status == 200 && !HttpCallerAccess::permitsRequestFrom(info.host, info.origin, info.referer))
        info.status = 401;
    HttpCallerAccess::rememberFetchSite(info.fetchSite);

    int number = -1;
    if (info.status == 200) {
        number = Check_Resource(&info);
        if (number < 0) info.status = errno == EACCES ? 401 : 404;
    }
    if (info.fullRequest == 1) Output_HTTP_Headers(fd, &info);
    if (info.status == 200) {
        if (handler) handler->ProcessResource(fd, number, info.resource, info.body);
    } else {
        Return_Error_Msg(fd, &info);
    }
    FreeReqInfo(&info);
    return 0;
}

int HttpServer::Check_Resource(ReqInfo* info) {
    CleanURL(info->resource);
    // Only a handler's deliberate refusal may turn into 401.
    errno = 0;
    if (!handler) return -1;
    return handler->CheckResource(info->resource);
}

int HttpServer::Output_HTTP_Headers(int fd, ReqInfo* info) {
    if (handler) {
        const char* resource = info->resource ? info->resource : "";
        if (handler->WriteResponseHeaders(fd, resource, info->status) != -1) return 0;
    }
    // "HTTP/1.1 %d OK\r\n", put together without printf.
    char statusLine[64] = "HTTP/1.1 ";
    char* end = std::to_chars(statusLine + 9, statusLine + 40, info->status).ptr;
    memcpy(end, " OK\r\n", 5);
    Writeline(fd, statusLine, static_cast<unsigned long>(end + 5 - statusLine));
    Writeline(fd, "Server: QuorixWeb v3.3\r\n", 24);
    Writeline(fd, "Content-Type: text/html\r\n", 25);
    Writeline(fd, "\r\n", 2);
    return 0;
}

int HttpServer::Return_Error_Msg(int fd, ReqInfo* info) {
    char text[128];
    int length = snprintf(text, sizeof text, "<HTML>\n<HEAD>\n<TITLE>Server Error %d</TITLE>\n</HEAD>\n\n", info->status);
    Writeline(fd, text, static_cast<unsigned long>(length));
    length = snprintf(text, sizeof text, "<BODY>\n<H1>Server Error %d</H1>\n", info->status);
    Writeline(fd, text, static_cast<unsigned long>(length));
    static const char tail[] = "<P>The request could not be completed.</P>\n</BODY>\n</HTML>\n";
    Writeline(fd, tail, sizeof tail - 1);
    return 0;
}

int HttpServer::Writeline(int fd, const void* data, unsigned long length) {
    const char* bytes = static_cast<const char*>(data);
    unsigned long left = length;
    while (left > 0) {
        ssize_t n = write(fd, bytes, left);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            connectionLost("Error in Writeline()");
        }
        bytes += n;
        left -= static_cast<unsigned long>(n);
    }
    return static_cast<int>(length);
}

int HttpServer::Return_Resource(int fd, int number, ReqInfo* info) {
    if (handler) handler->ProcessResource(fd, number, info->resource, info->body);
    return 0;
}

bool HttpServer::inputMayRemain(int fd) const {
    if (!readToEnd_) return true;
    int unread = 0;
    if (ioctl(fd, FIONREAD, &unread) != 0) return true;
    return unread > 0;
}

// Half-closes the connection and reads off what the client still sends for
// a moment, so that a reply to a request whose rest was never read (a
// refused body, say) is not lost to a connection reset.
void HttpServer::closeGracefully(int fd) {
    int cork = 0;
    setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
    if (shutdown(fd, SHUT_WR) != 0) return;  // not a socket
    char scrap[4096];
    long left = 256 * 1024;
    long long end = monotonicMs() + 1000;
    while (left > 0) {
        long long wait = end - monotonicMs();
        if (wait <= 0) break;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(wait)) <= 0) break;
        ssize_t n = recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
        if (n <= 0) break;
        left -= n;
    }
}

// ---------------------------------------------------------------------------
// Reading a request.

void HttpServer::InitReqInfo(ReqInfo* info) {
    info->method = METHOD_UNSUPPORTED;
    info->fullRequest = 0;
    info->referer = nullptr;
    info->userAgent = nullptr;
    info->host = nullptr;
    info->origin = nullptr;
    info->fetchSite = nullptr;
    info->resource = nullptr;
    info->body = nullptr;
    info->contentLength = -1;
    info->status = 200;
}

void HttpServer::FreeReqInfo(ReqInfo* info) {
    free(info->referer);
    free(info->userAgent);
    free(info->host);
    free(info->origin);
    free(info->fetchSite);
    free(info->resource);
    free(info->body);
    info->referer = info->userAgent = info->host = info->origin = info->fetchSite = info->resource = info->body =
        nullptr;
}

int HttpServer::waitReadable(int fd) {
    long long waitMs = static_cast<long long>(limits.lineWaitSeconds) * 1000;
    if (deadlineMs_ != 0) {
        long long left = deadlineMs_ - monotonicMs();
        if (left < waitMs) waitMs = left;
    }
    if (waitMs <= 0) return 0;
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(waitMs));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        return r > 0 ? 1 : 0;
    }
}

ssize_t HttpServer::readSome(int fd, char* buffer, size_t capacity, bool toLineEnd) {
    for (;;) {
        if (toLineEnd && peekable_) {
            // Look first, then take no more than the line.
            ssize_t seen = recv(fd, buffer, capacity, MSG_PEEK);
            if (seen < 0 && errno == ENOTSOCK) {
                peekable_ = false;
                continue;
            }
            if (seen <= 0) {
                if (seen < 0 && errno == EINTR) continue;
                return seen;
            }
            const void* end = memchr(buffer, '\n', static_cast<size_t>(seen));
            size_t take = end ? static_cast<size_t>(static_cast<const char*>(end) - buffer) + 1 : static_cast<size_t>(seen);
            ssize_t got = read(fd, buffer, take);
            if (got < 0 && errno == EINTR) continue;
            return got;
        }
        ssize_t got = read(fd, buffer, toLineEnd ? 1 : capacity);
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

int HttpServer::Readline(int fd, void* buffer, unsigned long max) {
    if (max < 2) return 0;
    char* out = static_cast<char*>(buffer);
    unsigned long count = 0;
    while (count < max - 1) {
        int ready = waitReadable(fd);
        if (ready == 0) return -1;
        if (ready < 0) Error_Quit("Error in Readline()", 0);
        ssize_t n = readSome(fd, out + count, max - 1 - count, true);
        if (n < 0) connectionLost("Error in Readline()");
        if (n == 0) {
            if (count == 0) return 0;
            break;
        }
        count += static_cast<unsigned long>(n);
        if (out[count - 1] == '\n') break;
    }
    out[count] = '\0';
    return static_cast<int>(count);
}

int HttpServer::ReadHuge(int fd, ReqInfo* info) {
    HttpRequestLog bodyLog;
    bodyLog.open(QUORIX_HTTP_BODY_LOG);
    size_t wanted = info->contentLength > 0 ? static_cast<size_t>(info->contentLength) : 0;
    char* bytes = static_cast<char*>(malloc(wanted + 1));
    if (!bytes) return -1;
    size_t have = 0;
    while (have < wanted) {
        int ready = waitReadable(fd);
        if (ready <= 0) {
            free(bytes);
            return -1;
        }
        ssize_t n = readSome(fd, bytes + have, wanted - have, false);
        if (n <= 0) {
            bodyLog.write("\ndone read huge\n");
            break;
        }
        bodyLog.write(bytes + have, static_cast<size_t>(n));
        have += static_cast<size_t>(n);
    }
    bodyLog.write("\nread big ok\n");
    bytes[have] = '\0';
    free(info->body);
    info->body = strndup(bytes, have);
    free(bytes);
    return info->body ? 0 : -1;
}

int HttpServer::Get_Request(int fd, ReqInfo* info) {
    memset(line_, 0, sizeof line_);
    const long long startMs = monotonicMs();
    const int headSeconds = limits.headSeconds < limits.requestSeconds ? limits.headSeconds : limits.requestSeconds;
    deadlineMs_ = startMs + static_cast<long long>(headSeconds) * 1000;
    headBytes_ = 0;
    HttpRequestLog log;
    log.open(QUORIX_HTTP_REQUEST_LOG);
    bool bodyPending = false;

    for (;;) {
        log.write("\nbefore select\n");
        int ready = waitReadable(fd);
        log.write("\nafter  select\n");
        if (ready < 0) {
            log.write("\nselect error \n");
            log.close();
            Error_Quit("Error calling select() in get_request()", 0);
        }
        if (ready == 0) {
            log.write("\ninput not valid\n");
            return -1;
        }
        if (bodyPending) {
            log.write("\nreading huge\n");
            if (ReadHuge(fd, info) != 0) {
                log.write("\ninput not valid\n");
                return -1;
            }
            log.write(info->body);
            readToEnd_ = true;
            break;
        }

        int n = Readline(fd, line_, sizeof line_ - 1);
        if (n == 0) return -1;
        if (n < 0) {
            log.write("\ninput not valid\n");
            return -1;
        }
        log.write(line_, static_cast<size_t>(n));
        headBytes_ += n;
        // A request line longer than the line buffer would be cut before
        // its version and served as a request without headers.
        if (first_header == 1 && static_cast<size_t>(n) == sizeof line_ - 2 && line_[n - 1] != '\n') {
            HttpRefusalLog::note(3, "request line too long, refused");
            info->fullRequest = 1;
            info->status = 414;
            break;
        }
        if (headBytes_ > limits.maxHeadBytes) {
            HttpRefusalLog::note(3, "request headers too long, refused");
            info->status = 400;
            break;
        }

        if (line_[0] == '\r') {
            if (info->contentLength <= 0) {
                readToEnd_ = true;
                break;
            }
            if (info->contentLength > limits.maxBodyBytes) {
                HttpRefusalLog::note(3, "request body of %d bytes too long, refused", info->contentLength);
                info->status = 400;
                break;
            }
            bodyPending = true;
            deadlineMs_ = startMs + static_cast<long long>(limits.requestSeconds) * 1000;
        } else {
            Trim(line_);
            if (line_[0] == '\0') {
                readToEnd_ = info->contentLength <= 0;
                break;
            }
            if (Parse_HTTP_Header(line_, info) != 0) break;
        }
        if (info->fullRequest == 0) {
            readToEnd_ = true;  // a request line without a version is the whole request
            break;
        }
    }
    log.write("\nrequest done\n");
    return 0;
}

int HttpServer::Parse_HTTP_Header(char* line, ReqInfo* info) {
    if (first_header == 1) {
        const char* p;
        if (strncmp(line, "GET ", 4) == 0) {
            info->method = METHOD_GET;
            p = line + 4;
        } else if (strncmp(line, "HEAD ", 5) == 0) {
            info->method = METHOD_HEAD;
            p = line + 5;
        } else if (strncmp(line, "POST ", 5) == 0) {
            info->method = METHOD_POST;
            p = line + 5;
        } else {
            info->method = METHOD_UNSUPPORTED;
            info->status = 501;
            return -1;
        }
        while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
        size_t length = strcspn(p, " ");
        if (length == 0) {
            info->status = 400;
            return -1;
        }
        free(info->resource);
        info->resource = strndup(p, length);
        if (!info->resource) {
            info->status = 400;
            return -1;
        }
        info->fullRequest = strstr(p, "HTTP/") != nullptr ? 1 : 0;
        first_header = 0;
        return 0;
    }

    char* colon = strchr(line, ':');
    if (!colon) {
        info->status = 400;
        return -1;
    }
    char name[1024];
    size_t nameLength = static_cast<size_t>(colon - line);
    if (nameLength >= sizeof name) nameLength = sizeof name - 1;
    memcpy(name, line, nameLength);
    name[nameLength] = '\0';
    StrUpper(name);

    const char* value = colon + 1;
    while (*value && isspace(static_cast<unsigned char>(*value))) ++value;
    if (*value == '\0') return 0;

    if (strcmp(name, "USER-AGENT") == 0) {
        free(info->userAgent);
        info->userAgent = strdup(value);
    } else if (strcmp(name, "REFERER") == 0) {
        free(info->referer);
        info->referer = strdup(value);
    } else if (strcmp(name, "HOST") == 0) {
        free(info->host);
        info->host = strdup(value);
    } else if (strcmp(name, "ORIGIN") == 0) {
        free(info->origin);
        info->origin = strdup(value);
    } else if (strcmp(name, "SEC-FETCH-SITE") == 0) {
        free(info->fetchSite);
        info->fetchSite = strdup(value);
    } else if (strcmp(name, "CONTENT-LENGTH") == 0) {
        // Leading digits with an optional sign, none giving 0; a number past
        // the int range is held at its end (and then refused as too long).
        errno = 0;
        long long number = strtoll(value, nullptr, 10);
        if (number > INT_MAX) number = INT_MAX;
        if (number < INT_MIN) number = INT_MIN;
        info->contentLength = static_cast<int>(number);
    }
    return 0;
}

int HttpServer::Trim(char* text) {
    size_t length = strlen(text);
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\r' || text[length - 1] == '\n'))
        text[--length] = '\0';
    return 0;
}

void HttpServer::CleanURL(char* text) {
    if (!text) return;
    char* in = text;
    char* out = text;
    while (*in) {
        if (*in == '+') {
            *out++ = ' ';
            ++in;
        } else if (*in == '%' && in[1] != '\0' && in[2] != '\0') {
            // Hex digits up to the first that is not one; none gives 0.
            int value = 0;
            for (int i = 1; i <= 2; ++i) {
                int digit = quorix::hexValue(in[i]);
                if (digit < 0) break;
                value = value * 16 + digit;
            }
            in += 3;
            char byte = static_cast<char>(value & 0xff);
            if (byte == '\0') break;
            *out++ = byte;
        } else {
            // A '%' with fewer than two characters after it stays as it is.
            *out++ = *in++;
        }
    }
    *out = '\0';
}

int HttpServer::StrUpper(char* text) {
    for (; *text; ++text) *text = static_cast<char>(toupper(static_cast<unsigned char>(*text)));
    return 0;
}
