/*
 * Builds a second network namespace that stands in for another machine and makes connections from
 * it. start forks a holder child that unshares into a new namespace and pauses forever; the parent
 * opens that namespace's file into netns_, creates the veth pair with qxlan1 placed in the
 * holder's namespace, sets up qxlan0 here, and then sets up the far side through run, which wraps
 * commands in nsenter. connect and exchange create their sockets over there by briefly switching
 * the calling thread with setns. The destructor closes netns_, kills and reaps the holder, and
 * deletes qxlan0.
 */
#include "RemoteHost.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace qxtest {

const char kLanAddress[] = "10.99.1.1";

namespace {

double nowSeconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

// A socket made in the network namespace netns by the calling thread.
int socketIn(int netns) {
    // The thread's current namespace is saved so that it can switch back.
    int own = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (own < 0) return -1;
    int s = -1;
    // If setns fails, s stays -1 and no socket is made.
    if (setns(netns, CLONE_NEWNET) == 0) {
        s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Aborting is preferred to returning, because every later socket of this thread would
        // otherwise live in the other namespace.
        if (setns(own, CLONE_NEWNET) != 0) abort();  // the thread must never stay there
    }
    close(own);
    return s;
}

}  // namespace

RemoteHost::~RemoteHost() {
    if (netns_ >= 0) close(netns_);
    // -1 means start never forked a holder.
    if (holder_ > 0) {
        kill(holder_, SIGKILL);
        waitpid(holder_, nullptr, 0);
    }
    // The pair goes with the namespace; this side's end too.
    runCommand({"ip", "link", "del", "qxlan0"});
}

bool RemoteHost::start(const std::vector<std::string>& addresses, std::string* why) {
    int ready[2];
    if (pipe(ready) != 0) return false;
    holder_ = fork();
    if (holder_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The child reports through the pipe whether unshare gave it a new namespace.
        char ok = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
        ssize_t ignored = write(ready[1], &ok, 1);
        (void)ignored;
        // The holder only keeps the namespace alive until the destructor kills it, or until the
        // parent dies.
        for (;;) pause();
    }
    // With the parent's write end closed, read returns 0 if the child dies without writing,
    // instead of blocking.
    close(ready[1]);
    char ok = 'n';
    ssize_t got = read(ready[0], &ok, 1);
    close(ready[0]);
    if (got != 1 || ok != 'y') {
        *why = "no network namespace";
        return false;
    }
    const std::string pid = std::to_string(holder_);
    netns_ = open(("/proc/" + pid + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    // The peer end is moved straight into the holder's namespace, which is named here by its pid.
    CommandResult pair = runCommand({"ip", "link", "add", "qxlan0", "type", "veth", "peer", "name", "qxlan1", "netns", pid});
    if (pair.exitStatus != 0 || netns_ < 0) {
        // "Error: Unknown device type." when the kernel has no veth.
        unsupported_ = pair.output.find("Unknown device type") != std::string::npos ||
                       pair.output.find("not supported") != std::string::npos;
        *why = "no veth pair: " + pair.output;
        return false;
    }
    std::vector<std::vector<std::string>> steps = {
        {"ip", "addr", "add", std::string(kLanAddress) + "/24", "dev", "qxlan0"},
        {"ip", "link", "set", "qxlan0", "up"},
    };
    for (const auto& step : steps) {
        CommandResult r = runCommand(step);
        if (r.exitStatus != 0) {
            *why = r.output;
            return false;
        }
    }
    // These steps run inside the holder's namespace through run; each address is added with a /24
    // prefix on qxlan1.
    steps = {{"ip", "link", "set", "lo", "up"}, {"ip", "link", "set", "qxlan1", "up"}};
    for (const auto& address : addresses) steps.push_back({"ip", "addr", "add", address + "/24", "dev", "qxlan1"});
    for (const auto& step : steps) {
        CommandResult r = run(step);
        if (r.exitStatus != 0) {
            *why = r.output;
            return false;
        }
    }
    // The link is up once a connection attempt gets an answer (refused or accepted).
    return waitFor([&] {
        // Port 9 on kLanAddress is probed from the first address, so addresses must not be empty;
        // a refusal proves that packets cross the link.
        int s = connect(addresses.front(), kLanAddress, 9);
        if (s >= 0) close(s);
        return s >= 0 || errno == ECONNREFUSED;
    }, 10);
}

int RemoteHost::connect(const std::string& from, const std::string& to, int port) const {
    int s = socketIn(netns_);
    if (s < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, to.c_str(), &remote.sin_addr);
    // Binding before connecting fixes the source address, which is what the server sees as the
    // peer.
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        int saved = errno;
        close(s);
        // errno is restored after close so that callers such as start's probe can still see
        // ECONNREFUSED.
        errno = saved;
        return -1;
    }
    return s;
}

std::string RemoteHost::exchange(const std::string& from, const std::string& request, int port,
                                 double waitSeconds) const {
    double start = nowSeconds();
    // Unlike rawExchange, the request is sent in one piece, and a failed connect returns "", which
    // looks the same as an empty reply.
    int s = connect(from, kLanAddress, port);
    if (s < 0) return "";
    size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        double left = waitSeconds - (nowSeconds() - start);
        if (left <= 0) break;
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) break;
        ssize_t n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(s);
    return text;
}

CommandResult RemoteHost::run(const std::vector<std::string>& argv) const {
    // nsenter joins the holder's network namespace through its /proc entry, so the command runs
    // with the far side's interfaces.
    std::vector<std::string> full = {"nsenter", "--net=/proc/" + std::to_string(holder_) + "/ns/net", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return runCommand(full);
}

}  // namespace qxtest
