// Fixture for tests that turn real jobs of the private scheduler into
// activity documents: queue Q1, the Activities and Temp folders, and the
// steps the tracking daemon takes for a finished job (copy its data files
// into Temp, process it).
#pragma once

#include <string>
#include <vector>

#include "CupsScheduler.h"
#include "IPPPrinterManager.h"

namespace qxtest {

extern const std::string kActivities;

// "d<job id>-<document>" as CUPS names a job's data files.
std::string spoolName(int jobId, int document);

class ActivityJobTest : public CupsSchedulerTest {
protected:
    void SetUp() override;
    std::vector<std::string> queues() const override { return {"Q1"}; }

    // Waits for the job to finish and copies all its data files into Temp.
    static void copyToTemp(int jobId);
    // Prints the files on Q1 (one job), waits for it and copies it to Temp.
    static int printAndCopy(const std::vector<std::string>& files, const std::vector<std::string>& options);
    // Processes the finished job as device "\\sbx-host\Q1" (id dev-1); a
    // CompletedJobResult.
    static int processResult(int jobId, DocumentCommit commit = nullptr);
    static std::string activityPath(int jobId);
    // Names in the Temp folder.
    static std::vector<std::string> tempFiles();
};

}  // namespace qxtest
