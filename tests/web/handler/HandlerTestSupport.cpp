#include "HandlerTestSupport.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "Preferences.h"
#include "Sandbox.h"
#include "XmlUtil.h"

namespace qxtest {

const char kDevice1[] = "\\\\Office\\Q1";
const char kDevice2[] = "\\\\Office\\Q2";
const char kDevice3[] = "\\\\Office\\Q3";
const char kStandInFolder[] = "/run/stand-ins";

namespace {

// Binds to port 0 on all addresses so the kernel picks a free port, reads the port back and closes
// the socket. It returns 0 if the bind or the lookup fails, and SetUp rejects that.
int freePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

}  // namespace

void QuorixHttpTest::SetUp() {
    CupsSchedulerTest::SetUp();
    // The daemon becomes our child once it detaches.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    ASSERT_EQ(sethostname("Office", 6), 0);
    ASSERT_TRUE(writeFile("/etc/hosts", "127.0.0.1 localhost\n192.0.2.7 Office.local\n"));
    makeDirs("/Applications/Quorix");

    ASSERT_TRUE(writeFile("/tmp/fake-systemctl",
                          "#!/bin/sh\n"
                          "for a in \"$@\"; do printf '%s\\n' \"$a\" >> /tmp/service-calls; done\n"
                          "echo -- >> /tmp/service-calls\n"));
    chmod("/tmp/fake-systemctl", 0755);
    setenv("QUORIX_SERVICE_MANAGER", "/tmp/fake-systemctl", 1);
    // The installed daemons, as a restart without systemd starts them.
    makeDirs(kStandInFolder);
    // Appends "started" to /tmp/tracking-starts each time it runs, so trackingStarts can count the
    // starts.
    ASSERT_TRUE(writeFile(std::string(kStandInFolder) + "/quorixtracking",
                          "#!/bin/sh\necho started >> /tmp/tracking-starts\n"));
    chmod((std::string(kStandInFolder) + "/quorixtracking").c_str(), 0755);
    setenv("QUORIX_PROGRAM_FOLDER", kStandInFolder, 1);
    setenv("QUORIX_TRACKING_STOP_SECONDS", "5", 1);

    port_ = freePort();
    ASSERT_GT(port_, 0);
    // The port must be in the preferences before the daemon starts, since the daemon takes its
    // listening port from there.
    ASSERT_TRUE(Preferences().setValue(QUORIX_SECTION, "localport", std::to_string(port_).c_str()));
    CommandResult r = runCommand({programPath("quorixhttp")});
    ASSERT_EQ(r.exitStatus, 0) << r.output;
    // The pid is read from the daemon's lock file; the wait allows up to 5 seconds for it to
    // appear.
    ASSERT_TRUE(waitFor([&] { return (pid_ = pidFromFile("/tmp/quorixhttp.lock")) > 0; }, 5));
    // Waits until the server answers the root page, so no test starts before the socket listens.
    ASSERT_TRUE(waitFor([&] { return get("/").find("HTTP/1.1 200 OK") == 0; }, 5));
}

void QuorixHttpTest::TearDown() {
    // Kills the daemon only if SetUp found its pid and it is still running.
    if (pid_ > 0 && processAlive(pid_)) stopProcess(pid_, SIGKILL, 5);
    unsetenv("QUORIX_SERVICE_MANAGER");
    unsetenv("QUORIX_PROGRAM_FOLDER");
    unsetenv("QUORIX_TRACKING_STOP_SECONDS");
    // The base class's TearDown runs last, after the daemon is gone and the environment is reset.
    CupsSchedulerTest::TearDown();
}

std::string QuorixHttpTest::get(const std::string& path, const std::vector<std::string>& extra) {
    // -i puts the headers in the output so that whole replies can be compared with page() and
    // download(), -g keeps brackets literal and --path-as-is keeps dot segments in the path.
    std::vector<std::string> argv = {"curl", "-s", "-i", "-g", "--path-as-is", "--max-time", "30"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    return runCommand(argv).output;
}

std::string QuorixHttpTest::post(const std::string& path, const std::string& body) {
    // The body is fed to curl on standard input through --data-binary @-, so its bytes reach the
    // server unchanged.
    return runCommand({"curl", "-s", "-i", "-g", "--max-time", "30", "--data-binary", "@-", "-H",
                       "Content-Type: text/xml", "http://127.0.0.1:" + std::to_string(port_) + path},
                      body)
        .output;
}

std::string QuorixHttpTest::raw(const std::string& request) {
    // Sends the request bytes unchanged, for requests curl will not send; it reads until the
    // server closes the connection or 30 seconds pass without data. Any failure returns the text
    // received so far, possibly empty.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        timeval wait{30, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char buffer[4096];
        ssize_t n;
        while ((n = recv(s, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(n));
    }
    close(s);
    return reply;
}

std::string QuorixHttpTest::getTarget(const std::string& target) {
    // The empty path leaves only scheme, host and port in the URL, and --request-target supplies
    // the line curl sends instead.
    return get("", {"--request-target", target});
}

std::string QuorixHttpTest::page(const std::string& body, int status) {
    // The reason phrase is always OK whatever the status, so page(body, 404) expects "HTTP/1.1 404
    // OK".
    return "HTTP/1.1 " + std::to_string(status) + " OK\r\nServer: QuorixWeb v3.3\r\nContent-Type: text/html\r\n\r\n" +
           body;
}

// The headers of admin replies: another Server version, a binary content type and an attachment
// name.
std::string QuorixHttpTest::download(const std::string& body, int status) {
    return "HTTP/1.1 " + std::to_string(status) +
           " OK\r\nServer: QuorixWeb v0.1\r\nContent-Type: application/octet-stream\r\n"
           "Content-Disposition: attachment; filename=quorixsupport.dat\r\n\r\n" +
           body;
}

std::string QuorixHttpTest::errorPage(int status) {
    std::string s = std::to_string(status);
    return "<HTML>\n<HEAD>\n<TITLE>Server Error " + s + "</TITLE>\n</HEAD>\n\n<BODY>\n<H1>Server Error " + s +
           "</H1>\n<P>The request could not be completed.</P>\n</BODY>\n</HTML>\n";
}

// An empty tracking field leaves out the ISTRACKING element, which trackingStates then reports as
// "name=".
void QuorixHttpTest::writeConfig(const std::vector<Device>& devices) {
    std::string text = "<?xml version=\"1.0\"?>\n<DEVICELIST>";
    for (const auto& d : devices) {
        text += "<DEVICEINFO><NAME>" + d.name + "</NAME><ID>" + d.id + "</ID>";
        if (!d.tracking.empty()) text += "<ISTRACKING>" + d.tracking + "</ISTRACKING>";
        text += "<PROCESSFLAGS>0</PROCESSFLAGS></DEVICEINFO>";
    }
    text += "</DEVICELIST>\n";
    ASSERT_TRUE(writeFile("/Applications/Quorix/QuorixTrackingConfig.xml", text));
}

std::string QuorixHttpTest::config() { return readFile("/Applications/Quorix/QuorixTrackingConfig.xml"); }

// Gives one "NAME=ISTRACKING" string per element child of the root, in file order, with an empty
// side for a missing element, e.g. "\\Office\Q1=1". A file that cannot be loaded gives an empty
// list.
std::vector<std::string> QuorixHttpTest::trackingStates() {
    std::vector<std::string> states;
    XmlUtil xml;
    if (!xml.loadXMLFile("/Applications/Quorix/QuorixTrackingConfig.xml")) return states;
    for (xmlNodePtr info = xml.root ? xml.root->children : nullptr; info; info = info->next) {
        if (info->type != XML_ELEMENT_NODE) continue;
        char* name = xml.getNodeText(xml.findNode(info, "NAME"));
        char* tracking = xml.getNodeText(xml.findNode(info, "ISTRACKING"));
        states.push_back(std::string(name ? name : "") + "=" + (tracking ? tracking : ""));
        if (name) xmlFree(name);
        if (tracking) xmlFree(tracking);
    }
    xml.close();
    return states;
}

void QuorixHttpTest::clearMarker() { unlink("/var/spool/cups/oktoremove.tmp"); }

bool QuorixHttpTest::markerIsFresh() {
    if (!fileExists("/var/spool/cups/oktoremove.tmp")) return false;
    std::string text = readFile("/var/spool/cups/oktoremove.tmp");
    // The marker counts as fresh only when it holds nothing but digits and that number of seconds
    // is within 60 of the current time, e.g. 1030 read at 1000 gives |30| < 60, true.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    long value = atol(text.c_str());
    return labs(value - static_cast<long>(time(nullptr))) < 60;
}

std::string QuorixHttpTest::serviceCalls() { return readFile("/tmp/service-calls"); }

std::string QuorixHttpTest::trackingStarts() { return readFile("/tmp/tracking-starts"); }

}  // namespace qxtest
