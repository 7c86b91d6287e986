// Helpers for the web server tests: the server run in a process of its own
// on loopback, raw-socket clients, and the process facts (zombies, open
// descriptors) the tests check. Used from the test's thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "HttpServer.h"

namespace qxtest {

// HttpServer::StartWebServer(port, handler) in a forked process, with the
// given limits; the process is killed when the object goes.
class ServerProcess {
public:
    ServerProcess(HttpHandler* handler, const HttpServerLimits& limits = HttpServerLimits(), int port = 9091);
    ~ServerProcess();
    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    // Waits until the port accepts connections.
    bool waitListening(double seconds = 5);
    // Ends the server; its exit status (StartWebServer's result is reported
    // as 100 - result), or -1.
    int stop();

private:
    pid_t pid_ = -1;
    int port_;
};

struct RawReply {
    std::string text;       // everything the server wrote
    bool closed = false;    // the server closed the connection
    double seconds = 0;     // from connecting to the close
};

// Connects to host:port, sends request (in chunks of chunk bytes with pause
// seconds between them when chunk > 0), optionally half-closes, then reads
// until the server closes or waitSeconds pass.
RawReply rawExchange(const std::string& request, double waitSeconds = 10, int port = 9091, bool halfClose = false,
                     size_t chunk = 0, double pause = 0, const char* host = "127.0.0.1");

// Children of pid that are zombies; descriptors pid has open.
int zombieChildren(pid_t pid);
int childCount(pid_t pid);
int openDescriptors(pid_t pid);

double monotonicSeconds();

// The reply texts of the server's default headers and error page.
std::string defaultHeaders(int status);
std::string errorPage(int status);

}  // namespace qxtest
