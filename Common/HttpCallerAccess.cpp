/*
 * Decides from a connection's peer address whether a class of request may be served. rememberPeer
 * stores the peer as text in one process-wide buffer, which currentPeer returns and
 * permitsCurrentPeer checks. permitsCurrentPeer reads the address preferences and passes them to
 * permits, which applies the rule. Host names in those lists are resolved and compared with the
 * dotted peer.
 */
#include "HttpCallerAccess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "HostNames.h"
#include "Preferences.h"

namespace {

// The current connection's peer: dotted IPv4, "local" for a Unix-domain peer, or empty when there
// is none.
char gPeer[INET_ADDRSTRLEN + 8] = "";

bool isDottedIPv4(const char* text, in_addr* out) {
    in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1) return false;
    if (out) *out = a;
    return true;
}

bool isLoopback(const char* peer) {
    if (strcmp(peer, "local") == 0) return true;
    in_addr a;
    return isDottedIPv4(peer, &a) && (ntohl(a.s_addr) >> 24) == 127;
}

// Whether name (a dotted address or a host name) stands for peer.
bool namesPeer(const std::string& name, const char* peer) {
    if (name.empty()) return false;
    in_addr mine, theirs;
    // A peer that is not dotted IPv4, such as empty or "local", never matches. A dotted name is
    // compared as it stands; any other name is resolved first.
    if (!isDottedIPv4(peer, &theirs)) return false;
    if (isDottedIPv4(name.c_str(), &mine)) return mine.s_addr == theirs.s_addr;
    std::string resolved = platform::resolveIPv4(name.c_str());
    return !resolved.empty() && isDottedIPv4(resolved.c_str(), &mine) && mine.s_addr == theirs.s_addr;
}

}  // namespace

void HttpCallerAccess::rememberPeer(int fd) {
    // Cleared first, so a failed getpeername, or a family other than Unix or IPv4, leaves no peer.
    gPeer[0] = '\0';
    sockaddr_storage address;
    socklen_t length = sizeof address;
    memset(&address, 0, sizeof address);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    if (address.ss_family == AF_UNIX) {
        strcpy(gPeer, "local");
    } else if (address.ss_family == AF_INET) {
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&address);
        std::string text = platform::formatIPv4(in->sin_addr.s_addr);
        memcpy(gPeer, text.c_str(), text.size() + 1);  // at most 16 bytes
    }
}

void HttpCallerAccess::forgetPeer() { gPeer[0] = '\0'; }

const char* HttpCallerAccess::currentPeer() { return gPeer; }

bool HttpCallerAccess::permitsCurrentPeer(CallerClass c) {
    // Anyone requests and loopback peers pass without reading preferences. The server and trusted
    // entries are read only for TrackingServer requests.
    if (c == CallerClass::Anyone || isLoopback(gPeer)) return true;
    if (gPeer[0] == '\0') return false;
    Preferences prefs;
    char server[256] = {0};
    char trusted[1024] = {0};
    char admins[1024] = {0};
    if (c == CallerClass::TrackingServer) {
        prefs.getValue(QUORIX_SECTION, "serveraddress", server, "localhost");
        prefs.getValue(QUORIX_SECTION, "httptrustedcallers", trusted, "");
    }
    prefs.getValue(QUORIX_SECTION, "httpadmincallers", admins, "");
    bool ok = permits(c, gPeer, server, trusted, admins);
    if (!ok) Preferences::LogMsg(3, "refused request from %s", gPeer);
    return ok;
}

bool HttpCallerAccess::permits(CallerClass c, const char* peer, const char* serverAddress,
                               const char* trustedCallers, const char* adminCallers) {
    if (c == CallerClass::Anyone) return true;
    if (!peer || !*peer) return false;
    if (isLoopback(peer)) return true;
    // The admin list admits a peer for every class. Administrator requests stop here; the others
    // may still match the server address or the trusted list.
    if (listContains(adminCallers, peer)) return true;
    if (c == CallerClass::Administrator) return false;
    if (serverAddress && namesPeer(serverAddress, peer)) return true;
    return listContains(trustedCallers, peer);
}

bool HttpCallerAccess::listContains(const char* list, const char* peer) {
    if (!list || !peer) return false;
    const char* separators = ",; \t\r\n";
    const char* p = list;
    while (*p) {
        p += strspn(p, separators);
        size_t n = strcspn(p, separators);
        if (n > 0 && namesPeer(std::string(p, n), peer)) return true;
        p += n;
    }
    return false;
}

CallerClass HttpCallerAccess::classOfResource(int number) {
    // Resource 5 needs TrackingServer, 13 needs Administrator, and 1 or 20 needs Anyone.
    if (number >= 2 && number <= 12) return CallerClass::TrackingServer;
    if (number == 13 || number == 14) return CallerClass::Administrator;
    return CallerClass::Anyone;
}

int HttpCallerAccess::refuse() {
    errno = EACCES;
    return -1;
}
