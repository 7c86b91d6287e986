// The temporary folder the print scheduler gives its filters (their TMPDIR:
// CUPS's TempDir), so that every run on a job's data can be shown the same
// path. Read from cups-files.conf in CUPS's server root (CUPS_SERVERROOT,
// else /etc/cups): its TempDir, else its RequestRoot's "tmp", else CUPS's
// default /var/spool/cups/tmp.
//
// Holds no state; reads the file on every call, from any thread.
#ifndef QUORIX_SCHEDULER_TEMP_FOLDER_H
#define QUORIX_SCHEDULER_TEMP_FOLDER_H

#include <string>

namespace quorix {

std::string schedulerTempFolder();

// Exposed for tests: the folder named by the text of a cups-files.conf.
std::string schedulerTempFolderFrom(const std::string& cupsFilesConf);

}  // namespace quorix

#endif
