#include "PopupTestSupport.h"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "ProcessTable.h"
#include "Sandbox.h"

namespace popuptest {
namespace {

const char kRecords[] = "/tmp/notifications.log";
const char kBusConfig[] = "/tmp/session-bus.conf";

std::string unescaped(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char next = text[++i];
        out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
    }
    return out;
}

// Looks the account up by kUser's number written as text, then launches argv as that user. It
// fails when the lookup fails or the launch gives no positive pid.
bool startAsUser(const std::vector<std::string>& argv, pid_t* pid) {
    platform::UserAccount user;
    if (!platform::lookupUser(std::to_string(kUser), &user)) return false;
    *pid = platform::launchAsUser(user, argv);
    return *pid > 0;
}

// Kills a live pid with SIGKILL, then sets it to -1 so that a repeated call does nothing.
void stopPid(pid_t* pid) {
    if (*pid > 0) qxtest::stopProcess(*pid, SIGKILL, 5);
    *pid = -1;
}

}  // namespace

SessionBus::~SessionBus() { stop(); }

std::string SessionBus::runtimeDir() const { return "/run/user/" + std::to_string(kUser); }
std::string SessionBus::address() const { return "unix:path=" + runtimeDir() + "/bus"; }

bool SessionBus::start() {
    // The runtime folder must belong to kUser with mode 0700, as in a desktop session, because the
    // bus runs as that user and creates its socket there.
    if (!qxtest::makeDirs(runtimeDir()) || chown(runtimeDir().c_str(), kUser, kUser) != 0 ||
        chmod(runtimeDir().c_str(), 0700) != 0)
        return false;
    std::string config =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>" + address() + "</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n"
        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        "    <allow eavesdrop=\"true\"/>\n"
        "    <allow own=\"*\"/>\n"
        "  </policy>\n"
        "</busconfig>\n";
    std::string socket = runtimeDir() + "/bus";
    unlink(socket.c_str());  // left by a bus that was killed
    if (!qxtest::writeFile(kBusConfig, config)) return false;
    // --nofork keeps dbus-daemon in the launched process, so daemon_ is the process that stopPid
    // kills.
    if (!startAsUser({"/usr/bin/dbus-daemon", std::string("--config-file=") + kBusConfig, "--nofork", "--nopidfile",
                      "--nosyslog"},
                     &daemon_))
        return false;
    // Readiness is the socket appearing; returns false if it does not appear within 10 seconds.
    return qxtest::waitFor([&] { return qxtest::fileExists(socket); }, 10);
}

bool SessionBus::startNotifications(const std::vector<std::string>& capabilities) {
    unlink(kRecords);
    std::vector<std::string> argv = {NOTIFICATION_STANDIN_PATH, address(), kRecords};
    argv.insert(argv.end(), capabilities.begin(), capabilities.end());
    return startAsUser(argv, &service_) && qxtest::waitFor([] { return qxtest::fileExists(kRecords); }, 10);
}

void SessionBus::stopNotifications() { stopPid(&service_); }

void SessionBus::stop() {
    stopNotifications();
    stopPid(&daemon_);
}

// Each complete line must hold exactly six tab-separated fields to become a Notification; lines
// with any other field count are skipped.
std::vector<Notification> SessionBus::notifications() const {
    std::vector<Notification> found;
    std::string text = qxtest::readFile(kRecords);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) break;  // a line still being written
        std::vector<std::string> fields;
        std::string line = text.substr(start, end - start);
        start = end + 1;
        size_t from = 0;
        for (;;) {
            size_t tab = line.find('\t', from);
            fields.push_back(unescaped(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from)));
            if (tab == std::string::npos) break;
            from = tab + 1;
        }
        if (fields.size() == 6) found.push_back({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]});
    }
    return found;
}

// The result of waitFor is ignored: on timeout the calls recorded so far are returned, fewer than
// count, and the caller must check the size.
std::vector<Notification> SessionBus::waitForNotifications(size_t count, double seconds) const {
    qxtest::waitFor([&] { return notifications().size() >= count; }, seconds);
    return notifications();
}

bool copyPopupIntoBundle() {
    // The folder is kExecutable up to its last slash, which must exist before the copy.
    std::string folder = std::string(kExecutable).substr(0, std::string(kExecutable).rfind('/'));
    std::error_code error;
    if (!qxtest::makeDirs(folder)) return false;
    std::filesystem::copy_file(POPUP_PATH, kExecutable, std::filesystem::copy_options::overwrite_existing, error);
    // Succeeds only if the copy worked and the file was made 0755.
    return !error && chmod(kExecutable, 0755) == 0;
}

bool installPopup(std::string* output) {
    qxtest::CommandResult r =
        qxtest::runCommand({"cmake", "--install", qxtest::binaryDir(), "--component", "popup"});
    *output = r.output;
    return r.exitStatus == 0;
}

pid_t startPopup(const std::vector<std::string>& env, const std::string& argv0) {
    // Made before the fork: the child only calls what is safe after it.
    std::vector<char*> args = {const_cast<char*>(argv0.c_str()), nullptr};
    std::vector<char*> vars;
    for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
    vars.push_back(nullptr);
    pid_t pid = fork();
    // The parent gets the child's pid, or -1 when fork fails.
    if (pid != 0) return pid;
    // Supplementary groups and the group are dropped before the user, because after setresuid the
    // process could no longer change them. Exit status 126 means the switch failed; 127 means
    // execve failed.
    if (setgroups(0, nullptr) != 0 || setresgid(kUser, kUser, kUser) != 0 || setresuid(kUser, kUser, kUser) != 0)
        _exit(126);
    // argv0 sets only argv[0]; the program run is always kExecutable, with env as its whole
    // environment.
    execve(kExecutable, args.data(), vars.data());
    _exit(127);
}

// Sends sig once, then polls waitpid without blocking, which also reaps the child. Returns the raw
// wait status, or -1 if the child did not end within seconds.
int endChild(pid_t pid, int sig, double seconds) {
    kill(pid, sig);
    int status = -1;
    if (!qxtest::waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds)) return -1;
    return status;
}

bool writeNotice(const std::string& text) {
    // The first line is the current time in seconds since the epoch.
    return qxtest::writeFile(kNoticeFile, std::to_string(time(nullptr)) + "\n" + text);
}

int popupLogCount(const std::string& needle) {
    int count = 0;
    for (const auto& line : qxtest::syslogLines())
        count += line.find("Quorix Billing Popup[") != std::string::npos && line.find(needle) != std::string::npos;
    return count;
}

}  // namespace popuptest
