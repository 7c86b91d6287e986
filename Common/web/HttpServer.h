// HttpServer: the minimal forking HTTP server of the local web service, and
// HttpHandler, the interface through which it hands every request to the code
// that decides what is served.
//
// StartWebServer runs the accept loop in the calling (listening) process and
// serves every accepted connection in a forked process of its own. That
// serving process makes one HttpServer on its stack, reads one request into a
// ReqInfo, writes one reply and ends; the reply ends when the connection is
// closed. One request per connection, no keep-alive, no chunked bodies.
//
// Nothing here uses threads. An HttpServer object belongs to the serving
// process that made it; StartWebServer and Error_Quit are static and run on
// the listening process's one thread.
//
// Every request is copied into /tmp/quorixhttpreq.log and every body into
// /tmp/quorixhttpresp.log (see HttpRequestLog.h); both are emptied by the
// request that writes them.
//
// Who may connect at all, and which request headers betray a web page of
// another site, is HttpCallerAccess's to say: the listening process answers a
// refused address at once with 401, before it forks, and the serving process
// answers 401 to a request whose Host, Origin or Referer names another host.
//
// Fair share: of the serving processes, one caller (an address, or a local
// user) holds at most maxPerCaller, and the local users other than root
// together at most maxForLocalUsers, so that root and the tracking server
// always find room however many local accounts connect. Refusals are logged
// through HttpRefusalLog, at a bounded rate.
#pragma once

#include <sys/types.h>

// One parsed request. Lives on the serving process's stack for one request
// and owns its texts (released by FreeReqInfo).
struct ReqInfo {
    int method;         // 0 GET, 1 HEAD, 2 POST, 3 anything else
    int fullRequest;    // 1 when the request line named "HTTP/": the reply carries headers
    char* referer;      // Referer header, or null
    char* userAgent;    // User-Agent header, or null
    char* host;         // Host header, or null
    char* origin;       // Origin header, or null
    char* fetchSite;    // Sec-Fetch-Site header, or null
    char* resource;     // request target as sent; decoded in place by CleanURL before the handler's check
    char* body;         // body as a NUL-terminated text, or null without Content-Length
    int contentLength;  // Content-Length, -1 when absent
    int status;         // 200; 400, 414 or 501 from parsing; 401 or 404 from the caller and resource checks
};

enum { METHOD_GET = 0, METHOD_HEAD = 1, METHOD_POST = 2, METHOD_UNSUPPORTED = 3 };

// What the server serves is decided by a handler. The three operations run
// in the serving process, in the order CheckResource, WriteResponseHeaders,
// ProcessResource. The resource text is the request's own buffer: a handler
// may rewrite it in place in CheckResource (it is allocated and writable),
// and the two later operations then see the rewritten text. It is never null.
// The object is not owned by the server and has no virtual destructor: the
// program's one handler lives on a stack for the life of the program.
class HttpHandler {
public:
    // The resource number (0 or more) to serve the text, or a negative number
    // to refuse it: with errno set to EACCES the request is answered 401,
    // otherwise 404.
    virtual int CheckResource(const char* resource);
    // Writes the reply body for a request with status 200. Result ignored.
    virtual int ProcessResource(int fd, int number, const char* resource, const char* body);
    // -1 lets the server write its default headers; any other value means the
    // handler wrote the status line and headers itself.
    virtual int WriteResponseHeaders(int fd, const char* resource, int status);
};

// Bounds that keep one client from holding the server. The defaults are the
// server's; tests and the fuzz driver may lower them before serving.
struct HttpServerLimits {
    int maxServingProcesses = 128;  // connections served at once (0: no cap); more wait in the backlog
    int maxPerCaller = 16;          // of those, from one address (a local caller: one user); more are closed
    int maxForLocalUsers = 64;      // of those, from all local users but root together; more are closed
    int lineWaitSeconds = 5;        // wait for each line, for the body and for every further byte
    int headSeconds = 10;           // request line and headers, from the first wait to the blank line
    int requestSeconds = 30;        // whole request, from the first wait to the last body byte
    int serveSeconds = 120;         // whole life of one serving process (SIGALRM ends it)
    long maxHeadBytes = 64 * 1024;  // request line and headers together; more answers 400
    long maxBodyBytes = 4L << 20;   // a larger Content-Length answers 400 without reading the body
};

class HttpServer {
public:
    explicit HttpServer(HttpHandler* handler) : handler(handler) {}

    HttpHandler* handler;  // not owned; may be null (every request is then answered 404)

    // Listens on port on every IPv4 address and serves for good. Returns only
    // on a failure, with the listening socket closed: -1 socket, -2 bind,
    // -3 listen, -4 accept (a non-transient error), -5 closing a connection
    // in the listening process.
    static int StartWebServer(int port, HttpHandler* handler);
    // Reports a fatal error on standard error and in the system log. Returns
    // status when it is not 0, otherwise ends the (serving) process with
    // exit status 1.
    static int Error_Quit(const char* message, int status);

    // Serves one connection: -1 when no request was read (nothing written), else 0.
    int Service_Request(int fd);
    // Decodes the resource and asks the handler for its number; -1 without a handler.
    int Check_Resource(ReqInfo* info);
    int Output_HTTP_Headers(int fd, ReqInfo* info);
    int Return_Error_Msg(int fd, ReqInfo* info);
    // Writes all length bytes (ends the serving process when it cannot).
    int Writeline(int fd, const void* data, unsigned long length);
    int Return_Resource(int fd, int number, ReqInfo* info);

    // Reads one request: 0 when one was read (whatever its status), -1 when
    // nothing is to be answered (a wait ran out, or the stream ended early).
    int Get_Request(int fd, ReqInfo* info);
    // Reads one line of at most max - 1 bytes, line feed included, and
    // NUL-terminates it. 0 when the stream ended before the first byte
    // (buffer untouched), -1 when a wait for the next byte ran out, else the
    // count. Never takes a byte past the line end from the connection.
    int Readline(int fd, void* buffer, unsigned long max);
    // Reads the body of info->contentLength bytes into info->body: 0, or -1
    // when a wait ran out (the request is then not answered).
    int ReadHuge(int fd, ReqInfo* info);
    // The request line (first call) or one header line: 0 taken, -1 bad
    // request (status 400 or 501).
    int Parse_HTTP_Header(char* line, ReqInfo* info);

    static int Trim(char* text);
    static void CleanURL(char* text);
    static int StrUpper(char* text);
    static void InitReqInfo(ReqInfo* info);
    static void FreeReqInfo(ReqInfo* info);

    static HttpServerLimits limits;

private:
    // Waits until fd is readable, at most lineWaitSeconds and never past the
    // request's deadline: 1 readable, 0 time ran out, -1 error.
    int waitReadable(int fd);
    // Reads what is there (after waitReadable); with toLineEnd, never more
    // than up to and including the first line feed.
    ssize_t readSome(int fd, char* buffer, size_t capacity, bool toLineEnd);
    void closeGracefully(int fd);
    // Ends the serving process after a failed read or write: quietly when
    // the client reset the connection, otherwise through Error_Quit.
    [[noreturn]] static void connectionLost(const char* message);
    // Whether the client may still have sent something unread: the request
    // was not read to its end, or bytes wait unread on the connection.
    bool inputMayRemain(int fd) const;

    int first_header = 1;  // 1 until the request line has been parsed
    char line_[1024];
    long long deadlineMs_ = 0;  // monotonic end of the head (then of the body) being read; 0: none
    long headBytes_ = 0;
    bool peekable_ = true;  // false once the connection proved not to be a socket
    bool readToEnd_ = false;  // true once the request was read up to its end
};
