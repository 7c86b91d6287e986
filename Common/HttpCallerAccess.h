// HttpCallerAccess: who may call which request of the local web service.
//
// Callers on other machines are known by their address:
//   - a connection from an address on none of the lists below is refused as
//     it is accepted, before anything of it is read (admitsConnection);
//   - TrackingServer requests come from the tracking server's address
//     (preference serveraddress), every address of the preference
//     httptrustedcallers and every administrator address;
//   - Administrator requests (diagnostics page, admin requests) only from
//     the addresses of the preference httpadmincallers;
//   - Anyone requests (the information page) from every admitted address.
// The two list preferences hold dotted IPv4 addresses or host names,
// separated by commas, semicolons or white space; both default to empty.
//
// Callers on this machine (loopback, Unix domain) are known by their user,
// which the kernel tells (platform/SocketOwner.h): any local user may call
// the requests that only read, while the requests that change the device
// configuration, tracking, preferences or files, restart services or run an
// admin request come from root only.
//
// Whoever the peer, a request that a web page made is refused
// (permitsRequestFrom): one whose Host names neither a loopback address nor
// this computer (a name rebound to this machine), or that carries an Origin
// or Referer of another host.
//
// The server records the peer of its one connection in the serving process
// (rememberPeer, called by HttpServer::Service_Request); the request handler
// asks permitsCurrentPeer in CheckResource and refuses through the server's
// 401 path: return refuse(), which is -1 with errno EACCES.
//
// Holds the serving process's one remembered peer and, in each process, the
// addresses its host names resolved to for a minute; called on the process's
// only thread.
#pragma once

#include <netinet/in.h>

enum class CallerClass { Anyone, TrackingServer, Administrator };

// Who may call one kind of request.
struct RequestAccess {
    CallerClass remote;  // which addresses of other machines
    bool rootOnly;       // on this machine: root only (else every user)
};

// The requests that change the device configuration or tracking.
constexpr RequestAccess kTrackingChange{CallerClass::TrackingServer, true};

class HttpCallerAccess {
public:
    // Records the peer of the connection fd. A Unix-domain peer counts as
    // local; a peer that cannot be read counts as no address at all.
    static void rememberPeer(int fd);
    static void forgetPeer();
    // The remembered peer in dotted form ("" when none or not IPv4; "local"
    // for a Unix-domain peer).
    static const char* currentPeer();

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

    // In the listening process, before anything is read: whether a
    // connection from address (network byte order) may be served at all.
    static bool admitsConnection(in_addr_t address);
    // Whether address (network byte order) is a loopback address: the
    // caller is on this machine.
    static bool isLoopbackAddress(in_addr_t address);

    // Whether a request with these headers (each null when absent) may have
    // come from anything but a web page of another site.
    static bool permitsRequestFrom(const char* host, const char* origin, const char* referer);

    // errno = EACCES; returns -1: the handler's way to have a request answered 401.
    static int refuse();

    // Whether peer is one of the addresses of list (dotted addresses are
    // compared as they stand, host names are resolved).
    static bool listContains(const char* list, const char* peer);
};
