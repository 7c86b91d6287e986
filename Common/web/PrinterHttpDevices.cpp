// Device requests: the list of the computer's CUPS queues, the device request
// document (DeviceStartStopList), adding tracked devices and the device status
// with its change of tracking.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "HttpCallerAccess.h"
#include "IPPPrinterManager.h"
#include "Preferences.h"
#include "DeviceConfigFile.h"
#include "PrinterHttpHandler.h"
#include "XmlUtil.h"

namespace {

// Callers pass a 256-byte buffer; zeroing it first keeps the name terminated.
void readComputerName(char* name) {
    memset(name, 0, 256);
    Preferences::getComputerName(name, -1);
}

}  // namespace

// Builds one device element per CUPS queue that getPrinterList returns, at most
// QUORIX_MAX_PRINTERS. Id is left blank and status and monntype are fixed. The caller frees the
// returned text, and null means the empty reply document could not be built.
char* PrinterHttpHandler::getPrinterXML() {
    char computerName[256];
    readComputerName(computerName);
    IPPPrinterManager manager(computerName, "");
    std::vector<printer_t> printers(QUORIX_MAX_PRINTERS);
    int count = manager.getPrinterList(printers.data());

    XmlUtil xml;
    if (!xml.loadXMLString("<reply />") || !xml.root) {
        xml.close();
        return nullptr;
    }
    xml.addAttrib(xml.root, "status", "1");
    xmlNodePtr devices = xml.addNode(xml.root, "devices", "");
    for (int i = 0; i < count && i < QUORIX_MAX_PRINTERS; ++i) {
        const printer_t& p = printers[i];
        xmlNodePtr device = xml.addNode(devices, "device", "");
        xml.addAttrib(device, "id", "");
        xml.addAttrib(device, "name", p.name);
        xml.addAttrib(device, "status", "0");
        xml.addAttrib(device, "monntype", "2");
        xml.addAttrib(device, "uri", p.deviceUri);
        xml.addAttrib(device, "location", p.location);
        xml.addAttrib(device, "model", p.makeModel);
        xml.addAttrib(device, "info", p.info);
    }
    char* text = xml.toString();
    xml.close();
    return text;
}

// Fills one zeroed record per DeviceStartStopInfo element and returns how many. Returns 0 when
// there is no such element, and -1 for null input or text that does not parse. An element without
// DeviceName still uses a record, with an empty name.
int PrinterHttpHandler::parseDeviceRequest(const char* text, printer_t* records) {
    if (!text || !records) return -1;
    XmlUtil xml;
    if (!xml.loadXMLString(text) || !xml.doc) {
        xml.close();
        return -1;
    }
    xmlXPathObjectPtr entries =
        xml.findMatching(xml.doc, BAD_CAST "/DeviceStartStopList/DeviceStartStopInfo");
    if (!entries) {
        xml.close();
        return 0;
    }
    int count = 0;
    for (int i = 0; i < entries->nodesetval->nodeNr && count < QUORIX_MAX_PRINTERS; ++i) {
        xmlNodePtr entry = entries->nodesetval->nodeTab[i];
        printer_t* record = &records[count++];
        memset(record, 0, sizeof *record);
        char* name = xml.getAttrText(entry, "DeviceName");
        if (name) {
            // A name cut to fit could select another device: a name too long
            // for the record selects none.
            if (strlen(name) < sizeof record->name)
                memcpy(record->name, name, strlen(name) + 1);
            else
                Preferences::LogMsg(3, "device name too long in device request, ignored");
            xmlFree(name);
        }
        char* start = xml.getAttrText(entry, "ToStartTracking");
        if (start) {
            // Tracking is wanted only when the attribute is exactly "1"; any other value leaves it
            // false.
            record->tracked = strcasecmp(start, "1") == 0;
            xmlFree(start);
        }
    }
    xmlXPathFreeObject(entries);
    xml.close();
    return count;
}

// The device configuration file's stamp is taken before the merge and compared after it. The
// reply's status is 1 or 0, notifyTrackingChange runs either way, and the return value is always
// 1.
int PrinterHttpHandler::addDevices(const char* body, char* reply) {
    char computerName[256];
    readComputerName(computerName);
    bool ok;
    {
        // The manager lives only inside this block, so it is destroyed before notifyTrackingChange
        // runs.
        IPPPrinterManager manager(computerName, "");
        auto before = DeviceConfigStamp::of(QUORIX_DEVICE_CONFIG_FILE);
        ok = manager.addTrackingDevices(body ? body : "");
        // A merge reports success even when its save failed: only a
        // replaced file counts.
        if (ok && before.sameVersionAs(DeviceConfigStamp::of(QUORIX_DEVICE_CONFIG_FILE))) {
            Preferences::LogMsg(3, "failed to save the device configuration");
            ok = false;
        }
    }
    snprintf(reply, QUORIX_REPLY_BUFFER, "<reply status=\"%d\"></reply>", ok ? 1 : 0);
    notifyTrackingChange();
    return 1;
}

int PrinterHttpHandler::getDeviceStatus(int fd, const char* body) {
    XmlUtil xml;
    if (!xml.loadXMLString("<Response />") || !xml.root) {
        xml.close();
        return 1;
    }
    std::vector<printer_t> requested(QUORIX_MAX_PRINTERS);
    // k is -1 for a body that is null or does not parse and 0 with no entries; both leave the
    // Response empty. Only the first record is used.
    int k = parseDeviceRequest(body, requested.data());
    if (k > 0) {
        char computerName[256];
        readComputerName(computerName);
        IPPPrinterManager manager(computerName, "");
        const printer_t& wanted = requested[0];
        // "-1" asks for every device's state; it changes none. Nor does the
        // request of a caller who may only read (asked once, when it matters).
        bool all = strcmp(wanted.name, "-1") == 0;
        // -1 means not asked yet, 1 allowed and 0 refused; the peer is asked at most once, and
        // only for a device whose state would change.
        int mayChange = -1;
        for (const printer_t& device : quorixhttp::devicesNamedBy(manager, wanted)) {
            xmlNodePtr node = xml.addNode(xml.root, "Device", "");
            xml.addAttrib(node, "Name", device.name);
            xml.addAttrib(node, "Id", device.deviceId);
            xml.addAttrib(node, "Error", "");
            xml.addAttrib(node, "Type", "");
            xml.addAttrib(node, "CurrentStatus", device.tracked ? "1" : "0");
            // Example: a request for "Lab" with ToStartTracking=1 changes a device that is not
            // tracked and leaves a tracked one alone. CurrentStatus above always reports the state
            // before any change made here.
            if (all || wanted.tracked == device.tracked) continue;
            if (mayChange < 0) mayChange = HttpCallerAccess::permitsCurrentPeer(kTrackingChange) ? 1 : 0;
            if (mayChange == 0) continue;
            if (quorixhttp::setTrackingSaved(manager, wanted.name, wanted.tracked, false)) notifyTrackingChange();
        }
    }
    quorixhttp::writeDocument(fd, xml);
    return 1;
}
