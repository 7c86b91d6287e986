// The real quorixhttp daemon in the test sandbox, with the private CUPS
// scheduler (queues Q1..Q3), the host name Office (address 192.0.2.7), a
// stand-in service manager that records its arguments in /tmp/service-calls
// (one per line, "--" after each call), stand-ins for the installed daemons
// in kStandInFolder (the quorixtracking there adds "started" to
// /tmp/tracking-starts; a restart gives it 5 seconds to stop), and a free
// local port chosen through the preference localport. Requests go through
// curl. Used from the test's thread.
#pragma once

#include <string>
#include <vector>

#include "CupsScheduler.h"

namespace qxtest {

class QuorixHttpTest : public CupsSchedulerTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // curl -i (headers included) for path; extra curl arguments go first.
    std::string get(const std::string& path, const std::vector<std::string>& extra = {});
    // POST of body, headers included.
    std::string post(const std::string& path, const std::string& body);
    // Sends request as it stands on a plain connection; everything read until close.
    std::string raw(const std::string& request);
    // A request line with this exact target (no leading '/' needed).
    std::string getTarget(const std::string& target);

    // The reply texts of the server: default headers, admin download
    // headers, error page.
    static std::string page(const std::string& body, int status = 200);
    static std::string download(const std::string& body, int status = 200);
    static std::string errorPage(int status);

    struct Device {
        std::string name, id, tracking;  // tracking "" leaves ISTRACKING out
    };
    static void writeConfig(const std::vector<Device>& devices);
    static std::string config();
    // The ISTRACKING texts of the configuration file, in file order, as
    // "NAME=ISTRACKING" (absent: "NAME=").
    static std::vector<std::string> trackingStates();

    // The tracking marker file: cleared before a request, read after.
    static void clearMarker();
    static bool markerIsFresh();  // present, holding only the decimal time

    std::string serviceCalls();
    std::string trackingStarts();

    int port_ = 0;
    int pid_ = 0;
};

extern const char kDevice1[];  // "\\\\Office\\Q1"
extern const char kDevice2[];
extern const char kDevice3[];
extern const char kStandInFolder[];  // "/run/stand-ins"

}  // namespace qxtest
