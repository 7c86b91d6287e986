// SocketOwner: which local user holds the other end of a connection.
//
// TCP carries no credentials, but a peer on this machine has its socket in
// the same network namespace: the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, inet_diag) find it by the connection's four addresses
// and tell the user that created it. A Unix-domain peer tells its user
// itself (SO_PEERCRED).
//
// Only an open socket counts: once the peer has closed its end, the kernel
// keeps at most a remnant without owner (shown as user 0), which must never
// pass for root. Stateless; any thread may call.
#pragma once

#include <sys/types.h>

namespace platform {

// The user id of the process that created the peer's socket of the
// connected socket fd (TCP over IPv4 on this machine, or a Unix-domain
// socket). False when the peer is not on this machine, has closed its end,
// or cannot be looked up.
bool connectionPeerUser(int fd, uid_t* uid);

}  // namespace platform
