/*
 * Tells which local user holds the other end of a connected socket. A Unix-domain peer's user
 * comes straight from SO_PEERCRED. For IPv4 TCP, the connection's two ends are swapped and the
 * peer's own socket is looked up through a NETLINK_SOCK_DIAG query. Its owner counts only while
 * the socket still has an inode. Each lookup opens its own netlink socket, sends one request,
 * reads one reply and closes it, so no state is shared.
 */
#include "SocketOwner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// The TCP socket with local address local and remote address remote, as the
// kernel's socket diagnostics describe it.
bool describeTcpSocket(const sockaddr_in& local, const sockaddr_in& remote, inet_diag_msg* out) {
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return false;

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message;
    memset(&message, 0, sizeof message);
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    // Every TCP state is accepted, so the lookup matches on the addresses and ports alone.
    message.request.idiag_states = ~0U;
    message.request.id.idiag_sport = local.sin_port;
    message.request.id.idiag_dport = remote.sin_port;
    message.request.id.idiag_src[0] = local.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = remote.sin_addr.s_addr;
    // No cookie is known, so the kernel matches by the four addresses instead.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    // A zeroed netlink address (pid 0) sends the request to the kernel.
    sockaddr_nl kernel;
    memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    bool found = false;
    if (sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof message)) {
        pollfd ready = {nl, POLLIN, 0};
        alignas(nlmsghdr) char reply[8192];
        ssize_t n = -1;
        // Waits at most one second, and the recv never blocks, so a silent kernel yields n of -1
        // and no result.
        if (poll(&ready, 1, 1000) == 1) n = recv(nl, reply, sizeof reply, MSG_DONTWAIT);
        const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(reply);
        // Only the first message is read; an error reply has another type and fails here, as does
        // one too short for a whole inet_diag_msg.
        if (n > 0 && NLMSG_OK(h, static_cast<unsigned>(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            memcpy(out, NLMSG_DATA(h), sizeof *out);
            found = true;
        }
    }
    close(nl);
    return found;
}

}  // namespace

bool connectionPeerUser(int fd, uid_t* uid) {
    sockaddr_storage peer;
    socklen_t length = sizeof peer;
    memset(&peer, 0, sizeof peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;

    if (peer.ss_family == AF_UNIX) {
        ucred credentials;
        socklen_t size = sizeof credentials;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
        *uid = credentials.uid;
        return true;
    }
    // Any other family, IPv6 included, has no lookup and fails.
    if (peer.ss_family != AF_INET) return false;

    sockaddr_in local;
    length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET)
        return false;
    // The peer's own socket: its local end is our remote end.
    inet_diag_msg found;
    if (!describeTcpSocket(*reinterpret_cast<const sockaddr_in*>(&peer), local, &found)) return false;
    // A socket still held by a process has an inode; a closed one (orphaned
    // or a time-wait remnant, whose user reads as 0) has none.
    if (found.idiag_inode == 0) return false;
    *uid = found.idiag_uid;
    return true;
}

}  // namespace platform
