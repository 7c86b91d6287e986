// quorixhttp: start-up as a detached single-instance daemon.
#include <unistd.h>

#include "DeamonHelper.h"

int main() {
    runDaemonStartup("Quorix Http", daemonizehttp, "httploglevel", "starting quorix http deamon %s, loglevel: %d");
    for (;;) pause();
}
