// Shared pieces of the engine tests: a receiver for handed-over jobs, job
// submission helpers for the private scheduler and log access.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CupsScheduler.h"
#include "IPPPrinterManager.h"
#include "Preferences.h"
#include "Sandbox.h"

namespace enginetest {

// Every record handed to the activity callback, copied; the callback frees
// the record it was handed, as a real receiver would.
inline std::vector<activity_process_t>& received() {
    static std::vector<activity_process_t> records;
    return records;
}
inline int receiveRecord(activity_process_t* record) {
    received().push_back(*record);
    freeActivityRecord(record);
    return 0;
}
inline std::vector<int> receivedIds() {
    std::vector<int> ids;
    for (const auto& r : received()) ids.push_back(r.jobId);
    return ids;
}

// A printer record as the printer list would give it for queue.
inline printer_t queueRecord(const std::string& queue) {
    printer_t printer = {};
    snprintf(printer.name, sizeof printer.name, "\\\\host\\%s", queue.c_str());
    snprintf(printer.cupsName, sizeof printer.cupsName, "%s", queue.c_str());
    makePrinterUri(queue.c_str(), printer.printerUri, sizeof printer.printerUri);
    printer.lastJobId = -1;
    printer.tracked = true;
    return printer;
}

inline std::string documentFile(const std::string& name = "doc.txt", const std::string& text = "hello\n") {
    std::string path = "/tmp/" + name;
    qxtest::writeFile(path, text);
    return path;
}

// Submits a job and waits until it has finished.
inline int printJob(const std::string& queue, const std::vector<std::string>& options = {}) {
    int id = qxtest::CupsScheduler::submit(queue, {documentFile()}, options);
    EXPECT_GT(id, 0);
    EXPECT_TRUE(qxtest::CupsScheduler::waitCompleted(id, 10)) << "job " << id;
    return id;
}

inline int holdJob(const std::string& queue) {
    int id = qxtest::CupsScheduler::submit(queue, {documentFile()}, {"-H", "hold"});
    EXPECT_GT(id, 0);
    return id;
}

inline void releaseJob(int id) {
    auto r = qxtest::runCommand({"lp", "-h", "localhost:631", "-i", std::to_string(id), "-H", "resume"});
    EXPECT_EQ(r.exitStatus, 0) << r.output;
}

inline void cancelJob(int id) {
    auto r = qxtest::runCommand({"cancel", "-h", "localhost:631", std::to_string(id)});
    EXPECT_EQ(r.exitStatus, 0) << r.output;
}

// Waits until every line logged so far has reached the captured log.
inline void syncLog() {
    static int marker = 0;
    std::string text = "log marker " + std::to_string(++marker) + ".";
    Preferences::LogMsg(0, "%s", text.c_str());
    EXPECT_TRUE(qxtest::waitForSyslog(text, 5));
}

inline int logLinesContaining(const std::string& needle) {
    syncLog();
    int n = 0;
    for (const auto& line : qxtest::syslogLines())
        if (line.find(needle) != std::string::npos) ++n;
    return n;
}

}  // namespace enginetest
