// Preferences: the settings of all three daemons, kept in one XML file, plus
// levelled logging to the system log and the computer's name and address.
//
// The class holds no instance data and no cache: every lookup reads the
// file afresh and every change rewrites it whole (atomically, by rename), so
// any thread of any of the three programs may use its own Preferences object
// at any time. g_LogMask and gUseActiveInterface are set once on the main
// thread at start-up and only read afterwards.
#pragma once

#include <cstddef>

#define QUORIX_PREFERENCES_FILE "/Applications/Quorix/QuorixPreferences.xml"
#define QUORIX_SECTION "quorix"

class Preferences {
public:
    // Copies the value of <section>/<key> (or the default when the key is
    // absent) into value, cut to fit valueSize. An empty element gives "";
    // a missing or unparsable file gives the default. Always true.
    bool getValue(const char* section, const char* key, char* value, size_t valueSize,
                  const char* defaultValue);
    template <size_t N>
    bool getValue(const char* section, const char* key, char (&value)[N], const char* defaultValue) {
        return getValue(section, key, value, N, defaultValue);
    }

    // Stores value under <section>/<key>, creating what is missing, and
    // rewrites the file. Returns true when the file was written. Refuses
    // (false, file untouched) invalid element names and a file that exists
    // but cannot be parsed.
    bool setValue(const char* section, const char* key, const char* value);

    // Whether the preference <quorix>/<key> (or defaultValue when absent)
    // equals text, ignoring case.
    static bool valueIs(const char* key, const char* defaultValue, const char* text);
    // A decimal preference <quorix>/<key>: its leading digits, none giving 0.
    static int numberValue(const char* key, const char* defaultValue);

    // Writes the message at error priority when level <= g_LogMask.
    static void LogMsg(short level, const char* format, ...) __attribute__((format(printf, 2, 3)));

    // The computer's identifier; type -1 takes the type from macnametype.
    // buffer must hold 256 bytes. Always true.
    static bool getComputerName(char* buffer, short type);
    // The computer's IPv4 address (buffer of at least 64 bytes); empty when
    // none was found. Always true. Given the tracking server (host name or
    // address, and port), it is the address the server can reach: the one
    // from which the computer reaches the server, else the computer's name's
    // address unless that is a loopback one, else the first address of an
    // interface that is up and no loopback one.
    static bool getIpAddress(char* buffer, bool useHostName, const char* server = nullptr, int port = 0);
    // The address of the last Ethernet interface (en*, eth*) that is up and
    // running; buffer of 256 bytes. True when one was found.
    static bool getActiveEthernetIP(char* buffer);
    static void UseActiveInterface(bool flag);

    static short g_LogMask;
    static bool gUseActiveInterface;

    // Whether name may be used as a section or key: an XML element name made
    // of letters, digits, '-', '_' and '.', not starting with a digit, '-' or '.'.
    static bool isValidName(const char* name);
};
