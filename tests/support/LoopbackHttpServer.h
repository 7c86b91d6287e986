// A real HTTP server on 127.0.0.1 (or another local address) for tests:
// stands in for the tracking server. It records every request it receives
// and answers each connection as told (a status with a body, nothing at all
// for a while, closing at once, or bytes of the test's own making). Serves one connection at a time on its own thread; all members are
// safe to call from the test's thread while it runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qxtest {

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string headers;  // raw header lines, CRLF-separated
    std::string body;
    std::string raw;      // exactly the bytes received
};

class LoopbackHttpServer {
public:
    enum class Mode { Reply, Silent, CloseAtOnce, Custom };

    // port 0 picks a free port; address is a local IPv4 address.
    explicit LoopbackHttpServer(int port = 0, const char* address = "127.0.0.1");
    ~LoopbackHttpServer();

    int port() const { return port_; }

    // How the following connections are answered.
    void replyWith(int status, const std::string& body, bool splitAfterHeaders = false);
    void staySilent(double seconds);  // accept, read, send nothing, then close
    void closeAtOnce();               // accept and close without reading
    // After reading each request, hands the connection to respond (on the
    // server's thread), which writes what it likes; the server closes it.
    void answerWith(std::function<void(int client)> respond);

    std::vector<RecordedRequest> requests();
    // Waits until at least count requests were recorded.
    bool waitForRequests(size_t count, double seconds);

private:
    void serve();
    void handle(int client);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecordedRequest> requests_;
    Mode mode_ = Mode::Reply;
    int status_ = 200;
    std::string body_;
    bool split_ = false;
    double silence_ = 0;
    std::function<void(int)> respond_;
};

}  // namespace qxtest
