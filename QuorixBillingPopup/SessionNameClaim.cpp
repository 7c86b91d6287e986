/*
 * Connects to the user's session bus and asks for one well-known name, keeping the connection only
 * while the name is held. The caller polls fd() and calls process() when it is readable. When
 * process() fails, the connection is dropped, held() turns false, and claim() must be called
 * again.
 */
#include "SessionNameClaim.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>

namespace popup {

const char* const SessionNameClaim::kPopupName = "org.quorix.BillingPopup";

SessionNameClaim::~SessionNameClaim() { release(); }

void SessionNameClaim::release() {
    if (bus_) sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
}

int SessionNameClaim::fd() const { return bus_ ? sd_bus_get_fd(bus_) : -1; }

SessionNameClaim::Result SessionNameClaim::claim(pid_t* holder, std::string* why) {
    // Releasing first means a repeated claim never leaks an earlier connection.
    release();
    *holder = -1;
    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    if (r < 0) {
        *why = std::string("no session bus: ") + strerror(-r);
        return Result::NoBus;
    }
    // No flags: not queued behind the holder, and not to be taken over.
    r = sd_bus_request_name(bus, name_.c_str(), 0);
    // -EALREADY means this connection already owns the name, so it counts as held.
    if (r >= 0 || r == -EALREADY) {
        bus_ = bus;
        return Result::Held;
    }
    Result result = Result::NoBus;
    if (r == -EEXIST) {
        result = Result::Taken;
        sd_bus_creds* creds = nullptr;
        pid_t pid = -1;
        // If either credential lookup fails, *holder stays -1.
        if (sd_bus_get_name_creds(bus, name_.c_str(), SD_BUS_CREDS_PID, &creds) >= 0 &&
            sd_bus_creds_get_pid(creds, &pid) >= 0)
            *holder = pid;
        sd_bus_creds_unref(creds);
    } else {
        *why = "cannot claim " + name_ + " on the session bus: " + strerror(-r);
    }
    sd_bus_flush_close_unref(bus);
    return result;
}

bool SessionNameClaim::process() {
    if (!bus_) return false;
    for (;;) {
        // A positive return means one item was handled and more may wait, so the loop runs until
        // 0.
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) {
            release();
            return false;
        }
        if (r == 0) return true;
    }
}

}  // namespace popup
