#include "AgentTestSupport.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "AgentPaths.h"
#include "ProcessTable.h"
#include "Sandbox.h"

namespace agenttest {

bool installPopupStandIn() {
    std::string executable = std::string(QUORIX_POPUP_BUNDLE) + "/" + QUORIX_POPUP_EXECUTABLE;
    // The bundle directory is everything before the last '/' of the executable path.
    if (!qxtest::makeDirs(executable.substr(0, executable.rfind('/')))) return false;
    std::error_code error;
    std::filesystem::copy_file(POPUP_STANDIN_PATH, executable, std::filesystem::copy_options::overwrite_existing,
                               error);
    return !error && chmod(executable.c_str(), 0755) == 0;
}

bool setPopupStarts(const std::vector<std::string>& starts) {
    const char* path = "/tmp/popup-standin-starts";
    std::string text;
    for (const auto& start : starts) text += start + "\n";
    return qxtest::writeFile(path, text) && chown(path, kNobody, kNobody) == 0 && chmod(path, 0600) == 0;
}

bool waitForStandInMain(pid_t pid, double seconds) {
    // comm holds the process name plus a trailing newline, so the comparison includes the newline.
    return qxtest::waitFor(
        [&] { return qxtest::readFile("/proc/" + std::to_string(pid) + "/comm") == "standin-main\n"; }, seconds);
}

bool setConsoleOwner(uid_t uid) {
    // An empty /dev/console is created when it is absent, so chown has a file to act on.
    if (!qxtest::fileExists("/dev/console") && !qxtest::writeFile("/dev/console", "")) return false;
    return chown("/dev/console", uid, uid) == 0;
}

std::vector<pid_t> processesWith(const std::string& text) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        // Skips non-numeric entries such as "self".
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = std::stoi(name);
        if (pid == getpid() || !qxtest::processAlive(pid)) continue;
        if (platform::commandLine(pid).find(text) != std::string::npos) found.push_back(pid);
    }
    return found;
}

long realUid(pid_t pid) {
    std::string status = qxtest::readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("\nUid:");
    // Skipping the 5 characters of "\nUid:", strtol passes the tab and reads the first field, the
    // real uid: "Uid:\t65534\t65534..." gives 65534.
    return at == std::string::npos ? -1 : strtol(status.c_str() + at + 5, nullptr, 10);
}

std::string environmentOf(pid_t pid, const std::string& name) {
    std::string env = qxtest::readFile("/proc/" + std::to_string(pid) + "/environ");
    size_t start = 0;
    while (start < env.size()) {
        size_t end = env.find('\0', start);
        std::string var = env.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Matching "NAME=" as a prefix keeps HOME from matching HOMEDIR=/x.
        if (var.compare(0, name.size() + 1, name + "=") == 0) return var.substr(name.size() + 1);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return "";
}

std::string activityDocument(int jobId, size_t size) {
    std::string text = "<?xml version=\"1.0\"?>\n<activities><activity jobid=\"" + std::to_string(jobId) +
                       "\" status=\"pending\" pages=\"1\">";
    while (text.size() < size) text += "<note>padding padding padding padding</note>";
    return text + "</activity></activities>\n";
}

bool saveAtomically(const std::string& path, const std::string& text) {
    // When path has no '/', rfind gives npos and npos + 1 wraps to 0, so the temporary file lands
    // in the working directory.
    std::string temporary = path.substr(0, path.rfind('/') + 1) + ".saving.tmp";
    return qxtest::writeFile(temporary, text) && rename(temporary.c_str(), path.c_str()) == 0;
}

int logCount(const std::string& needle) {
    int count = 0;
    for (const auto& line : qxtest::syslogLines()) count += line.find(needle) != std::string::npos;
    return count;
}

int settledLogCount(const std::string& needle, int atLeast, double seconds) {
    qxtest::waitFor([&] { return logCount(needle) >= atLeast; }, seconds);
    // The extra 100 ms lets late lines in, so an excess count shows up.
    usleep(100000);  // and nothing more follows
    return logCount(needle);
}

}  // namespace agenttest
