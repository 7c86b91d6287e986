// HttpRequestLog: one of the web server's request logs in /tmp, emptied when
// it is opened and written unbuffered, so that each entry is on disk at once.
//
// /tmp is writable by everyone, so the file is opened without following a
// symbolic link, refused unless it is a regular file with a single name
// (no hard link to some other file), and emptied only after those checks.
// A log that cannot be opened is simply not written; the request is served
// all the same. Owned by the serving process that opened it.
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
