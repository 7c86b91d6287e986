// Diagnostics page and admin requests: job report, reading a log file or
// listing a folder, removing a file, restarting a service or stopping the
// billing popup, setting a preference, and the computer's names.
#include <dirent.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <cctype>
#include <string>
#include <vector>

#include "HostNames.h"
#include "IPPPrinterManager.h"
#include "Preferences.h"
#include "PrinterHttpAdminFiles.h"
#include "PrinterHttpHandler.h"
#include "ProcessStop.h"
#include "ProcessTable.h"
#include "ServiceControl.h"

namespace {

// Reply of every request that sends no report of its own; complete() writes it without the
// literal's terminating zero, hence sizeof minus one.
const char kComplete[] = "operation complete";
const char kRestartFailed[] = "operation failed";

// The billing popup's program file.
const char kPopupProgram[] = "/Applications/Quorix/QuorixBillingPopup.app/Contents/MacOS/JavaApplicationStub";

// Longest set-preference name, and value.
const size_t kMaxPreferenceName = 63;
// Checked in setPreference after the name is lower-cased. A longer name or value sets nothing, but
// the reply is still the completion text.
const size_t kMaxPreferenceValue = 1023;

// Served by getDiagPage. Each link asks for confirmation and then opens
// "adminrequest?exec=<kind>&arg=<escaped text field>" in a small window. The job list and computer
// name links send an empty arg, which processAdminRequest treats as none. The six exec values
// match the six texts of kAdminRequests.
const char kDiagPage[] =
    "<html>\n"
    "<head>\n"
    "<script language=javascript>\n"
    "function admmode(req, obj)\n"
    "{\n"
    "\tvar ans = confirm(\"are you sure to perform the operation?\");\n"
    "\tif (ans) \n"
    "\t{\n"
    "\t\tvar strreq;\n"
    "\t\tif (obj != null)\n"
    "\t\t\tstrreq =\"adminrequest?exec=\" + req + \"&arg=\" + escape(obj.value);\n"
    "\t\telse\n"
    "\t\t\tstrreq =\"adminrequest?exec=\" + req + \"&arg=\";\n"
    "var win = window.open(strreq, 'output', "
    "'toolbar=0,location=0,status=0,width=5,height=5,resizable=0,menubar=0');\n"
    "\t}\n"
    "}\n"
    "</script>\n"
    "</head>\n"
    "<body>\n"
    "<b>Quorix Admin Mode (for support only)</b><br><br>\n"
    "<table bgColor=black cellspacing=2 cellpadding=10>\n"
#define QX_SEPARATOR "<tr><td bgColor=lightgrey height=1></td></tr>"
    "<tr bgColor=\"white\"><td><input type=\"text\" name=\"fldEvt\" id=\"fldEvt\" size=25/></td></tr>" QX_SEPARATOR
    "<tr bgColor=white><td><a href=\"javascript:admmode('logfile', fldEvt);\">Log File</a><br>" QX_SEPARATOR
    "<tr bgColor=\"white\"><td><a href=\"javascript:admmode('restart', fldEvt);\">Restart Service</a></td></tr>"
    QX_SEPARATOR
    "<tr bgColor=white><td><a href=\"javascript:admmode('joblist', null);\">Job List</a><br>" QX_SEPARATOR
    "<tr bgColor=white><td><a href=\"javascript:admmode('setpref', fldEvt);\">Set Preference</a><br>" QX_SEPARATOR
    "<tr bgColor=white><td><a href=\"javascript:admmode('comp', null);\">Computer Name</a><br>" QX_SEPARATOR
    "<tr bgColor=white><td><a href=\"javascript:admmode('removeconfig', fldEvt);\">Remove Config</a><br>"
    QX_SEPARATOR
    "</body></html>";
#undef QX_SEPARATOR

// Other stands for any resource that matches none of the kAdminRequests texts; processAdminRequest
// answers it with the completion text alone.
enum class AdminKind { JobList, LogFile, RemoveConfig, Restart, SetPreference, ComputerNames, Other };

struct AdminRequestText {
    const char* text;
    AdminKind kind;
};

// Each text is looked for anywhere in the resource, ignoring case, in this order; the first one
// found decides the kind.
const AdminRequestText kAdminRequests[] = {
    {"/adminrequest?exec=joblist", AdminKind::JobList},
    {"/adminrequest?exec=logfile", AdminKind::LogFile},
    {"/adminrequest?exec=removeconfig", AdminKind::RemoveConfig},
    {"/adminrequest?exec=restart", AdminKind::Restart},
    {"/adminrequest?exec=setpref", AdminKind::SetPreference},
    {"/adminrequest?exec=comp", AdminKind::ComputerNames},
};

// The query keeps its letters: the request is told ignoring case.
AdminKind kindOf(const char* resource) {
    // Example: "/adminrequest?exec=logfile&arg=/var/log" contains the second text, so it is
    // LogFile; a resource containing none of the texts is Other.
    for (const auto& r : kAdminRequests)
        if (strcasestr(resource, r.text)) return r.kind;
    return AdminKind::Other;
}

void complete(int fd) { quorixhttp::writeAll(fd, kComplete, sizeof kComplete - 1); }

void sendJobList(int fd) {
    // The manager is built with empty names, and its job report is written to the client
    // unchanged.
    IPPPrinterManager manager("", "");
    std::string report = manager.getJobList();
    quorixhttp::writeAll(fd, report.data(), report.size());
}

// The argument must be an absolute path that openAdminPath accepts. A folder is answered with a
// list of its entries, and a regular file is streamed in 1024-byte blocks. A refused path gets a
// log line and the completion text.
void sendLogFile(int fd, const char* argument) {
    quorixhttp::AdminPath found;
    if (!quorixhttp::openAdminPath(argument, &found)) {
        Preferences::LogMsg(6, "admin request: %s not readable here", argument);
        complete(fd);
        return;
    }
    if (found.folder) {
        // On success fdopendir takes over found.fd and closedir closes it later, so only the
        // failure branch closes the descriptor itself.
        DIR* folder = fdopendir(found.fd);
        if (!folder) {
            close(found.fd);
            complete(fd);
            return;
        }
        std::string listing;
        while (dirent* entry = readdir(folder)) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
            // Each line is the argument as sent, then "/", then the entry name. For example,
            // argument "/var/log" with entry "system.log" gives "/var/log/system.log\r\n".
            listing += std::string(argument) + "/" + entry->d_name + "\r\n";
        }
        closedir(folder);
        quorixhttp::writeAll(fd, listing.data(), listing.size());
        return;
    }
    char block[1024];
    for (;;) {
        memset(block, 0, sizeof block);
        ssize_t n = read(found.fd, block, sizeof block);
        // The loop ends at end of file, on a read error, or when a write to the client fails; the
        // file is closed in every case.
        if (n <= 0) break;
        if (!quorixhttp::writeAll(fd, block, static_cast<size_t>(n))) break;
    }
    close(found.fd);
}

// Kept lock and state files are refused first. Otherwise a plain name is removed from
// /Applications/Quorix, and from /tmp only when this process's user owns it there. The reply is
// the completion text whatever was removed.
void removeConfig(int fd, const char* argument) {
    // Names of at most 234 characters: with "/Applications/Quorix/" in
    // front, the removal path stays within 256 bytes.
    if (quorixhttp::isKeptFile(argument)) {
        Preferences::LogMsg(3, "admin request: %s is kept, nothing removed", argument);
    } else if (quorixhttp::isPlainFileName(argument, 234)) {
        quorixhttp::removeFromFolder("/Applications/Quorix", argument, false);
        quorixhttp::removeFromFolder("/tmp", argument, true);
    } else {
        Preferences::LogMsg(3, "admin request: %s is no plain file name, nothing removed", argument);
    }
    complete(fd);
}

// The names a restart request may give, each found anywhere in the
// argument and ignoring case: the service names and the daemons' program
// names (the one contains the other).
struct RestartName {
    const char* name;
    platform::QuorixService service;
};
// Checked in this order, and the first name contained in the argument is chosen; for example
// "QuorixAgentService" selects Agent.
const RestartName kRestartNames[] = {
    {"quorixtracking", platform::QuorixService::Tracking},
    {"quorixagent", platform::QuorixService::Agent},
    {"quorixhttp", platform::QuorixService::Http},
};

// "operation failed: " and why; the level-3 line says the same.
void restartFailed(int fd, const std::string& why) {
    Preferences::LogMsg(3, "admin request: restart failed: %s", why.c_str());
    std::string reply = std::string(kRestartFailed) + ": " + why;
    quorixhttp::writeAll(fd, reply.data(), reply.size());
}

// The success reply is built first. The popup branch signals matching processes and reports
// success however many it stopped. Any other argument must name a service from kRestartNames. The
// web service itself is restarted detached, after its reply has been sent.
void restartService(int fd, const char* argument) {
    std::string reply;
    // The success reply is the completion text eleven times in a row, with no separator.
    for (int i = 0; i < 11; ++i) reply += kComplete;
    if (strcasestr(argument, "QuorixBillingPopup")) {
        // Only this installation's popup: processes in this mount namespace
        // that run its program file, never a process that merely names the
        // file (a viewer of it, another user's program).
        Preferences::LogMsg(6, "command: stop %s", kPopupProgram);
        std::vector<pid_t> popups;
        platform::findProcessesRunning(platform::kAnyUser, kPopupProgram, &popups);
        // The count is only logged; stopping no process at all still ends with the success reply.
        int stopped = platform::signalProcesses(popups, SIGTERM);
        Preferences::LogMsg(6, "stopped %d billing popup processes", stopped);
    } else {
        const RestartName* chosen = nullptr;
        for (const auto& s : kRestartNames)
            if (!chosen && strcasestr(argument, s.name)) chosen = &s;
        if (!chosen) {
            restartFailed(fd, "no service named " + std::string(argument) +
                                  " (QuorixTrackingService, QuorixHttpService, QuorixAgentService,"
                                  " QuorixBillingPopup)");
            return;
        }
        Preferences::LogMsg(6, "command: restart %s", platform::serviceUnit(chosen->service));
        if (chosen->service == platform::QuorixService::Http) {
            // Restarting this very service ends this process too: the reply
            // goes out whole first.
            quorixhttp::writeAll(fd, reply.data(), reply.size());
            // Closing the write side ends the reply for the client before the restart begins; the
            // descriptor is then handed to the detached restart.
            shutdown(fd, SHUT_WR);
            quorixhttp::restartThisServiceDetached(fd);
            Preferences::LogMsg(6, "command done");
            return;
        }
        // A nonzero status fails the request, and the reply carries the number, e.g. "... did not
        // restart (1)". Zero falls through to the shared success reply.
        int status = quorixhttp::restartQuorixService(chosen->service);
        if (status != 0) {
            restartFailed(fd, std::string(platform::serviceUnit(chosen->service)) + " did not restart (" +
                                  std::to_string(status) + ")");
            return;
        }
    }
    Preferences::LogMsg(6, "command done");
    quorixhttp::writeAll(fd, reply.data(), reply.size());
}

// The argument is split at its first '='. For example, "MachineName=Lab 4" gives name
// "machinename" and value "Lab 4", and "a=b=c" gives "a" and "b=c". Without an '=' the whole
// argument is the name and the value is empty.
void setPreference(int fd, const char* argument) {
    const char* equals = strchr(argument, '=');
    std::string name = equals ? std::string(argument, static_cast<size_t>(equals - argument)) : argument;
    // The keys are lower-case names; the value is kept as sent.
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::string value = equals ? equals + 1 : "";
    Preferences::LogMsg(3, "setting pref %s=%s", name.c_str(), value.c_str());
    // The checks run in order and at most one message is logged; the client gets the completion
    // text in every case.
    if (name.empty()) {
        Preferences::LogMsg(3, "preference not set: no name");
    } else if (name.size() > kMaxPreferenceName || value.size() > kMaxPreferenceValue) {
        Preferences::LogMsg(3, "preference name or value too long, not set");
    } else if (!Preferences().setValue(QUORIX_SECTION, name.c_str(), value.c_str())) {
        Preferences::LogMsg(3, "preference %s not set", name.c_str());
    }
    complete(fd);
}

// "label value\n\r\n" as a command's first output line gave it; a command
// that printed nothing gave the label alone.
void appendCommandLine(std::string* out, const char* label, const std::string& value) {
    *out += label;
    // Example: label "UserName: " with value "alice" gives "UserName: alice\n\r\n", and with an
    // empty value it gives "UserName: \r\n".
    if (!value.empty()) *out += value + "\n";
    *out += "\r\n";
}

// Four names come through appendCommandLine. Three more lines come from gethostname, the
// preferences' computer name and the IP address. Everything is gathered into one string and
// written once.
void sendComputerNames(int fd) {
    std::string out;
    appendCommandLine(&out, "UserName: ", platform::consoleUser());
    appendCommandLine(&out, "ComputerName: ", platform::computerName());
    appendCommandLine(&out, "HostName: ", platform::hostName());
    appendCommandLine(&out, "LocalHostName: ", platform::localHostName());

    char host[1024];
    memset(host, 0, sizeof host);
    // The buffer is zeroed and gethostname gets one byte less than its size, so the name stays
    // zero-terminated even when it is cut.
    gethostname(host, sizeof host - 1);
    out += std::string("UnixHostName: ") + host + "\r\n";

    char name[256];
    memset(name, 0, sizeof name);
    Preferences::getComputerName(name, -1);
    out += std::string("getComputerName: ") + name + "\r\n";

    char address[64];
    memset(address, 0, sizeof address);
    Preferences::getIpAddress(address, false);
    out += std::string("IPAddress: ") + address + "\r\n";
    quorixhttp::writeAll(fd, out.data(), out.size());
}

}  // namespace

// Written without the literal's terminating zero.
void PrinterHttpHandler::getDiagPage(int fd) { quorixhttp::writeAll(fd, kDiagPage, sizeof kDiagPage - 1); }

// Handles resource number 14. CheckResource lower-cased only the path, so the query keeps its
// letters, and kindOf matches the kind while ignoring case.
void PrinterHttpHandler::processAdminRequest(int fd, const char* resource) {
    if (!resource) resource = "";
    const char* arg = strcasestr(resource, "&arg=");
    // The argument is everything after the first "&arg=", found ignoring case. An empty value, as
    // the job list and computer name links send, counts as no argument.
    const char* argument = arg && arg[5] ? arg + 5 : nullptr;

    // Kinds that need no argument are answered here. The four argument-taking kinds fall through
    // to the checks below.
    switch (kindOf(resource)) {
    case AdminKind::JobList: sendJobList(fd); return;
    case AdminKind::ComputerNames: sendComputerNames(fd); return;
    case AdminKind::Other: complete(fd); return;
    default: break;
    }
    // With no argument, each argument-taking kind gets only the completion text; only
    // set-preference logs why.
    if (!argument) {
        if (kindOf(resource) == AdminKind::SetPreference) Preferences::LogMsg(3, "preference not set: no name");
        complete(fd);
        return;
    }
    switch (kindOf(resource)) {
    case AdminKind::LogFile: sendLogFile(fd, argument); break;
    case AdminKind::RemoveConfig: removeConfig(fd, argument); break;
    case AdminKind::Restart: restartService(fd, argument); break;
    case AdminKind::SetPreference: setPreference(fd, argument); break;
    default: complete(fd); break;
    }
}
