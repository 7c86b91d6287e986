// The CT tracking report: this computer, its web-service port and version,
// and every device of the device configuration file with its tracking state.
#include <cstdlib>
#include <cstring>

#include "DeamonHelper.h"
#include "IPPPrinterManager.h"
#include "Preferences.h"
#include "PrinterHttpHandler.h"
#include "XmlUtil.h"

// Returns 1 whether or not anything was written. If the document cannot be created, nothing is
// written. Otherwise the root holds the computer name, address, port and version, Options holds
// fixed values, and one Device element is added per device of the tracking list.
int PrinterHttpHandler::getTrackingReport(int fd) {
    char port[32];
    char computerName[256];
    char address[64];
    memset(port, 0, sizeof port);
    memset(computerName, 0, sizeof computerName);
    memset(address, 0, sizeof address);
    // "9091" is used when the preferences hold no local port.
    Preferences().getValue(QUORIX_SECTION, "localport", port, "9091");
    Preferences::getComputerName(computerName, -1);
    Preferences::getIpAddress(address, false);

    IPPPrinterManager manager(computerName, "");
    XmlUtil xml;
    if (!xml.newDocument("CT")) {
        xml.close();
        return 1;
    }
    xml.addAttrib(xml.root, "Name", computerName);
    xml.addAttrib(xml.root, "IP", address);
    xml.addAttrib(xml.root, "Port", port);
    xml.addAttrib(xml.root, "Ver", QUORIX_VERSION);

    xmlNodePtr options = xml.addNode(xml.root, "Options", "");
    xml.addAttrib(options, "Enable", "1");
    xml.addAttrib(options, "TrackPrintersAuto", "0");
    xml.addAttrib(options, "AutoAddPrintersAtStart", "0");

    manager.forEachTrackingDevice([&](const printer_t& record) {
        xmlNodePtr device = xml.addNode(xml.root, "Device", "");
        xml.addAttrib(device, "Name", record.name);
        xml.addAttrib(device, "Id", record.deviceId);
        xml.addAttrib(device, "Error", "");
        xml.addAttrib(device, "Type", "");
        // Error and Type are always empty, and Status is "1" only for a device that is tracked.
        xml.addAttrib(device, "Status", record.tracked ? "1" : "0");
    });

    quorixhttp::writeDocument(fd, xml);
    return 1;
}
