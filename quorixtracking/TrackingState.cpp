#include "TrackingState.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "IPPPrinterManager.h"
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

bool isElement(xmlNodePtr node, const char* name) {
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST name) == 0;
}

void addJobElement(XmlUtil& xml, xmlNodePtr parent, const char* name, int jobId) {
    xmlNodePtr node = xml.addNode(parent, name, "");
    xml.addAttrib(node, "jobid", std::to_string(jobId).c_str());
}

// Locks a mutex for one scope.
class Lock {
public:
    explicit Lock(pthread_mutex_t* mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
    ~Lock() { pthread_mutex_unlock(mutex_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    pthread_mutex_t* mutex_;
};

}  // namespace

bool syncFolder(const char* path) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

TrackingState::TrackingState(const char* path) { snprintf(path_, sizeof path_, "%s", path); }

TrackingState::~TrackingState() { pthread_mutex_destroy(&mutex_); }

void TrackingState::load() {
    Lock lock(&mutex_);
    XmlUtil xml;
    if (!xml.loadXMLFile(path_)) return;
    for (xmlNodePtr node = xml.root ? xml.root->children : nullptr; node; node = node->next) {
        if (isElement(node, "written")) {
            int id = numberAttribute(xml, node, "jobid", -1);
            if (id > 0) written_.push_back(id);
            continue;
        }
        if (!isElement(node, "device")) continue;
        char* name = xml.getAttrText(node, "name");
        if (!name) continue;
        Device device{name, numberAttribute(xml, node, "lastjobid", -1), {}};
        for (xmlNodePtr job = node->children; job; job = job->next) {
            int id = job->type == XML_ELEMENT_NODE ? numberAttribute(xml, job, "jobid", -1) : -1;
            if (id <= 0) continue;
            if (isElement(job, "waiting")) device.waiting.push_back(id);
            if (isElement(job, "pending")) pending_.push_back({{name, id}, false});
        }
        devices_.push_back(device);
        xmlFree(name);
    }
    xml.close();
    publishWrittenLocked();
}

int TrackingState::restore(PrinterMonitor& monitor) {
    Lock lock(&mutex_);
    int restored = 0;
    for (const Device& device : devices_) {
        if (device.lastJobId < 0) continue;
        int count = static_cast<int>(device.waiting.size());
        if (!monitor.resume(device.name.c_str(), device.lastJobId, device.waiting.data(), count)) continue;
        Preferences::LogMsg(3, "resuming %s after job %d\n", device.name.c_str(), device.lastJobId);
        ++restored;
    }
    if (!pending_.empty())
        Preferences::LogMsg(3, "%d jobs found before the stop are not written yet\n", static_cast<int>(pending_.size()));
    return restored;
}

bool TrackingState::recordPass(const PrinterMonitor& monitor, const std::vector<Job>& found) {
    Lock lock(&mutex_);
    devices_.clear();
    for (int i = 0; i < monitor.printerCount; ++i) {
        const printer_t& printer = monitor.printers[i];
        if (!printer.tracked || !monitor.positionKnown(i)) continue;
        Device device{printer.name, std::max(printer.lastJobId, 0), {}};
        for (int w = 0; w < printer.waitingJobCount && w < QUORIX_MAX_WAITING_JOBS; ++w)
            device.waiting.push_back(printer.waitingJobIds[w]);
        devices_.push_back(device);
    }
    for (const Job& job : found) {
        bool known = std::any_of(pending_.begin(), pending_.end(),
                                 [&](const Pending& p) { return p.job.jobId == job.jobId; });
        if (!known) pending_.push_back({job, true});
    }
    publishWrittenLocked();
    return saveLocked();
}

std::vector<TrackingState::Job> TrackingState::takeDue() {
    Lock lock(&mutex_);
    std::vector<Job> due;
    for (Pending& p : pending_) {
        if (p.inFlight) continue;
        p.inFlight = true;
        due.push_back(p.job);
    }
    return due;
}

bool TrackingState::hasDue() {
    Lock lock(&mutex_);
    return std::any_of(pending_.begin(), pending_.end(), [](const Pending& p) { return !p.inFlight; });
}

int TrackingState::pendingCount() {
    Lock lock(&mutex_);
    return static_cast<int>(pending_.size());
}

bool TrackingState::recordWritten(int jobId) {
    Lock lock(&mutex_);
    std::vector<Pending> before = pending_;
    erasePendingLocked(jobId);
    written_.push_back(jobId);
    if (saveLocked()) {
        writing_.push_back(jobId);
        return true;
    }
    pending_ = before;
    written_.pop_back();
    return false;
}

void TrackingState::recordHandled(int jobId) {
    Lock lock(&mutex_);
    writing_.erase(std::remove(writing_.begin(), writing_.end(), jobId), writing_.end());
    bool wasPending = erasePendingLocked(jobId);
    publishWrittenLocked();
    if (wasPending) saveLocked();
}

void TrackingState::recordRetry(int jobId) {
    Lock lock(&mutex_);
    writing_.erase(std::remove(writing_.begin(), writing_.end(), jobId), writing_.end());
    for (Pending& p : pending_)
        if (p.job.jobId == jobId) p.inFlight = false;
}

bool TrackingState::erasePendingLocked(int jobId) {
    auto end = std::remove_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.job.jobId == jobId; });
    bool found = end != pending_.end();
    pending_.erase(end, pending_.end());
    return found;
}

bool TrackingState::publishWritten(int jobId) {
    if (IPPPrinterManager::publishActivityDraft(jobId)) return true;
    if (errno == ENOENT) return true;  // published before
    Preferences::LogMsg(3, "failed to save activity to file (%d)\n", errno);
    return false;
}

void TrackingState::publishWrittenLocked() {
    written_.erase(std::remove_if(written_.begin(), written_.end(),
                                  [this](int jobId) {
                                      bool underWay = std::find(writing_.begin(), writing_.end(), jobId) !=
                                                      writing_.end();
                                      return !underWay && publishWritten(jobId);
                                  }),
                   written_.end());
}

bool TrackingState::saveLocked() {
    XmlUtil xml;
    if (!xml.loadXMLString("<trackingstate/>")) return false;
    for (const Device& device : devices_) {
        xmlNodePtr node = xml.addNode(static_cast<xmlNodePtr>(nullptr), "device", "");
        xml.addAttrib(node, "name", device.name.c_str());
        xml.addAttrib(node, "lastjobid", std::to_string(device.lastJobId).c_str());
        for (int id : device.waiting) addJobElement(xml, node, "waiting", id);
        for (const Pending& p : pending_)
            if (p.job.device == device.name) addJobElement(xml, node, "pending", p.job.jobId);
    }
    // Pending jobs of a device without a known position keep an entry
    // without one.
    std::vector<std::string> unlisted;
    for (const Pending& p : pending_) {
        auto named = [&](const std::string& name) { return name == p.job.device; };
        bool listed = std::any_of(devices_.begin(), devices_.end(), [&](const Device& d) { return named(d.name); });
        if (!listed && std::none_of(unlisted.begin(), unlisted.end(), named)) unlisted.push_back(p.job.device);
    }
    for (const std::string& name : unlisted) {
        xmlNodePtr node = xml.addNode(static_cast<xmlNodePtr>(nullptr), "device", "");
        xml.addAttrib(node, "name", name.c_str());
        for (const Pending& p : pending_)
            if (p.job.device == name) addJobElement(xml, node, "pending", p.job.jobId);
    }
    for (int id : written_) addJobElement(xml, static_cast<xmlNodePtr>(nullptr), "written", id);

    char* text = xml.toString();
    unsigned long long print = text ? fingerprint(text) : 0;
    free(text);
    bool ok = true;
    if (print != lastSaved_) {
        ok = xml.saveXMLFile(path_);
        // The rename itself must last too.
        const char* slash = strrchr(path_, '/');
        if (ok && slash) ok = syncFolder(std::string(path_, static_cast<size_t>(slash - path_ + 1)).c_str());
        if (ok) {
            lastSaved_ = print;
        } else {
            Preferences::LogMsg(3, "failed to save tracking state to %s\n", path_);
        }
    }
    xml.close();
    return ok;
}
