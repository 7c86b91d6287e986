/*
 * Keeps one parsed XML document for the process and hands it out again while the file on disk
 * keeps the same device, inode, size and modification and change times. read() holds mutex_ for
 * the whole call, including the reader callback, so the cached document cannot be freed by
 * forget() or by another read while a reader uses it. A freshly parsed document is kept only when
 * the file did not change during the parse and both its times lie more than kSettledSeconds before
 * the parse began. Otherwise the reader gets that document once and it is freed afterwards.
 */
#include "PreferencesCache.h"

#include <ctime>

#include "XmlUtil.h"

namespace {

// How long before its reading a file must have been changed last for its
// stamp to be trusted: far above any timestamp granularity.
const time_t kSettledSeconds = 2;

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool settledBefore(const struct stat& st, const timespec& readAt) {
    // Example: reading at 1000 s gives limit 998, so a file changed at 997 s is trusted and one
    // changed at 998 s is not.
    time_t limit = readAt.tv_sec - kSettledSeconds;
    return st.st_mtim.tv_sec < limit && st.st_ctim.tv_sec < limit;
}

}  // namespace

PreferencesCache& PreferencesCache::instance() {
    static PreferencesCache* cache = new PreferencesCache();  // lives as long as the process
    return *cache;
}

bool PreferencesCache::stampMatches(const struct stat& now) const {
    // A null document never matches, so the first read and any read after forget() always parse.
    return document_ && now.st_dev == stamp_.st_dev && now.st_ino == stamp_.st_ino &&
           now.st_size == stamp_.st_size && sameTime(now.st_mtim, stamp_.st_mtim) &&
           sameTime(now.st_ctim, stamp_.st_ctim);
}

void PreferencesCache::forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (document_) xmlFreeDoc(document_);
    document_ = nullptr;
}

void PreferencesCache::read(const char* path, const std::function<void(xmlDocPtr)>& reader) {
    std::lock_guard<std::mutex> lock(mutex_);
    struct stat before;
    // When stat fails, the reader gets null and any cached document stays as it is.
    if (stat(path, &before) != 0) {
        reader(nullptr);
        return;
    }
    if (stampMatches(before)) {
        reader(document_);
        return;
    }
    // The stale document is dropped before parsing, so a failed parse leaves nothing cached.
    if (document_) xmlFreeDoc(document_);
    document_ = nullptr;

    timespec readAt;
    clock_gettime(CLOCK_REALTIME, &readAt);
    XmlUtil xml;
    xmlDocPtr parsed = xml.loadXMLFile(path) ? xml.doc : nullptr;
    struct stat after;
    // The second stat catches a write that happened while the file was being parsed.
    bool unchanged = stat(path, &after) == 0 && before.st_ino == after.st_ino && before.st_dev == after.st_dev &&
                     before.st_size == after.st_size && sameTime(before.st_mtim, after.st_mtim) &&
                     sameTime(before.st_ctim, after.st_ctim);
    reader(parsed);
    // The reader runs before ownership is decided; when the document is not kept, xml.close()
    // frees it right after, so a reader must not hold on to the pointer.
    if (parsed && unchanged && settledBefore(before, readAt)) {
        document_ = parsed;  // kept: the cache owns it from now on
        stamp_ = before;
    } else {
        xml.close();
    }
}
