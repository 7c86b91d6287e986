/*
 * Resolves the admin requests' paths against the fixed table of readable places, and removes
 * single entries from a folder. A path is split into components, its leading part is matched
 * against a place's folder ignoring case, and the rest is opened step by step with openat from
 * that folder. Each step resolves its name through matchEntry: the exact entry if it exists, else
 * the only entry equal to it ignoring case. Entries are opened nonblocking and switched back to
 * blocking only after the result proves to be a regular file or a folder.
 */
#include "PrinterHttpAdminFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "Preferences.h"

namespace quorixhttp {

namespace {

// A place the log-file request may read: the folder and everything below
// it, or (with files set) only those files directly in it.
struct ReadablePlace {
    const char* folder;
    const char* const* files;  // null: the whole subtree
};

// Null-terminated, as listed() expects.
const char* const kTmpLogs[] = {"quorixhttpreq.log", "quorixhttpresp.log", "syncdevices.log", nullptr};

// The first place whose folder components begin the path decides. A /tmp path that is not exactly
// one listed name is refused outright rather than tried against another place.
const ReadablePlace kReadable[] = {
    {"/Applications/Quorix", nullptr},
    {"/var/log", nullptr},
    {"/tmp", kTmpLogs},
};

// Example: "/var//log/x/" gives {"var", "log", "x"}, because empty pieces from repeated or
// trailing slashes are dropped; "/" gives no components.
std::vector<std::string> components(const char* path) {
    std::vector<std::string> parts;
    const char* p = path;
    while (*p) {
        while (*p == '/') ++p;
        size_t n = strcspn(p, "/");
        if (n > 0) parts.emplace_back(p, n);
        p += n;
    }
    return parts;
}

bool listed(const char* const* names, const std::string& name) {
    for (; *names; ++names)
        if (strcasecmp(*names, name.c_str()) == 0) return true;
    return false;
}

// Opens name in dirFd without following a link; nonblocking so that a FIFO
// never holds the request.
int openEntry(int dirFd, const std::string& requested, bool folderOnly) {
    std::string name = matchEntry(dirFd, requested.c_str());
    if (name.empty()) return -1;
    // Every component but the last gets O_DIRECTORY, so it must be a folder; the last may be a
    // file or a folder.
    int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (folderOnly ? O_DIRECTORY : 0);
    return openat(dirFd, name.c_str(), flags);
}

}  // namespace

std::string matchEntry(int dirFd, const char* name) {
    if (!name || !isPlainFileName(name, 255)) return "";
    struct stat st;
    // An entry with exactly this name, of any type and without following a link, is taken as
    // given, with no scan.
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return name;
    // fdopendir takes over the copy and closedir closes it, so dirFd stays open for the caller.
    // The copy shares dirFd's read position, which is why the listing is rewound first.
    int copy = dup(dirFd);
    if (copy < 0) return "";
    DIR* folder = fdopendir(copy);
    if (!folder) {
        close(copy);
        return "";
    }
    rewinddir(folder);
    std::string found;
    int matches = 0;
    while (dirent* entry = readdir(folder)) {
        if (strcasecmp(entry->d_name, name) == 0) {
            found = entry->d_name;
            ++matches;
        }
    }
    closedir(folder);
    if (matches > 1) Preferences::LogMsg(3, "admin request: name %s is ambiguous", name);
    // Example: entries "Foo.log" and "FOO.LOG" with request "foo.log" give two matches, so the
    // result is "" and the ambiguity is logged.
    return matches == 1 ? found : "";
}

bool isPlainFileName(const char* name, size_t maxLength) {
    if (!name || !*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    return !strchr(name, '/') && strlen(name) <= maxLength;
}

bool isKeptFile(const char* name) {
    static const char* const kKept[] = {
        "quorixtracking.lock", "quorixhttp.lock", "quorixagent.lock",  // in /tmp
        "QuorixTrackingConfig.xml.lock", "QuorixTrackingState.xml",    // in /Applications/Quorix
    };
    for (const char* kept : kKept)
        if (name && strcasecmp(name, kept) == 0) return true;
    return false;
}

bool openAdminPath(const char* path, AdminPath* out) {
    out->fd = -1;
    out->folder = false;
    // Relative paths are refused, and so is any path with a "." or ".." component.
    if (!path || path[0] != '/') return false;
    std::vector<std::string> parts = components(path);
    for (const auto& part : parts)
        if (part == "." || part == "..") return false;

    for (const auto& place : kReadable) {
        std::vector<std::string> root = components(place.folder);
        if (parts.size() < root.size()) continue;
        bool inside = true;
        for (size_t i = 0; i < root.size() && inside; ++i)
            inside = strcasecmp(parts[i].c_str(), root[i].c_str()) == 0;
        if (!inside) continue;

        // Example: "/applications/quorix/logs/a.log" matches the first place, rest is {"logs",
        // "a.log"}, and the walk starts from "/Applications/Quorix" as the table spells it. A path
        // equal to the place itself leaves rest empty, and the place's folder is returned.
        std::vector<std::string> rest(parts.begin() + static_cast<long>(root.size()), parts.end());
        if (place.files && (rest.size() != 1 || !listed(place.files, rest[0]))) return false;

        int fd = open(place.folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        for (size_t i = 0; fd >= 0 && i < rest.size(); ++i) {
            int next = openEntry(fd, rest[i], i + 1 < rest.size());
            // Each parent is closed once its child is open, so only one descriptor is held at a
            // time. A failed step leaves -1, which ends the loop.
            close(fd);
            fd = next;
        }
        if (fd < 0) return false;
        struct stat st;
        // Sockets, FIFOs and devices are refused here, after opening, since the nonblocking open
        // succeeded for them.
        if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
            close(fd);
            return false;
        }
        // Reading goes on blocking.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        out->fd = fd;
        out->folder = S_ISDIR(st.st_mode);
        return true;
    }
    return false;
}

// The entry is found through matchEntry and checked without following a link. Folders are never
// removed, and with ownedOnly the owner must be the effective user. unlinkat with flags 0 removes
// the entry itself.
bool removeFromFolder(const char* folder, const char* name, bool ownedOnly) {
    int dirFd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) return false;
    bool removed = false;
    std::string entry = matchEntry(dirFd, name);
    struct stat st;
    if (!entry.empty() && fstatat(dirFd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(st.st_mode) && (!ownedOnly || st.st_uid == geteuid())) {
        removed = unlinkat(dirFd, entry.c_str(), 0) == 0;
    }
    close(dirFd);
    return removed;
}

}  // namespace quorixhttp
