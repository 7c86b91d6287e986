/*
 * Answers questions about this machine's names and IPv4 addresses. Host names come from
 * gethostname and /etc/machine-info. The console user comes from systemd's seat file or from the
 * owner of /dev/console. Addresses come from the resolver, the interface list or a routing choice.
 * Each function reports failure as an empty string or an empty vector, not as an error. Addresses
 * travel as uint32_t in network byte order, as in sin_addr.s_addr, and formatIPv4 turns them into
 * dotted text.
 */
#include "HostNames.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace platform {
namespace {

// Value of KEY=value in a systemd-style environment file, unquoted.
std::string readKeyFile(const char* path, const std::string& key) {
    std::ifstream in(path);
    std::string line;
    std::string value;
    // The whole file is read, so the last matching line wins; a missing file or key yields "".
    while (std::getline(in, line)) {
        // The prefix includes "=", so key FOO does not match a line FOOBAR=1.
        if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
        value = line.substr(key.size() + 1);
        // Quotes are stripped only when both ends carry the same one: "\"My PC\"" becomes My PC,
        // while a lone "\"" of size 1 is kept.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
    }
    return value;
}

std::string userName(uid_t uid) {
    struct passwd pw;
    struct passwd* found = nullptr;
    char buffer[4096];
    // With a fixed buffer, an entry too large for it fails like a missing one and falls back to
    // the number.
    if (getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name;
    return std::to_string(uid);  // as ls -l shows an owner without a name
}

}  // namespace

std::string hostName() {
    char name[256] = {0};
    // The zeroed array and the size minus one keep a terminator even if a long name is truncated
    // without one.
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

std::string computerName() {
    std::string pretty = readKeyFile("/etc/machine-info", "PRETTY_HOSTNAME");
    return pretty.empty() ? hostName() : pretty;
}

std::string localHostName() {
    std::string name = hostName();
    // With no dot, find() gives npos and substr keeps the whole name; "box.lan" gives "box".
    return name.substr(0, name.find('.'));
}

bool consoleUserId(uid_t* uid) {
    std::string active = readKeyFile("/run/systemd/seats/seat0", "ACTIVE_UID");
    if (!active.empty()) {
        char* end = nullptr;
        unsigned long value = strtoul(active.c_str(), &end, 10);
        // end reaching the terminator means every character was part of the number: "1000" is
        // accepted, while "1000x" falls through to /dev/console.
        if (end && *end == '\0') {
            *uid = static_cast<uid_t>(value);
            return true;
        }
    }
    struct stat st;
    // Fallback: the owner of the console device stands for the console user.
    if (stat("/dev/console", &st) != 0) return false;
    *uid = st.st_uid;
    return true;
}

std::string consoleUser() {
    uid_t uid = 0;
    // On failure the uid is never used and the answer is "".
    return consoleUserId(&uid) ? userName(uid) : "";
}

std::string resolveIPv4(const char* name) {
    if (!name || !*name) return "";
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* result = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &result) != 0 || !result) return "";
    // Only the first result is used; the AF_INET hint makes ai_addr a sockaddr_in.
    auto* address = reinterpret_cast<struct sockaddr_in*>(result->ai_addr);
    std::string text = formatIPv4(address->sin_addr.s_addr);
    freeaddrinfo(result);
    return text;
}

std::vector<uint32_t> resolveAllIPv4(const char* name) {
    std::vector<uint32_t> addresses;
    if (!name || !*name) return addresses;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* result = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &result) != 0) return addresses;
    for (struct addrinfo* entry = result; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET) continue;
        uint32_t address = reinterpret_cast<struct sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
        // Duplicates are dropped while the resolver's order is kept; resolvers often list an
        // address once per socket type.
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
    }
    freeaddrinfo(result);
    return addresses;
}

std::string sourceAddressTowards(const std::string& address, int port) {
    struct sockaddr_in target;
    memset(&target, 0, sizeof target);
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) return "";
    // Connecting a datagram socket only chooses the route and the source.
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return "";
    struct sockaddr_in source;
    socklen_t length = sizeof source;
    std::string text;
    // An INADDR_ANY source means no route chose one, which counts as failure.
    if (connect(sock, reinterpret_cast<struct sockaddr*>(&target), sizeof target) == 0 &&
        getsockname(sock, reinterpret_cast<struct sockaddr*>(&source), &length) == 0 &&
        source.sin_addr.s_addr != htonl(INADDR_ANY))
        text = formatIPv4(source.sin_addr.s_addr);
    close(sock);
    return text;
}

std::string firstNonLoopbackIPv4() {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "";
    std::string text;
    for (struct ifaddrs* entry = list; entry && text.empty(); entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
        text = formatIPv4(reinterpret_cast<struct sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
        if (isLoopbackIPv4(text)) text.clear();
    }
    freeifaddrs(list);
    return text;
}

bool isLoopbackIPv4(const std::string& address) { return address.compare(0, 4, "127.") == 0; }

std::string formatIPv4(uint32_t address) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&address);
    std::string text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) text += '.';
        unsigned value = bytes[i];
        // Leading zeros are never written: 105 gives '1', then 105/10%10 = '0', then '5', while 5
        // gives only '5'.
        if (value >= 100) text += static_cast<char>('0' + value / 100);
        if (value >= 10) text += static_cast<char>('0' + value / 10 % 10);
        text += static_cast<char>('0' + value % 10);
    }
    return text;
}

}  // namespace platform
