// The computer's identifier and address (static operations of Preferences).
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "HostNames.h"
#include "Preferences.h"
#include "TextCopy.h"

namespace {

// Matches ".local" anywhere in the name and in any case, not only as a suffix: both "mac.local"
// and "a.LOCAL.b" count.
bool containsLocal(const std::string& name) { return strcasestr(name.c_str(), ".local") != nullptr; }

// A name as a command printed it (scutil, in the Mac OS X design): its last
// line, without line feeds, apostrophes and double quotes, blanks turned into
// hyphens, at most 255 bytes.
std::string cleanCommandOutput(const std::string& output) {
    std::string text = output;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // Only the last line of the output is kept. For "first\nmy mac\n", the trailing line feeds are
    // dropped and the text after the final break becomes "my-mac".
    size_t lastBreak = text.rfind('\n');
    if (lastBreak != std::string::npos) text = text.substr(lastBreak + 1);
    std::string cleaned;
    for (char c : text) {
        if (c == '\n' || c == '\'' || c == '"') continue;
        cleaned += (c == ' ') ? '-' : c;
    }
    // Keeps at most 255 bytes, so the name and its terminator fit the 256-byte buffer that
    // getComputerName copies into.
    return cleaned.substr(0, 255);
}

std::string nameOfType(char type) {
    std::string host = platform::hostName();
    switch (type) {
    case '0':
    case '3':
        return host;
    case '1':
        return containsLocal(host) ? host : host + ".local";
    // Cuts the host name at its first ".local", whatever its case, so "mac.local" becomes "mac".
    // Case '1' does the reverse, turning "mac" into "mac.local".
    case '2': {
        const char* local = strcasestr(host.c_str(), ".local");
        return local ? host.substr(0, static_cast<size_t>(local - host.c_str())) : host;
    }
    case '4':
        return cleanCommandOutput(platform::computerName());
    case '6':
        return cleanCommandOutput(platform::consoleUser());
    case '7':
        return platform::resolveIPv4(host.c_str());
    case '8': {
        char id[256] = {0};
        // An unset computerid leaves this empty, and getComputerName then falls back to the host
        // name.
        Preferences().getValue(QUORIX_SECTION, "computerid", id, "");
        return id;
    }
    default:  // '5' and anything else: the local host name
        return cleanCommandOutput(platform::localHostName());
    }
}

}  // namespace

bool Preferences::getComputerName(char* buffer, short type) {
    char typeChar;
    // With -1, only the first character of the "macnametype" preference picks the name type, and
    // it defaults to '5'. Any other number n becomes the character '0'+n. Characters that no case
    // names, such as ':' from 10, get the local host name.
    if (type == -1) {
        char nameType[4] = {0};
        Preferences().getValue(QUORIX_SECTION, "macnametype", nameType, "5");
        typeChar = nameType[0];
    } else {
        typeChar = static_cast<char>('0' + type);
    }
    std::string name = nameOfType(typeChar);
    // An empty result, such as an unset identifier or a failed resolution for '7', is replaced by
    // the plain host name. This is why the method always returns true.
    if (name.empty()) name = platform::hostName();
    copyText(buffer, 256, name.c_str());
    LogMsg(6, "tracking computer identifier: %s", buffer);
    return true;
}

bool Preferences::getActiveEthernetIP(char* buffer) {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    // Each matching interface overwrites the buffer, so the last Ethernet interface in the list
    // that is up and running wins. The buffer must hold 256 bytes.
    for (struct ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name) continue;
        // Linux names Ethernet interfaces en* (predictable names) or eth*.
        if (strncmp(entry->ifa_name, "en", 2) != 0 && strncmp(entry->ifa_name, "eth", 3) != 0) continue;
        unsigned flags = entry->ifa_flags;
        if (!(flags & IFF_UP) || !(flags & IFF_RUNNING)) continue;
        auto* address = reinterpret_cast<struct sockaddr_in*>(entry->ifa_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, buffer, 256)) found = true;
    }
    freeifaddrs(list);
    return found;
}

bool Preferences::getIpAddress(char* buffer, bool useHostName, const char* server, int port) {
    // Tries each source in order: the active Ethernet address when gUseActiveInterface is set,
    // then the local address routed towards the server, then the resolved name, and last the first
    // non-loopback address. The buffer must hold 64 bytes and may end up empty.
    buffer[0] = '\0';
    if (gUseActiveInterface) {
        char active[256] = {0};
        if (getActiveEthernetIP(active) && active[0]) {
            copyText(buffer, 64, active);
            LogMsg(6, "tracking computer ipaddress (active): %s", buffer);
            return true;
        }
    }
    if (server && *server) {
        // On a machine whose name stands for a loopback address (as Debian's
        // installer writes it), only the route shows the address to register.
        std::string serverAddress = platform::resolveIPv4(server);
        std::string routed = serverAddress.empty() ? "" : platform::sourceAddressTowards(serverAddress, port);
        if (!routed.empty() && !platform::isLoopbackIPv4(routed)) {
            copyText(buffer, 64, routed.c_str());
            LogMsg(6, "tracking computer ipaddress: %s", buffer);
            return true;
        }
    }
    std::string name;
    if (useHostName) {
        name = platform::hostName();
    } else {
        char local[256] = {0};
        getComputerName(local, 5);
        name = local;
        // Type 5 is the cleaned local host name. ".local" is added so that the name resolves
        // through the local network's name service.
        if (!containsLocal(name)) name += ".local";
    }
    std::string address = platform::resolveIPv4(name.c_str());
    // When the ".local" name does not resolve, the plain host name is tried instead.
    if (address.empty() && !useHostName) address = platform::resolveIPv4(platform::hostName().c_str());
    // This last fallback runs only when a server was given, because only then does a loopback
    // address matter for registering.
    if (server && *server && (address.empty() || platform::isLoopbackIPv4(address))) {
        std::string up = platform::firstNonLoopbackIPv4();
        if (!up.empty()) address = up;
    }
    copyText(buffer, 64, address.c_str());
    LogMsg(6, "tracking computer ipaddress: %s", buffer);
    return true;
}
