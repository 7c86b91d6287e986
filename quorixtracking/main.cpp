// quorixtracking: start-up as a detached single-instance daemon.
#include <unistd.h>

#include "DeamonHelper.h"

int main() {
    runDaemonStartup("Quorix Tracking", daemonize, "trackloglevel", "starting quorix tracking deamon %s, loglevel: %d");
    for (;;) pause();
}
