// Writing a whole buffer to a descriptor. Stateless; any thread may call.
#pragma once

#include <cstddef>

// Writes all length bytes to fd, repeating short and interrupted writes.
// False when a write fails (errno tells why).
bool writeAll(int fd, const void* data, size_t length);
