/*
 * Drives the sandbox's CUPS scheduler through a start script and the lp and lpstat tools, using
 * static members only. The state they share is the process environment, the pid file, the spool
 * folder and the access log. setMaxJobs and logEveryRequest set environment variables that affect
 * only a later start or wipeJobHistory. CupsSchedulerTest starts a scheduler with its queues
 * before each test and stops it afterwards.
 */
#include "CupsScheduler.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>

#include <sstream>

#include "Sandbox.h"

namespace qxtest {

bool CupsScheduler::start(const std::vector<std::string>& queues, int dirtyCleanSeconds) {
    // Outside a sandbox nothing is started. A failing script also records a GoogleTest failure
    // that includes its output.
    if (!inSandbox()) return false;
    setenv("QX_CUPS_DIRTY_CLEAN", std::to_string(dirtyCleanSeconds).c_str(), 1);
    std::vector<std::string> argv = {sourceDir() + "/tests/sandbox/start-cupsd.sh"};
    argv.insert(argv.end(), queues.begin(), queues.end());
    CommandResult result = runCommand(argv);
    if (result.exitStatus != 0) {
        ADD_FAILURE() << "start-cupsd.sh failed: " << result.output;
        return false;
    }
    return true;
}

void CupsScheduler::stop() {
    // Nothing happens when the pid file yields no positive pid.
    int pid = pidFromFile("/run/cupsd-sbx/cupsd.pid");
    if (pid > 0) stopProcess(pid, SIGTERM, 5);
}

void CupsScheduler::setMaxJobs(int maxJobs) {
    if (maxJobs > 0) {
        setenv("QX_CUPS_MAX_JOBS", std::to_string(maxJobs).c_str(), 1);
    } else {
        unsetenv("QX_CUPS_MAX_JOBS");
    }
}

void CupsScheduler::logEveryRequest(bool all) {
    if (all) {
        setenv("QX_CUPS_ACCESS_LOG_LEVEL", "all", 1);
    } else {
        unsetenv("QX_CUPS_ACCESS_LOG_LEVEL");
    }
}

// Only spool entries named c or d followed by a digit are removed. If the folder cannot be opened,
// the job cache is still removed and the scheduler restarted.
bool CupsScheduler::wipeJobHistory(const std::vector<std::string>& queues) {
    stop();
    unlink("/run/cupsd-sbx/cache/job.cache");
    DIR* spool = opendir("/var/spool/cups");
    while (dirent* entry = spool ? readdir(spool) : nullptr) {
        char kind = entry->d_name[0];
        if ((kind == 'c' || kind == 'd') && isdigit(static_cast<unsigned char>(entry->d_name[1])))
            unlinkat(dirfd(spool), entry->d_name, 0);
    }
    if (spool) closedir(spool);
    // Restarts with the default dirtyCleanSeconds of 30, not with any value given to an earlier
    // start.
    return start(queues);
}

int CupsScheduler::loggedRequests(const std::string& operation) {
    std::istringstream lines(readFile("/run/cupsd-sbx/log/access_log"));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) count += line.find(" " + operation + " ") != std::string::npos;
    return count;
}

int CupsScheduler::submit(const std::string& queue, const std::vector<std::string>& files,
                          const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"lp", "-h", "localhost:631", "-d", queue};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), files.begin(), files.end());
    CommandResult result = runCommand(argv);
    // "request id is Q1-7 (1 file(s))"
    size_t at = result.output.find("request id is ");
    if (result.exitStatus != 0 || at == std::string::npos) return -1;
    size_t paren = result.output.find(" (", at);
    // The id is the number after the last dash before the parenthesis. For "request id is Q1-7 (1
    // file(s))" that is 7; a queue named A-B still gives 7 for A-B-7.
    size_t dash = result.output.rfind('-', paren);
    // A dash found before "request id is" means the id had none, so the result is -1.
    return dash == std::string::npos || dash < at ? -1 : atoi(result.output.c_str() + dash + 1);
}

bool CupsScheduler::waitCompleted(int jobId, double seconds) {
    return waitFor([&] {
        CommandResult r = runCommand({"lpstat", "-h", "localhost:631", "-W", "completed", "-o"});
        std::istringstream lines(r.output);
        std::string line;
        while (std::getline(lines, line)) {
            size_t space = line.find(' ');
            // Each line starts with QUEUE-ID and a space; the id is read between the last dash
            // before that space and the space.
            size_t dash = line.rfind('-', space);
            if (dash != std::string::npos && space != std::string::npos &&
                atoi(line.substr(dash + 1, space - dash - 1).c_str()) == jobId)
                return true;
        }
        return false;
    }, seconds);
}

void CupsSchedulerTest::SetUp() {
    QX_REQUIRE_SANDBOX();
    // A failed start aborts SetUp, so the test body does not run.
    ASSERT_TRUE(CupsScheduler::start(queues()));
}

void CupsSchedulerTest::TearDown() { CupsScheduler::stop(); }

}  // namespace qxtest
