// The child runner: exit status, output capture, passed descriptors, time limit.
#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <string>
#include <unistd.h>

using quorix::ChildOutcome;
using quorix::ChildProcess;

namespace {

TEST(DocumentKitChildProcess, CapturesBothOutputsAndExitCode) {
    ChildProcess child({"/bin/sh", "-c", "printf out; printf err >&2; echo $FOO; pwd; exit 3"}, {"FOO=bar"});
    std::string out, err;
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
    int fd = ::open("/etc/hostname", O_RDONLY);  // not close-on-exec on purpose
    ASSERT_GE(fd, 0);
    ChildProcess child({"/bin/sh", "-c", "cat <&3 >/dev/null && ls /proc/self/fd"}, {});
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
    ChildProcess child({"/bin/sh", "-c", "sleep 30 & sleep 30"}, {});
    child.setTimeLimit(std::chrono::milliseconds(300));
    ChildOutcome o = child.run();
    EXPECT_TRUE(o.started);
    EXPECT_TRUE(o.timedOut);
    EXPECT_EQ(o.termSignal, SIGKILL);
}

TEST(DocumentKitChildProcess, MissingProgramDoesNotStart) {
    ChildProcess child({"/nonexistent/program"}, {});
    EXPECT_FALSE(child.run().started);
}

}  // namespace
