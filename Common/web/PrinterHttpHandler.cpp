// Resource table, dispatch, information page and download headers of the
// printer handler.
#include "PrinterHttpHandler.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DeamonHelper.h"
#include "DeviceConfigFile.h"
#include "HttpCallerAccess.h"
#include "IPPPrinterManager.h"
#include "Preferences.h"
#include "TextEscape.h"

namespace quorixhttp {

// The text must be zero-terminated; the result is writeAll's.
bool writeText(int fd, const char* text) { return writeAll(fd, text, strlen(text)); }

// The document is closed before the write. A null string writes nothing, and a non-null one is
// released with free.
void writeDocument(int fd, XmlUtil& xml) {
    char* text = xml.toString();
    xml.close();
    if (text) {
        writeText(fd, text);
        free(text);
    }
}

// "-1" selects every tracking device and an empty name selects none. Any other name selects the
// devices whose names equal it, ignoring case.
std::vector<printer_t> devicesNamedBy(IPPPrinterManager& manager, const printer_t& wanted) {
    bool all = strcmp(wanted.name, "-1") == 0;
    std::vector<printer_t> named;
    manager.forEachTrackingDevice([&](const printer_t& device) {
        if (all || (wanted.name[0] && strcasecmp(wanted.name, device.name) == 0)) named.push_back(device);
    });
    return named;
}

// Success needs both the manager's success and a changed stamp on the configuration file. An
// unchanged stamp counts as a failed save.
bool setTrackingSaved(IPPPrinterManager& manager, const char* name, bool tracking, bool remove) {
    auto before = DeviceConfigStamp::of(QUORIX_DEVICE_CONFIG_FILE);
    if (!manager.setDeviceTracking(name, tracking, remove)) return false;
    if (before.sameVersionAs(DeviceConfigStamp::of(QUORIX_DEVICE_CONFIG_FILE))) {
        Preferences::LogMsg(3, "failed to save the device configuration");
        return false;
    }
    return true;
}

}  // namespace quorixhttp

namespace {

struct ResourcePattern {
    const char* pattern;
    int number;
};

// Tested in this order; the first pattern found anywhere in the text decides.
const ResourcePattern kResources[] = {
    {"/getallclientdevices?", 2},
    {"/getdevicedetails?", 3},
    {"/adddevices?", 5},
    {"/deletedevice?", 6},
    {"/pwtstopclienttracking.pwt?", 7},
    {"/pwtstartorstopclienttracking.pwt?", 9},
    {"/pwtstartclienttracking.pwt?", 8},
    {"/getctreport?", 10},
    {"/pwtgetclientdevicestatus.pwt?", 4},
    {"/changenotify?", 11},
    {"/activitynotify?", 12},
    {"/quorixdiagnostics?", 13},
    {"/adminrequest?", 14},
};

}  // namespace

// strstr is case-sensitive, so CheckResource passes a lower-cased copy. A text matching no pattern
// gets 1 (the information page) when it has a '/', else -1. Example: "/quorixdiagnostics?x" gives
// 13 and "/index.html" gives 1.
int PrinterHttpHandler::resourceNumber(const char* resource) {
    if (!resource) return -1;
    for (const auto& r : kResources)
        if (strstr(resource, r.pattern)) return r.number;
    return strchr(resource, '/') ? 1 : -1;
}

// Returns the resource number, or -1 with errno ENOENT for an unknown resource, or refuse()'s
// value when the caller's access does not cover that number.
int PrinterHttpHandler::CheckResource(const char* resource) {
    if (!resource) return -1;
    // The patterns are looked for in a lower-cased copy of the whole text;
    // in the text itself (the request's own writable buffer) only the path
    // is lower-cased, so that the server and the operations see the path
    // as before while names and values in the query keep their letters
    // (document names of job notices, preference values, file names).
    std::string lowered(resource);
    for (char& c : lowered) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // Writes through const_cast into the caller's buffer, stopping at the first '?'.
    for (char* p = const_cast<char*>(resource); *p && *p != '?'; ++p)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    int number = resourceNumber(lowered.c_str());
    if (number < 0) {
        errno = ENOENT;
        return -1;
    }
    if (!HttpCallerAccess::permitsCurrentPeer(HttpCallerAccess::accessOfResource(number)))
        return HttpCallerAccess::refuse();
    return number;
}

// Numbers 1 to 4, 10, 13 and 14 write their own replies and return at once. The others fill the
// reply buffer, which is written below; an unknown number gets "Feature Not Implemented". Always
// returns 0.
int PrinterHttpHandler::ProcessResource(int fd, int number, const char* resource, const char* body) {
    char reply[QUORIX_REPLY_BUFFER];
    memset(reply, 0, sizeof reply);

    switch (number) {
    case 1:
        writeInformationPage(fd);
        return 0;
    case 2:
    case 3: {
        char* text = getPrinterXML();
        if (text) {
            quorixhttp::writeText(fd, text);
            free(text);
        } else {
            quorixhttp::writeAll(fd, "failed", 6);
        }
        return 0;
    }
    case 4: getDeviceStatus(fd, body); return 0;
    case 10: getTrackingReport(fd); return 0;
    case 13: getDiagPage(fd); return 0;
    case 14: processAdminRequest(fd, resource); return 0;
    case 5: addDevices(body, reply); break;
    case 6: startTracking(resource, false, true, reply); break;
    case 7: startTracking(resource, false, false, reply); break;
    case 8: startTracking(resource, true, false, reply); break;
    case 9: manageTracking(body, reply); break;
    case 11: restartTracking(resource, reply); break;
    case 12: notifyNewJob(resource, reply); break;
    default: snprintf(reply, sizeof reply, "%s", "Feature Not Implemented"); break;
    }
    // Keeps the reply terminated even if a handler filled every byte.
    reply[sizeof reply - 1] = '\0';
    quorixhttp::writeText(fd, reply);
    return 0;
}

// Both pages are written to /dev/null and the output is discarded; nothing happens if /dev/null
// cannot be opened.
void PrinterHttpHandler::prepareServingProcesses() {
    int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink < 0) return;
    writeInformationPage(sink);
    getTrackingReport(sink);
    close(sink);
}

// Only admin requests get these headers; anything else returns -1. Every admin reply is offered as
// the download quorixsupport.dat, with "OK" whatever the status.
int PrinterHttpHandler::WriteResponseHeaders(int fd, const char* resource, int status) {
    if (!resource || !strstr(resource, "/adminrequest?")) return -1;
    char headers[1024];
    int n = snprintf(headers, sizeof headers,
                     "HTTP/1.1 %d OK\r\nServer: QuorixWeb v0.1\r\nContent-Type: application/octet-stream\r\n"
                     "Content-Disposition: attachment; filename=%s\r\n\r\n",
                     status, "quorixsupport.dat");
    // snprintf returns the length before cutting, so the write is limited to what fits in the
    // buffer.
    if (n > 0) quorixhttp::writeAll(fd, headers, static_cast<size_t>(n) < sizeof headers ? n : sizeof headers - 1);
    return 0;
}

// Each value is HTML-escaped before it is written. The buffer is zeroed before each read, and a
// missing key reads as "".
void PrinterHttpHandler::writeInformationPage(int fd) {
    Preferences prefs;
    char value[256];
    memset(value, 0, sizeof value);
    auto line = [fd](const char* label, const char* text) {
        std::string out = std::string(label) + quorix::htmlEscape(text) + "<br>";
        quorixhttp::writeAll(fd, out.data(), out.size());
    };

    line("Teskren Tracking Client (MAC OS X) ", QUORIX_VERSION);
    prefs.getValue(QUORIX_SECTION, "machinename", value, "");
    line("MachineName: ", value);
    memset(value, 0, sizeof value);
    Preferences::getComputerName(value, -1);
    line("ComputerName: ", value);
    memset(value, 0, sizeof value);
    prefs.getValue(QUORIX_SECTION, "computerid", value, "");
    line("CompId: ", value);
    memset(value, 0, sizeof value);
    Preferences::getIpAddress(value, false);
    line("IpAddress: ", value);
    memset(value, 0, sizeof value);
    prefs.getValue(QUORIX_SECTION, "forceusername", value, "");
    line("ForceUser: ", value);
}
