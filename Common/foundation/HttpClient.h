// HttpClient: the system's minimal HTTP/1.0 client for one server, one
// connection per request. Made on the caller's stack for one request:
// construct, post() or get(), read status and response, drop.
// Belongs to the thread that made it; every call blocks that thread, for at
// most deadlineSeconds per request.
#pragma once

#include <chrono>
#include <string>

class HttpClient {
public:
    char host[256];
    int port;
    std::string response;
    int status;

    HttpClient(const char* host, int port);

    // 0 when the server answered 200; -1 when host or port is missing, the
    // socket cannot be made or written, no status line came back, the
    // status is not 200, the reply is larger than kMaxReplyBytes or did not
    // end within the deadline (response is then empty); -2 when the host
    // does not resolve; -3 when the connection fails or times out.
    int post(const char* path, const char* body);
    int get(const char* path, const char* body);
    int requestServer(const char* path, const char* body, bool isPost);

    // Waits up to readTimeoutSeconds (never past the deadline) for data,
    // then reads once: the byte count, 0 when the peer closed, -1 on
    // time-out or error. A reply is read until the server closes the
    // connection, falls silent for readTimeoutSeconds, or has sent the body
    // length its Content-Length header declares.
    int readResponse(int sock, void* buffer, unsigned long capacity);
    // Sets status from the first "HTTP/1." line; -1 when the chunk has none.
    int processResponseHeaders(char* chunk);
    // True when host is a dotted IPv4 address (taken without resolution).
    bool isIPAddress(char* host);

    // Writes data to path, replacing (overwrite) or appending; never follows
    // a symbolic link. A file that cannot be opened is passed over.
    static void WriteToFile(const char* path, const void* data, unsigned long length, bool overwrite);

    // No real reply comes near this; a server streaming without end must
    // not fill the caller's memory.
    static const size_t kMaxReplyBytes = 1024 * 1024;
    // The whole exchange (connection, request, reply) ends within this time
    // whatever the server does. The environment variable
    // QUORIX_TEST_HTTP_DEADLINE (seconds) shortens it in tests.
    static const int kDeadlineSeconds = 30;

    // A caller whose request must not be taken for failed while the server
    // is still working on it (an upload the server may store) gives the
    // reply the whole deadline: readTimeoutSeconds = kDeadlineSeconds.
    int readTimeoutSeconds = 5;
    int connectTimeoutSeconds = 10;

private:
    // Sends the whole request before the deadline.
    bool sendRequest(int sock, const std::string& request);
    // Sets status and response from a whole reply; the request's result.
    int takeReply(const std::string& reply);
    // Milliseconds left until the deadline, at most limitMs; 0 once passed.
    int millisecondsLeft(int limitMs) const;

    std::chrono::steady_clock::time_point deadline_;
};
