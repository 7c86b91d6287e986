#include "HeldSpoolCopies.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "IPPPrinterManager.h"

namespace {

std::string copyName(int jobId, int document) {
    char name[32];
    snprintf(name, sizeof name, "d%.5d-%.3d", jobId, document);
    return name;
}

std::string heldName(const std::string& copy) { return "." + copy + ".held"; }

// The Temp folder, opened once (-1 when missing: nothing is held).
int tempFolder() {
    static const int fd = open(QUORIX_TEMP_FOLDER, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd;
}

}  // namespace

HeldSpoolCopies::HeldSpoolCopies(int jobId) {
    for (int document = 1;; ++document) {
        std::string copy = copyName(jobId, document);
        unlinkat(tempFolder(), heldName(copy).c_str(), 0);
        if (linkat(tempFolder(), copy.c_str(), tempFolder(), heldName(copy).c_str(), 0) != 0) break;
        names_.push_back(copy);
    }
}

HeldSpoolCopies::~HeldSpoolCopies() {
    for (const std::string& copy : names_) unlinkat(tempFolder(), heldName(copy).c_str(), 0);
}

void HeldSpoolCopies::restore() {
    for (const std::string& copy : names_) renameat(tempFolder(), heldName(copy).c_str(), tempFolder(), copy.c_str());
    names_.clear();
}

void HeldSpoolCopies::removeLeftovers() {
    int fd = tempFolder() >= 0 ? dup(tempFolder()) : -1;
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir && fd >= 0) close(fd);
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
        size_t length = strlen(entry->d_name);
        if (entry->d_name[0] == '.' && length > 5 && strcmp(entry->d_name + length - 5, ".held") == 0)
            unlinkat(dirfd(dir), entry->d_name, 0);
    }
    if (dir) closedir(dir);
}
