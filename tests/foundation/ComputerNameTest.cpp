/*
 * Checks how Preferences derives the computer's name and address: getComputerName for each name
 * type, or for the type stored as macnametype when given -1; getIpAddress from the hosts file;
 * getActiveEthernetIP over veth interfaces made with the ip command; and platform::formatIPv4.
 * SetUp removes the preferences file and resets the host name to Office with only localhost in
 * /etc/hosts, so each test starts with no stored type, no computerid and no resolvable name.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "HostNames.h"
#include "Preferences.h"
#include "Sandbox.h"

using namespace qxtest;

namespace {

class ComputerNameTest : public ::testing::Test {
protected:
    void SetUp() override {
        QX_REQUIRE_SANDBOX();
        makeDirs("/Applications/Quorix");
        unlink(QUORIX_PREFERENCES_FILE);
        setHostName("Office");
        writeHosts("127.0.0.1 localhost\n");
    }
    static void setHostName(const std::string& name) { ASSERT_EQ(sethostname(name.c_str(), name.size()), 0); }
    static void writeHosts(const std::string& text) { ASSERT_TRUE(writeFile("/etc/hosts", text)); }
    static std::string nameOfType(short type) {
        // The stale contents show the function overwrites the buffer in every case.
        char name[256] = "stale";
        EXPECT_TRUE(Preferences::getComputerName(name, type));
        return name;
    }
    static std::string nameOfPreference(const char* macnametype) {
        Preferences().setValue(QUORIX_SECTION, "macnametype", macnametype);
        // -1 makes getComputerName take its type from the macnametype preference just stored.
        return nameOfType(-1);
    }
    static std::string address(bool useHostName = false) {
        char buffer[64] = "stale";
        EXPECT_TRUE(Preferences::getIpAddress(buffer, useHostName));
        return buffer;
    }
};

TEST_F(ComputerNameTest, HostNameTypes) {
    struct Case { const char* host; short type; const char* expected; };
    // Type 1 appends .local only once; types 2 and 5 cut the domain, matching .LOCAL regardless of
    // case.
    const Case cases[] = {
        {"Office", 0, "Office"},       {"Office", 3, "Office"},
        {"Office", 1, "Office.local"}, {"Office.local", 1, "Office.local"},
        {"Office.LOCAL", 2, "Office"}, {"Office", 2, "Office"},
        {"Office.example.org", 5, "Office"},
    };
    for (const auto& c : cases) {
        setHostName(c.host);
        EXPECT_EQ(nameOfType(c.type), c.expected) << c.host << " type " << c.type;
    }
}

TEST_F(ComputerNameTest, TypeFromPreference) {
    setHostName("Office.lan");
    EXPECT_EQ(nameOfType(-1), "Office");  // no macnametype: the local host name
    struct Case { const char* macnametype; const char* expected; };
    const Case cases[] = {
        {"0", "Office.lan"}, {"12", "Office.lan.local"}, {"9", "Office"}, {"x", "Office"}, {"", "Office"},
        {"8", "Office.lan"},  // computerid empty: the host name
    };
    for (const auto& c : cases) EXPECT_EQ(nameOfPreference(c.macnametype), c.expected) << c.macnametype;
    Preferences().setValue(QUORIX_SECTION, "computerid", "PC-42");
    EXPECT_EQ(nameOfPreference("8"), "PC-42");
}

TEST_F(ComputerNameTest, CommandLikeNamesAreCleaned) {
    setHostName("John's \"Mac\".example");
    // The apostrophe and quotes are dropped, the space becomes a hyphen and the domain is cut.
    EXPECT_EQ(nameOfType(5), "Johns-Mac");
}

TEST_F(ComputerNameTest, ConsoleUser) {
    // No console and no session: the host name.
    EXPECT_EQ(nameOfType(6), "Office");
    writeFile("/dev/console", "");
    ASSERT_EQ(chown("/dev/console", 65534, 65534), 0);
    // The console is owned by uid 65534, which the user database names nobody.
    EXPECT_EQ(nameOfType(6), "nobody");
    // An active logind session wins over the console's owner.
    makeDirs("/run/systemd/seats");
    // The seat file's ACTIVE_UID of 0 yields root; its comment line is skipped.
    writeFile("/run/systemd/seats/seat0", "# comment\nACTIVE=c1\nACTIVE_UID=0\n");
    EXPECT_EQ(nameOfType(6), "root");
}

TEST_F(ComputerNameTest, ResolvedTypeAndAddress) {
    writeHosts("127.0.0.1 localhost\n192.0.2.7 Office.local\n192.0.2.8 Office\n");
    EXPECT_EQ(nameOfType(7), "192.0.2.8");
    EXPECT_EQ(address(), "192.0.2.7");
    EXPECT_EQ(address(true), "192.0.2.8");
    writeHosts("127.0.0.1 localhost\n192.0.2.8 Office\n");
    EXPECT_EQ(address(), "192.0.2.8");  // no .local name: the host name's address
    writeHosts("127.0.0.1 localhost\n");
    EXPECT_EQ(address(), "");
    EXPECT_EQ(nameOfType(7), "Office");  // does not resolve: the host name
}

TEST_F(ComputerNameTest, ActiveEthernetInterface) {
    auto ip = [](std::vector<std::string> args) {
        args.insert(args.begin(), "ip");
        CommandResult r = runCommand(args);
        ASSERT_EQ(r.exitStatus, 0) << r.output;
    };
    char buffer[256] = "";
    // Before any interface is added there is no active one to report.
    EXPECT_FALSE(Preferences::getActiveEthernetIP(buffer));

    // en0/en1 and eth0/peer0 are veth pairs; both ends up makes them running.
    ip({"link", "add", "en0", "type", "veth", "peer", "name", "en1"});
    ip({"addr", "add", "192.0.2.10/24", "dev", "en0"});
    ip({"addr", "add", "192.0.2.11/24", "dev", "en1"});
    ip({"link", "set", "en0", "up"});
    ip({"link", "set", "en1", "up"});
    // The interface listed last wins (the kernel lists a veth peer first).
    std::string order = runCommand({"ip", "-o", "-4", "addr", "show"}).output;
    // Which of the two peers is listed last depends on the kernel, so the expected address is read
    // from ip's own listing.
    std::string last = order.rfind("192.0.2.11") > order.rfind("192.0.2.10") ? "192.0.2.11" : "192.0.2.10";
    // Link state settles asynchronously, hence polling for up to 5 seconds.
    ASSERT_TRUE(waitFor([&] { return Preferences::getActiveEthernetIP(buffer) && std::string(buffer) == last; }, 5));

    // Up but not running (its peer is down) is passed over.
    ip({"link", "set", "en1", "down"});
    // With en1 down, en0 is up but not running and no other candidate exists.
    ASSERT_TRUE(waitFor([&] { return !Preferences::getActiveEthernetIP(buffer); }, 5));

    ip({"link", "add", "eth0", "type", "veth", "peer", "name", "peer0"});
    ip({"addr", "add", "198.51.100.5/24", "dev", "eth0"});
    ip({"link", "set", "eth0", "up"});
    ip({"link", "set", "peer0", "up"});
    ASSERT_TRUE(waitFor([&] { return Preferences::getActiveEthernetIP(buffer) && std::string(buffer) == "198.51.100.5"; }, 5));

    // The switch makes the address lookup prefer the active interface.
    Preferences::UseActiveInterface(true);
    EXPECT_EQ(address(), "198.51.100.5");
    Preferences::UseActiveInterface(false);
    // With the switch off the lookup falls back to the hosts file, which resolves nothing.
    EXPECT_EQ(address(), "");
}

}  // namespace

TEST(AddressText, DottedFormOfEveryByteWidth) {
    const char* cases[] = {"0.0.0.0", "127.0.0.1", "10.0.100.9", "192.168.1.20", "255.255.255.255", "1.22.103.99"};
    for (const char* text : cases) {
        in_addr address{};
        ASSERT_EQ(inet_pton(AF_INET, text, &address), 1) << text;
        // inet_pton gives s_addr in network byte order; the cases cover octets of one, two and
        // three digits.
        EXPECT_EQ(platform::formatIPv4(address.s_addr), text);
    }
}
