// PrinterHttpHandler: the request handler of quorixhttp. It maps the request's
// resource to one of fourteen resource numbers by URL pattern (CheckResource),
// runs the operation of that number and writes the reply body
// (ProcessResource), and turns the replies to admin requests into downloads
// named quorixsupport.dat (WriteResponseHeaders).
//
// The operations, split by concern:
//   PrinterHttpHandler.cpp   resource table, dispatch, information page, download headers
//   PrinterHttpReports.cpp   the CT tracking report
//   PrinterHttpDevices.cpp   device list, device request documents, adding devices, device status
//   PrinterHttpTracking.cpp  start, stop, delete, start-or-stop, restart tracking, job notices,
//                            the marker file that wakes quorixtracking
//   PrinterHttpAdmin.cpp     diagnostics page and admin requests
//
// Who may call: CheckResource refuses (401) what HttpCallerAccess does not
// permit the caller: from other machines, device, tracking, report and
// notification requests from anywhere but the tracking server and the
// trusted addresses, diagnostics and admin requests from anywhere but the
// tracking server and the administrators' addresses; on this machine, every
// request that changes something, and every admin request, from any user
// but root. A device-status request of another local
// user lists the devices and changes none.
//
// The handler holds no state: one object serves every request of the
// listening process, and every operation runs in the forked process that
// serves one connection, on its only thread. The resource text the server
// hands in is the request's own writable buffer; CheckResource lower-cases
// its path (up to the first '?') in place and picks the resource number from
// the whole text without regard to case. The query keeps its letters: each
// operation finds the names it looks for without regard to case and takes
// the values as sent.
#pragma once

#include <vector>

#include "FileWrite.h"

#include "HttpServer.h"
#include "PrinterTypes.h"
#include "ServiceControl.h"
#include "XmlUtil.h"

class IPPPrinterManager;

// Size of the reply buffer the dispatch hands to the operations that answer
// with a short text.
#define QUORIX_REPLY_BUFFER 4096
// The device configuration file the device requests read and edit.
// Recreated after every change of the device configuration: wakes quorixtracking.
#define QUORIX_TRACKING_MARKER_FILE "oktoremove.tmp"
// The job notice for the billing popup application.
#define QUORIX_JOB_NOTIFY_FILE "/Applications/Quorix/jobnotify.res"

class PrinterHttpHandler : public HttpHandler {
public:
    PrinterHttpHandler() {}

    // Lower-cases the path of resource in place and returns the resource
    // number of the whole text (patterns matched ignoring case), -1 when
    // it holds no "/" (404), or -1 with errno EACCES when the caller may not
    // ask for it (401).
    int CheckResource(const char* resource) override;
    // Runs the operation of number and writes its reply body to fd; 0.
    int ProcessResource(int fd, int number, const char* resource, const char* body) override;
    // The download headers for "/adminrequest?" (0); otherwise -1 (default headers).
    int WriteResponseHeaders(int fd, const char* resource, int status) override;

    // The resource number of a lower-cased resource text, without the caller check.
    static int resourceNumber(const char* resource);

    // Renders the information page and the tracking report once, into
    // nothing, in the listening process: every serving process is a fork of
    // it and inherits what they need ready (library symbols bound, parser
    // state set up) instead of preparing it again for each connection.
    void prepareServingProcesses();

    // --- Tracking report (PrinterHttpReports.cpp) ---
    int getTrackingReport(int fd);

    // --- Device list and device requests (PrinterHttpDevices.cpp) ---
    // The device list reply (caller frees), or null.
    char* getPrinterXML();
    // Reads a DeviceStartStopList document into records (100 entries): -1 no
    // text or not XML, 0 no entry, else the number of entries read.
    int parseDeviceRequest(const char* text, printer_t* records);
    int addDevices(const char* body, char* reply);
    int getDeviceStatus(int fd, const char* body);

    // --- Tracking control and notifications (PrinterHttpTracking.cpp) ---
    int startTracking(const char* resource, bool start, bool remove, char* reply);
    int manageTracking(const char* body, char* reply);
    int restartTracking(const char* resource, char* reply);
    int notifyNewJob(const char* resource, char* reply);
    void notifyTrackingChange();

    // --- Diagnostics page and admin requests (PrinterHttpAdmin.cpp) ---
    void getDiagPage(int fd);
    void processAdminRequest(int fd, const char* resource);

private:
    void writeInformationPage(int fd);
};

namespace quorixhttp {

using ::writeAll;  // FileWrite.h
bool writeText(int fd, const char* text);
// Serialises the document, closes it and writes it to fd.
void writeDocument(int fd, XmlUtil& xml);
// Starts, stops or removes tracking of one device; true only when the
// device configuration file was really saved (logged otherwise).
bool setTrackingSaved(IPPPrinterManager& manager, const char* name, bool tracking, bool remove);
// The devices of the tracking list that a device request names: all of them
// for "-1", otherwise those whose name is wanted's, ignoring case (none for an
// empty name). A copy: the caller may change the configuration meanwhile.
std::vector<printer_t> devicesNamedBy(IPPPrinterManager& manager, const printer_t& wanted);
// Replaces the job notice file with text (length bytes), readable by root
// and the console user only; false (errno set) when it could not.
bool writeJobNotice(const char* text, size_t length);
// Restarts a Quorix daemon (platform::restartDaemon) after giving the old
// one its time to stop; 0 when done.
int restartQuorixService(platform::QuorixService service);
// Restarts quorixhttp itself from a detached process, after the caller has
// answered its request; connection is closed in that process.
void restartThisServiceDetached(int connection);

}  // namespace quorixhttp
