// PrinterMonitor's standard paper sizes: the paper-size file
// /Applications/Quorix/PaperSizes.xml (papersizes of papersize elements with
// name, width, length and active attributes, lengths in tenths of a
// millimetre) and its download from the tracking server.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "HttpClient.h"
#include "Preferences.h"
#include "PrinterMonitor.h"
#include "TrackingServer.h"
#include "XmlUtil.h"

namespace {

bool attribute(XmlUtil& xml, xmlNodePtr node, const char* name, std::string* text) {
    char* value = xml.getAttrText(node, name);
    if (!value) return false;
    *text = value;
    xmlFree(value);
    return true;
}

// Writes data as the new content of path: a new file renamed into place, so
// an interrupted download never leaves half a file behind, and a symbolic
// link at path is replaced rather than followed.
bool storeFile(const char* path, const std::string& data) {
    std::string temp = std::string(path) + ".new." + std::to_string(getpid());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    size_t done = 0;
    while (ok && done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(temp.c_str(), path) == 0;
    if (!ok) unlink(temp.c_str());
    return ok;
}

}  // namespace

bool PrinterMonitor::loadStandardPaperSizes() {
    XmlUtil xml;
    if (!xml.loadXMLFile(QUORIX_PAPER_SIZES_FILE)) return false;
    xmlXPathObjectPtr matches = xml.findMatching(xml.doc, BAD_CAST "/papersizes/papersize");
    if (matches) {
        xmlNodeSetPtr nodes = matches->nodesetval;
        for (int i = 0; i < nodes->nodeNr; ++i) {
            xmlNodePtr node = nodes->nodeTab[i];
            std::string name, width, length, active;
            bool hasName = attribute(xml, node, "name", &name);
            if (name.size() >= sizeof(papersize_t::name)) {
                // A cut name could match another size: leave the size out.
                Preferences::LogMsg(3, "paper size name too long (%zu characters), %.63s... ignored\n",
                                    name.size(), name.c_str());
                continue;
            }
            papersize_t* size = static_cast<papersize_t*>(calloc(1, sizeof(papersize_t)));
            if (!size) break;
            if (hasName) memcpy(size->name, name.c_str(), name.size() + 1);
            bool hasWidth = attribute(xml, node, "width", &width);
            bool hasLength = attribute(xml, node, "length", &length);
            if (hasWidth && hasLength) {
                size->width = atoi(width.c_str());
                size->length = atoi(length.c_str());
            }
            size->active = attribute(xml, node, "active", &active) && strcasecmp(active.c_str(), "true") == 0;
            paperSizes.push_back(size);
        }
        xmlXPathFreeObject(matches);
    }
    xml.close();
    return true;
}

bool PrinterMonitor::downloadStandardPaperSizes() {
    HttpClient client(serverAddress, serverPort);
    if (client.get(QUORIX_PAPER_SIZES_PATH, nullptr) != 0) return false;
    const std::string& body = client.response;
    if (body.find("<papersizes ") == std::string::npos || body.find("</papersizes>") == std::string::npos)
        return false;
    if (!storeFile(QUORIX_PAPER_SIZES_FILE, body))
        Preferences::LogMsg(3, "failed to write %s\n", QUORIX_PAPER_SIZES_FILE);
    return true;
}
