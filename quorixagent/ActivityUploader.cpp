#include "ActivityUploader.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "DeamonHelper.h"
#include "HttpClient.h"
#include "Preferences.h"

namespace {

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Case-insensitive search for needle (ASCII) in the first length bytes.
bool containsIgnoringCase(const char* text, const char* needle) { return strcasestr(text, needle) != nullptr; }

std::string joinPath(const char* folder, const char* name) {
    std::string path = folder;
    if (path.empty() || path.back() != '/') path += '/';
    return path + name;
}

// Reads the whole regular file at path into text, with stamp describing the
// file as read. Ready when it was read whole; Unsendable (why tells what is
// wrong) for an entry that can never be sent as it stands; NotReady for one
// to look at again at a later pass (logged here, at level 6).
ActivityUploader::Outcome readDocument(const char* path, std::string* text, FileStamp* stamp, std::string* why) {
    using Outcome = ActivityUploader::Outcome;
    // No link is followed and no reader can be made to block (a pipe put
    // in the folder): only a plain file is an activity document.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        Preferences::LogMsg(6, "cannot open activity file %s (%d)", path, errno);
        return Outcome::NotReady;
    }
    struct stat before;
    if (fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
        *why = "is not a regular file";
        close(fd);
        return Outcome::Unsendable;
    }
    if (static_cast<unsigned long long>(before.st_size) > ActivityUploader::kMaxDocumentBytes) {
        *why = "is too large (" + std::to_string(static_cast<long long>(before.st_size)) + " bytes)";
        close(fd);
        return Outcome::Unsendable;
    }
    text->clear();
    text->reserve(static_cast<size_t>(before.st_size));
    char buffer[16384];
    bool readFailed = false;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) readFailed = true;
        if (n <= 0) break;
        text->append(buffer, static_cast<size_t>(n));
        if (text->size() > ActivityUploader::kMaxDocumentBytes) break;
    }
    struct stat after;
    bool statOk = fstat(fd, &after) == 0;
    close(fd);
    if (readFailed) {
        Preferences::LogMsg(6, "cannot read activity file %s (%d)", path, errno);
        return Outcome::NotReady;
    }
    // A file still being written is taken at a later pass, whole.
    *stamp = FileStamp::of(before);
    if (!statOk || FileStamp::of(after) != *stamp || text->size() != static_cast<size_t>(before.st_size)) {
        Preferences::LogMsg(6, "activity file %s changed while it was read, left for a later pass", path);
        return Outcome::NotReady;
    }
    if (memchr(text->data(), '\0', text->size()) != nullptr) {
        *why = "holds a zero byte";
        return Outcome::Unsendable;
    }
    if (text->find("</activities>") == std::string::npos) {
        *why = text->empty() ? "is empty" : "is incomplete (it has no closing </activities>)";
        return Outcome::Unsendable;
    }
    return Outcome::Ready;
}

}  // namespace

FileStamp FileStamp::of(const struct stat& st) {
    FileStamp stamp;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.modified = st.st_mtim;
    stamp.changed = st.st_ctim;
    return stamp;
}

bool FileStamp::operator==(const FileStamp& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           sameTime(modified, other.modified) && sameTime(changed, other.changed);
}

ActivityUploader::ActivityUploader(const std::string& folder) : folder_(folder) {}

ActivityUploader::PassResult ActivityUploader::checkActivityFolder() {
    char server[256] = {0};
    char port[12] = {0};
    Preferences prefs;
    prefs.getValue(QUORIX_SECTION, "serveraddress", server, "localhost");
    prefs.getValue(QUORIX_SECTION, "serverport", port, "80");
    long portNumber = strtol(port, nullptr, 10);
    // A port outside the valid range counts as missing (the upload fails).
    if (portNumber < 1 || portNumber > 65535) portNumber = 0;
    return checkActivityFolder(server, static_cast<int>(portNumber));
}

ActivityUploader::PassResult ActivityUploader::checkActivityFolder(const char* server, int port) {
    PassResult result;
    std::list<std::string> paths;
    if (!getActivityFiles(folder_.c_str(), &paths)) {
        Preferences::LogMsg(3, "failed to get activity files");
        return result;
    }
    result.listed = true;
    result.found = static_cast<int>(paths.size());
    std::set<std::string> unsendable;
    for (const std::string& path : paths) {
        // Once sent, a document is removed before the program ends, so that
        // a restart never sends it a second time.
        TerminationHold hold;
        Preferences::LogMsg(6, "posting activity to server");
        FileStamp sent;
        std::string why;
        Outcome outcome = uploadDocument(server, port, path.c_str(), &sent, &why);
        if (outcome == Outcome::Unsendable) {
            // Nothing but a change to the file can help: worth one line the
            // administrator sees, not one at every pass.
            int level = reported_.count(path) ? 6 : 3;
            Preferences::LogMsg(level, "activity file %s %s, left in place", path.c_str(), why.c_str());
            Preferences::LogMsg(level, "failed to upload activity");
            unsendable.insert(path);
            ++result.left;
            continue;
        }
        if (outcome != Outcome::Accepted) {
            Preferences::LogMsg(3, "failed to upload activity");
            if (outcome == Outcome::SendFailed) ++result.failed;
            ++result.left;
            continue;
        }
        // Only the very file that was sent is removed: one rewritten or
        // replaced meanwhile is a new document and goes at a later pass.
        struct stat now;
        if (lstat(path.c_str(), &now) != 0) {
            ++result.uploaded;  // already gone
            continue;
        }
        if (FileStamp::of(now) != sent) {
            Preferences::LogMsg(3, "activity file %s changed while it was uploaded, kept for the next pass",
                                path.c_str());
            ++result.left;
            continue;
        }
        int rc = unlink(path.c_str());
        if (rc != 0) {
            Preferences::LogMsg(3, "remove activity file failed (%d, %d)", rc, errno);
            ++result.left;
            ++result.failed;
            continue;
        }
        ++result.uploaded;
    }
    // A document that is gone, or could be read whole this time, is
    // reported afresh should it ever be unsendable again.
    reported_.swap(unsendable);
    return result;
}

bool ActivityUploader::getActivityFiles(const char* folder, std::list<std::string>* paths) {
    DIR* dir = opendir(folder);
    if (!dir) return false;
    while (struct dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        if (!containsIgnoringCase(name, ".xml")) continue;
        paths->push_back(joinPath(folder, name));
    }
    closedir(dir);
    return true;
}

int ActivityUploader::processActivity(const char* server, int port, const char* path, FileStamp* sent) {
    std::string why;
    return uploadDocument(server, port, path, sent, &why) == Outcome::Accepted ? 0 : -1;
}

ActivityUploader::Outcome ActivityUploader::uploadDocument(const char* server, int port, const char* path,
                                                           FileStamp* sent, std::string* why) {
    struct stat st;
    if (lstat(path, &st) != 0) return Outcome::NotReady;
    std::string text;
    FileStamp stamp;
    Outcome read = readDocument(path, &text, &stamp, why);
    if (read != Outcome::Ready) return read;
    if (postActivity(server, port, text.c_str()) != 0) return Outcome::SendFailed;
    if (sent) *sent = stamp;
    return Outcome::Accepted;
}

int ActivityUploader::postActivity(const char* server, int port, const char* text) {
    HttpClient client(server, port);
    // A server that does not take the connection holds up the pass only this
    // long. Once the document is sent, the server may store it at any moment
    // before it answers: its reply gets the whole deadline, since a reply
    // given up on too early means sending the same document again.
    client.connectTimeoutSeconds = 10;
    client.readTimeoutSeconds = HttpClient::kDeadlineSeconds;
    if (client.post(QUORIX_ACTIVITY_UPLOAD_PATH, text) != 0) {
        Preferences::LogMsg(3, "failed to connect to server: %s", server);
        return -1;
    }
    const char* reply = client.response.c_str();
    if (strstr(reply, "reply") && containsIgnoringCase(reply, "\"success\"")) return 0;
    Preferences::LogMsg(3, "failed to send activity to server (response invalid) %s", reply);
    return -1;
}
