// ActivityUploader: one upload pass over the Activities folder. Every
// complete activity document (a name containing ".xml", a text containing
// "</activities>") is posted to the tracking server, and each one the
// server accepted is deleted, provided it is still the file that was sent.
// A SIGTERM while a document is on its way takes effect once that document
// is done with (TerminationHold), so that no accepted document is sent twice.
//
// A document that can never be sent as it stands (incomplete, say) is
// reported at level 3 by the first pass that finds it and at level 6 by the
// later ones, for as long as it stays so.
//
// Holds the folder's path and what it has reported; any thread may run a
// pass on its own object, but passes over the same folder must not overlap
// (quorixagent runs them all on its main thread, on one object).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <list>
#include <set>
#include <string>

#include "AgentPaths.h"

// What identifies one file's content as it was read: the same file (device
// and inode) with the same size and modification and change times.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    struct timespec modified = {0, 0};
    struct timespec changed = {0, 0};

    static FileStamp of(const struct stat& st);
    bool operator==(const FileStamp& other) const;
    bool operator!=(const FileStamp& other) const { return !(*this == other); }
};

class ActivityUploader {
public:
    // Larger documents are refused (and left in place): a real activity
    // document is a few kilobytes.
    static const size_t kMaxDocumentBytes = 8 * 1024 * 1024;

    struct PassResult {
        bool listed = false;  // the folder could be read
        int found = 0;        // activity documents in it
        int uploaded = 0;     // accepted and deleted
        int left = 0;         // still there for a later pass
        // Of those left, the ones whose sending failed (no connection, no
        // accepting reply, or an accepted one that could not be removed):
        // the only ones that another try without a change can help.
        int failed = 0;
    };

    enum class Outcome {
        Ready,       // read whole and complete (before sending)
        Accepted,    // sent and accepted
        SendFailed,  // sent, or tried to, without an accepting reply
        Unsendable,  // can never be sent as it stands (incomplete, empty, too large, not a plain file)
        NotReady,    // gone, unreadable or changing: looked at again at a later pass
    };

    explicit ActivityUploader(const std::string& folder = QUORIX_ACTIVITIES_FOLDER);

    // One pass with the server of the preferences (serveraddress, serverport).
    PassResult checkActivityFolder();
    PassResult checkActivityFolder(const char* server, int port);

    // Appends the paths of the folder's activity documents (names that hold
    // ".xml" in any case), in the order of the listing; false when the
    // folder cannot be read.
    static bool getActivityFiles(const char* folder, std::list<std::string>* paths);

    // Reads the document at path whole and posts it when complete. 0 when
    // the server accepted it, with sent describing the file as it was read;
    // -1 otherwise (missing, unreadable, not a regular file, too large,
    // incomplete, changing while read, or not accepted).
    int processActivity(const char* server, int port, const char* path, FileStamp* sent);

    // What became of the document at path; why tells what makes an
    // Unsendable one so.
    Outcome uploadDocument(const char* server, int port, const char* path, FileStamp* sent, std::string* why);

    // 0 when the server accepted text, -1 otherwise.
    int postActivity(const char* server, int port, const char* text);

private:
    std::string folder_;
    // Unsendable documents already reported at level 3 by an earlier pass of
    // this object; later passes report them at level 6.
    std::set<std::string> reported_;
};
