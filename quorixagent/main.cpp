// quorixagent: start-up as a detached single-instance daemon.
#include <unistd.h>

#include "DeamonHelper.h"

int main() {
    runDaemonStartup("Quorix Agent", daemonizeagent, "agentloglevel", "starting quorix agent deamon %s, loglevel: %d");
    for (;;) pause();
}
