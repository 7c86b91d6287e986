#include "HttpClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FileWrite.h"
#include "HostNames.h"

namespace {

// Connects within timeoutMs; 0 on success. The socket is left non-blocking.
int connectWithTimeout(int sock, const struct sockaddr_in& address, int timeoutMs) {
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL, 0) | O_NONBLOCK);
    int rc = connect(sock, reinterpret_cast<const struct sockaddr*>(&address), sizeof address);
    if (rc != 0 && errno == EINPROGRESS) {
        struct pollfd pfd = {sock, POLLOUT, 0};
        rc = -1;
        if (poll(&pfd, 1, timeoutMs) == 1) {
            int error = 0;
            socklen_t length = sizeof error;
            if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) rc = 0;
        }
    }
    return rc;
}

// The deadline of the whole exchange: kDeadlineSeconds, or less when the
// test environment asks for it.
int deadlineSeconds() {
    const char* text = getenv("QUORIX_TEST_HTTP_DEADLINE");
    int seconds = text ? atoi(text) : 0;
    return seconds > 0 && seconds < HttpClient::kDeadlineSeconds ? seconds : HttpClient::kDeadlineSeconds;
}

// Whether reply holds its whole head and at least as many body bytes as its
// Content-Length header declares; false without such a header.
bool declaredLengthReached(const std::string& reply) {
    size_t headEnd = reply.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    size_t at = 0;
    while ((at = reply.find("\r\n", at)) != std::string::npos && at < headEnd) {
        at += 2;
        static const char kName[] = "content-length:";
        if (strncasecmp(reply.c_str() + at, kName, sizeof kName - 1) != 0) continue;
        const char* value = reply.c_str() + at + sizeof kName - 1;
        while (*value == ' ' || *value == '\t') ++value;
        if (*value < '0' || *value > '9') return false;
        char* end = nullptr;
        unsigned long long length = strtoull(value, &end, 10);
        if (*end != '\r' && *end != ' ' && *end != '\t') return false;
        return reply.size() - (headEnd + 4) >= length;
    }
    return false;
}

}  // namespace

int HttpClient::millisecondsLeft(int limitMs) const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return left.count() < limitMs ? static_cast<int>(left.count()) : limitMs;
}

HttpClient::HttpClient(const char* serverHost, int serverPort)
    : port(serverPort), status(200), deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(deadlineSeconds())) {
    snprintf(host, sizeof host, "%s", serverHost ? serverHost : "");
}

int HttpClient::post(const char* path, const char* body) { return requestServer(path, body, true); }

int HttpClient::get(const char* path, const char* body) { return requestServer(path, body, false); }

bool HttpClient::isIPAddress(char* text) {
    struct in_addr address;
    return text && inet_pton(AF_INET, text, &address) == 1;
}

int HttpClient::requestServer(const char* path, const char* body, bool isPost) {
    if (host[0] == '\0' || port == 0) return -1;
    if (!path) path = "/";
    if (!body) body = "";
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(deadlineSeconds());

    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    std::string addressText = isIPAddress(host) ? std::string(host) : platform::resolveIPv4(host);
    if (addressText.empty() || inet_pton(AF_INET, addressText.c_str(), &address.sin_addr) != 1) return -2;

    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    if (connectWithTimeout(sock, address, millisecondsLeft(connectTimeoutSeconds * 1000)) != 0) {
        ::close(sock);
        return -3;
    }

    std::string request;
    if (isPost) {
        request = std::string("POST ") + path + " HTTP/1.0\r\nHost: " + host +
                  "\r\nContent-type: application/x-www-form-urlencoded\r\nContent-length: " +
                  std::to_string(strlen(body)) + "\r\n\r\n" + body;
    } else {
        request = std::string("GET ") + path + " HTTP/1.0\r\n\r\n";
    }
    if (!sendRequest(sock, request)) {
        status = 404;
        ::close(sock);
        return -1;
    }

    // Read until the server closes or falls silent, then take the reply
    // apart: a status line can arrive in pieces as well as the body.
    std::string reply;
    bool whole = true;
    char buffer[4096];
    for (;;) {
        int n = readResponse(sock, buffer, sizeof buffer - 1);
        if (n < 1) {
            whole = n == 0 || millisecondsLeft(1) > 0;
            break;
        }
        buffer[n] = '\0';
        reply.append(buffer, strnlen(buffer, static_cast<size_t>(n)));  // a zero byte ends a chunk's text
        if (reply.size() > kMaxReplyBytes) {
            whole = false;
            break;
        }
        // A server that keeps the connection open after a reply of declared
        // length has said all it will: waiting on would only run into the
        // deadline and turn an answered request into a failed one.
        if (declaredLengthReached(reply)) break;
    }
    ::close(sock);
    if (!whole) {
        response.clear();
        return -1;
    }
    return takeReply(reply);
}

int HttpClient::takeReply(const std::string& reply) {
    size_t headEnd = reply.find("\r\n\r\n");
    size_t statusAt = reply.find("HTTP/1.");
    if (statusAt == std::string::npos || (headEnd != std::string::npos && statusAt > headEnd)) {
        response = reply;
        status = 0;  // silence or a reply without a status line is no success
        return -1;
    }
    std::string head = reply.substr(0, headEnd);
    processResponseHeaders(&head[0]);
    response = headEnd == std::string::npos ? std::string() : reply.substr(headEnd + 4);
    return status == 200 ? 0 : -1;
}

bool HttpClient::sendRequest(int sock, const std::string& request) {
    size_t sent = 0;
    while (sent < request.size()) {
        struct pollfd pfd = {sock, POLLOUT, 0};
        int ready = poll(&pfd, 1, millisecondsLeft(kDeadlineSeconds * 1000));
        if (ready < 0 && errno == EINTR) continue;
        if (ready != 1) return false;
        ssize_t n = send(sock, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

int HttpClient::readResponse(int sock, void* buffer, unsigned long capacity) {
    for (;;) {
        struct pollfd pfd = {sock, POLLIN, 0};
        int ready = poll(&pfd, 1, millisecondsLeft(readTimeoutSeconds * 1000));
        if (ready < 0 && errno == EINTR) continue;
        if (ready != 1) return -1;
        ssize_t n = recv(sock, buffer, capacity, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return static_cast<int>(n);
    }
}

int HttpClient::processResponseHeaders(char* chunk) {
    const char* line = strstr(chunk, "HTTP/1.");
    if (!line) return -1;
    status = 0;
    if (strnlen(line, 9) == 9) status = atoi(std::string(line + 9, strnlen(line + 9, 3)).c_str());
    return 0;
}

void HttpClient::WriteToFile(const char* path, const void* data, unsigned long length, bool overwrite) {
    // Replies land in /tmp, where anyone may have put something in the way.
    int fd = openOwnFile(path, O_WRONLY | (overwrite ? O_TRUNC : O_APPEND), 0600);
    if (fd < 0) return;
    writeAll(fd, data, length);
    ::close(fd);
}
