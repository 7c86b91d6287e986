// quorixhttp: the local web service daemon. Start-up as a detached
// single-instance daemon, then the web server, started again after each
// failure until it has failed ten times, ten seconds apart.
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

// A positive whole number from the environment, else fallback. The tests
// shorten the start attempts through QUORIX_HTTP_START_ATTEMPTS and
// QUORIX_HTTP_RETRY_SECONDS: environment variables, not preferences, since
// the preferences can be set over this very service.
int environmentNumber(const char* name, int fallback) {
    const char* text = getenv(name);
    int value = text ? atoi(text) : 0;
    return value > 0 ? value : fallback;
}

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

    const int attempts = environmentNumber("QUORIX_HTTP_START_ATTEMPTS", 10);
    const int retrySeconds = environmentNumber("QUORIX_HTTP_RETRY_SECONDS", 10);

    Preferences::LogMsg(3, "start quorix http server\n");
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        HttpServer::StartWebServer(port, handler);
        Preferences::LogMsg(3, "failed to start quorix http server (%d) times\n", attempt);
        sleep(static_cast<unsigned>(retrySeconds));
    }
}

int main() {
    runDaemonStartup("Quorix Http", daemonizehttp, "httploglevel", "starting quorix http deamon %s, loglevel: %d");
    StartHttp();
    closelog();
    return 0;
}
