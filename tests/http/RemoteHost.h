// A host on another network, for tests of callers that are not on this
// machine: a network namespace of its own, joined to the test's by a veth
// pair. This side has kLanAddress (10.99.1.1/24); the other side has the
// addresses given to start(). Connections from there reach a server of the
// test on kLanAddress with the remote address as their peer, and the
// kernel knows no socket of theirs on this side. Used from the test's thread.
#pragma once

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
    // the reason in *why, when the kernel cannot make the pair.
    bool start(const std::vector<std::string>& addresses, std::string* why);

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
};

}  // namespace qxtest
