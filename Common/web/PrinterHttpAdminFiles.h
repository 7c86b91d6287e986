// PrinterHttpAdminFiles: the files the admin requests may read and remove.
//
// The log-file request reads only inside the Quorix folder
// (/Applications/Quorix and below), the system's logs (/var/log and below)
// and the web service's own logs in /tmp (quorixhttpreq.log,
// quorixhttpresp.log, syncdevices.log). The remove request removes only a
// plain file name from /Applications/Quorix and /tmp, in /tmp only the
// service's own files (as the sticky bit would allow it), and never the
// lock and state files the daemons depend on (isKeptFile).
//
// Paths are walked one component at a time from the folder down, never
// through a symbolic link, and never up through "..". The admin request's
// argument arrives lower-cased while Linux names are case-sensitive, so each
// component is taken as given when such an entry exists, else as the one
// entry whose name equals it without regard to case (two such entries make
// the name ambiguous: nothing is found).
//
// Stateless; called in the serving process on its only thread.
#pragma once

#include <string>

namespace quorixhttp {

// What openAdminPath found.
struct AdminPath {
    int fd = -1;          // open descriptor (caller closes), -1 when refused or missing
    bool folder = false;  // fd is a folder; otherwise a regular file
};

// Opens path for the log-file request. False (fd -1) when the path lies
// outside the readable places, passes a symbolic link, or is neither a
// regular file nor a folder.
bool openAdminPath(const char* path, AdminPath* out);

// Whether name is a plain file name: not empty, not "." or "..", no '/',
// at most maxLength characters.
bool isPlainFileName(const char* name, size_t maxLength);

// Whether name (compared without regard to case, as the request's argument
// arrives lower-cased) is a file the remove request must keep: the daemons'
// lock files, whose loss lets a second instance start beside the first, the
// device configuration's lock file, and the tracking daemon's state file.
bool isKeptFile(const char* name);

// Removes name from folder (the entry itself, never what a link points to;
// never a folder). With ownedOnly, only an entry owned by this process's
// user. True when an entry was removed.
bool removeFromFolder(const char* folder, const char* name, bool ownedOnly);

// The entry of the open folder dirFd that name stands for (see above), or
// "" when there is none or the name is ambiguous.
std::string matchEntry(int dirFd, const char* name);

}  // namespace quorixhttp
