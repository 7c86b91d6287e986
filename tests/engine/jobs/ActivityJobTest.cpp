#include "ActivityJobTest.h"

#include <dirent.h>

#include <cstdio>

#include "Sandbox.h"

namespace qxtest {

const std::string kActivities = "/Applications/Quorix/QuorixBillingPopup.app/Contents/Resources/Activities/";

std::string spoolName(int jobId, int document) {
    char name[32];
    snprintf(name, sizeof name, "d%.5d-%.3d", jobId, document);
    return name;
}

void ActivityJobTest::SetUp() {
    CupsSchedulerTest::SetUp();
    makeDirs(kActivities);
    makeDirs(QUORIX_TEMP_FOLDER);
}

void ActivityJobTest::copyToTemp(int jobId) {
    EXPECT_TRUE(CupsScheduler::waitCompleted(jobId, 20));
    for (int document = 1;; ++document) {
        std::string spool = "/var/spool/cups/" + spoolName(jobId, document);
        if (!fileExists(spool)) break;
        writeFile(QUORIX_TEMP_FOLDER + spoolName(jobId, document), readFile(spool));
    }
}

int ActivityJobTest::printAndCopy(const std::vector<std::string>& files, const std::vector<std::string>& options) {
    int jobId = CupsScheduler::submit("Q1", files, options);
    EXPECT_GT(jobId, 0);
    copyToTemp(jobId);
    return jobId;
}

int ActivityJobTest::processResult(int jobId, DocumentCommit commit) {
    activity_process_t record{};
    record.jobId = jobId;
    snprintf(record.jobUri, sizeof record.jobUri, "ipp://localhost:631/jobs/%d", jobId);
    snprintf(record.computerName, sizeof record.computerName, "sbx-host");
    snprintf(record.printer.name, sizeof record.printer.name, "\\\\sbx-host\\Q1");
    snprintf(record.printer.deviceId, sizeof record.printer.deviceId, "dev-1");
    snprintf(record.printer.printerUri, sizeof record.printer.printerUri, "ipp://localhost:631/printers/Q1");
    IPPPrinterManager manager("", "");
    manager.documentCommit = commit;
    return manager.processCompletedJob(&record, nullptr);
}

std::string ActivityJobTest::activityPath(int jobId) {
    return kActivities + "activity_" + std::to_string(jobId) + ".xml";
}

std::vector<std::string> ActivityJobTest::tempFiles() {
    std::vector<std::string> names;
    DIR* dir = opendir(QUORIX_TEMP_FOLDER);
    while (dirent* entry = dir ? readdir(dir) : nullptr)
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    if (dir) closedir(dir);
    return names;
}

}  // namespace qxtest
