// The child runner: exit status, output capture, passed descriptors, time limit,
// identity and confinement.
#include "ChildProcess.h"
#include "KitTestFiles.h"
#include "psi_pagecount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <fcntl.h>
#include <grp.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

using quorix::ChildOutcome;
using quorix::ChildProcess;
using kittest::processWithArgument;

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

// The output read by the stdout sink on a descriptor of its own, opened by
// name as the interpreter opens its output file, also by a program that
// runs under another identity; what the program prints joins its messages.
TEST(DocumentKitChildProcess, OutputOnADescriptorOfItsOwn) {
    for (bool otherIdentity : {false, true}) {
        SCOPED_TRACE(otherIdentity ? "under another identity" : "as the caller");
        ChildProcess child({"/bin/sh", "-c", "printf msg; printf out > /dev/fd/4; printf err >&2"}, {});
        child.setStdoutSinkDescriptor(4);
        if (otherIdentity) child.setIdentity(65534, 65534);
        std::string out, messages;
        child.setStdoutSink([&](const char* d, std::size_t n) { out.append(d, n); });
        child.setStderrSink([&](const char* d, std::size_t n) { messages.append(d, n); });
        ChildOutcome o = child.run();
        ASSERT_TRUE(o.started);
        EXPECT_EQ(o.exitCode, 0);
        EXPECT_EQ(out, "out");
        EXPECT_EQ(messages, "msgerr");
    }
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

// Whatever numbers the parent has free (another thread may have just
// closed 3), the descriptors the runner opens for itself never land on a
// number the child is given.
TEST(DocumentKitChildProcess, StartsWhenTheNumbersItPassesAreFreeInTheParent) {
    int opened = ::open("/etc/hostname", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    int fd = ::fcntl(opened, F_DUPFD_CLOEXEC, 200);
    ASSERT_GE(fd, 0);
    ::close(opened);
    for (int number = 3; number < 10; ++number) ::close(number);
    ChildProcess child({"/bin/sh", "-c", "cat <&3 >/dev/null"}, {});
    child.passDescriptor(fd, 3);
    ChildOutcome o = child.run();
    ::close(fd);
    EXPECT_TRUE(o.started);
    EXPECT_EQ(o.exitCode, 0);
}

TEST(DocumentKitChildProcess, KillsAtTheTimeLimit) {
    ChildProcess child({"/bin/sh", "-c", "sleep 30 & sleep 30"}, {});
    // Time for the start on a busy machine: a child not started by the
    // limit is given up unstarted, which is not what this test is about.
    child.setTimeLimit(std::chrono::seconds(3));
    ChildOutcome o = child.run();
    EXPECT_TRUE(o.started);
    EXPECT_TRUE(o.timedOut);
    EXPECT_EQ(o.termSignal, SIGKILL);
}

TEST(DocumentKitChildProcess, EndsWhenTheSinkHasReadEnough) {
    ChildProcess child({"/usr/bin/yes"}, {});
    child.setTimeLimit(std::chrono::seconds(30));
    std::size_t read = 0;
    child.setStdoutSink([&](const char*, std::size_t n) {
        read += n;
        child.endRun();
    });
    ChildOutcome o = child.run();
    EXPECT_TRUE(o.started);
    EXPECT_TRUE(o.cut);
    EXPECT_FALSE(o.timedOut);
    EXPECT_EQ(o.termSignal, SIGKILL);
    EXPECT_GT(read, 0u);
}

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
    const gid_t ourGroups[] = {4444, 4545};  // the child must not keep them
    ASSERT_EQ(::setgroups(2, ourGroups), 0);
    ChildProcess child({"/bin/cat", "/proc/self/status", "/proc/self/limits"}, {});
    child.setIdentity(4242, 4343);
    child.setFileSizeLimit(1 << 20);
    child.setMemoryLimit(512ull << 20);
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

// Several threads start confined runs at once, as the measurement workers
// do, while other threads come and go: the identity switch of one child
// must not wait on the threads of the parent it was copied from.
TEST(DocumentKitChildProcess, ManyThreadsStartRunsUnderAnotherIdentity) {
    ASSERT_EQ(::geteuid(), 0u) << "switching identity needs root";
    constexpr int kThreads = 8, kRuns = 100;
    std::atomic<int> ran{0}, failed{0};
    std::atomic<bool> done{false};
    auto churn = [&] {
        while (!done) std::thread([] {}).join();
    };
    std::thread churn1(churn), churn2(churn);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int r = 0; r < kRuns; ++r) {
                ChildProcess child({"/bin/true"}, {});
                child.setIdentity(65534, 65534);
                // Far more than a start takes on the busiest machine; a child
                // stuck before its program runs is given up at this limit.
                child.setTimeLimit(std::chrono::seconds(20));
                ChildOutcome o = child.run();
                (o.started && o.exitCode == 0 ? ran : failed)++;
            }
        });
    for (auto& t : threads) t.join();
    done = true;
    churn1.join();
    churn2.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(ran.load(), kThreads * kRuns);
}

TEST(DocumentKitChildProcess, FailedIdentitySwitchDoesNotStart) {
    // A non-root caller cannot switch: the program must not run as the caller instead.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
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

// A shell snippet that leaves a process behind in a session of its own,
// which sleeps with `word` as its argument, and waits until it runs.
std::string leaveEscapee(const std::string& word, const std::string& startedFile) {
    return "setsid /bin/sh -c ': > " + startedFile + "; exec /bin/sleep " + word +
           "' </dev/null >/dev/null 2>&1 & while [ ! -e " + startedFile + " ]; do /bin/sleep 0.01; done; ";
}

// A program that leaves a process behind, outside its session and process
// group: nothing of the run may be left once it is over, whether the
// program ends by itself, is killed at its time limit, or is the document
// kit's interpreter.
enum class Escape { ProgramEnds, TimeLimit, KitInterpreter };

class ChildProcessEscape : public ::testing::TestWithParam<Escape> {};

INSTANTIATE_TEST_SUITE_P(Runs, ChildProcessEscape,
                         ::testing::Values(Escape::ProgramEnds, Escape::TimeLimit, Escape::KitInterpreter),
                         [](const auto& info) {
                             switch (info.param) {
                             case Escape::ProgramEnds: return "ProgramEnds";
                             case Escape::TimeLimit: return "TimeLimit";
                             default: return "KitInterpreter";
                             }
                         });

TEST_P(ChildProcessEscape, NothingOfTheRunOutlivesIt) {
    ASSERT_EQ(::geteuid(), 0u) << "the runs are sealed for root";
    char folder[] = "/tmp/escape-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    ASSERT_EQ(::chmod(folder, 0777), 0);  // the kit's interpreter runs unprivileged
    const std::string started = std::string(folder) + "/started";
    const std::string word = "3000." + std::to_string(::getpid());

    if (GetParam() == Escape::KitInterpreter) {
        const std::string standIn = std::string(folder) + "/gs";
        std::ofstream(standIn) << "#!/bin/sh\n" << leaveEscapee(word, started) << "exec /usr/bin/gs \"$@\"\n";
        ASSERT_EQ(::chmod(standIn.c_str(), 0755), 0);
        const std::string document = std::string(folder) + "/doc.ps";
        std::ofstream(document) << "%!PS-Adobe-3.0\n%%Pages: 1\n%%EndComments\n%%Page: 1 1\nshowpage\n%%EOF\n";
        psi_pagecount_SetInterpreter(standIn.c_str());
        psi_pagecount_result result;
        char resource[] = "";
        EXPECT_EQ(psi_pagecount_ex(const_cast<char*>(document.c_str()), &result, resource, nullptr, nullptr), 0);
        if (result.pages > 0) psi_pagecount_Discard(&result);
        psi_pagecount_SetInterpreter(nullptr);
        EXPECT_EQ(result.pages, 1);
    } else {
        bool hangs = GetParam() == Escape::TimeLimit;
        ChildProcess child({"/bin/sh", "-c", leaveEscapee(word, started) + (hangs ? "/bin/sleep 30" : "exit 0")},
                           {"PATH=/usr/bin:/bin"});
        child.setTimeLimit(std::chrono::milliseconds(hangs ? 1500 : 30000));
        ChildOutcome o = child.run();
        EXPECT_TRUE(o.started);
        EXPECT_TRUE(o.sealed);
        EXPECT_EQ(o.timedOut, hangs);
    }
    EXPECT_EQ(::access(started.c_str(), F_OK), 0) << "the program left nothing behind";
    EXPECT_FALSE(processWithArgument(word));
    ::unlink(started.c_str());
    ::unlink((std::string(folder) + "/gs").c_str());
    ::unlink((std::string(folder) + "/doc.ps").c_str());
    ::rmdir(folder);
}

}  // namespace
