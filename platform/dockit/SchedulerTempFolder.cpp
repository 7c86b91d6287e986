// The scheduler's temporary folder: see SchedulerTempFolder.h.
#include "SchedulerTempFolder.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quorix {

namespace {

const char kDefaultRequestRoot[] = "/var/spool/cups";

// An absolute path without "." or ".." parts, its trailing slashes dropped.
std::string plainFolder(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty() || path[0] != '/') return "";
    std::istringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/'))
        if (part == "." || part == "..") return "";
    return path;
}

}  // namespace

std::string schedulerTempFolderFrom(const std::string& cupsFilesConf) {
    std::string tempDir, requestRoot;
    std::istringstream lines(cupsFilesConf);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string name, value;
        if (!(words >> name >> value) || name[0] == '#') continue;
        // The scheduler takes the last of a directive that is given twice.
        if (name == "TempDir") tempDir = plainFolder(value);
        else if (name == "RequestRoot") requestRoot = plainFolder(value);
    }
    if (!tempDir.empty()) return tempDir;
    return (requestRoot.empty() ? std::string(kDefaultRequestRoot) : requestRoot) + "/tmp";
}

std::string schedulerTempFolder() {
    const char* root = std::getenv("CUPS_SERVERROOT");
    std::ifstream file(std::string(root && root[0] == '/' ? root : "/etc/cups") + "/cups-files.conf");
    std::ostringstream text;
    if (file) text << file.rdbuf();
    return schedulerTempFolderFrom(text.str());
}

}  // namespace quorix
