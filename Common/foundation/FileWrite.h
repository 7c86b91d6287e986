// Writing whole buffers, and opening files of this process's own in folders
// that everyone may write to (/tmp). Stateless; any thread may call.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Writes all length bytes to fd, repeating short and interrupted writes.
// False when a write fails (errno tells why).
bool writeAll(int fd, const void* data, size_t length);

// Opens path as a plain file of this process's user: a regular file with a
// single name, owned by the effective user and writable by no one else. No
// link is followed and nothing placed there (a FIFO, a device) can make the
// open block. Whatever else stands at path (another user's file, a link, a
// FIFO, a folder) is moved out of the way and the file is created anew,
// exclusively, with exactly mode; a file of ours with wider permissions
// than mode is narrowed to it. flags: O_WRONLY or O_RDWR, plus O_TRUNC or
// O_APPEND; the truncation happens only once the file is known to be ours.
// Returns a blocking, close-on-exec descriptor, or -1 (errno tells why).
// *replaced, when given, tells whether something else had to be moved away.
int openOwnFile(const char* path, int flags, mode_t mode, bool* replaced = nullptr);
