// IPPPrinterManager's operations on the device configuration file
// (DEVICELIST of DEVICEINFO elements with NAME, ID, ISTRACKING and
// PROCESSFLAGS children). Writers hold the file's DeviceConfigLock from
// load to save; the save replaces the file by rename.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DeviceConfigFile.h"
#include "IPPPrinterManager.h"
#include "ParsedFileCache.h"
#include "Preferences.h"
#include "TextEscape.h"
#include "XmlUtil.h"

namespace {

const char kDeviceInfoPath[] = "/DEVICELIST/DEVICEINFO";
const char kRequestDevicePath[] = "/devices/device";

// The first child element of parent named name (exact case), or null.
xmlNodePtr firstChild(xmlNodePtr parent, const char* name) {
    for (xmlNodePtr node = parent ? parent->children : nullptr; node; node = node->next) {
        if (node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST name) == 0) return node;
    }
    return nullptr;
}

// An element named name (exact case) without a namespace, as a path
// expression without prefixes selects it.
bool isPlainElement(xmlNodePtr node, const char* name) {
    return node && node->type == XML_ELEMENT_NODE && node->ns == nullptr && xmlStrcmp(node->name, BAD_CAST name) == 0;
}

// The text of the first child named name; false when the child is missing
// or has no text.
bool childText(XmlUtil& xml, xmlNodePtr parent, const char* name, std::string* text) {
    char* value = xml.getNodeText(firstChild(parent, name));
    if (!value) return false;
    *text = value;
    xmlFree(value);
    return !text->empty();
}

bool attribute(XmlUtil& xml, xmlNodePtr node, const char* name, std::string* text) {
    char* value = xml.getAttrText(node, name);
    if (!value) return false;
    *text = value;
    xmlFree(value);
    return true;
}

// The queue name of a configured device: the text after the backslash that
// follows "\\\\host", or the whole name when it has no such form.
std::string queueOf(const std::string& name) {
    if (name.compare(0, 2, "\\\\") == 0) {
        size_t slash = name.find('\\', 2);
        if (slash != std::string::npos) return name.substr(slash + 1);
    }
    return name;
}

// Whether a device name and id fit the fields of printer_t; logs a refusal.
bool fitsRecord(const std::string& name, const std::string& id) {
    if (name.size() >= sizeof(printer_t::name)) {
        Preferences::LogMsg(3, "device name too long (%zu characters), device %.64s... ignored\n", name.size(),
                            name.c_str());
        return false;
    }
    if (id.size() >= sizeof(printer_t::deviceId)) {
        Preferences::LogMsg(3, "device id too long (%zu characters), device %s ignored\n", id.size(), name.c_str());
        return false;
    }
    return true;
}

// Fills record from one DEVICEINFO; false (with a log line) when its texts
// do not fit the record.
bool readDevice(XmlUtil& xml, xmlNodePtr info, printer_t* record) {
    std::string name, id, tracking, flags;
    childText(xml, info, "NAME", &name);
    childText(xml, info, "ID", &id);
    if (!fitsRecord(name, id)) return false;
    memset(record, 0, sizeof *record);
    if (!makePrinterUri(queueOf(name).c_str(), record->printerUri, sizeof record->printerUri)) return false;
    memcpy(record->name, name.c_str(), name.size() + 1);
    std::string queue = queueOf(name);
    memcpy(record->cupsName, queue.c_str(), queue.size() + 1);
    memcpy(record->deviceId, id.c_str(), id.size() + 1);
    record->tracked = childText(xml, info, "ISTRACKING", &tracking) && atoi(tracking.c_str()) == 1;
    record->processFlags = childText(xml, info, "PROCESSFLAGS", &flags) ? atoi(flags.c_str()) : 0;
    record->lastJobId = -1;
    return true;
}

// Sets ISTRACKING of a DEVICEINFO, adding the child when the entry has none.
void setTrackingChild(XmlUtil& xml, xmlNodePtr info, const char* value) {
    xmlNodePtr tracking = firstChild(info, "ISTRACKING");
    if (tracking) {
        xml.setNodeText(tracking, value);
        return;
    }
    tracking = xmlNewNode(nullptr, BAD_CAST "ISTRACKING");
    if (!tracking) return;
    xmlAddChild(tracking, xmlNewText(BAD_CAST value));
    // Keep the writers' order NAME, ID, ISTRACKING, PROCESSFLAGS.
    xmlNodePtr flags = firstChild(info, "PROCESSFLAGS");
    if (flags) {
        xmlAddPrevSibling(flags, tracking);
    } else {
        xmlAddChild(info, tracking);
    }
}

// Appends a DEVICEINFO for one device of an add request.
void appendRequestedDevice(XmlUtil& xml, const std::string& name, bool hasId, const std::string& id,
                           bool hasStatus, const std::string& status) {
    xmlNodePtr info = xml.addNode(xml.root, "DEVICEINFO", nullptr);
    xml.addNode(info, "NAME", name.c_str());
    if (hasId) xml.addNode(info, "ID", id.c_str());
    if (hasStatus) xml.addNode(info, "ISTRACKING", atoi(status.c_str()) == 2 ? "0" : "1");
}

bool readWholeFile(const char* path, std::string* text) {
    FILE* file = fopen(path, "rb");
    if (!file) return false;
    char buffer[8192];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text->append(buffer, n);
    fclose(file);
    return true;
}

// Replaces path by text through a new file renamed into place, keeping the
// file's mode.
bool replaceFile(const char* path, const std::string& text) {
    struct stat st;
    mode_t mode = stat(path, &st) == 0 ? (st.st_mode & 07777) : 0644;
    std::string temp = std::string(path) + ".new." + std::to_string(getpid());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = fchmod(fd, mode) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(temp.c_str(), path) == 0;
    if (!ok) unlink(temp.c_str());
    return ok;
}

// A device that names no queue of this computer is kept all the same (its
// queue may come later), but a mistyped name would never be tracked: the
// administrator hears of it. Nothing is said while CUPS cannot be asked.
void noteDevicesWithoutQueue(IPPPrinterManager& manager, const std::vector<std::string>& names) {
    std::vector<printer_t> queues(QUORIX_MAX_PRINTERS);
    int count = manager.getPrinterList(queues.data());
    if (count < 0) return;
    for (const std::string& name : names) {
        bool isQueue = false;
        for (int i = 0; i < count && !isQueue; ++i) isQueue = strcasecmp(queues[i].name, name.c_str()) == 0;
        if (!isQueue) Preferences::LogMsg(3, "device %s is no queue of this computer, added all the same\n", name.c_str());
    }
}

}  // namespace

int IPPPrinterManager::getTrackingPrinterList(printer_t* out) {
    return forEachTrackingDevice([&](const printer_t& record) { *out++ = record; });
}

int IPPPrinterManager::forEachTrackingDevice(const std::function<void(const printer_t&)>& visit) {
    const std::string prefix = std::string("\\\\") + computerName + "\\";

    bool filterOn = Preferences::valueIs("ignoreorphandevices", "true", "true");

    // Read through the cache of parsed files (this list is read for every
    // tracking report), and the entries kDeviceInfoPath selects walked
    // directly, which costs less than an XPath context.
    int count = 0;
    ParsedFileCache::instance().read(QUORIX_DEVICE_CONFIG_FILE, [&](xmlDocPtr document) {
        XmlUtil xml;  // borrows the cache's document, never closed
        xml.doc = document;
        xmlNodePtr top = document ? xmlDocGetRootElement(document) : nullptr;
        if (!isPlainElement(top, "DEVICELIST")) return;
        for (xmlNodePtr entry = top->children; entry; entry = entry->next) {
            if (!isPlainElement(entry, "DEVICEINFO")) continue;
            printer_t record;
            if (!readDevice(xml, entry, &record)) continue;
            if (filterOn && strncasecmp(record.name, prefix.c_str(), prefix.size()) != 0) continue;
            if (count >= QUORIX_MAX_PRINTERS) {
                Preferences::LogMsg(3, "more than %d devices configured, device %s and later ones ignored\n",
                                    QUORIX_MAX_PRINTERS, record.name);
                break;
            }
            visit(record);
            ++count;
        }
    });
    return count;
}

bool IPPPrinterManager::setDeviceTracking(const char* deviceName, bool tracking, bool remove) {
    Preferences::LogMsg(6, "set device tracking status %s  to %d, delete: %d\n", deviceName ? deviceName : "",
                        tracking ? 1 : 0, remove ? 1 : 0);
    bool found = false;
    bool saved = false;
    DeviceConfigLock lock;
    XmlUtil xml;
    if (deviceName && xml.loadXMLFile(QUORIX_DEVICE_CONFIG_FILE)) {
        xmlXPathObjectPtr matches = xml.findMatching(xml.doc, BAD_CAST kDeviceInfoPath);
        if (matches) {
            xmlNodeSetPtr nodes = matches->nodesetval;
            for (int i = 0; i < nodes->nodeNr && !found; ++i) {
                xmlNodePtr info = nodes->nodeTab[i];
                std::string name;
                if (!childText(xml, info, "NAME", &name) || strcasecmp(name.c_str(), deviceName) != 0) continue;
                found = true;
                if (remove) {
                    xml.removeNode(info);
                    xmlFreeNode(info);
                } else {
                    setTrackingChild(xml, info, tracking ? "1" : "0");
                }
            }
            xmlXPathFreeObject(matches);
        }
        if (found) saved = xml.saveXMLFile(QUORIX_DEVICE_CONFIG_FILE);
        xml.close();
    }
    if (!found || !saved) Preferences::LogMsg(3, "failed to set device tracking status\n");
    return found && saved;
}

bool IPPPrinterManager::addTrackingDevices(const char* request) {
    Preferences::LogMsg(3, "adding new tracking devices %s\n", request ? request : "");
    XmlUtil requestXml;
    if (!requestXml.loadXMLString(request)) {
        syslog(LOG_ERR, "%s", "failed to load xml");
        return false;
    }
    bool result = false;
    std::vector<std::string> added;
    xmlXPathObjectPtr devices = requestXml.findMatching(requestXml.doc, BAD_CAST kRequestDevicePath);
    if (devices) {
        xmlNodeSetPtr requested = devices->nodesetval;
        DeviceConfigLock lock;
        XmlUtil xml;
        xmlXPathObjectPtr entries = nullptr;
        if (xml.loadXMLFile(QUORIX_DEVICE_CONFIG_FILE)) entries = xml.findMatching(xml.doc, BAD_CAST kDeviceInfoPath);

        if (entries) {
            // Merge into the devices already configured.
            xmlNodeSetPtr existing = entries->nodesetval;
            for (int d = 0; d < requested->nodeNr; ++d) {
                std::string name, id, status;
                if (!attribute(requestXml, requested->nodeTab[d], "name", &name)) continue;
                bool hasId = attribute(requestXml, requested->nodeTab[d], "id", &id);
                bool hasStatus = attribute(requestXml, requested->nodeTab[d], "status", &status);
                if (!fitsRecord(name, id)) continue;
                bool matched = false;
                for (int e = 0; e < existing->nodeNr; ++e) {
                    std::string entryName;
                    if (!childText(xml, existing->nodeTab[e], "NAME", &entryName) ||
                        strcasecmp(entryName.c_str(), name.c_str()) != 0)
                        continue;
                    matched = true;
                    setTrackingChild(xml, existing->nodeTab[e], "1");
                    result = true;
                }
                if (!matched) {
                    appendRequestedDevice(xml, name, hasId, id, hasStatus, status);
                    added.push_back(name);
                    result = true;
                }
            }
            xmlXPathFreeObject(entries);
            if (result && !xml.saveXMLFile(QUORIX_DEVICE_CONFIG_FILE)) result = false;
            xml.close();
        } else {
            // No usable file: build it from the request alone.
            xml.close();
            XmlUtil rebuilt;
            if (rebuilt.loadXMLString("<DEVICELIST></DEVICELIST>")) {
                for (int d = 0; d < requested->nodeNr; ++d) {
                    std::string name, id, status;
                    bool hasName = attribute(requestXml, requested->nodeTab[d], "name", &name);
                    bool hasId = attribute(requestXml, requested->nodeTab[d], "id", &id);
                    bool hasStatus = attribute(requestXml, requested->nodeTab[d], "status", &status);
                    if (!hasName) {
                        rebuilt.addNode(rebuilt.root, "DEVICEINFO", nullptr);
                        continue;
                    }
                    if (!fitsRecord(name, id)) continue;
                    appendRequestedDevice(rebuilt, name, hasId, id, hasStatus, status);
                    added.push_back(name);
                }
                result = rebuilt.saveXMLFile(QUORIX_DEVICE_CONFIG_FILE);
                rebuilt.close();
            }
        }
        xmlXPathFreeObject(devices);
    }
    requestXml.close();
    if (!result) Preferences::LogMsg(3, "failed to add new device\n");
    if (result && !added.empty()) noteDevicesWithoutQueue(*this, added);
    return result;
}

char* IPPPrinterManager::generatePrinterSyncXML(printer_t* records, int recordCount) {
    XmlUtil xml;
    if (!xml.loadXMLString("<DEVICELIST />") || !xml.root) {
        xml.close();
        return nullptr;
    }
    for (int i = 0; i < recordCount; ++i) {
        xmlNodePtr info = xml.addNode(xml.root, "DEVICEINFO", nullptr);
        char tracked[8];
        snprintf(tracked, sizeof tracked, "%d", records[i].tracked ? 1 : 0);
        xml.addNode(info, "NAME", records[i].name);
        xml.addNode(info, "ISTRACKING", tracked);
        xml.addNode(info, "ID", records[i].deviceId);
    }
    char* text = xml.toString();
    xml.close();
    return text;
}

std::string IPPPrinterManager::generatePrinterXML(printer_t* records, int recordCount) {
    std::string text = "<!--DataRequestStart--><DeviceList>";
    std::string host = quorix::xmlEscape(computerName);
    for (int i = 0; i < recordCount; ++i) {
        text += "<DeviceInfo Name=\"" + quorix::xmlEscape(records[i].name) +
                "\" localRefID=\"0\" DBID=\"\" Port=\"\" RemoteHostName=\"" + host +
                "\" MonType=\"1\" Status=\"0\"></DeviceInfo>";
    }
    text += "</DeviceList><!--DataRequestEnd-->\r\n\r\n";
    return text;
}

int IPPPrinterManager::deleteTrackingDevice(const char*) {
    XmlUtil xml;
    if (xml.loadXMLFile(QUORIX_DEVICE_CONFIG_FILE)) xml.close();
    return 0;
}

void IPPPrinterManager::setCupsFlags() {
    const char* path = "/etc/cups/cupsd.conf";
    std::string text;
    if (!readWholeFile(path, &text) || text.empty()) return;
    const std::string key = "PreserveJobFiles";
    size_t at = text.find(key);
    if (at == std::string::npos) {
        text.insert(0, "\nPreserveJobFiles Yes\n");
    } else {
        size_t valueStart = at + key.size();
        size_t lineEnd = text.find('\n', valueStart);
        if (lineEnd == std::string::npos) return;
        text.replace(valueStart, lineEnd - valueStart, " Yes ");
    }
    if (!replaceFile(path, text)) Preferences::LogMsg(3, "failed to write %s\n", path);
}
