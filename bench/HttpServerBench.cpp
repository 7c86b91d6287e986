// Requests per second of the local web server (one process per connection)
// for a page like the information page and one like the tracking report, at
// concurrency 1, 8 and 64, side by side with busybox httpd (also one process
// per connection) serving static files of the same sizes in the same run.
// Then more requests until the server has answered 10,000 (second argument),
// and afterwards its zombies and open descriptors, which must not grow.
// Last, 500 slow clients from one address of another machine (a veth pair
// in the sandbox gives the address), first an address on no list, then the
// tracking server's: how long a request from loopback waits meanwhile
// (goal: well under a second).
// First argument: seconds per server and measured case (default 3), taken
// in six alternating slices.
//
// The pages are the printer handler's own: the information page and the
// tracking report of ten configured devices.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "HttpServer.h"
#include "PrinterHttpHandler.h"
#include "Preferences.h"

namespace {

const int kServerPort = 9091;
const int kBusyboxPort = 9092;
double gSeconds = 3.0;

// Ten configured devices of this computer, for a tracking report of a
// realistic size (devices of other computers are left out of the report).
void writeDeviceConfig() {
    char computer[256] = {0};
    Preferences::getComputerName(computer, -1);
    std::string text = "<?xml version=\"1.0\"?>\n<DEVICELIST>";
    for (int i = 0; i < 10; ++i) {
        text += std::string("<DEVICEINFO><NAME>\\\\") + computer + "\\Queue" + std::to_string(i) + "</NAME><ID>" +
                std::to_string(1000 + i) + "</ID><ISTRACKING>" + (i % 2 ? "0" : "1") + "</ISTRACKING></DEVICEINFO>";
    }
    text += "</DEVICELIST>\n";
    std::ofstream("/Applications/Quorix/QuorixTrackingConfig.xml") << text;
}

// A new connection to port on the loopback address, or -1.
int connectLoopback(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// One request over a new connection; the reply's size, or -1.
long fetch(int port, const std::string& request) {
    int s = connectLoopback(port);
    if (s < 0) return -1;
    if (send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        close(s);
        return -1;
    }
    char buffer[16384];
    long total = 0;
    ssize_t n;
    while ((n = recv(s, buffer, sizeof buffer, 0)) > 0) total += n;
    close(s);
    return n == 0 ? total : -1;
}

// The body of one GET reply from the server on port.
std::string fetchBody(int port, const std::string& path) {
    int s = connectLoopback(port);
    std::string reply;
    if (s >= 0) {
        std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
        send(s, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[16384];
        ssize_t n;
        while ((n = recv(s, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(n));
    }
    if (s >= 0) close(s);
    size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? "" : reply.substr(body + 4);
}

struct Run {
    double rate = 0;
    long requests = 0;
    long failures = 0;
};

Run load(int port, const std::string& path, int concurrency, double seconds) {
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    std::atomic<bool> stop{false};
    std::atomic<long> done{0}, failed{0};
    std::vector<std::thread> workers;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < concurrency; ++i)
        workers.emplace_back([&] {
            while (!stop) {
                if (fetch(port, request) > 0) ++done;
                else ++failed;
            }
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& w : workers) w.join();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {done / elapsed, done, failed};
}

// The two servers measured in alternating slices, so that both see the
// same load from the rest of the machine: rates over all slices.
struct Pair {
    Run ours, theirs;
};
Pair compare(const std::string& ourPath, const std::string& theirPath, int concurrency) {
    const int slices = 6;
    Pair p;
    double ourTime = 0, theirTime = 0;
    for (int i = 0; i < slices; ++i) {
        Run q = load(kServerPort, ourPath, concurrency, gSeconds / slices);
        Run b = load(kBusyboxPort, theirPath, concurrency, gSeconds / slices);
        p.ours.requests += q.requests;
        p.ours.failures += q.failures;
        ourTime += q.rate > 0 ? q.requests / q.rate : gSeconds / slices;
        p.theirs.requests += b.requests;
        p.theirs.failures += b.failures;
        theirTime += b.rate > 0 ? b.requests / b.rate : gSeconds / slices;
    }
    p.ours.rate = p.ours.requests / ourTime;
    p.theirs.rate = p.theirs.requests / theirTime;
    return p;
}

bool waitListening(int port) {
    for (int i = 0; i < 500; ++i) {
        int s = connectLoopback(port);
        if (s >= 0) {
            close(s);
            return true;
        }
        usleep(10000);
    }
    return false;
}

int countIn(const std::string& folder) {
    int n = 0;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

int zombiesOf(pid_t parent) {
    int n = 0;
    DIR* d = opendir("/proc");
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t close = stat.rfind(')');
        char state;
        int ppid;
        if (close != std::string::npos && sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) == 2 &&
            ppid == parent && state == 'Z')
            ++n;
    }
    closedir(d);
    return n;
}

// Connections from address (bound as the source) to the server, each having
// sent the start of a request line and nothing more; -1 for each that failed.
std::vector<int> slowClients(const char* address, int count) {
    std::vector<int> clients;
    for (int i = 0; i < count; ++i) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        inet_pton(AF_INET, address, &from.sin_addr);
        to.sin_port = htons(kServerPort);
        inet_pton(AF_INET, "192.0.2.10", &to.sin_addr);
        if (s >= 0 && (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                       connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)) {
            close(s);
            s = -1;
        }
        if (s >= 0) send(s, "GET /getctreport? HT", 20, MSG_NOSIGNAL);
        clients.push_back(s);
    }
    return clients;
}

// How the slow clients fared a moment after they connected: answered (the
// 401 page), closed without an answer (or reset), still waiting.
struct SlowOutcome {
    int answered = 0, closed = 0, waiting = 0;
};
SlowOutcome outcomeOf(const std::vector<int>& clients) {
    SlowOutcome o;
    for (int s : clients) {
        char buffer[512];
        ssize_t n = s < 0 ? 0 : recv(s, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) ++o.answered;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++o.waiting;
        else ++o.closed;  // ended, or reset
    }
    return o;
}

// Seconds each of count loopback requests for the tracking report took,
// sorted; a request that failed counts as 99.
std::vector<double> probeLoopback(int count) {
    std::vector<double> seconds;
    for (int i = 0; i < count; ++i) {
        auto start = std::chrono::steady_clock::now();
        long size = fetch(kServerPort, "GET /getctreport? HTTP/1.0\r\n\r\n");
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        seconds.push_back(size > 0 ? took : 99);
        usleep(100 * 1000);
    }
    std::sort(seconds.begin(), seconds.end());
    return seconds;
}

// 500 slow clients from 192.0.2.11 while loopback asks for the report.
bool slowClientsRun(const char* label) {
    std::vector<int> clients = slowClients("192.0.2.11", 500);
    std::vector<double> probes = probeLoopback(20);
    SlowOutcome o = outcomeOf(clients);
    printf("%-28s slow clients: %d answered 401, %d closed, %d held; loopback request: median %.4f s, max %.4f s\n",
           label, o.answered, o.closed, o.waiting, probes[probes.size() / 2], probes.back());
    for (int s : clients)
        if (s >= 0) close(s);
    return probes.back() < 1.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) gSeconds = atof(argv[1]);
    long soakRequests = argc > 2 ? atol(argv[2]) : 10000;
    if (access("/run/sbx/hosts", F_OK) != 0) {
        fprintf(stderr, "run this inside the test sandbox (tests/sandbox/sandbox.sh)\n");
        return 2;
    }
    // The machine's own names resolve from /etc/hosts, as on a configured
    // workstation, so that the address lookup of the pages costs what it
    // costs there rather than a failing DNS query.
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    std::ofstream("/etc/hosts", std::ios::app) << "127.0.1.1 " << host << " " << host << ".local\n";
    signal(SIGPIPE, SIG_IGN);
    mkdir("/Applications", 0755);
    mkdir("/Applications/Quorix", 0755);
    Preferences().setValue(QUORIX_SECTION, "machinename", "benchhost");

    writeDeviceConfig();
    // On a workstation the service runs long after its configuration was
    // written: let the files settle, as there, before the server starts.
    sleep(3);
    static PrinterHttpHandler handler;
    pid_t server = fork();
    if (server == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        handler.prepareServingProcesses();  // as quorixhttp does
        HttpServer::StartWebServer(kServerPort, &handler);
        _exit(1);
    }
    if (!waitListening(kServerPort)) {
        fprintf(stderr, "the server did not start\n");
        return 1;
    }
    // busybox serves the very bytes of the two pages as static files.
    const std::string info = fetchBody(kServerPort, "/"), report = fetchBody(kServerPort, "/getctreport?");
    mkdir("/tmp/bench-www", 0755);
    std::ofstream("/tmp/bench-www/info.html") << info;
    std::ofstream("/tmp/bench-www/report.html") << report;
    pid_t busybox = fork();
    if (busybox == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execlp("busybox", "busybox", "httpd", "-f", "-p", ("127.0.0.1:" + std::to_string(kBusyboxPort)).c_str(), "-h",
               "/tmp/bench-www", (char*)nullptr);
        _exit(127);
    }
    if (info.empty() || report.empty() || !waitListening(kBusyboxPort)) {
        fprintf(stderr, "servers did not start\n");
        return 1;
    }
    usleep(200000);
    int descriptorsBefore = countIn("/proc/" + std::to_string(server) + "/fd");

    long total = 0, failures = 0;
    bool allMet = true;
    printf("page sizes: info %zu bytes, report %zu bytes; %.1f s per run\n", info.size(), report.size(), gSeconds);
    printf("%-8s %-11s %12s %12s %7s\n", "page", "concurrency", "quorix req/s", "busybox r/s", "ratio");
    for (const char* page : {"info", "report"}) {
        for (int concurrency : {1, 8, 64}) {
            std::string ours = std::string(page) == "info" ? "/" : "/getctreport?";
            Pair r = compare(ours, std::string("/") + page + ".html", concurrency);
            const Run& q = r.ours;
            const Run& b = r.theirs;
            double ratio = b.rate > 0 ? q.rate / b.rate : 0;
            allMet = allMet && ratio >= 0.7;
            printf("%-8s %-11d %12.0f %12.0f %7.2f\n", page, concurrency, q.rate, b.rate, ratio);
            total += q.requests;
            failures += q.failures + b.failures;
        }
    }
    // Then the rest of the soak: the server must have answered at least
    // soakRequests requests in all before it is looked at.
    while (total < soakRequests) {
        std::atomic<long> left{soakRequests - total};
        std::atomic<long> done{0};
        std::vector<std::thread> workers;
        for (int i = 0; i < 8; ++i)
            workers.emplace_back([&] {
                while (left.fetch_sub(1) > 0) {
                    if (fetch(kServerPort, std::string("GET ") + (left % 2 ? "/" : "/getctreport?") + " HTTP/1.0\r\n\r\n") > 0)
                        ++done;
                    else
                        ++failures;
                }
            });
        for (auto& w : workers) w.join();
        total += done;
    }
    // Let the last serving processes end, then look at the server.
    usleep(500000);
    int zombies = zombiesOf(server);
    int descriptorsAfter = countIn("/proc/" + std::to_string(server) + "/fd");
    printf("quorix requests: %ld, failed requests (both servers): %ld\n", total, failures);
    printf("after the load: %d zombies, descriptors %d before and %d after\n", zombies, descriptorsBefore,
           descriptorsAfter);
    printf("at least 0.7x busybox everywhere: %s\n", allMet ? "yes" : "no");

    // A second address, of another machine as far as the server can tell.
    bool slowMet = system("ip link add q0 type veth peer name q1 && ip addr add 192.0.2.10/24 dev q0 && "
                          "ip addr add 192.0.2.11/24 dev q1 && ip link set q0 up && ip link set q1 up") == 0;
    if (!slowMet) fprintf(stderr, "no veth pair for the slow clients\n");
    struct rlimit files = {4096, 4096};
    setrlimit(RLIMIT_NOFILE, &files);
    if (slowMet) slowMet = slowClientsRun("address on no list:");
    Preferences().setValue(QUORIX_SECTION, "serveraddress", "192.0.2.11");
    if (slowMet) slowMet = slowClientsRun("the tracking server's address:");
    printf("loopback answered within a second while 500 slow clients wait: %s\n", slowMet ? "yes" : "no");
    kill(server, SIGKILL);
    kill(busybox, SIGKILL);
    waitpid(server, nullptr, 0);
    waitpid(busybox, nullptr, 0);
    return zombies == 0 && descriptorsAfter == descriptorsBefore && slowMet ? 0 : 1;
}
