// The child runner: exit status, output capture, passed descriptors, time limit,
// identity and confinement.
#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <grp.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using quorix::ChildOutcome;
using quorix::ChildProcess;

namespace {

// The test expects the child to see only the environment it is given and to run in "/": "out" is
// printed without a line end, then the echo of $FOO prints bar and pwd prints the root, giving
// "outbar\n/\n".
TEST(DocumentKitChildProcess, CapturesBothOutputsAndExitCode) {
    ChildProcess child({"/bin/sh", "-c", "printf out; printf err >&2; echo $FOO; pwd; exit 3"}, {"FOO=bar"});
    std::string out, err;
    // A sink may be called several times with pieces of its stream, so the lambdas append rather
    // than assign.
    child.setStdoutSink([&](const char* d, std::size_t n) { out.append(d, n); });
    child.setStderrSink([&](const char* d, std::size_t n) { err.append(d, n); });
    ChildOutcome o = child.run();
    EXPECT_TRUE(o.started);
    EXPECT_FALSE(o.timedOut);
    ASSERT_TRUE(o.statusKnown);
    EXPECT_EQ(o.exitCode, 3);
    EXPECT_EQ(out, "outbar\n/\n");
    EXPECT_EQ(err, "err");
}

TEST(DocumentKitChildProcess, PassesOnlyTheNamedDescriptor) {
    // Opened without O_CLOEXEC, so a plain exec would pass it on; the runner must still hand over
    // only what passDescriptor names.
    int fd = ::open("/etc/hostname", O_RDONLY);  // not close-on-exec on purpose
    ASSERT_GE(fd, 0);
    ChildProcess child({"/bin/sh", "-c", "cat <&3 >/dev/null && ls /proc/self/fd"}, {});
    // The caller's descriptor appears as 3 in the child; cat reading from it shows it arrives open
    // and readable before ls lists the table.
    child.passDescriptor(fd, 3);
    std::string out;
    child.setStdoutSink([&](const char* d, std::size_t n) { out.append(d, n); });
    ChildOutcome o = child.run();
    ::close(fd);
    EXPECT_EQ(o.exitCode, 0);
    // 0, 1, 2, 3 and the one ls opens itself.
    EXPECT_EQ(out, "0\n1\n2\n3\n4\n");
}

TEST(DocumentKitChildProcess, KillsAtTheTimeLimit) {
    // Both sleeps would run for 30 seconds, far past the 300 ms limit; the outcome must report the
    // time-out and SIGKILL as the ending signal.
    ChildProcess child({"/bin/sh", "-c", "sleep 30 & sleep 30"}, {});
    child.setTimeLimit(std::chrono::milliseconds(300));
    ChildOutcome o = child.run();
    EXPECT_TRUE(o.started);
    EXPECT_TRUE(o.timedOut);
    EXPECT_EQ(o.termSignal, SIGKILL);
}

// A program that cannot be executed is reported as not started, rather than as a child that ran
// and failed.
TEST(DocumentKitChildProcess, MissingProgramDoesNotStart) {
    ChildProcess child({"/nonexistent/program"}, {});
    EXPECT_FALSE(child.run().started);
}

// The lines of text that start with one of the keys, each with its words
// joined by single blanks.
std::string pickLines(const std::string& text, const std::vector<std::string>& keys) {
    std::istringstream lines(text);
    std::string line, picked;
    while (std::getline(lines, line)) {
        // Splitting each line into words turns the tabs and column padding of /proc files into
        // single blanks, e.g. "Max cpu time   5   6   seconds" becomes "Max cpu time 5 6 seconds".
        std::istringstream in(line);
        std::string word, joined;
        while (in >> word) joined += (joined.empty() ? "" : " ") + word;
        for (const auto& key : keys)
            if (joined.compare(0, key.size(), key) == 0) picked += joined + "\n";
    }
    return picked;
}

// The identity, the privileges and the limits as the program itself sees them.
TEST(DocumentKitChildProcess, RunsConfinedUnderTheGivenIdentity) {
    ASSERT_EQ(::geteuid(), 0u) << "switching identity needs root";
    // These are the test process's own supplementary groups; the expected empty "Groups:" line
    // shows the child does not inherit them.
    const gid_t ourGroups[] = {4444, 4545};  // the child must not keep them
    ASSERT_EQ(::setgroups(2, ourGroups), 0);
    ChildProcess child({"/bin/cat", "/proc/self/status", "/proc/self/limits"}, {});
    child.setIdentity(4242, 4343);
    // 1 << 20 is 1048576 bytes and 512ull << 20 is 536870912 bytes, the values the limits file
    // must show.
    child.setFileSizeLimit(1 << 20);
    child.setMemoryLimit(512ull << 20);
    // No CPU, core or privilege setting is made here, yet the expectations require 5 soft and 6
    // hard CPU seconds for this 4500 ms limit, a core size of 0 and NoNewPrivs 1.
    child.setTimeLimit(std::chrono::milliseconds(4500));
    std::string out;
    child.setStdoutSink([&](const char* d, std::size_t n) { out.append(d, n); });
    ChildOutcome o = child.run();
    ASSERT_TRUE(o.started);
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_EQ(pickLines(out, {"Uid:", "Gid:", "Groups:", "NoNewPrivs:", "Max cpu time", "Max file size",
                               "Max core file size", "Max address space"}),
              "Uid: 4242 4242 4242 4242\n"
              "Gid: 4343 4343 4343 4343\n"
              "Groups:\n"
              "NoNewPrivs: 1\n"
              "Max cpu time 5 6 seconds\n"
              "Max file size 1048576 1048576 bytes\n"
              "Max core file size 0 0 bytes\n"
              "Max address space 536870912 536870912 bytes\n")
        << out;
}

TEST(DocumentKitChildProcess, FailedIdentitySwitchDoesNotStart) {
    // A non-root caller cannot switch: the program must not run as the caller instead.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Setting all three user ids leaves no way back to root; exit 2 if even that fails.
        if (::setresuid(4242, 4242, 4242) != 0) ::_exit(2);
        ChildProcess child({"/bin/true"}, {});
        child.setIdentity(4343, 4343);
        ::_exit(child.run().started ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
