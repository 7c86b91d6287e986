#include "TrackingState.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Preferences.h"
#include "XmlUtil.h"

namespace {

unsigned long long fingerprint(const std::string& text) {
    unsigned long long hash = 1469598103934665603ULL;  // FNV-1a
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ULL;
    return hash;
}

int numberAttribute(XmlUtil& xml, xmlNodePtr node, const char* name, int fallback) {
    char* text = xml.getAttrText(node, name);
    int value = text ? atoi(text) : fallback;
    if (text) xmlFree(text);
    return value;
}

}  // namespace

TrackingState::TrackingState(const char* path) { snprintf(path_, sizeof path_, "%s", path); }

int TrackingState::restore(printer_t* printers, int count) {
    XmlUtil xml;
    if (!xml.loadXMLFile(path_)) return 0;
    int restored = 0;
    for (xmlNodePtr node = xml.root ? xml.root->children : nullptr; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE || xmlStrcmp(node->name, BAD_CAST "device") != 0) continue;
        char* name = xml.getAttrText(node, "name");
        if (!name) continue;
        int saved = numberAttribute(xml, node, "lastjobid", -1);
        for (int i = 0; i < count; ++i) {
            printer_t& printer = printers[i];
            if (!printer.tracked || strcmp(printer.name, name) != 0) continue;
            if (saved < 0 || saved > printer.lastJobId) break;
            Preferences::LogMsg(3, "resuming %s after job %d (jobs up to %d finished meanwhile)\n", printer.name,
                                saved, printer.lastJobId);
            printer.lastJobId = saved;
            printer.waitingJobCount = 0;
            for (xmlNodePtr w = node->children; w; w = w->next) {
                if (w->type != XML_ELEMENT_NODE || xmlStrcmp(w->name, BAD_CAST "waiting") != 0) continue;
                int id = numberAttribute(xml, w, "jobid", -1);
                if (id > 0 && printer.waitingJobCount < QUORIX_MAX_WAITING_JOBS)
                    printer.waitingJobIds[printer.waitingJobCount++] = id;
            }
            ++restored;
            break;
        }
        xmlFree(name);
    }
    xml.close();
    return restored;
}

bool TrackingState::save(const printer_t* printers, int count) {
    XmlUtil xml;
    if (!xml.loadXMLString("<trackingstate/>")) return false;
    for (int i = 0; i < count; ++i) {
        const printer_t& printer = printers[i];
        if (!printer.tracked) continue;
        xmlNodePtr device = xml.addNode(static_cast<xmlNodePtr>(nullptr), "device", "");
        xml.addAttrib(device, "name", printer.name);
        xml.addAttrib(device, "lastjobid", std::to_string(printer.lastJobId).c_str());
        for (int w = 0; w < printer.waitingJobCount && w < QUORIX_MAX_WAITING_JOBS; ++w) {
            xmlNodePtr waiting = xml.addNode(device, "waiting", "");
            xml.addAttrib(waiting, "jobid", std::to_string(printer.waitingJobIds[w]).c_str());
        }
    }
    char* text = xml.toString();
    unsigned long long print = text ? fingerprint(text) : 0;
    free(text);
    bool ok = true;
    if (print != lastSaved_) {
        ok = xml.saveXMLFile(path_);
        if (ok) {
            lastSaved_ = print;
        } else {
            Preferences::LogMsg(3, "failed to save tracking state to %s\n", path_);
        }
    }
    xml.close();
    return ok;
}
