// Tracking control: start, stop and delete one device, start or stop from a
// device request document, restart the tracking daemon, the job notice for
// the billing popup, and the marker file that wakes quorixtracking.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "HostNames.h"
#include "IPPPrinterManager.h"
#include "Preferences.h"
#include "PrinterHttpHandler.h"
#include "ServiceControl.h"

namespace {

// Longest device name a start, stop or delete request may carry.
const size_t kMaxRequestName = 253;

// The device name after marker, up to the first "&id=" after it (both
// found ignoring case; the name keeps its letters, as the device
// configuration matches names ignoring case); empty when the marker is
// missing or the name is longer than kMaxRequestName (a cut name could
// select another device).
std::string requestedDeviceName(const char* resource, const char* marker) {
    const char* at = resource ? strcasestr(resource, marker) : nullptr;
    if (!at) return "";
    at += strlen(marker);
    const char* end = strcasestr(at, "&id=");
    size_t length = end ? static_cast<size_t>(end - at) : strlen(at);
    if (length > kMaxRequestName) {
        Preferences::LogMsg(3, "device name too long in request, ignored");
        return "";
    }
    return std::string(at, length);
}

// How long a daemon may take to stop. The tracking daemon writes the jobs
// it already found before it ends, for up to a minute: its own bound and a
// margin (QUORIX_TRACKING_STOP_SECONDS shortens it for tests). The others
// end at once.
int stopSeconds(platform::QuorixService service) {
    if (service != platform::QuorixService::Tracking) return 30;
    const char* shorter = getenv("QUORIX_TRACKING_STOP_SECONDS");
    int seconds = shorter ? atoi(shorter) : 0;
    return seconds > 0 ? seconds : 75;
}

void copyReply(char* reply, const char* text) { snprintf(reply, QUORIX_REPLY_BUFFER, "%s", text); }

}  // namespace

int PrinterHttpHandler::startTracking(const char* resource, bool start, bool remove, char* reply) {
    std::string name = requestedDeviceName(resource, remove ? "?name=" : "?devicename=");
    char computerName[256];
    memset(computerName, 0, sizeof computerName);
    Preferences::getComputerName(computerName, -1);
    bool ok;
    {
        IPPPrinterManager manager(computerName, "");
        // An empty name matches no device (and is logged as such).
        ok = quorixhttp::setTrackingSaved(manager, name.c_str(), start, remove);
    }
    if (remove)
        copyReply(reply, ok ? "<reply status=\"1\"></reply>" : "<reply status=\"0\" error=\"failed to delete\"></reply>");
    else
        copyReply(reply, ok ? "SUCCESS\n\n<!--DataRequestEnd--><!--DataRequestEnd-->"
                            : "FAILED\n\n<!--DataRequestEnd--><!--DataRequestEnd-->");
    notifyTrackingChange();
    return 1;
}

int PrinterHttpHandler::manageTracking(const char* body, char* reply) {
    copyReply(reply, "FAIL\n\n<--DataRequestEnd-->");
    std::vector<printer_t> requested(QUORIX_MAX_PRINTERS);
    int k = parseDeviceRequest(body, requested.data());
    if (k > 0) {
        char computerName[256];
        memset(computerName, 0, sizeof computerName);
        Preferences::getComputerName(computerName, -1);
        IPPPrinterManager manager(computerName, "");
        const printer_t& wanted = requested[0];
        // "-1" names every device of the tracking list.
        bool all = strcmp(wanted.name, "-1") == 0;
        for (const printer_t& device : quorixhttp::devicesNamedBy(manager, wanted)) {
            if (quorixhttp::setTrackingSaved(manager, all ? device.name : wanted.name, wanted.tracked, false))
                copyReply(reply, "SUCCESS\n\n<--DataRequestEnd-->");
        }
    }
    notifyTrackingChange();
    return 1;
}

namespace quorixhttp {

bool writeJobNotice(const char* text, size_t length) {
    // A new file each time, put in place by a rename: a reader allowed the
    // last notice (an earlier console user) keeps nothing open on the next.
    // Nothing is ever written through a link found at either name.
    char temporary[] = QUORIX_JOB_NOTIFY_FILE ".XXXXXX";
    int fd = mkostemp(temporary, O_CLOEXEC);
    if (fd < 0) return false;
    bool written = quorixhttp::writeAll(fd, text, length);
    // Read by the billing popup, which runs as the console user: the
    // notice is that user's, and root's, and nobody else's.
    uid_t reader = 0;
    if (written && platform::consoleUserId(&reader) && reader != 0)
        written = fchown(fd, reader, 0) == 0 && fchmod(fd, 0400) == 0;
    else if (written)
        written = fchmod(fd, 0600) == 0;
    written = close(fd) == 0 && written;
    if (written) written = rename(temporary, QUORIX_JOB_NOTIFY_FILE) == 0;
    if (!written) {
        int saved = errno;
        unlink(temporary);
        errno = saved;
    }
    return written;
}

int restartQuorixService(platform::QuorixService service) {
    // The new daemon may start only after the old one ended: it holds the
    // lock file and the port.
    return platform::restartDaemon(service, stopSeconds(service));
}

void restartThisServiceDetached(int connection) {
    // The restart ends every process of this service, the one that asks for
    // it too: it runs from a process of its own, outside this one's session,
    // which the restart does not signal.
    pid_t child = fork();
    if (child < 0) {
        Preferences::LogMsg(3, "restart of QuorixHttpService failed: no process (%d)", errno);
        return;
    }
    if (child == 0) {
        setsid();
        pid_t restarter = fork();
        if (restarter != 0) _exit(restarter < 0 ? 1 : 0);
        // The connection is answered and closes with the serving process.
        if (connection >= 0) close(connection);
        int status = restartQuorixService(platform::QuorixService::Http);
        if (status != 0) Preferences::LogMsg(3, "restart of QuorixHttpService failed (%d)", status);
        _exit(status == 0 ? 0 : 1);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace quorixhttp

int PrinterHttpHandler::restartTracking(const char* /*resource*/, char* reply) {
    Preferences::LogMsg(3, "initiated restart tracking\n");
    int status = quorixhttp::restartQuorixService(platform::QuorixService::Tracking);
    Preferences::LogMsg(6, "stop existing tracking\n");
    if (status != 0) Preferences::LogMsg(3, "failed to restart the tracking service (%d)", status);
    Preferences::LogMsg(6, "restart tracking complete\n");
    // A tracking server looks for the text of success; a failure says so instead.
    copyReply(reply, status == 0 ? "\r\n\r\nTracking Service Restarted Successfully\r\n\r\n"
                                 : "\r\n\r\nTracking Service Restart Failed\r\n\r\n");
    return 1;
}

int PrinterHttpHandler::notifyNewJob(const char* resource, char* reply) {
    const char* query = resource ? strchr(resource, '?') : nullptr;
    query = query ? query + 1 : "";
    char text[512];
    memset(text, 0, sizeof text);
    int n = snprintf(text, sizeof text, "%ld\n%s", static_cast<long>(time(nullptr)), query);
    size_t length = n < 0 ? 0 : (static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
    Preferences::LogMsg(3, "new job notification from server");

    bool written = quorixhttp::writeJobNotice(text, length);
    if (!written) Preferences::LogMsg(3, "failed to write job notify file (%d)", errno);
    snprintf(reply, QUORIX_REPLY_BUFFER, "<response status=\"%d\" error=></response>", written ? 1 : 0);
    return 1;
}

void PrinterHttpHandler::notifyTrackingChange() {
    Preferences::LogMsg(6, "notify track server of changes");
    char now[32];
    int n = snprintf(now, sizeof now, "%ld", static_cast<long>(time(nullptr)));
    char path[256];
    snprintf(path, sizeof path, "%s" QUORIX_TRACKING_MARKER_FILE, QUORIX_CUPS_SPOOL_FOLDER);
    unlink(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        Preferences::LogMsg(3, "failed to notify of tracking change (%d)", errno);
        return;
    }
    quorixhttp::writeAll(fd, now, n > 0 ? static_cast<size_t>(n) : 0);
    close(fd);
}
