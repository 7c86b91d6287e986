// ParsedFileCache: XML files as last parsed (the preferences, the device
// configuration), each kept while the file is unchanged, so that reading
// several preferences in a row does not parse the same file again, and so
// that every serving process the web server forks finds the documents the
// listening process already parsed.
//
// A document is kept only when the file's times lie more than two seconds
// before it was read: a file changed again within the same timestamp tick
// would otherwise keep its stamp (device, inode, size, times) and be missed.
// Files written by Preferences::setValue are renamed into place and always
// get a new stamp.
//
// One object per process (instance()); any thread may call, one lock guards
// the documents.
#pragma once

#include <libxml/tree.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>

class ParsedFileCache {
public:
    static ParsedFileCache& instance();

    // Calls reader with the current document of path, or with null when the
    // file is missing or does not parse, under the cache's lock. The document
    // belongs to the cache: the reader must not keep or change it, and must
    // not read through the cache itself (the lock is not recursive).
    void read(const char* path, const std::function<void(xmlDocPtr)>& reader);

private:
    struct Entry {
        xmlDocPtr document = nullptr;
        struct stat stamp {};
    };
    ParsedFileCache() = default;

    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};
