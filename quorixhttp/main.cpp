// quorixhttp: the local web service daemon. Start-up as a detached
// single-instance daemon, then the web server, started again after each
// failure until it has failed httpstartattempts times (default 10), with
// httpretryseconds (default 10) between attempts.
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "DeamonHelper.h"
#include "HttpServer.h"
#include "Preferences.h"
#include "PrinterHttpHandler.h"

namespace {


}  // namespace

void StartHttp() {
    Preferences prefs;
    Preferences::UseActiveInterface(Preferences::valueIs("useactiveiponly", "false", "true"));

    char field[100] = {0};
    prefs.getValue(QUORIX_SECTION, "localport", field, "9091");
    int port = atoi(field);

    // The request handler that decides what is served; it holds no state.
    PrinterHttpHandler printerHandler;
    printerHandler.prepareServingProcesses();
    HttpHandler* handler = &printerHandler;

    int attempts = Preferences::numberValue("httpstartattempts", "10");
    int retrySeconds = Preferences::numberValue("httpretryseconds", "10");

    Preferences::LogMsg(3, "start quorix http server\n");
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        HttpServer::StartWebServer(port, handler);
        Preferences::LogMsg(3, "failed to start quorix http server (%d) times\n", attempt);
        if (retrySeconds > 0) sleep(static_cast<unsigned>(retrySeconds));
    }
}

int main() {
    runDaemonStartup("Quorix Http", daemonizehttp, "httploglevel", "starting quorix http deamon %s, loglevel: %d");
    StartHttp();
    closelog();
    return 0;
}
