// Helpers for tests that run inside the test sandbox (tests/sandbox): the
// real paths (/Applications, /tmp, /var/spool/cups) are private tmpfs there,
// the system log is captured, and processes die with the sandbox.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qxtest {

// True inside a test sandbox; tests that touch real paths check it first.
bool inSandbox();
#define QX_REQUIRE_SANDBOX() \
    do { if (!::qxtest::inSandbox()) FAIL() << "this test must run inside the test sandbox"; } while (0)

std::string sourceDir();
std::string binaryDir();
// Path of one of the built daemons: "quorixtracking", "quorixhttp", "quorixagent".
std::string programPath(const std::string& name);

struct CommandResult {
    int exitStatus = -1;  // exit code, or 128 + signal
    std::string output;   // standard output and error together
};
// Runs argv (no shell) and waits for it; input goes to its standard input.
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input = "");

// Starts argv (no shell) as a child of this process and returns its pid
// without waiting. The signals in blocked stay blocked in it: the mask
// outlives exec, so such a signal sent to it stays pending.
int startProcess(const std::vector<std::string>& argv, const std::vector<int>& blocked = {});

std::string readFile(const std::string& path);
bool writeFile(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);
// mkdir -p
bool makeDirs(const std::string& path);

// Lines the sandbox's system log received so far, oldest first.
std::vector<std::string> syslogLines();
// Waits until some captured log line contains needle.
bool waitForSyslog(const std::string& needle, double seconds);
// Polls predicate every 10 ms until it holds or the time is up.
bool waitFor(const std::function<bool()>& predicate, double seconds);

// Waits until thread tid of this process sleeps in a blocking call: what a
// test waits for before it wakes that call from another thread.
bool waitForThreadAsleep(int tid, double seconds);

// Pid read from a lock or pid file, 0 when none; whether pid is alive.
int pidFromFile(const std::string& path);
bool processAlive(int pid);
// Sends sig to pid and waits (up to seconds) for it to end.
bool stopProcess(int pid, int sig, double seconds);

}  // namespace qxtest
