/*
 * Shows notices through the session bus notification service. connect opens the user bus, sets a
 * five-second call timeout and keeps the name that GetServerInformation returns. show asks for the
 * capabilities again on every call and escapes the body when "body-markup" is listed, then sends
 * Notify. Any failed bus call drops the connection, so the caller must connect again. fd and
 * process let an event loop wait on the bus and then drain everything queued.
 */
#include "DesktopNotifier.h"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>

#include "NoticeText.h"

namespace popup {
namespace {

const char kService[] = "org.freedesktop.Notifications";
const char kObject[] = "/org/freedesktop/Notifications";
const char kInterface[] = "org.freedesktop.Notifications";
const char kIcon[] = "printer";
// A service that does not answer within this time counts as absent.
const uint64_t kCallTimeoutUs = 5 * 1000 * 1000;

// Uses the service's error name and message when the service replied with an error; otherwise it
// uses the text of the negative return code, negated.
std::string reason(const sd_bus_error& error, int code) {
    if (sd_bus_error_is_set(&error)) return std::string(error.name) + ": " + (error.message ? error.message : "");
    return strerror(code < 0 ? -code : code);
}

}  // namespace

const char* const DesktopNotifier::kApplicationName = "Quorix Billing Popup";
const char* const DesktopNotifier::kSummary = "Quorix print job";

DesktopNotifier::~DesktopNotifier() { disconnect(); }

// Flushes queued output before closing. When nothing is connected, it only clears the server name.
void DesktopNotifier::disconnect() {
    if (bus_) sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
    serverName_.clear();
}

int DesktopNotifier::fd() const { return bus_ ? sd_bus_get_fd(bus_) : -1; }

bool DesktopNotifier::connect(std::string* why) {
    disconnect();
    int r = sd_bus_open_user(&bus_);
    if (r < 0) {
        bus_ = nullptr;
        *why = std::string("no session bus: ") + strerror(-r);
        return false;
    }
    sd_bus_set_method_call_timeout(bus_, kCallTimeoutUs);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call_method(bus_, kService, kObject, kInterface, "GetServerInformation", &error, &reply, "");
    const char* name = nullptr;
    // Reads only the first string of the reply, the server name; the fields after it are left
    // unread.
    if (r >= 0) r = sd_bus_message_read(reply, "s", &name);
    if (r < 0) {
        *why = "no notification service: " + reason(error, r);
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        disconnect();
        return false;
    }
    // Copies the name, which points into the reply, before the reply is released.
    serverName_ = name ? name : "";
    sd_bus_message_unref(reply);
    return true;
}

bool DesktopNotifier::process() {
    if (!bus_) return false;
    for (;;) {
        // A positive result means one message was handled and more may wait, so the loop runs
        // until 0 (the queue is empty). A negative result means the connection is broken.
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) {
            disconnect();
            return false;
        }
        if (r == 0) return true;
    }
}

bool DesktopNotifier::bodyMarkup(std::string* why) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, kService, kObject, kInterface, "GetCapabilities", &error, &reply, "");
    char** capabilities = nullptr;
    if (r >= 0) r = sd_bus_message_read_strv(reply, &capabilities);
    bool markup = false;
    if (r < 0) {
        *why = reason(error, r);
    } else {
        for (char** c = capabilities; c && *c; ++c) markup = markup || strcmp(*c, "body-markup") == 0;
    }
    // The string array belongs to the caller: each string and the array itself are freed, and both
    // loops skip a null array.
    for (char** c = capabilities; c && *c; ++c) free(*c);
    free(capabilities);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    // A failed capabilities query disconnects; show then finds bus_ null and returns false with
    // *why already set.
    if (r < 0) disconnect();
    return markup;
}

bool DesktopNotifier::show(const std::string& body, std::string* why) {
    if (!bus_) {
        *why = "not connected";
        return false;
    }
    bool markup = bodyMarkup(why);
    if (!bus_) return false;
    std::string text = markup ? markupEscaped(body) : body;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
    int r = sd_bus_call_method(bus_, kService, kObject, kInterface, "Notify", &error, &reply, "susssasa{sv}i",
                               kApplicationName, 0u, kIcon, kSummary, text.c_str(), 0, 0, -1);
    // In the call above, replaces_id 0 asks for a new notification, the two 0s are the element
    // counts of the empty actions array and the empty hints dictionary, and -1 leaves the expiry
    // to the server.
    if (r < 0) *why = reason(error, r);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    if (r < 0) disconnect();
    return r >= 0;
}

}  // namespace popup
