#include "ParsedFileCache.h"

#include <ctime>

#include "XmlUtil.h"

namespace {

// How long before its reading a file must have been changed last for its
// stamp to be trusted: far above any timestamp granularity.
const time_t kSettledSeconds = 2;

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool settledBefore(const struct stat& st, const timespec& readAt) {
    time_t limit = readAt.tv_sec - kSettledSeconds;
    return st.st_mtim.tv_sec < limit && st.st_ctim.tv_sec < limit;
}

bool sameStamp(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && sameTime(a.st_mtim, b.st_mtim) &&
           sameTime(a.st_ctim, b.st_ctim);
}

}  // namespace

ParsedFileCache& ParsedFileCache::instance() {
    static ParsedFileCache* cache = new ParsedFileCache();  // lives as long as the process
    return *cache;
}

void ParsedFileCache::read(const char* path, const std::function<void(xmlDocPtr)>& reader) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = entries_[path];
    struct stat before;
    if (stat(path, &before) != 0) {
        reader(nullptr);
        return;
    }
    if (entry.document && sameStamp(before, entry.stamp)) {
        reader(entry.document);
        return;
    }
    if (entry.document) xmlFreeDoc(entry.document);
    entry.document = nullptr;

    timespec readAt;
    clock_gettime(CLOCK_REALTIME, &readAt);
    XmlUtil xml;
    xmlDocPtr parsed = xml.loadXMLFile(path) ? xml.doc : nullptr;
    struct stat after;
    bool unchanged = stat(path, &after) == 0 && sameStamp(before, after);
    reader(parsed);
    if (parsed && unchanged && settledBefore(before, readAt)) {
        entry.document = parsed;  // kept: the cache owns it from now on
        entry.stamp = before;
    } else {
        xml.close();
    }
}
