// quorixagent: uploads the activity documents that quorixtracking writes to
// the tracking server and keeps the billing popup running for the user at
// the console.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "ActivityMonitor.h"
#include "AgentPaths.h"
#include "DeamonHelper.h"
#include "Preferences.h"
#include "PopupWatchdog.h"

namespace {

// Creates folder with mode (and its missing parents with 0755). The
// Activities folder holds what is billed: root's alone, readable by its
// group, closed to everyone else.
bool createFolder(const std::string& folder, mode_t mode) {
    std::string partial;
    size_t at = 0;
    while (at != std::string::npos) {
        at = folder.find('/', at + 1);
        partial = folder.substr(0, at);
        if (partial.empty() || partial.back() == '/') continue;
        bool last = at == std::string::npos || at + 1 >= folder.size();
        if (mkdir(partial.c_str(), last ? mode : 0755) != 0 && errno != EEXIST) return false;
        if (last) break;
    }
    struct stat st;
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int main() {
    runDaemonStartup("Quorix Agent", daemonizeagent, "agentloglevel", "starting quorix agent deamon %s, loglevel: %d");

    if (Preferences::valueIs("monitorpopupdialog", "true", "true")) {
        Preferences::LogMsg(3, "starting popup dialog monitor\n");
        initializeProcessMonitor();
    }

    struct stat st;
    if (stat(QUORIX_ACTIVITIES_FOLDER, &st) != 0) {
        Preferences::LogMsg(3, "activities folder doesnot exist, creating now..");
        if (!createFolder(QUORIX_ACTIVITIES_FOLDER, 0750))
            Preferences::LogMsg(3, "cannot create activities folder (%d)", errno);
    }

    Preferences::LogMsg(3, "starting activity monitor\n");
    initializeActivityMonitor();
    StartActivityPost();
    return 0;
}
