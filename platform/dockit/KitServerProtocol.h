// What the tracking side and the kit server (quorixkit) say to each other.
//
// The server inherits one end of a SOCK_SEQPACKET socket pair as descriptor
// 3; every message is one packet. Once its interpreter is ready it sends
// one kServerReady report there. Each run is one request packet on that
// socket carrying, with SCM_RIGHTS, four descriptors in this order: the
// run's own socket (a second SOCK_SEQPACKET pair, whose other end the
// caller keeps), the sealed document, the write ends of the pipes that
// become the run's descriptor kRunOutputFd (the interpreter's output file)
// and its standard output and standard error. Its bytes are a
// RunRequestHeader, then the run's temporary folder and the program
// statements, each ended by a zero byte.
//
// On the run's socket the server reports kRunStarted (or kRunNotStarted
// with an errno) and, once the run has ended and been reaped, kRunEnded
// with its wait status; then it closes the socket. Any packet from the
// caller on that socket, or its close, has the run killed.
#ifndef QUORIX_KIT_SERVER_PROTOCOL_H
#define QUORIX_KIT_SERVER_PROTOCOL_H

#include <cstddef>
#include <cstdint>

namespace quorix {
namespace kitserver {

constexpr int kServerSocketFd = 3;
// In a run: 0 /dev/null, 1 and 2 the messages, 3 the document, this the
// output.
constexpr int kRunOutputFd = 4;
constexpr int kRequestDescriptors = 4;
constexpr std::uint32_t kVersion = 2;
// Programs are a few kilobytes; more is a fault of the caller.
constexpr std::size_t kMaxRequestBytes = 1 << 17;

struct RunRequestHeader {
    std::uint32_t version;
    std::uint32_t statementCount;
    std::uint64_t cpuSeconds;        // soft CPU limit; the hard one lies a second beyond
    std::uint64_t memoryLimit;       // bytes of address space, 0: none
    std::uint64_t fileSizeLimit;     // bytes, 0: none
    std::uint32_t switchIdentity;    // 1: run as uid/gid without supplementary groups
    std::uint32_t uid;
    std::uint32_t gid;
    std::uint32_t reserved;
};

enum ReportKind : std::int32_t {
    kServerReady = 1,
    kRunStarted = 2,
    kRunNotStarted = 3,  // value: errno of the step that failed
    kRunEnded = 4,       // value: wait status
};

struct Report {
    std::int32_t kind;
    std::int32_t value;
};

}  // namespace kitserver
}  // namespace quorix

#endif
