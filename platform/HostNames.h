// The names the Mac OS X design takes from scutil and /dev/console, read
// the Linux way, without a shell. Stateless; any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace platform {

// gethostname(), empty on failure.
std::string hostName();
// The administrator's pretty name of the machine (PRETTY_HOSTNAME of
// /etc/machine-info, as hostnamectl sets it), else the host name.
std::string computerName();
// The host name up to its first dot.
std::string localHostName();
// The user of the active graphical or console session (systemd-logind's
// seat0), else the owner of /dev/console; empty when neither is known.
std::string consoleUser();
// The first IPv4 address of name in dotted form, empty when it does not resolve.
std::string resolveIPv4(const char* name);
// Every IPv4 address of name (network byte order), each once, in the
// resolver's order; empty when it does not resolve.
std::vector<uint32_t> resolveAllIPv4(const char* name);
// The uid of the console user (see consoleUser); false when none is known.
bool consoleUserId(uid_t* uid);
// The local IPv4 address, in dotted form, from which this computer reaches
// address:port as its routing chooses; empty when there is no route.
// Nothing is sent.
std::string sourceAddressTowards(const std::string& address, int port);
// The IPv4 address, in dotted form, of the first interface that is up and
// is no loopback interface; empty when there is none.
std::string firstNonLoopbackIPv4();
// Whether a dotted IPv4 address lies in 127.0.0.0/8.
bool isLoopbackIPv4(const std::string& address);
// An IPv4 address (network byte order) in dotted form. Written out here
// rather than with inet_ntop, whose printf machinery a web server's serving
// process would otherwise load page by page for every connection.
std::string formatIPv4(uint32_t address);

}  // namespace platform
