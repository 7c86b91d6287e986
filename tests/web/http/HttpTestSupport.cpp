/*
 * Runs the web server under test in a forked child, talks to it over raw loopback TCP sockets, and
 * reads process facts from /proc. The ServerProcess constructor forks. The child copies the limits
 * into the static HttpServer::limits and runs StartWebServer. The parent keeps pid_ for
 * waitListening and stop, and the destructor also calls stop. rawExchange connects, sends,
 * optionally half-closes and reads until a deadline. forEachChild scans every /proc/<pid>/stat and
 * hands the state of each child of a given parent to zombieChildren or childCount. defaultHeaders
 * and errorPage build the exact reply texts that tests compare byte for byte.
 */
#include "HttpTestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Sandbox.h"

namespace qxtest {

double monotonicSeconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // tv_nsec / 1e9 turns nanoseconds into a fraction, so 2 s plus 500000000 ns gives 2.5; the
    // monotonic clock keeps intervals immune to wall-clock changes.
    return now.tv_sec + now.tv_nsec / 1e9;
}

ServerProcess::ServerProcess(HttpHandler* handler, const HttpServerLimits& limits, int port) : port_(port) {
    pid_ = fork();
    if (pid_ == 0) {
        // The child gets SIGKILL when its parent dies, so a crashed test leaves no server holding
        // the port.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Connected to the system log from the start, as the daemon is.
        openlog("quorix-http-test", LOG_PID | LOG_NDELAY, LOG_DAEMON);
        // The limits are set only in the child, so the test process's own HttpServer::limits stays
        // untouched.
        HttpServer::limits = limits;
        int result = HttpServer::StartWebServer(port, handler);
        // _exit skips the forked copy's static destructors and atexit handlers; a result of 0
        // exits with 100, and -1 exits with 101.
        _exit(100 - result);
    }
}

ServerProcess::~ServerProcess() { stop(); }

bool ServerProcess::waitListening(double seconds) {
    return waitFor([&] {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Each probe uses a fresh socket, because a socket whose connect failed cannot be retried;
        // a successful probe leaves the server one empty connection.
        bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        return ok;
    }, seconds);
}

int ServerProcess::stop() {
    if (pid_ <= 0) return -1;
    int status = 0;
    // It may have ended by itself (StartWebServer returned).
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == 0) {
        // A child killed here is not WIFEXITED, so stop then returns -1.
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    // Clearing pid_ makes a second stop, such as the destructor's after an explicit call, return
    // -1 without signalling.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

RawReply rawExchange(const std::string& request, double waitSeconds, int port, bool halfClose, size_t chunk,
                     double pause, const char* host) {
    RawReply reply;
    // The clock starts before connect, so both the deadline and reply.seconds include the sending
    // time and the pauses.
    double start = monotonicSeconds();
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &a.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        // When connect fails, the reply has empty text, closed false and seconds 0.
        return reply;
    }
    size_t sent = 0;
    while (sent < request.size()) {
        // A chunk of 0 sends the rest in one call; a 10-byte request with chunk 4 goes out as 4, 4
        // and 2 bytes, with a pause only after the first two.
        size_t n = chunk > 0 ? std::min(chunk, request.size() - sent) : request.size() - sent;
        ssize_t w = send(s, request.data() + sent, n, MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += static_cast<size_t>(w);
        if (chunk > 0 && sent < request.size()) usleep(static_cast<useconds_t>(pause * 1e6));
    }
    if (halfClose) shutdown(s, SHUT_WR);
    char buffer[8192];
    for (;;) {
        double left = waitSeconds - (monotonicSeconds() - start);
        if (left <= 0) break;
        pollfd p = {s, POLLIN, 0};
        // The +1 ms keeps a remainder under 1 ms from becoming a zero timeout; a timeout or a poll
        // error ends reading with closed left false.
        if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) break;
        ssize_t n = recv(s, buffer, sizeof buffer, 0);
        // An orderly close (0) and a receive error both count as the server closing.
        if (n <= 0) {
            reply.closed = true;
            break;
        }
        reply.text.append(buffer, static_cast<size_t>(n));
    }
    reply.seconds = monotonicSeconds() - start;
    close(s);
    return reply;
}

namespace {
template <typename F>
void forEachChild(pid_t parent, F f) {
    DIR* d = opendir("/proc");
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string stat = readFile(std::string("/proc/") + e->d_name + "/stat");
        // The last ')' is searched for because the command name in parentheses may hold spaces or
        // ')'; the state and the parent pid follow ") ", hence the +2.
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) != 2) continue;
        if (ppid == parent) f(state);
    }
    closedir(d);
}
}  // namespace

int zombieChildren(pid_t pid) {
    int n = 0;
    forEachChild(pid, [&](char state) { n += state == 'Z'; });
    return n;
}

int childCount(pid_t pid) {
    int n = 0;
    forEachChild(pid, [&](char) { ++n; });
    return n;
}

int openDescriptors(pid_t pid) {
    int n = 0;
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

std::string defaultHeaders(int status) {
    // The reason phrase is "OK" for every status, so defaultHeaders(404) yields "HTTP/1.1 404 OK".
    return "HTTP/1.1 " + std::to_string(status) + " OK\r\nServer: QuorixWeb v3.3\r\nContent-Type: text/html\r\n\r\n";
}

std::string errorPage(int status) {
    std::string s = std::to_string(status);
    return "<HTML>\n<HEAD>\n<TITLE>Server Error " + s + "</TITLE>\n</HEAD>\n\n<BODY>\n<H1>Server Error " + s +
           "</H1>\n<P>The request could not be completed.</P>\n</BODY>\n</HTML>\n";
}

}  // namespace qxtest
