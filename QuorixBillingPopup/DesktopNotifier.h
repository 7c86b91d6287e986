// DesktopNotifier: shows notices through the desktop notification service,
// org.freedesktop.Notifications on the user's session bus (sd-bus). The bus
// is the one the environment names (DBUS_SESSION_BUS_ADDRESS, else
// $XDG_RUNTIME_DIR/bus), as in the user's desktop session.
//
// Owns its bus connection. One thread uses an object.
#pragma once

#include <string>

struct sd_bus;

namespace popup {

class DesktopNotifier {
public:
    static const char* const kApplicationName;  // "Quorix Billing Popup"
    static const char* const kSummary;          // the title of every notice

    DesktopNotifier() = default;
    ~DesktopNotifier();
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    // Connects to the session bus and asks the notification service who it
    // is. False, with the reason in *why, when there is no bus or no service
    // on it; the connection is then dropped.
    bool connect(std::string* why);
    bool connected() const { return bus_ != nullptr; }
    // The bus connection's descriptor, to wait on for readability; -1 when
    // not connected.
    int fd() const;
    // The name the notification service gave when connect() succeeded.
    const std::string& serverName() const { return serverName_; }

    // Handles what the bus sent. False (and disconnected) when the bus has
    // gone away.
    bool process();

    // Shows body (plain text) as one notification, escaped first when the
    // service reads body markup. False, with the reason in *why, when it
    // could not be shown; the connection is then dropped.
    bool show(const std::string& body, std::string* why);

    void disconnect();

private:
    bool bodyMarkup(std::string* why);

    sd_bus* bus_ = nullptr;
    std::string serverName_;
};

}  // namespace popup
