#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "MonitorTestUtil.h"
#include "PrinterMonitor.h"
#include "TrackingServerStandIn.h"
#include "XmlUtil.h"

using namespace qxtest;

namespace {

class ServerRegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        QX_REQUIRE_SANDBOX();
        prepareEngineFolders();
        // The length argument is the 6 characters of Office, with no terminator.
        ASSERT_EQ(sethostname("Office", 6), 0);
        setAddress("10.1.2.3");
    }
    // The address the computer's name resolves to; empty: none.
    static void setAddress(const std::string& address) {
        std::string hosts = "127.0.0.1 localhost\n";
        // Only the Office.local line carries the address; with an empty address only localhost
        // remains and the name does not resolve.
        if (!address.empty()) hosts += address + " Office.local\n";
        ASSERT_TRUE(writeFile("/etc/hosts", hosts));
    }
    // The clientinfo attributes of a registration document, in order.
    static std::vector<std::pair<std::string, std::string>> clientInfo(const std::string& text,
                                                                       std::string* type) {
        std::vector<std::pair<std::string, std::string>> attributes;
        XmlUtil xml;
        // A body that does not parse leaves root null and returns no attributes, with *type left
        // as the caller set it.
        EXPECT_TRUE(xml.loadXMLString(text.c_str()));
        if (!xml.root) return attributes;
        EXPECT_STREQ(reinterpret_cast<const char*>(xml.root->name), "request");
        // getAttrText hands back a libxml2-allocated copy, released with xmlFree once it is copied
        // into the std::string.
        char* value = xml.getAttrText(xml.root, "type");
        *type = value ? value : "";
        xmlFree(value);
        xmlNodePtr info = xml.findNode(xml.root, "clientinfo");
        EXPECT_NE(info, nullptr);
        // The properties list is walked in document order, so comparing against the expected
        // vector also checks the order the monitor writes them in.
        for (xmlAttrPtr attr = info ? info->properties : nullptr; attr; attr = attr->next) {
            char* text = xml.getAttrText(info, reinterpret_cast<const char*>(attr->name));
            attributes.emplace_back(reinterpret_cast<const char*>(attr->name), text ? text : "");
            xmlFree(text);
        }
        xml.close();
        return attributes;
    }
};

TEST_F(ServerRegistrationTest, RegistrationDocument) {
    // The port attribute is read from the localport preference each time a document is built.
    Preferences().setValue(QUORIX_SECTION, "localport", "9191");
    // Apostrophe, quotes, ampersand and angle brackets must come back unchanged after parsing,
    // which only holds if the document escapes them.
    const char* name = "Bob's \"Mac\" & <Co>";
    PrinterMonitor monitor(name, "127.0.0.1", 80, true);
    // Registering and unregistering share the same clientinfo; only the root's type differs.
    for (bool registering : {true, false}) {
        char* text = monitor.createRegisterRequest(registering);
        ASSERT_NE(text, nullptr);
        std::string type;
        auto attributes = clientInfo(text, &type);
        // createRegisterRequest returns a malloc'd buffer the caller frees.
        free(text);
        EXPECT_EQ(type, registering ? "RegisterClient" : "UnRegisterClient");
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"name", name},     {"ipaddress", "10.1.2.3"}, {"port", "9191"},   {"user", "SYSTEM"},
            {"type", "2"},      {"os", "Mac OS X"},        {"version", "3.3.1.0"}, {"macname", name},
            {"flags", "0"},     {"appkey", "MAC"}};
        EXPECT_EQ(attributes, expected);
    }
    // Building a document never sends it, so no address is recorded.
    EXPECT_STREQ(monitor.registeredIp, "");  // nothing was registered

    // Without an address the attribute is empty; an overlong port is refused.
    setAddress("");
    // Twelve digits are refused with a log line and the port falls back to 9091, as the later
    // checks expect.
    Preferences().setValue(QUORIX_SECTION, "localport", "123456789012");
    char* text = monitor.createRegisterRequest(true);
    ASSERT_NE(text, nullptr);
    std::string type;
    auto attributes = clientInfo(text, &type);
    free(text);
    ASSERT_EQ(attributes.size(), 10u);
    // Index 1 is ipaddress and index 2 is port, following the expected order above.
    EXPECT_EQ(attributes[1].second, "");
    EXPECT_EQ(attributes[2].second, "9091");
    EXPECT_STREQ(monitor.registeredIp, "");
    EXPECT_TRUE(loggedAtLeast("localport 123456789012 is too long", 1));
}

TEST_F(ServerRegistrationTest, RegistrationCountsOnlyWhenTheServerAccepted) {
    struct Case {
        const char* what;
        std::function<void(TrackingServerStandIn&)> arrange;
        bool registered;
    };
    // One case per server behaviour, with whether the registration should count.
    const std::vector<Case> cases = {
        {"status 200", [](TrackingServerStandIn& s) { s.acceptRegistration(); }, true},
        {"status 500", [](TrackingServerStandIn& s) { s.answerStatus(500, "error"); }, false},
        {"closed without reply", [](TrackingServerStandIn& s) { s.closeAtOnce(); }, false},
        {"silent longer than the client waits", [](TrackingServerStandIn& s) { s.fallSilent(); }, false},
    };
    for (const auto& c : cases) {
        TrackingServerStandIn server;
        c.arrange(server);
        // A new monitor per case, so registeredIp starts empty and reflects only this case.
        PrinterMonitor monitor(kComputer, "127.0.0.1", server.port(), true);
        EXPECT_EQ(monitor.registerClientTracking(), c.registered) << c.what;
        EXPECT_STREQ(monitor.registeredIp, c.registered ? "10.1.2.3" : "") << c.what;  // only what was taken
        auto sent = server.requestsTo(QUORIX_REGISTER_CLIENT_PATH);
        // A server that closes at once records no request, so there is nothing to inspect.
        if (std::string(c.what) == "closed without reply") continue;  // nothing was read
        ASSERT_EQ(sent.size(), 1u) << c.what;
        EXPECT_EQ(sent[0].method, "POST");
        // The body is XML although the header declares form encoding; both are checked as sent.
        EXPECT_NE(sent[0].headers.find("Content-type: application/x-www-form-urlencoded"), std::string::npos);
        std::string type;
        clientInfo(sent[0].body, &type);
        EXPECT_EQ(type, "RegisterClient");
    }

    TrackingServerStandIn server;
    server.acceptRegistration();
    PrinterMonitor monitor(kComputer, "127.0.0.1", server.port(), true);
    // Unregistering goes to its own path on the same server.
    EXPECT_TRUE(monitor.unregisterClientTracking());
    ASSERT_EQ(server.requestsTo(QUORIX_UNREGISTER_CLIENT_PATH).size(), 1u);

    // Nothing listens on port 1, and the .invalid domain never resolves, so both attempts fail
    // without a server.
    PrinterMonitor nowhere(kComputer, "127.0.0.1", 1, true);
    EXPECT_FALSE(nowhere.registerClientTracking());
    PrinterMonitor unnamed(kComputer, "no-such-host.invalid", 80, true);
    EXPECT_FALSE(unnamed.registerClientTracking());
}

TEST_F(ServerRegistrationTest, AddressChangeRegistersAgainUntilTheServerTakesIt) {
    TrackingServerStandIn server;
    server.acceptRegistration();
    PrinterMonitor monitor(kComputer, "127.0.0.1", server.port(), true);
    EXPECT_TRUE(monitor.registerClientTracking());
    // verifyComputerInformation returns true only when it tried to register again; an unchanged
    // address sends nothing, leaving one request.
    EXPECT_FALSE(monitor.verifyComputerInformation());  // unchanged
    EXPECT_EQ(server.requests().size(), 1u);

    setAddress("10.1.2.4");
    EXPECT_TRUE(monitor.verifyComputerInformation());
    ASSERT_EQ(server.requests().size(), 2u);
    std::string type;
    auto attributes = clientInfo(server.requests()[1].body, &type);
    ASSERT_EQ(attributes.size(), 10u);
    EXPECT_EQ(attributes[1].second, "10.1.2.4");
    EXPECT_STREQ(monitor.registeredIp, "10.1.2.4");
    // The log line reaches syslog asynchronously, so it is awaited for up to 2 seconds.
    EXPECT_TRUE(waitForSyslog("system ip changed from 10.1.2.3 to 10.1.2.4, registering with server", 2));
    EXPECT_FALSE(monitor.verifyComputerInformation());

    // No address at all never triggers a registration.
    setAddress("");
    // An address that does not resolve is ignored rather than registered as empty.
    EXPECT_FALSE(monitor.verifyComputerInformation());
    EXPECT_EQ(server.requests().size(), 2u);

    // A re-registration the server does not take is sent again at every
    // check until it does.
    setAddress("10.1.2.5");
    server.answerStatus(503);
    EXPECT_TRUE(monitor.verifyComputerInformation());
    EXPECT_STREQ(monitor.registeredIp, "10.1.2.4");
    EXPECT_TRUE(monitor.verifyComputerInformation());
    EXPECT_EQ(server.requests().size(), 4u);
    server.acceptRegistration();
    EXPECT_TRUE(monitor.verifyComputerInformation());
    EXPECT_STREQ(monitor.registeredIp, "10.1.2.5");
    EXPECT_FALSE(monitor.verifyComputerInformation());
    EXPECT_EQ(server.requests().size(), 5u);
}

// On a machine whose name stands for a loopback address (Debian writes
// 127.0.1.1 for it), the address registered is the one the server can
// reach: the address from which the computer reaches the server, else the
// first of an interface that is up.
TEST_F(ServerRegistrationTest, RegistersTheAddressThatReachesTheServer) {
    ASSERT_TRUE(writeFile("/etc/hosts", "127.0.0.1 localhost\n127.0.1.1 Office.example Office\n"));
    // Runs the ip command and fails the test, with its output, on a non-zero exit.
    auto ip = [](std::vector<std::string> args) {
        args.insert(args.begin(), "ip");
        CommandResult r = runCommand(args);
        ASSERT_EQ(r.exitStatus, 0) << r.output;
    };
    // Two networks, each a veth pair with an address at one end.
    ip({"link", "add", "qa0", "type", "veth", "peer", "name", "qa1"});
    ip({"link", "add", "qb0", "type", "veth", "peer", "name", "qb1"});
    ip({"addr", "add", "192.0.2.10/24", "dev", "qa0"});
    ip({"addr", "add", "198.51.100.20/24", "dev", "qb0"});
    for (const char* link : {"qa0", "qa1", "qb0", "qb1"}) ip({"link", "set", link, "up"});

    struct Case {
        const char* server;
        const char* registered;
    };
    const Case cases[] = {
        {"192.0.2.10", "192.0.2.10"},
        {"198.51.100.20", "198.51.100.20"},
    };
    for (const auto& c : cases) {
        // The server listens on the case's own address, so reaching it goes out from that address.
        TrackingServerStandIn server(0, c.server);
        server.acceptRegistration();
        PrinterMonitor monitor(kComputer, c.server, server.port(), true);
        EXPECT_TRUE(monitor.registerClientTracking()) << c.server;
        ASSERT_EQ(server.requests().size(), 1u) << c.server;
        std::string type;
        auto attributes = clientInfo(server.requests()[0].body, &type);
        ASSERT_EQ(attributes.size(), 10u);
        EXPECT_EQ(attributes[1].second, c.registered) << c.server;
        EXPECT_STREQ(monitor.registeredIp, c.registered) << c.server;
        // No change is seen afterwards, showing the periodic check computes the same address that
        // was registered.
        EXPECT_FALSE(monitor.verifyComputerInformation()) << c.server;
    }

    // A server reached over loopback: the first interface that is up.
    ip({"link", "set", "qb0", "down"});
    TrackingServerStandIn server;
    server.acceptRegistration();
    PrinterMonitor monitor(kComputer, "127.0.0.1", server.port(), true);
    EXPECT_TRUE(monitor.registerClientTracking());
    EXPECT_STREQ(monitor.registeredIp, "192.0.2.10");
}

}  // namespace
