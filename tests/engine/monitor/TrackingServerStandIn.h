// The tracking server as the client sees it, for tests: a real HTTP server on
// 127.0.0.1 (LoopbackHttpServer) that records every request and answers as
// told (200 with a body, another status, silence longer than the client
// waits, or closing at once), plus the bodies the real server answers with
// and the paths it is asked on. Used from the test's thread only.
#pragma once

#include <string>
#include <vector>

#include "LoopbackHttpServer.h"
#include "TrackingServer.h"

namespace qxtest {

class TrackingServerStandIn : public LoopbackHttpServer {
public:
    using LoopbackHttpServer::LoopbackHttpServer;

    // Longer than HttpClient waits for a reply (readTimeoutSeconds, 5 s).
    static constexpr double kLongerThanClientWaits = 6;

    void acceptRegistration() { replyWith(200, ""); }
    void answerDevices(const std::string& deviceInfos) { replyWith(200, deviceList(deviceInfos)); }
    void answerPaperSizes(const std::string& body) { replyWith(200, body); }
    void answerStatus(int status, const std::string& body = "") { replyWith(status, body); }
    void fallSilent() { staySilent(kLongerThanClientWaits); }

    // A SyncDevices reply: <DEVICELIST> around the given DeviceInfo elements.
    static std::string deviceList(const std::string& deviceInfos) {
        return "<?xml version=\"1.0\"?><DEVICELIST>" + deviceInfos + "</DEVICELIST>";
    }
    // One DeviceInfo element; attributes given as nullptr are left out.
    static std::string deviceInfo(const char* name, const char* dbid, const char* trackingStatus,
                                  const char* processFlags = nullptr) {
        std::string text = "<DeviceInfo";
        if (name) text += std::string(" Name=\"") + name + "\"";
        if (dbid) text += std::string(" DBID=\"") + dbid + "\"";
        if (trackingStatus) text += std::string(" TrackingStatus=\"") + trackingStatus + "\"";
        if (processFlags) text += std::string(" PROCESSFLAGS=\"") + processFlags + "\"";
        return text + " />";
    }

    // The recorded requests whose path is exactly path.
    std::vector<RecordedRequest> requestsTo(const std::string& path) {
        std::vector<RecordedRequest> found;
        for (const auto& request : requests())
            if (request.path == path) found.push_back(request);
        return found;
    }
};

}  // namespace qxtest
