// Service control through a stand-in service manager that records its
// arguments, one per line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "HttpTestSupport.h"
#include "Sandbox.h"
#include "ServiceControl.h"

using namespace qxtest;
using platform::QuorixService;

namespace {

class ServiceControlTest : public ::testing::Test {
protected:
    // Writes a shell script that logs each argument on its own line to /tmp/service-calls, ends
    // each call with a "--" line, sleeps for FAKE_SLEEP seconds if set, and exits with FAKE_EXIT
    // or 0.
    void SetUp() override {
        QX_REQUIRE_SANDBOX();
        ASSERT_TRUE(writeFile("/tmp/fake-systemctl",
                              "#!/bin/sh\n"
                              "for a in \"$@\"; do printf '%s\\n' \"$a\" >> /tmp/service-calls; done\n"
                              "echo -- >> /tmp/service-calls\n"
                              "[ -n \"$FAKE_SLEEP\" ] && sleep \"$FAKE_SLEEP\"\n"
                              "exit ${FAKE_EXIT:-0}\n"));
        // The script must be executable, because runProgram runs it directly by path.
        chmod("/tmp/fake-systemctl", 0755);
        setenv("QUORIX_SERVICE_MANAGER", "/tmp/fake-systemctl", 1);
        unsetenv("FAKE_EXIT");
        unsetenv("FAKE_SLEEP");
        // Removing the log means each test reads only the calls it made itself.
        unlink("/tmp/service-calls");
    }
    void TearDown() override { unsetenv("QUORIX_SERVICE_MANAGER"); }
};

TEST_F(ServiceControlTest, AsksTheServiceManager) {
    EXPECT_EQ(platform::serviceManagerProgram(), "/tmp/fake-systemctl");
    platform::ServiceRequest noBlock;
    noBlock.noBlock = true;
    EXPECT_EQ(platform::restartService(QuorixService::Tracking), 0);
    EXPECT_EQ(platform::stopService(QuorixService::Agent), 0);
    // The expected log shows that noBlock puts "--no-block" before the verb, and each
    // QuorixService maps to its own unit name.
    EXPECT_EQ(platform::startService(QuorixService::Http, noBlock), 0);
    EXPECT_EQ(readFile("/tmp/service-calls"),
              "restart\nquorixtracking.service\n--\n"
              "stop\nquorixagent.service\n--\n"
              "--no-block\nstart\nquorixhttp.service\n--\n");

    // The manager's exit status comes back unchanged, so an exit of 5 returns 5.
    setenv("FAKE_EXIT", "5", 1);
    EXPECT_EQ(platform::startService(QuorixService::Tracking), 5);

    // With the variable unset, the program name falls back to "systemctl".
    unsetenv("QUORIX_SERVICE_MANAGER");
    EXPECT_EQ(platform::serviceManagerProgram(), "systemctl");
}

TEST_F(ServiceControlTest, ProgramsRunWithoutAShell) {
    // Spaces, ";", "$(...)" and "*" reach the script literally, and /tmp/owned is never created,
    // so no shell expands the arguments.
    EXPECT_EQ(platform::runProgram({"/tmp/fake-systemctl", "a b;c", "$(touch /tmp/owned)", "*"}, 10), 0);
    EXPECT_EQ(readFile("/tmp/service-calls"), "a b;c\n$(touch /tmp/owned)\n*\n--\n");
    EXPECT_FALSE(fileExists("/tmp/owned"));
    // A program that cannot be run and an empty argument list both return -1.
    EXPECT_EQ(platform::runProgram({"/tmp/does-not-exist"}, 10), -1);
    EXPECT_EQ(platform::runProgram({}, 10), -1);
}

TEST_F(ServiceControlTest, HangingManagerIsKilled) {
    setenv("FAKE_SLEEP", "30", 1);
    platform::ServiceRequest request;
    request.timeoutSeconds = 1;
    double start = monotonicSeconds();
    // A 1-second timeout against a 30-second sleep returns -1, and a zero zombie count shows the
    // killed child was reaped.
    EXPECT_EQ(platform::stopService(QuorixService::Tracking, request), -1);
    EXPECT_LT(monotonicSeconds() - start, 20);  // far from the manager's 30 seconds
    EXPECT_EQ(zombieChildren(getpid()), 0);
}

}  // namespace
