// copyText: a C string copied into a fixed field, cut to fit and always
// terminated; a null text gives "". The same as snprintf with "%s", without
// the printf machinery (which a web server's serving process would otherwise
// load page by page for every connection).
#pragma once

#include <cstddef>
#include <cstring>

inline void copyText(char* target, size_t size, const char* text) {
    if (size == 0) return;
    size_t length = text ? strnlen(text, size - 1) : 0;
    if (length > 0) memcpy(target, text, length);
    target[length] = '\0';
}
