// A host on another network, for tests of callers that are not on this
// machine: a network namespace of its own, joined to the test's by a veth
// pair. This side has kLanAddress (10.99.1.1/24); the other side has the
// addresses given to start(). Connections from there reach a server of the
// test on kLanAddress with the remote address as their peer, and the
// kernel knows no socket of theirs on this side. Used from the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "Sandbox.h"

namespace qxtest {

extern const char kLanAddress[];  // "10.99.1.1"

class RemoteHost {
public:
    RemoteHost() = default;
    ~RemoteHost();
    RemoteHost(const RemoteHost&) = delete;
    RemoteHost& operator=(const RemoteHost&) = delete;

    // Makes the host with addresses (dotted, in 10.99.1.0/24). False, with
    // the reason in *why, when it could not.
    bool start(const std::vector<std::string>& addresses, std::string* why);
    // After a failed start: the kernel offers no veth pairs (a container
    // without the module, say), so no test can call from another machine.
    bool unsupported() const { return unsupported_; }

    // A socket of the host, bound to from and connected to to:port; -1 when
    // the connection failed.
    int connect(const std::string& from, const std::string& to, int port) const;
    // Sends request from there (from the address from) and reads until the
    // server closes or waitSeconds pass.
    std::string exchange(const std::string& from, const std::string& request, int port = 9091,
                         double waitSeconds = 10) const;
    // Runs argv there (nsenter into its network).
    CommandResult run(const std::vector<std::string>& argv) const;

private:
    pid_t holder_ = -1;  // keeps the namespace
    int netns_ = -1;
    bool unsupported_ = false;
};

}  // namespace qxtest

// Starts host with the given addresses in a test (or its SetUp): skips the
// test where the kernel has no veth pairs, fails it on any other trouble.
#define QX_START_REMOTE_HOST(host, ...)                                                             \
    do {                                                                                            \
        std::string qxWhy;                                                                          \
        if (!(host).start(__VA_ARGS__, &qxWhy)) {                                                   \
            if ((host).unsupported()) GTEST_SKIP() << "no veth pairs here, no other machine: " << qxWhy; \
            FAIL() << qxWhy;                                                                        \
        }                                                                                           \
    } while (0)
