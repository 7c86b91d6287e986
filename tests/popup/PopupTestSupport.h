// Shared pieces of the billing popup tests: a user's desktop session bus
// (a private dbus-daemon at /run/user/<uid>/bus, run as that user), a
// notification service stand-in on it that records every Notify call, and
// the popup started as that user.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace popuptest {

const uid_t kUser = 65534;  // nobody
const char kExecutable[] = "/Applications/Quorix/QuorixBillingPopup.app/Contents/MacOS/JavaApplicationStub";
const char kNoticeFile[] = "/Applications/Quorix/jobnotify.res";

// One recorded Notify call.
struct Notification {
    std::string app;
    std::string replaces;
    std::string icon;
    std::string summary;
    std::string body;
    std::string timeout;
};

class SessionBus {
public:
    ~SessionBus();
    // The user's session bus, as a desktop session has it.
    bool start();
    // The notification service stand-in, offering the given capabilities.
    bool startNotifications(const std::vector<std::string>& capabilities = {"body"});
    void stopNotifications();
    void stop();

    std::string address() const;
    std::string runtimeDir() const;
    std::vector<Notification> notifications() const;
    // Waits until at least count calls were recorded; the calls then.
    std::vector<Notification> waitForNotifications(size_t count, double seconds) const;

private:
    pid_t daemon_ = -1;
    pid_t service_ = -1;
};

// Copies the built popup to its place in the bundle, as the install does.
bool copyPopupIntoBundle();
// Installs the popup with the build's install rule (cmake --install, its
// popup component), into this sandbox's private /Applications.
bool installPopup(std::string* output);
// Starts the popup as kUser, our child, with the environment env and the
// command line argv0 (a user may start it from its folder by another name).
pid_t startPopup(const std::vector<std::string>& env, const std::string& argv0 = kExecutable);
// Ends our child pid with sig; its wait status, or -1 when it did not end
// within seconds.
int endChild(pid_t pid, int sig, double seconds);
// Writes the job notification file as the local web service does: the
// time, a line feed and the text, rewriting the file in place.
bool writeNotice(const std::string& text);
// The number of captured log lines of the popup holding needle.
int popupLogCount(const std::string& needle);

}  // namespace popuptest
