#include "HttpCallerAccess.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "HostNames.h"
#include "HttpRefusalLog.h"
#include "Preferences.h"
#include "SocketOwner.h"

namespace {

// How long a host name's addresses, and this computer's full name, are kept.
const long long kNamesKeptMs = 60 * 1000;

struct RememberedPeer {
    int fd = -1;
    char text[INET_ADDRSTRLEN + 8] = "";
    bool local = false;
    bool hasFetchSite = false;
    char fetchSite[32] = "";
};
RememberedPeer gPeer;

long long monotonicMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string lowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

bool isDottedIPv4(const char* text, in_addr* out) {
    in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1) return false;
    if (out) *out = a;
    return true;
}

bool isLoopback(in_addr a) { return (ntohl(a.s_addr) >> 24) == 127; }

// Whether address (AF_INET or AF_INET6, as inet_pton gives it) is one of
// this computer's interface addresses.
bool isOwnAddress(int family, const void* address) {
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return false;
    bool own = false;
    for (ifaddrs* i = all; i && !own; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != family) continue;
        if (family == AF_INET)
            own = memcmp(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, address, sizeof(in_addr)) == 0;
        else
            own = memcmp(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, address, sizeof(in6_addr)) == 0;
    }
    freeifaddrs(all);
    return own;
}

bool isLocalPeer(const char* peer) {
    if (strcmp(peer, "local") == 0) return true;
    in_addr a;
    return isDottedIPv4(peer, &a) && HttpCallerAccess::isLocalAddress(a.s_addr);
}

// Every address a host name resolves to. Addresses found are kept for a
// minute (the listening process asks for every connection of another
// machine); a name that did not resolve is asked again next time, so that a
// passing failure of the resolver does not lock the tracking server out.
std::vector<uint32_t> resolvedAddresses(const std::string& name) {
    struct Resolved {
        std::vector<uint32_t> addresses;
        long long atMs;
    };
    static std::map<std::string, Resolved> resolved;
    long long now = monotonicMs();
    auto found = resolved.find(name);
    if (found != resolved.end() && now - found->second.atMs < kNamesKeptMs) return found->second.addresses;
    if (resolved.size() > 256) resolved.clear();
    std::vector<uint32_t> addresses = platform::resolveAllIPv4(name.c_str());
    if (addresses.empty())
        resolved.erase(name);
    else
        resolved[name] = {addresses, now};
    return addresses;
}

// Whether name (a dotted address or a host name) stands for peer.
bool namesPeer(const std::string& name, const char* peer) {
    if (name.empty()) return false;
    in_addr mine, theirs;
    if (!isDottedIPv4(peer, &theirs)) return false;
    if (isDottedIPv4(name.c_str(), &mine)) return mine.s_addr == theirs.s_addr;
    for (uint32_t address : resolvedAddresses(name))
        if (address == theirs.s_addr) return true;
    return false;
}

// The names this computer answers to: its host name, that name up to the
// first dot, and that with ".local".
std::vector<std::string> thisComputersNames() {
    std::string host = lowerCase(platform::hostName());
    if (host.empty()) return {};
    std::string shortName = host.substr(0, host.find('.'));
    return {host, shortName, shortName + ".local"};
}

// The canonical name of this computer's host name (its full name in the
// domain, as the resolver gives it), kept for a minute.
const std::string& canonicalHostName() {
    static std::string name;
    static long long atMs = 0;
    long long now = monotonicMs();
    if (atMs != 0 && now - atMs < kNamesKeptMs) return name;
    atMs = now;
    name.clear();
    std::string host = platform::hostName();
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (!host.empty() && getaddrinfo(host.c_str(), nullptr, &hints, &result) == 0 && result) {
        if (result->ai_canonname) name = lowerCase(result->ai_canonname);
        freeaddrinfo(result);
    }
    return name;
}

// Whether host (lower-cased, without a final dot) is one of the names of
// the preference httphostaliases: further names by which callers know this
// computer (a DNS alias of it, say). Only names listed count: a name is
// never taken for this computer because it resolves to it, which is what a
// rebound name of another site would do.
bool isHostAlias(const std::string& host) {
    char aliases[1024] = {0};
    Preferences().getValue(QUORIX_SECTION, "httphostaliases", aliases, "");
    const char* separators = ",; \t\r\n";
    const char* p = aliases;
    while (*p) {
        p += strspn(p, separators);
        size_t n = strcspn(p, separators);
        std::string alias = lowerCase(std::string(p, n));
        if (!alias.empty() && alias.back() == '.') alias.pop_back();
        if (!alias.empty() && alias == host) return true;
        p += n;
    }
    return false;
}

// Whether host (a name or an address, without port) stands for this computer.
bool isThisComputer(std::string host) {
    host = lowerCase(host);
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty()) return false;
    if (host.front() == '[') {
        if (host.back() != ']') return false;
        in6_addr a;
        std::string inside = host.substr(1, host.size() - 2);
        if (inet_pton(AF_INET6, inside.c_str(), &a) != 1) return false;
        return IN6_IS_ADDR_LOOPBACK(&a) || isOwnAddress(AF_INET6, &a);
    }
    in_addr a;
    if (isDottedIPv4(host.c_str(), &a)) return isLoopback(a) || isOwnAddress(AF_INET, &a);
    if (host == "localhost") return true;
    for (const auto& name : thisComputersNames())
        if (host == name) return true;
    if (isHostAlias(host)) return true;
    // Asked last: it may take the resolver a while.
    return host == canonicalHostName();
}

// The host of an authority "host[:port]" or "[address]:port".
std::string hostOfAuthority(const std::string& authority) {
    std::string hostPort = authority.substr(authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1);
    if (!hostPort.empty() && hostPort.front() == '[') return hostPort.substr(0, hostPort.find(']') + 1);
    return hostPort.substr(0, hostPort.find(':'));
}

// The host of an absolute URL "scheme://authority/...", empty when the text
// is no such URL (an Origin of "null" among them).
std::string hostOfUrl(const char* url) {
    const char* scheme = strstr(url, "://");
    if (!scheme || scheme == url) return "";
    const char* authority = scheme + 3;
    return hostOfAuthority(std::string(authority, strcspn(authority, "/?#")));
}

bool refuseHeader(const char* what, const char* value) {
    HttpRefusalLog::note(3, "refused request from %s with %s %s", gPeer.text, what,
                         HttpRefusalLog::loggable(value).c_str());
    return false;
}

}  // namespace

void HttpCallerAccess::rememberPeer(int fd) {
    forgetPeer();
    sockaddr_storage address;
    socklen_t length = sizeof address;
    memset(&address, 0, sizeof address);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    gPeer.fd = fd;
    if (address.ss_family == AF_UNIX) {
        strcpy(gPeer.text, "local");
        gPeer.local = true;
    } else if (address.ss_family == AF_INET) {
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&address);
        std::string text = platform::formatIPv4(in->sin_addr.s_addr);
        memcpy(gPeer.text, text.c_str(), text.size() + 1);  // at most 16 bytes
        gPeer.local = isLocalConnection(fd, in->sin_addr.s_addr);
    }
}

void HttpCallerAccess::forgetPeer() { gPeer = RememberedPeer(); }

const char* HttpCallerAccess::currentPeer() { return gPeer.text; }

void HttpCallerAccess::rememberFetchSite(const char* value) {
    gPeer.hasFetchSite = value != nullptr;
    // Longer than any value browsers send: cut, it still is none of the two accepted.
    snprintf(gPeer.fetchSite, sizeof gPeer.fetchSite, "%s", value ? value : "");
}

bool HttpCallerAccess::permitsFetchSite(const char* value) {
    if (!value) return true;
    return strcasecmp(value, "none") == 0 || strcasecmp(value, "same-origin") == 0;
}

bool HttpCallerAccess::permitsCurrentPeer(RequestAccess access) {
    if (access.remote == CallerClass::Anyone && !access.rootOnly) return true;
    if (access.rootOnly && !permitsFetchSite(gPeer.hasFetchSite ? gPeer.fetchSite : nullptr)) {
        HttpRefusalLog::note(3, "refused request from %s with sec-fetch-site %s", gPeer.text,
                             HttpRefusalLog::loggable(gPeer.fetchSite).c_str());
        return false;
    }
    if (gPeer.local) {
        if (!access.rootOnly) return true;
        uid_t uid = 0;
        bool known = platform::connectionPeerUser(gPeer.fd, &uid);
        if (known && uid == 0) return true;
        if (known)
            HttpRefusalLog::note(3, "refused request from %s (user %u)", gPeer.text, static_cast<unsigned>(uid));
        else
            HttpRefusalLog::note(3, "refused request from %s (user unknown)", gPeer.text);
        return false;
    }
    if (gPeer.text[0] == '\0') return false;
    Preferences prefs;
    char server[256] = {0};
    char trusted[1024] = {0};
    char admins[1024] = {0};
    prefs.getValue(QUORIX_SECTION, "serveraddress", server, "localhost");
    if (access.remote == CallerClass::TrackingServer) prefs.getValue(QUORIX_SECTION, "httptrustedcallers", trusted, "");
    prefs.getValue(QUORIX_SECTION, "httpadmincallers", admins, "");
    bool ok = permits(access, gPeer.text, false, server, trusted, admins);
    if (!ok) HttpRefusalLog::note(3, "refused request from %s", gPeer.text);
    return ok;
}

bool HttpCallerAccess::permits(RequestAccess access, const char* peer, bool peerIsRoot, const char* serverAddress,
                               const char* trustedCallers, const char* adminCallers) {
    if (!peer || !*peer) return access.remote == CallerClass::Anyone && !access.rootOnly;
    if (isLocalPeer(peer)) return !access.rootOnly || peerIsRoot;
    if (access.remote == CallerClass::Anyone) return true;
    if (listContains(adminCallers, peer)) return true;
    // The tracking server runs the maintenance requests too.
    if (serverAddress && namesPeer(serverAddress, peer)) return true;
    if (access.remote == CallerClass::Administrator) return false;
    return listContains(trustedCallers, peer);
}

bool HttpCallerAccess::isLoopbackAddress(in_addr_t address) {
    in_addr a;
    a.s_addr = address;
    return isLoopback(a);
}

bool HttpCallerAccess::isLocalAddress(in_addr_t address) {
    in_addr a;
    a.s_addr = address;
    return isLoopback(a) || isOwnAddress(AF_INET, &a);
}

bool HttpCallerAccess::isLocalConnection(int fd, in_addr_t address) {
    if (isLocalAddress(address)) return true;
    // An address routed to this machine without being an interface's (a
    // local route over a whole range): the kernel still finds the peer's socket.
    uid_t uid = 0;
    return platform::connectionPeerUser(fd, &uid);
}

bool HttpCallerAccess::admitsConnection(int fd, in_addr_t address, bool* local) {
    *local = isLocalConnection(fd, address);
    if (*local) return true;
    std::string text = platform::formatIPv4(address);
    Preferences prefs;
    char server[256] = {0};
    char trusted[1024] = {0};
    char admins[1024] = {0};
    prefs.getValue(QUORIX_SECTION, "serveraddress", server, "localhost");
    prefs.getValue(QUORIX_SECTION, "httptrustedcallers", trusted, "");
    prefs.getValue(QUORIX_SECTION, "httpadmincallers", admins, "");
    if (namesPeer(server, text.c_str()) || listContains(trusted, text.c_str()) || listContains(admins, text.c_str()))
        return true;
    HttpRefusalLog::note(6, "refused connection from %s", text.c_str());
    return false;
}

bool HttpCallerAccess::permitsRequestFrom(const char* host, const char* origin, const char* referer) {
    if (host && *host && !isThisComputer(hostOfAuthority(host))) return refuseHeader("host", host);
    if (origin && *origin && !isThisComputer(hostOfUrl(origin))) return refuseHeader("origin", origin);
    if (referer && *referer && !isThisComputer(hostOfUrl(referer))) return refuseHeader("referer", referer);
    return true;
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

RequestAccess HttpCallerAccess::accessOfResource(int number) {
    switch (number) {
    case 2: case 3: case 4: case 10:  // device list, device status, tracking report
        return {CallerClass::TrackingServer, false};
    case 5: case 6: case 7: case 8: case 9: case 11: case 12:
        return kTrackingChange;
    case 13:  // the diagnostics page: a fixed text
        return {CallerClass::Administrator, false};
    case 14:
        return {CallerClass::Administrator, true};
    default:
        return {CallerClass::Anyone, false};
    }
}

int HttpCallerAccess::refuse() {
    errno = EACCES;
    return -1;
}
