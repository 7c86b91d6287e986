// Drains 1,000 activity documents through the uploader against a local
// stand-in of the tracking server that answers at once, several rounds in a
// row: documents per second for each round and the process's resident
// memory after it (which must stay flat from round to round).
//
//   agent_bench [documents per round] [rounds]
//
// Exit status 1 when a round loses a document, falls under 200 documents per
// second, or memory grows by more than 1 MiB after the first round.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "ActivityUploader.h"

namespace {

// Accepts one connection after the other, reads a request whole (headers
// and Content-length bytes) and answers the acceptance at once.
class InstantServer {
public:
    InstantServer() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 128);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~InstantServer() {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    int port() const { return port_; }
    long answered() const { return answered_; }

private:
    void serve() {
        static const char kReply[] =
            "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n<reply status=\"success\"></reply>";
        std::string request;
        char buffer[65536];
        while (!stop_) {
            int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            request.clear();
            size_t wanted = std::string::npos;
            for (;;) {
                ssize_t n = recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
                size_t end = request.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                if (wanted == std::string::npos) {
                    const char* length = strstr(request.c_str(), "Content-length: ");
                    wanted = end + 4 + (length ? strtoul(length + 16, nullptr, 10) : 0);
                }
                if (request.size() >= wanted) break;
            }
            send(client, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
            close(client);
            ++answered_;
        }
    }
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<long> answered_{0};
    std::thread thread_;
};

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// A document the size of a real one (about 1.5 KB).
std::string document(int job) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<activities><activity jobid=\"" +
                       std::to_string(job) + "\" status=\"pending\" computer=\"office-mac\" user=\"jdoe\">";
    for (int i = 0; i < 20; ++i) text += "<field name=\"f" + std::to_string(i) + "\">value of the field</field>";
    return text + "</activity></activities>\n";
}

}  // namespace

int main(int argc, char** argv) {
    int documents = argc > 1 ? atoi(argv[1]) : 1000;
    int rounds = argc > 2 ? atoi(argv[2]) : 5;
    char folder[] = "/tmp/agent_bench.XXXXXX";
    if (!mkdtemp(folder)) {
        perror("mkdtemp");
        return 2;
    }
    InstantServer server;
    ActivityUploader uploader(folder);
    bool ok = true;
    long firstRss = 0;
    printf("%-6s %10s %10s %12s %10s\n", "round", "uploaded", "seconds", "docs/second", "RSS KiB");
    for (int round = 1; round <= rounds; ++round) {
        for (int i = 0; i < documents; ++i) {
            std::string path = std::string(folder) + "/activity_" + std::to_string(round * 100000 + i) + ".xml";
            std::ofstream(path) << document(i);
        }
        long before = server.answered();
        auto start = std::chrono::steady_clock::now();
        ActivityUploader::PassResult result = uploader.checkActivityFolder("127.0.0.1", server.port());
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double rate = result.uploaded / seconds;
        long rss = residentKiB();
        if (round == 1) firstRss = rss;
        printf("%-6d %10d %10.3f %12.0f %10ld\n", round, result.uploaded, seconds, rate, rss);
        if (result.uploaded != documents || result.left != 0 || server.answered() - before != documents) {
            printf("round %d: %d of %d uploaded, %d left\n", round, result.uploaded, documents, result.left);
            ok = false;
        }
        if (rate < 200) ok = false;
    }
    long growth = residentKiB() - firstRss;
    printf("memory growth after the first round: %ld KiB\n", growth);
    if (growth > 1024) ok = false;
    rmdir(folder);
    printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
