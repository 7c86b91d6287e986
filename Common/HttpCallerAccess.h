// HttpCallerAccess: who may call which request of the local web service.
//
// The device, tracking, report and notification requests are meant for the
// tracking server, the diagnostics page and the admin requests for an
// administrator at the machine itself. So:
//   - TrackingServer requests are accepted from loopback, from the tracking
//     server's address (preference serveraddress), from every address of the
//     preference httptrustedcallers and from every administrator address;
//   - Administrator requests only from loopback and the addresses of the
//     preference httpadmincallers;
//   - Anyone requests (the information page) from everywhere.
// The two list preferences hold dotted IPv4 addresses or host names,
// separated by commas, semicolons or white space; both default to empty.
//
// The server records the peer of its one connection in the serving process
// (rememberPeer, called by HttpServer::Service_Request); the request handler
// asks permitsCurrentPeer in CheckResource and refuses through the server's
// 401 path: return refuse(), which is -1 with errno EACCES.
//
// Stateless apart from the serving process's one remembered peer; called on
// the serving process's only thread.
#pragma once

enum class CallerClass { Anyone, TrackingServer, Administrator };

class HttpCallerAccess {
public:
    // Records the peer of the connection fd. A Unix-domain peer counts as
    // local; a peer that cannot be read counts as no address at all.
    static void rememberPeer(int fd);
    static void forgetPeer();
    // The remembered peer in dotted form ("" when none or not IPv4; "local"
    // for a Unix-domain peer).
    static const char* currentPeer();

    // Whether the remembered peer may call a request of class c; reads the
    // preferences only when the peer is not loopback.
    static bool permitsCurrentPeer(CallerClass c);

    // The rule itself: whether peer (dotted IPv4, or "local") may call a
    // request of class c, given the tracking server's address and the two
    // extra lists (either may be null).
    static bool permits(CallerClass c, const char* peer, const char* serverAddress,
                        const char* trustedCallers, const char* adminCallers);

    // The class of a resource number of the printer handler's table: 1 is
    // the information page, 13 and 14 the diagnostics page and the admin
    // requests, 2 to 12 the device, tracking, report and notification requests.
    static CallerClass classOfResource(int number);

    // errno = EACCES; returns -1: the handler's way to have a request answered 401.
    static int refuse();

    // Whether peer is one of the addresses of list (dotted addresses are
    // compared as they stand, host names are resolved).
    static bool listContains(const char* list, const char* peer);
};
