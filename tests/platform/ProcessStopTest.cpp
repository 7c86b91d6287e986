// Finding a daemon's processes in /proc while other processes come and go.
#include "ProcessStop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Short-lived processes, one after another, while it exists.
class ProcessChurn {
public:
    ProcessChurn()
        : thread_([this] {
              while (running_) {
                  pid_t pid = fork();
                  if (pid == 0) _exit(0);
                  if (pid > 0) waitpid(pid, nullptr, 0);
              }
          }) {}
    ~ProcessChurn() {
        running_ = false;
        thread_.join();
    }

private:
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// A process can end between the moment its /proc files are opened and the
// moment they are read (the read then fails with ESRCH): the scan goes on
// with the processes that are still there.
TEST(ProcessStop, ProcessesEndingDuringTheScanAreLeftOut) {
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    std::size_t scans = 0;
    bool alwaysFound = true;
    {
        ProcessChurn churn;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < until) {
            std::vector<pid_t> found;
            EXPECT_NO_THROW(found = platform::processesOfDaemon(getpid()));
            alwaysFound = alwaysFound && std::find(found.begin(), found.end(), child) != found.end();
            ++scans;
        }
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_GT(scans, 0u);
    EXPECT_TRUE(alwaysFound);
}

}  // namespace
