// HttpRequestLog: one of the web server's request logs in /tmp, emptied when
// it is opened and written unbuffered, so that each entry is on disk at once.
//
// /tmp is writable by everyone, and the logs hold every request and body:
// only a regular file of this process's user (root) with a single name, and
// no more than readable by that user, is written. Anything else in its
// place (a file planted by a user, a symbolic or hard link, a FIFO) loses
// its name to a new file made with mode 0600; what it pointed to is never
// opened. A log that cannot be opened is simply not written; the request is
// served all the same. Owned by the serving process that opened it.
#pragma once

#include <cstddef>

#define QUORIX_HTTP_REQUEST_LOG "/tmp/quorixhttpreq.log"
#define QUORIX_HTTP_BODY_LOG "/tmp/quorixhttpresp.log"

class HttpRequestLog {
public:
    HttpRequestLog() = default;
    ~HttpRequestLog() { close(); }
    HttpRequestLog(const HttpRequestLog&) = delete;
    HttpRequestLog& operator=(const HttpRequestLog&) = delete;

    // Opens path for writing and empties it; false when it cannot be used.
    bool open(const char* path);
    void write(const char* text);
    void write(const void* data, size_t length);
    void close();
    bool isOpen() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};
