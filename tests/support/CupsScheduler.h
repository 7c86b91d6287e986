// A private CUPS scheduler for one test sandbox: 127.0.0.1:631, spool folder
// /var/spool/cups, queues printing to file:///dev/null so jobs really finish.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qxtest {

class CupsScheduler {
public:
    // queues: "NAME" (no driver), "NAME:pdf" (Generic PDF PPD), "NAME:ps"
    // (Generic PostScript driver), or a driver queue from the PPDs the
    // system ships: "NAME:duplex" (Generic PostScript with its duplexer),
    // "NAME:mono" (monochrome LaserJet), "NAME:colorpdf" (a colour PDF
    // printer), "NAME:pxl" (colour PCL-XL). dirtyCleanSeconds: when CUPS writes control
    // files of unfinished jobs (30 on a stock system).
    static bool start(const std::vector<std::string>& queues, int dirtyCleanSeconds = 30);
    static void stop();
    // Options of every later start: MaxJobs (CUPS purges its oldest finished
    // jobs beyond it; 0: the stock 500) and whether the access log names
    // every request (/run/cupsd-sbx/log/access_log).
    static void setMaxJobs(int maxJobs);
    static void logEveryRequest(bool all);
    // CUPS forgets every job: the scheduler is stopped, its job history and
    // spool files removed, and it is started again with the queues given.
    static bool wipeJobHistory(const std::vector<std::string>& queues);
    // Operations of the Get-Jobs kind the access log names so far.
    static int loggedRequests(const std::string& operation);
    // lp -d queue [options] file...; returns the job id, or -1.
    static int submit(const std::string& queue, const std::vector<std::string>& files,
                      const std::vector<std::string>& options = {});
    // Waits until the job is completed, cancelled or aborted (lpstat -W completed).
    static bool waitCompleted(int jobId, double seconds);
};

// Fixture: a scheduler with queues Q1, Q2 and Q3 (no driver) for each test.
class CupsSchedulerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    virtual std::vector<std::string> queues() const { return {"Q1", "Q2", "Q3"}; }
};

}  // namespace qxtest
