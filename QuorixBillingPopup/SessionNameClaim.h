// SessionNameClaim: holds a well-known name on the user's session bus so
// that one popup runs per desktop session. The name is requested without
// queueing and without letting anyone replace the holder: the first copy
// that asks keeps it for as long as its connection lives, every later copy
// is told that it is taken.
//
// Owns its bus connection (apart from the notifier's, which comes and goes
// with the notification service). One thread uses an object.
#pragma once

#include <sys/types.h>

#include <string>

struct sd_bus;

namespace popup {

class SessionNameClaim {
public:
    static const char* const kPopupName;  // "org.quorix.BillingPopup"

    enum class Result { Held, Taken, NoBus };

    explicit SessionNameClaim(const std::string& name = kPopupName) : name_(name) {}
    ~SessionNameClaim();
    SessionNameClaim(const SessionNameClaim&) = delete;
    SessionNameClaim& operator=(const SessionNameClaim&) = delete;

    // Connects to the session bus and asks for the name. Taken when another
    // connection holds it (its process id in *holder, -1 when the bus does
    // not tell); NoBus, with the reason in *why, when there is no bus. Only
    // Held keeps the connection.
    Result claim(pid_t* holder, std::string* why);
    bool held() const { return bus_ != nullptr; }
    // The connection's descriptor, to wait on for readability; -1 when the
    // name is not held.
    int fd() const;
    // Handles what the bus sent. False (name no longer held) when the bus
    // has gone away, and the name with it.
    bool process();

private:
    void release();

    std::string name_;
    sd_bus* bus_ = nullptr;
};

}  // namespace popup
