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

// A decimal preference: its leading digits, none giving 0.
int numberPreference(const char* key, const char* defaultValue) {
    char field[100] = {0};
    Preferences().getValue(QUORIX_SECTION, key, field, defaultValue);
    return atoi(field);
}

}  // namespace

void StartHttp() {
    Preferences prefs;
    char field[100] = {0};
    prefs.getValue(QUORIX_SECTION, "useactiveiponly", field, "false");
    Preferences::UseActiveInterface(strcasecmp(field, "true") == 0);

    memset(field, 0, sizeof field);
    prefs.getValue(QUORIX_SECTION, "localport", field, "9091");
    int port = atoi(field);

    // The request handler that decides what is served; it holds no state.
    PrinterHttpHandler printerHandler;
    printerHandler.prepareServingProcesses();
    HttpHandler* handler = &printerHandler;

    int attempts = numberPreference("httpstartattempts", "10");
    int retrySeconds = numberPreference("httpretryseconds", "10");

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
