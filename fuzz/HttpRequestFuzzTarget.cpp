// Fuzz target: one request, as raw bytes, read, parsed and answered by the
// server's serving-process code (HttpServer::Service_Request) on one end of
// a socket pair, with a handler that lower-cases and dispatches the resource
// as the printer handler does. The input ends with the stream, so no wait
// ever runs out. Request logs go to /tmp: run it inside the test sandbox.
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "HttpCallerAccess.h"
#include "HttpServer.h"

namespace {

const char* const kPatterns[] = {
    "/getallclientdevices?", "/getdevicedetails?", "/adddevices?", "/deletedevice?",
    "/pwtstopclienttracking.pwt?", "/pwtstartorstopclienttracking.pwt?", "/pwtstartclienttracking.pwt?",
    "/getctreport?", "/pwtgetclientdevicestatus.pwt?", "/changenotify?", "/activitynotify?",
    "/quorixdiagnostics?", "/adminrequest?",
};

class DispatchingHandler : public HttpHandler {
public:
    int CheckResource(const char* resource) override {
        char* text = const_cast<char*>(resource);
        for (char* p = text; *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
        int number = -1;
        for (size_t i = 0; i < sizeof kPatterns / sizeof kPatterns[0] && number < 0; ++i)
            if (strstr(text, kPatterns[i])) number = static_cast<int>(i) + 2;
        if (number < 0) number = strchr(text, '/') ? 1 : -1;
        if (number >= 0 && !HttpCallerAccess::permitsCurrentPeer(HttpCallerAccess::classOfResource(number)))
            return HttpCallerAccess::refuse();
        return number;
    }
    int ProcessResource(int fd, int number, const char* resource, const char* body) override {
        char reply[64];
        int n = snprintf(reply, sizeof reply, "%d %zu %zu", number, strlen(resource), body ? strlen(body) : 0);
        ssize_t ignored = write(fd, reply, static_cast<size_t>(n));
        (void)ignored;
        return 0;
    }
    int WriteResponseHeaders(int fd, const char* resource, int status) override {
        if (!strstr(resource, "/adminrequest?")) return -1;
        char headers[128];
        int n = snprintf(headers, sizeof headers, "HTTP/1.1 %d OK\r\n\r\n", status);
        ssize_t ignored = write(fd, headers, static_cast<size_t>(n));
        (void)ignored;
        return 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The whole input must fit the socket's buffer, written before serving.
    if (size > 128 * 1024) return 0;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    int buffer = 1 << 20;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(pair[1], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    shutdown(pair[1], SHUT_WR);

    HttpServer::limits.lineWaitSeconds = 1;
    HttpServer::limits.requestSeconds = 2;
    DispatchingHandler handler;
    HttpServer server(&handler);
    server.Service_Request(pair[0]);

    char scrap[4096];
    shutdown(pair[0], SHUT_WR);
    while (recv(pair[1], scrap, sizeof scrap, MSG_DONTWAIT) > 0) {
    }
    close(pair[0]);
    close(pair[1]);
    return 0;
}
