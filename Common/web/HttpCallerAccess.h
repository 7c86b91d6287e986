// HttpCallerAccess: who may call which request of the local web service.
//
// Callers on this machine are known by their user, which the kernel tells
// (platform/SocketOwner.h): a connection over loopback or a Unix-domain
// socket, one from any address of this machine's interfaces, and one whose
// other end the kernel finds among this machine's sockets. Any local user
// may call the requests that only read, while the requests that change the
// device configuration, tracking, preferences or files, restart services or
// run an admin request come from root only. Naming this machine in a list
// below gives its other users nothing.
//
// Callers on other machines are known by their address:
//   - a connection from an address on none of the lists below is refused as
//     it is accepted, before anything of it is read (admitsConnection);
//   - TrackingServer requests come from the tracking server (preference
//     serveraddress), every address of the preference httptrustedcallers
//     and every administrator address;
//   - Administrator requests (diagnostics page, admin requests) from the
//     tracking server and the addresses of the preference httpadmincallers;
//   - Anyone requests (the information page) from every admitted address.
// serveraddress and the two list preferences hold dotted IPv4 addresses or
// host names (the lists separated by commas, semicolons or white space; both
// default to empty). A host name stands for every address it resolves to;
// its addresses are kept for a minute, while a name that did not resolve is
// looked up again at the next connection.
//
// Whoever the peer, a request that a web page made is refused
// (permitsRequestFrom): one whose Host names neither a loopback address nor
// this computer (its names, its addresses, or a name of the preference
// httphostaliases), or that carries an Origin or Referer of another host.
// A request that would change something is refused too when the browser
// says it was made from another site (Sec-Fetch-Site other than "none" and
// "same-origin").
//
// The server records the peer of its one connection in the serving process
// (rememberPeer, called by HttpServer::Service_Request) and the request's
// Sec-Fetch-Site (rememberFetchSite); the request handler asks
// permitsCurrentPeer in CheckResource and refuses through the server's 401
// path: return refuse(), which is -1 with errno EACCES.
//
// Refusals are logged through HttpRefusalLog, at a bounded rate.
//
// Holds the serving process's one remembered peer and, in each process, the
// addresses its host names resolved to; called on the process's only thread.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

enum class CallerClass { Anyone, TrackingServer, Administrator };

// Who may call one kind of request.
struct RequestAccess {
    CallerClass remote;  // which addresses of other machines
    bool rootOnly;       // on this machine: root only (else every user); also: the request changes something
};

// The requests that change the device configuration or tracking.
constexpr RequestAccess kTrackingChange{CallerClass::TrackingServer, true};

class HttpCallerAccess {
public:
    // Records the peer of the connection fd. A Unix-domain peer and a peer
    // on this machine count as local; a peer that cannot be read counts as
    // no address at all.
    static void rememberPeer(int fd);
    static void forgetPeer();
    // The remembered peer in dotted form ("" when none or not IPv4; "local"
    // for a Unix-domain peer).
    static const char* currentPeer();
    // Records the request's Sec-Fetch-Site value (null: none sent).
    static void rememberFetchSite(const char* value);

    // Whether the remembered peer may make a request of kind access; looks
    // up the local peer's user only when it matters, and reads the
    // preferences only for a peer of another machine.
    static bool permitsCurrentPeer(RequestAccess access);

    // The rule itself: whether peer (dotted IPv4, or "local"), whose user is
    // root when peerIsRoot (for a local peer), may make a request of kind
    // access, given the tracking server's address and the two extra lists
    // (either may be null).
    static bool permits(RequestAccess access, const char* peer, bool peerIsRoot, const char* serverAddress,
                        const char* trustedCallers, const char* adminCallers);

    // Who may call a resource number of the printer handler's table.
    static RequestAccess accessOfResource(int number);

    // Whether the connection fd, from address (network byte order), comes
    // from this machine (see above).
    static bool isLocalConnection(int fd, in_addr_t address);
    // Whether address (network byte order) is a loopback address or one of
    // this machine's interface addresses.
    static bool isLocalAddress(in_addr_t address);
    // In the listening process, before anything is read: whether the
    // connection fd from address (network byte order) may be served at all;
    // *local tells whether it comes from this machine.
    static bool admitsConnection(int fd, in_addr_t address, bool* local);
    // Whether address (network byte order) is a loopback address.
    static bool isLoopbackAddress(in_addr_t address);

    // Whether a request with these headers (each null when absent) may have
    // come from anything but a web page of another site.
    static bool permitsRequestFrom(const char* host, const char* origin, const char* referer);
    // Whether a request that changes something may carry this Sec-Fetch-Site
    // value (null: none sent).
    static bool permitsFetchSite(const char* value);

    // errno = EACCES; returns -1: the handler's way to have a request answered 401.
    static int refuse();

    // Whether peer is one of the addresses of list (dotted addresses are
    // compared as they stand, host names stand for all their addresses).
    static bool listContains(const char* list, const char* peer);
};
