// HttpClient: the system's minimal HTTP/1.0 client for one server, one
// connection per request. Made on the caller's stack for one request:
// construct, post() or get(), read status and response, drop.
// Belongs to the thread that made it; every call blocks that thread.
#pragma once

#include <string>

class HttpClient {
public:
    char host[256];
    int port;
    std::string response;
    int status;

    HttpClient(const char* host, int port);

    // 0 when the server answered 200; -1 when host or port is missing, the
    // socket cannot be made or written, no status line came back or the
    // status is not 200; -2 when the host does not resolve; -3 when the
    // connection fails or times out.
    int post(const char* path, const char* body);
    int get(const char* path, const char* body);
    int requestServer(const char* path, const char* body, bool isPost);

    // Waits up to readTimeoutSeconds for data, then reads once: the byte
    // count, 0 when the peer closed, -1 on time-out or error.
    int readResponse(int sock, void* buffer, unsigned long capacity);
    // Sets status from the first "HTTP/1." line; -1 when the chunk has none.
    int processResponseHeaders(char* chunk);
    // True when host is a dotted IPv4 address (taken without resolution).
    bool isIPAddress(char* host);

    // Writes data to path, replacing (overwrite) or appending; never follows
    // a symbolic link. A file that cannot be opened is passed over.
    static void WriteToFile(const char* path, const void* data, unsigned long length, bool overwrite);

    int readTimeoutSeconds = 5;
    int connectTimeoutSeconds = 10;
};
