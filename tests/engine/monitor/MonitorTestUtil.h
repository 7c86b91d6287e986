// Helpers shared by the engine's monitor tests: device configuration texts,
// reading it back as records, and counting captured log lines.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DeviceConfigFile.h"
#include "IPPPrinterManager.h"
#include "Preferences.h"
#include "Sandbox.h"

namespace qxtest {

const std::string kConfigFile = QUORIX_DEVICE_CONFIG_FILE;
const char kComputer[] = "HOST";

// One DEVICEINFO; children given as nullptr are left out.
inline std::string deviceEntry(const char* name, const char* id, const char* tracking,
                               const char* flags = nullptr) {
    std::string text = "<DEVICEINFO>";
    if (name) text += std::string("<NAME>") + name + "</NAME>";
    if (id) text += std::string("<ID>") + id + "</ID>";
    if (tracking) text += std::string("<ISTRACKING>") + tracking + "</ISTRACKING>";
    if (flags) text += std::string("<PROCESSFLAGS>") + flags + "</PROCESSFLAGS>";
    return text + "</DEVICEINFO>";
}

// A whole configuration file as the writers save it.
inline std::string configText(const std::string& entries) {
    return "<?xml version=\"1.0\"?>\n<DEVICELIST>" + entries + "</DEVICELIST>\n";
}

inline void writeConfig(const std::string& entries) {
    ASSERT_TRUE(writeFile(kConfigFile, configText(entries)));
}

// Prepares the folders every engine test needs and a quiet log mask.
inline void prepareEngineFolders() {
    makeDirs("/Applications/Quorix");
    unlink(kConfigFile.c_str());
    unlink(QUORIX_PREFERENCES_FILE);
}

inline size_t syslogCount(const std::string& needle) {
    size_t n = 0;
    for (const auto& line : syslogLines()) n += line.find(needle) != std::string::npos;
    return n;
}

// The system log is captured by another process: wait for lines to arrive.
inline bool loggedAtLeast(const std::string& needle, size_t count) {
    return waitFor([&] { return syslogCount(needle) >= count; }, 3);
}
inline bool loggedExactly(const std::string& needle, size_t count) {
    loggedAtLeast(needle, count);
    return syslogCount(needle) == count;
}

// The configuration as the tracking list reads it, for this computer.
inline std::vector<printer_t> trackingList(const char* computer = kComputer) {
    std::vector<printer_t> records(QUORIX_MAX_PRINTERS);
    IPPPrinterManager manager(computer, "");
    int count = manager.getTrackingPrinterList(records.data());
    records.resize(static_cast<size_t>(count < 0 ? 0 : count));
    return records;
}

}  // namespace qxtest
