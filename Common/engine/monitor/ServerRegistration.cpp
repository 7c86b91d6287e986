// PrinterMonitor's conversation with the tracking server: the registration
// document and its (re)sending, and the device synchronisation that rewrites
// the device configuration file from the server's device list and the local
// CUPS queues.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DeviceConfigFile.h"
#include "HttpClient.h"
#include "Preferences.h"
#include "PrinterMonitor.h"
#include "TextCopy.h"
#include "TextEscape.h"
#include "TrackingServer.h"
#include "XmlUtil.h"

namespace {

// Longest localport accepted: the field the port text is kept in holds 11.
const size_t kMaxPortText = 11;

// Copies the attribute's text into *text and frees the buffer XmlUtil returned; when the attribute
// is absent it returns false and leaves *text as it was, so an absent DBID stays an empty string.
bool attribute(XmlUtil& xml, xmlNodePtr node, const char* name, std::string* text) {
    char* value = xml.getAttrText(node, name);
    if (!value) return false;
    *text = value;
    xmlFree(value);
    return true;
}

}  // namespace

// Builds a request root carrying a type attribute with one clientinfo child and returns its text
// from xml.toString(), which the caller releases with free() as sendRegistration does. Returns
// null when even the empty request document cannot be parsed.
char* PrinterMonitor::createRegisterRequest(bool registering, std::string* sentAddress) {
    XmlUtil xml;
    if (!xml.loadXMLString("<request />") || !xml.root) {
        xml.close();
        return nullptr;
    }

    Preferences prefs;
    char port[256];
    prefs.getValue(QUORIX_SECTION, "localport", port, "9091");
    // A port text longer than kMaxPortText falls back to the default, e.g. "123456789012" (12
    // characters) is replaced by "9091".
    if (strlen(port) > kMaxPortText) {
        Preferences::LogMsg(3, "localport %.32s is too long, registering port 9091\n", port);
        snprintf(port, sizeof port, "%s", "9091");
    }
    char address[64];
    memset(address, 0, sizeof address);
    Preferences::getIpAddress(address, false, serverAddress, serverPort);
    // registeredIp holds 32 bytes, so an address of 32 or more characters is still sent whole but
    // cannot be kept there in full.
    if (strnlen(address, sizeof address) >= sizeof registeredIp)
        Preferences::LogMsg(3, "ip address %s too long to remember, registering it all the same\n", address);
    // The caller receives exactly the address written into the document, so what it records is
    // what the server was told.
    if (sentAddress) *sentAddress = address;

    xml.addAttrib(xml.root, "type", registering ? "RegisterClient" : "UnRegisterClient");
    xmlNodePtr info = xml.addNode(xml.root, "clientinfo", "");
    xml.addAttrib(info, "name", computerName);
    xml.addAttrib(info, "ipaddress", address);
    xml.addAttrib(info, "port", port);
    xml.addAttrib(info, "user", "SYSTEM");
    xml.addAttrib(info, "type", "2");
    xml.addAttrib(info, "os", "Mac OS X");
    xml.addAttrib(info, "version", "3.3.1.0");
    xml.addAttrib(info, "macname", computerName);
    xml.addAttrib(info, "flags", "0");
    xml.addAttrib(info, "appkey", "MAC");

    char* text = xml.toString();
    xml.close();
    return text;
}

bool PrinterMonitor::sendRegistration(bool registering) {
    std::string address;
    char* request = createRegisterRequest(registering, &address);
    HttpClient client(serverAddress, serverPort);
    if (!request) return false;
    // The path is chosen by the same flag that chose the type attribute, so the document and the
    // endpoint always agree.
    int rc = client.post(registering ? QUORIX_REGISTER_CLIENT_PATH : QUORIX_UNREGISTER_CLIENT_PATH, request);
    free(request);
    // The client reports 0 only for a reply with status 200: silence or a
    // connection closed without a reply is no registration. Only an
    // address the server took counts as registered, so that a failed
    // re-registration is tried again at the next address check.
    if (rc != 0) return false;
    // Only a successful registration updates registeredIp; an unregistration leaves the last
    // registered address in place.
    if (registering) copyText(registeredIp, sizeof registeredIp, address.c_str());
    return true;
}

bool PrinterMonitor::registerClientTracking() { return sendRegistration(true); }

bool PrinterMonitor::unregisterClientTracking() { return sendRegistration(false); }

bool PrinterMonitor::verifyComputerInformation() {
    char address[256];
    memset(address, 0, sizeof address);
    Preferences::getIpAddress(address, false, serverAddress, serverPort);
    // An empty address, or one equal to the last accepted registration, needs no new registration.
    // Because registeredIp changes only when the server accepts, a failed attempt leaves the two
    // different and is retried on the next call.
    if (address[0] == '\0' || strcmp(address, registeredIp) == 0) return false;
    Preferences::LogMsg(3, "system ip changed from %s to %s, registering with server", registeredIp, address);
    // The registration result is not checked: true means an attempt was made, not that it
    // succeeded.
    registerClientTracking();
    return true;
}

// Posts the computer name, keeps the raw reply in a log file, and rebuilds printers from the local
// queues. It then merges in the server's devices and writes the tracked ones to the device
// configuration file. Returns 0 when the file was saved and -1 on any failure before that.
int PrinterMonitor::syncPrintersFromServer() {
    HttpClient client(serverAddress, serverPort);
    std::string request =
        "<DeviceList REMOTEHOST=\"" + quorix::xmlEscape(computerName) + "\"></DeviceList>";
    if (client.post(QUORIX_SYNC_DEVICES_PATH, request.c_str()) != 0) return -1;

    const std::string& reply = client.response;
    HttpClient::WriteToFile(QUORIX_SYNC_DEVICES_LOG, reply.data(), reply.size(), true);
    Preferences::LogMsg(3, "loading device list from server\n");

    XmlUtil replyXml;
    if (!replyXml.loadXMLString(reply.c_str()) || !replyXml.root) {
        replyXml.close();
        Preferences::LogMsg(3, "failed to parse server printer list");
        return -1;
    }
    // A reply of another kind (an error page, a wrong resource) must not
    // wipe the tracked devices.
    if (xmlStrcmp(replyXml.root->name, BAD_CAST "DEVICELIST") != 0) {
        Preferences::LogMsg(3, "server printer list has root %.64s instead of DEVICELIST, ignored\n",
                            reinterpret_cast<const char*>(replyXml.root->name));
        replyXml.close();
        return -1;
    }

    Preferences::LogMsg(3, "loading master printer list\n");
    IPPPrinterManager manager(computerName, serverAddress);
    int count = manager.getPrinterList(printers);
    // A negative count from the manager leaves an empty list. Positions are forgotten because the
    // indices may now refer to other printers.
    printerCount = count < 0 ? 0 : count;
    forgetPositions();

    xmlXPathObjectPtr devices = replyXml.findMatching(replyXml.doc, BAD_CAST "/DEVICELIST/DeviceInfo");
    if (devices) {
        xmlNodeSetPtr nodes = devices->nodesetval;
        for (int i = 0; i < nodes->nodeNr; ++i) {
            xmlNodePtr node = nodes->nodeTab[i];
            std::string name, dbid, status, flagsText;
            // A device without Name or TrackingStatus is skipped entirely.
            if (!attribute(replyXml, node, "Name", &name) || !attribute(replyXml, node, "TrackingStatus", &status))
                continue;
            bool hasDbid = attribute(replyXml, node, "DBID", &dbid);
            int flags = attribute(replyXml, node, "PROCESSFLAGS", &flagsText) ? atoi(flagsText.c_str()) : 0;
            // Sizes are checked with room for the terminator, which the memcpy calls below rely
            // on. For a 64-byte field, at most 63 characters are accepted.
            if (name.size() >= sizeof(printer_t::name) || dbid.size() >= sizeof(printer_t::deviceId)) {
                Preferences::LogMsg(3, "server device %.64s has a name or id too long, ignored\n", name.c_str());
                continue;
            }
            // Only the exact text "1" means tracked; "0", "yes" or any other value counts as
            // untracked.
            bool trackedByServer = status == "1";
            bool done = false;
            bool seen = false;
            // For a tracked server device, only the first local entry matching by name ignoring
            // case is updated. An untracked one only marks its matches as seen, leaving their
            // tracked flag as the local list set it.
            for (int p = 0; p < printerCount && !done; ++p) {
                printer_t& entry = printers[p];
                if (strcasecmp(entry.name, name.c_str()) != 0) continue;
                if (!trackedByServer) {
                    seen = true;
                    continue;
                }
                entry.processFlags = flags;
                entry.tracked = true;
                if (hasDbid && !dbid.empty()) memcpy(entry.deviceId, dbid.c_str(), dbid.size() + 1);
                done = true;
            }
            // A name that matched a local entry is never added a second time, even when the server
            // marks it untracked.
            if (done || seen) continue;
            if (printerCount >= QUORIX_MAX_PRINTERS) {
                Preferences::LogMsg(3, "printer list full (%d), server device %s ignored\n", QUORIX_MAX_PRINTERS,
                                    name.c_str());
                continue;
            }
            printer_t& added = printers[printerCount++];
            // The record is zeroed first, so fields the server does not supply, such as the queue
            // name, start empty.
            memset(&added, 0, sizeof added);
            memcpy(added.name, name.c_str(), name.size() + 1);
            memcpy(added.deviceId, dbid.c_str(), dbid.size() + 1);
            added.tracked = trackedByServer;
            added.lastJobId = -1;
            added.processFlags = flags;
        }
        xmlXPathFreeObject(devices);
    }
    replyXml.close();
    Preferences::LogMsg(3, "creating local device config list\n");

    XmlUtil config;
    if (!config.loadXMLString("<DEVICELIST />") || !config.root) {
        config.close();
        return -1;
    }
    for (int p = 0; p < printerCount; ++p) {
        const printer_t& entry = printers[p];
        // Only tracked entries reach the file, which is why every written ISTRACKING is "1".
        if (!entry.tracked) continue;
        char flags[16];
        snprintf(flags, sizeof flags, "%d", entry.processFlags);
        xmlNodePtr info = config.addNode(config.root, "DEVICEINFO", "");
        config.addNode(info, "NAME", entry.name);
        config.addNode(info, "ID", entry.deviceId);
        config.addNode(info, "ISTRACKING", "1");
        config.addNode(info, "PROCESSFLAGS", flags);
    }
    Preferences::LogMsg(3, "writing device config list\n");
    bool saved;
    {
        // The lock is held only while the file is written and is released at the end of this
        // block, before the document is closed.
        DeviceConfigLock lock;
        saved = config.saveXMLFile(QUORIX_DEVICE_CONFIG_FILE);
    }
    config.close();
    return saved ? 0 : -1;
}
