// Fuzz target: one request, as raw bytes, read, parsed and answered by the
// server's serving-process code (HttpServer::Service_Request) with quorixhttp's
// own request handler (PrinterHttpHandler) on one end of a socket pair: its
// dispatch, its arguments (device names, admin arguments, device request
// documents in the body) and the operations behind them. The caller is a
// local root process, so every request is let through. The input ends with
// the stream, so no wait ever runs out; the reply is read off as it comes.
//
// What a request would do to the system goes to stand-ins: the service
// manager and the installed daemons are programs that do nothing, and the
// files it reads and writes (/Applications/Quorix, /tmp, the spool folder)
// are the test sandbox's own. So it runs inside the test sandbox only, and
// refuses to run elsewhere. Every input starts from the same preferences and
// device configuration.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <libxml/xmlerror.h>

#include "HttpServer.h"
#include "Preferences.h"
#include "PrinterHttpHandler.h"

namespace {

const char kStandIns[] = "/run/fuzz-stand-ins";

const char kPreferences[] =
    "<?xml version=\"1.0\"?>\n<preferences><quorix><localport>9091</localport>"
    "<serveraddress>localhost</serveraddress><machinename>fuzz</machinename></quorix></preferences>\n";

const char kDeviceConfig[] =
    "<?xml version=\"1.0\"?>\n<DEVICELIST>"
    "<DEVICEINFO><NAME>\\\\sbx-host\\Q1</NAME><ID>7</ID><ISTRACKING>1</ISTRACKING></DEVICEINFO>"
    "<DEVICEINFO><NAME>\\\\sbx-host\\Q2</NAME><ID>8</ID><ISTRACKING>0</ISTRACKING></DEVICEINFO>"
    "</DEVICELIST>\n";

// The daemon's standard error is /dev/null: the parser's complaints about
// broken device requests would only slow the fuzzer down.
void ignoreXmlError(void*, const char*, ...) {}

void writeWhole(const char* path, const char* text) { std::ofstream(path, std::ios::trunc) << text; }

void prepareOnce() {
    static bool prepared = false;
    if (prepared) return;
    prepared = true;
    // The sandbox's private hosts file: present in no other place.
    if (access("/run/sbx/hosts", F_OK) != 0) {
        fprintf(stderr, "run this fuzz target inside the test sandbox (tests/sandbox/sandbox.sh)\n");
        abort();
    }
    mkdir(kStandIns, 0755);
    std::string tracking = std::string(kStandIns) + "/quorixtracking";
    if (symlink("/bin/true", tracking.c_str()) != 0 && access(tracking.c_str(), X_OK) != 0) abort();
    setenv("QUORIX_SERVICE_MANAGER", "/bin/true", 1);
    setenv("QUORIX_PROGRAM_FOLDER", kStandIns, 1);
    setenv("QUORIX_TRACKING_STOP_SECONDS", "1", 1);
    mkdir("/Applications/Quorix", 0755);
    xmlSetGenericErrorFunc(nullptr, ignoreXmlError);
    HttpServer::limits.lineWaitSeconds = 1;
    HttpServer::limits.requestSeconds = 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The whole input must fit the socket's buffer, written before serving.
    if (size > 128 * 1024) return 0;
    prepareOnce();
    writeWhole(QUORIX_PREFERENCES_FILE, kPreferences);
    writeWhole("/Applications/Quorix/QuorixTrackingConfig.xml", kDeviceConfig);

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    int buffer = 1 << 20;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(pair[1], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    shutdown(pair[1], SHUT_WR);
    // A reply (a log file, say) may be larger than the socket holds.
    std::thread reader([&] {
        char scrap[65536];
        while (recv(pair[1], scrap, sizeof scrap, 0) > 0) {
        }
    });

    static PrinterHttpHandler handler;
    HttpServer server(&handler);
    server.Service_Request(pair[0]);

    shutdown(pair[0], SHUT_WR);
    reader.join();
    close(pair[0]);
    close(pair[1]);
    return 0;
}
