/*
 * Runs a listening socket on its own thread, which accepts one connection at a time. For each one,
 * handle copies the answer mode under the mutex, reads one request, records it, wakes waiters and
 * answers. The setters called from the test thread apply to connections accepted later, not to one
 * already being answered. The destructor raises stop_ and shuts the listener so the serve loop
 * ends.
 */
#include "LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace qxtest {
namespace {

const char* reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    // Statuses not listed get this generic phrase.
    default: return "Status";
    }
}

// Loops because send may take part of the text. It gives up silently on error or peer close, and
// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void sendText(int fd, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

// Reads one request: headers, then Content-Length bytes of body.
RecordedRequest readRequest(int fd) {
    RecordedRequest request;
    std::string& raw = request.raw;
    size_t headerEnd = std::string::npos;
    size_t wanted = 0;
    char buffer[65536];
    while (true) {
        // Stops once the headers, their blank line and Content-Length body bytes have arrived. For
        // example, with the header end at 100 and a length of 10, it stops at 114 bytes.
        if (headerEnd != std::string::npos && raw.size() >= headerEnd + 4 + wanted) break;
        struct pollfd pfd = {fd, POLLIN, 0};
        // Five seconds without data, or the peer closing, ends reading with whatever arrived.
        if (poll(&pfd, 1, 5000) != 1) break;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        raw.append(buffer, static_cast<size_t>(n));
        if (headerEnd == std::string::npos && (headerEnd = raw.find("\r\n\r\n")) != std::string::npos) {
            std::string head = raw.substr(0, headerEnd);
            // Only these three spellings are matched; a later match overwrites an earlier one.
            for (const char* name : {"Content-length:", "Content-Length:", "content-length:"}) {
                size_t at = head.find(name);
                if (at != std::string::npos) wanted = strtoul(head.c_str() + at + strlen(name), nullptr, 10);
            }
        }
    }
    size_t lineEnd = raw.find("\r\n");
    std::string line = raw.substr(0, lineEnd);
    size_t space1 = line.find(' ');
    size_t space2 = line.find(' ', space1 + 1);
    if (space1 != std::string::npos) {
        request.method = line.substr(0, space1);
        // The path runs to the second space, or to the end of the line.
        request.path = line.substr(space1 + 1, space2 == std::string::npos ? std::string::npos : space2 - space1 - 1);
    }
    // Without a blank line after the headers, headers and body stay empty and only raw is filled.
    if (headerEnd != std::string::npos) {
        if (lineEnd != std::string::npos && lineEnd + 2 <= headerEnd)
            request.headers = raw.substr(lineEnd + 2, headerEnd - lineEnd - 2);
        request.body = raw.substr(headerEnd + 4);
    }
    return request;
}

}  // namespace

// If bind or listen fails, port_ stays 0, but the thread still starts.
LoopbackHttpServer::LoopbackHttpServer(int port, const char* bindAddress) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, bindAddress, &address.sin_addr);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listener_, 64) == 0) {
        socklen_t length = sizeof address;
        // Reads back the port the kernel chose when port was 0.
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    thread_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    // Raising stop_ before the join lets a silent wait end early. A custom responder is not
    // interrupted; the join waits for it.
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
}

void LoopbackHttpServer::replyWith(int status, const std::string& body, bool splitAfterHeaders) {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = Mode::Reply;
    status_ = status;
    body_ = body;
    split_ = splitAfterHeaders;
}

void LoopbackHttpServer::staySilent(double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = Mode::Silent;
    silence_ = seconds;
}

void LoopbackHttpServer::closeAtOnce() {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = Mode::CloseAtOnce;
}

void LoopbackHttpServer::answerWith(std::function<void(int client)> respond) {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = Mode::Custom;
    respond_ = std::move(respond);
}

// Returns a copy, taken under the lock.
std::vector<RecordedRequest> LoopbackHttpServer::requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool LoopbackHttpServer::waitForRequests(size_t count, double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate form also counts requests recorded before the call and survives spurious
    // wakeups.
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return requests_.size() >= count; });
}

void LoopbackHttpServer::serve() {
    while (!stop_) {
        struct pollfd pfd = {listener_, POLLIN, 0};
        // The 100 ms timeout makes the loop recheck stop_ even when no client connects.
        if (poll(&pfd, 1, 100) != 1) continue;
        int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        handle(client);
        // The server closes every connection, including custom ones.
        close(client);
    }
}

void LoopbackHttpServer::handle(int client) {
    Mode mode;
    int status;
    std::string body;
    bool split;
    double silence;
    std::function<void(int)> respond;
    {
        // Copies the settings so the mutex is not held while answering. A responder can therefore
        // call requests() without deadlock, and the test can change the mode meanwhile.
        std::lock_guard<std::mutex> lock(mutex_);
        mode = mode_;
        status = status_;
        body = body_;
        split = split_;
        silence = silence_;
        respond = respond_;
    }
    // Nothing is read or recorded, so waitForRequests does not count these connections.
    if (mode == Mode::CloseAtOnce) return;
    RecordedRequest request = readRequest(client);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
    }
    changed_.notify_all();
    if (mode == Mode::Custom) {
        respond(client);
        return;
    }
    if (mode == Mode::Silent) {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(silence);
        while (!stop_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return;
    }
    // There is no Content-Length; the client learns where the body ends from the close.
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
                       "\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n";
    if (split) {
        sendText(client, head);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // For example, a 7-byte body goes out as 3 bytes, then 4.
        size_t half = body.size() / 2;
        sendText(client, body.substr(0, half));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sendText(client, body.substr(half));
    } else {
        sendText(client, head + body);
    }
}

}  // namespace qxtest
