/*
 * Sends one HTTP/1.0 request per call over a new IPv4 connection and keeps the reply on the
 * object. requestServer resolves the host unless it is dotted, connects within
 * connectTimeoutSeconds and sends the whole request. It then reads through readResponse until the
 * server closes, an error occurs or readTimeoutSeconds pass in silence. processResponseHeaders
 * takes the status from the first status line; the bytes after the blank line that ends the
 * headers go into response.
 */
#include "HttpClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "HostNames.h"

namespace {

// Connects with a time limit; 0 on success.
int connectWithTimeout(int sock, const struct sockaddr_in& address, int timeoutSeconds) {
    // Non-blocking, so connect returns EINPROGRESS at once and poll can bound the wait. The old
    // flags are restored before returning, so later sends and reads block.
    int flags = fcntl(sock, F_GETFL, 0);
    fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    int rc = connect(sock, reinterpret_cast<const struct sockaddr*>(&address), sizeof address);
    if (rc != 0 && errno == EINPROGRESS) {
        struct pollfd pfd = {sock, POLLOUT, 0};
        rc = -1;
        // Writable only means the attempt ended; SO_ERROR tells whether it succeeded. A limit of
        // 10 seconds becomes a 10000 ms poll.
        if (poll(&pfd, 1, timeoutSeconds * 1000) == 1) {
            int error = 0;
            socklen_t length = sizeof error;
            if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) rc = 0;
        }
    }
    fcntl(sock, F_SETFL, flags);
    return rc;
}

bool sendAll(int sock, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
        ssize_t n = send(sock, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

HttpClient::HttpClient(const char* serverHost, int serverPort) : port(serverPort), status(200) {
    // Hosts longer than 255 characters are cut. A null host becomes empty, which requestServer
    // refuses with -1.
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

    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    std::string addressText = isIPAddress(host) ? std::string(host) : platform::resolveIPv4(host);
    if (addressText.empty() || inet_pton(AF_INET, addressText.c_str(), &address.sin_addr) != 1) return -2;

    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    if (connectWithTimeout(sock, address, connectTimeoutSeconds) != 0) {
        ::close(sock);
        return -3;
    }

    std::string request;
    if (isPost) {
        // Content-length is strlen(body): the body "a=1&b=2" sends 7.
        request = std::string("POST ") + path + " HTTP/1.0\r\nHost: " + host +
                  "\r\nContent-type: application/x-www-form-urlencoded\r\nContent-length: " +
                  std::to_string(strlen(body)) + "\r\n\r\n" + body;
    } else {
        request = std::string("GET ") + path + " HTTP/1.0\r\n\r\n";
    }
    if (!sendAll(sock, request)) {
        status = 404;
        ::close(sock);
        return -1;
    }

    // Read until the server closes or falls silent. The first chunk carries
    // the status line; the body starts after the first empty line, which may
    // come in a later chunk when the headers arrive in pieces.
    bool gotStatus = false;
    bool inHeaders = true;
    std::string head;
    char buffer[4096];
    for (;;) {
        int n = readResponse(sock, buffer, sizeof buffer - 1);
        if (n < 1) break;
        buffer[n] = '\0';
        std::string chunk(buffer, strnlen(buffer, static_cast<size_t>(n)));
        if (!inHeaders) {
            response += chunk;
            continue;
        }
        head += chunk;
        if (!gotStatus && head.find("HTTP/1.") == std::string::npos) {
            // Seven bytes is the length of "HTTP/1.". The text then becomes the body, but
            // gotStatus stays false, so the call still returns -1 with status 0.
            if (head.size() >= 7) {  // no status line: keep the text as the body
                response = head;
                inHeaders = false;
            }
            continue;
        }
        if (!gotStatus) gotStatus = processResponseHeaders(&head[0]) == 0;
        // Searched across all header text so far, so a blank line split between chunks is still
        // found.
        size_t end = head.find("\r\n\r\n");
        if (end != std::string::npos) {
            response = head.substr(end + 4);
            inHeaders = false;
        }
    }
    ::close(sock);
    if (!gotStatus) {
        status = 0;  // silence or a reply without a status line is no success
        return -1;
    }
    return status == 200 ? 0 : -1;
}

int HttpClient::readResponse(int sock, void* buffer, unsigned long capacity) {
    struct pollfd pfd = {sock, POLLIN, 0};
    int ready;
    do {
        ready = poll(&pfd, 1, readTimeoutSeconds * 1000);
    } while (ready < 0 && errno == EINTR);
    if (ready != 1) return -1;
    ssize_t n;
    do {
        n = recv(sock, buffer, capacity, 0);
    } while (n < 0 && errno == EINTR);
    // Returns 0 when the peer closed; the loop in requestServer stops on anything below 1.
    return static_cast<int>(n);
}

int HttpClient::processResponseHeaders(char* chunk) {
    const char* line = strstr(chunk, "HTTP/1.");
    if (!line) return -1;
    status = 0;
    // For "HTTP/1.1 200 OK", the nine characters before the code are skipped and up to three
    // digits give 200. A shorter line leaves status 0.
    if (strnlen(line, 9) == 9) status = atoi(std::string(line + 9, strnlen(line + 9, 3)).c_str());
    return 0;
}

void HttpClient::WriteToFile(const char* path, const void* data, unsigned long length, bool overwrite) {
    // O_NOFOLLOW makes the open fail on a symbolic link; a new file gets 0666 less the umask.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (overwrite ? O_TRUNC : O_APPEND);
    int fd = open(path, flags, 0666);
    if (fd < 0) return;
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = write(fd, bytes, length);
        // An interrupted or failed write ends the copy with what was written so far.
        if (n <= 0) break;
        bytes += n;
        length -= static_cast<unsigned long>(n);
    }
    ::close(fd);
}
