#include "HostNames.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace platform {
namespace {

// Value of KEY=value in a systemd-style environment file, unquoted.
std::string readKeyFile(const char* path, const std::string& key) {
    std::ifstream in(path);
    std::string line;
    std::string value;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
        value = line.substr(key.size() + 1);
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
    if (getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name;
    return std::to_string(uid);  // as ls -l shows an owner without a name
}

}  // namespace

std::string hostName() {
    char name[256] = {0};
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

std::string computerName() {
    std::string pretty = readKeyFile("/etc/machine-info", "PRETTY_HOSTNAME");
    return pretty.empty() ? hostName() : pretty;
}

std::string localHostName() {
    std::string name = hostName();
    return name.substr(0, name.find('.'));
}

std::string consoleUser() {
    std::string uid = readKeyFile("/run/systemd/seats/seat0", "ACTIVE_UID");
    if (!uid.empty()) {
        char* end = nullptr;
        unsigned long value = strtoul(uid.c_str(), &end, 10);
        if (end && *end == '\0') return userName(static_cast<uid_t>(value));
    }
    struct stat st;
    if (stat("/dev/console", &st) == 0) return userName(st.st_uid);
    return "";
}

std::string resolveIPv4(const char* name) {
    if (!name || !*name) return "";
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* result = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &result) != 0 || !result) return "";
    auto* address = reinterpret_cast<struct sockaddr_in*>(result->ai_addr);
    std::string text = formatIPv4(address->sin_addr.s_addr);
    freeaddrinfo(result);
    return text;
}

std::string formatIPv4(uint32_t address) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&address);
    std::string text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) text += '.';
        unsigned value = bytes[i];
        if (value >= 100) text += static_cast<char>('0' + value / 100);
        if (value >= 10) text += static_cast<char>('0' + value / 10 % 10);
        text += static_cast<char>('0' + value % 10);
    }
    return text;
}

}  // namespace platform
