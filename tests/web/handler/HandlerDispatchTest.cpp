// quorixhttp's resource table through curl: which request gets which
// reply, the information page, the tracking report and the download headers
// of admin requests.
#include <gtest/gtest.h>

#include <string>

#include "HandlerTestSupport.h"
#include "Preferences.h"
#include "PrinterHttpHandler.h"
#include "Sandbox.h"

using namespace qxtest;

namespace {

const char kInfoPage[] =
    "Teskren Tracking Client (MAC OS X) 3.3.1.0<br>MachineName: <br>ComputerName: Office<br>CompId: <br>"
    "IpAddress: 192.0.2.7<br>ForceUser: <br>";
// PORT stands for the daemon's port, which changes per run; emptyReport puts it in.
const char kEmptyReport[] =
    "<?xml version=\"1.0\"?>\n<CT Name=\"Office\" IP=\"192.0.2.7\" Port=\"PORT\" Ver=\"3.3.1.0\">"
    "<Options Enable=\"1\" TrackPrintersAuto=\"0\" AutoAddPrintersAtStart=\"0\"></Options></CT>\n";
const char kComplete[] = "operation complete";

class HandlerDispatchTest : public QuorixHttpTest {
protected:
    std::string emptyReport() {
        std::string r = kEmptyReport;
        // Replaces the four letters of PORT, e.g. with port_ 40123 the attribute becomes
        // Port="40123".
        return r.replace(r.find("PORT"), 4, std::to_string(port_));
    }
};

// The table alone: every pattern, its number, and the order of the tests.
TEST(PrinterHttpHandlerTable, Numbers) {
    struct Case { const char* resource; int number; };
    // The first table pattern found anywhere in the text decides, not the one at the start:
    // "/getctreport?x=/adddevices?" gives 5 because adddevices comes before getctreport in the
    // table. Text with '/' and no pattern gives 1, and text without '/' gives -1.
    const Case cases[] = {
        {"/getallclientdevices?", 2}, {"/getdevicedetails?", 3}, {"/pwtgetclientdevicestatus.pwt?", 4},
        {"/adddevices?", 5}, {"/deletedevice?", 6}, {"/pwtstopclienttracking.pwt?", 7},
        {"/pwtstartclienttracking.pwt?", 8}, {"/pwtstartorstopclienttracking.pwt?", 9}, {"/getctreport?", 10},
        {"/changenotify?", 11}, {"/activitynotify?", 12}, {"/quorixdiagnostics?", 13}, {"/adminrequest?", 14},
        {"/", 1}, {"/getctreport", 1}, {"x/y", 1}, {"getctreport?", -1}, {"", -1},
        {"/getctreport?x=/adddevices?", 5}, {"/adminrequest?x=/getallclientdevices?", 2},
        {"/activitynotify?/changenotify?", 11}, {"/a/pwtgetclientdevicestatus.pwt?/getctreport?", 10},
        {"/GetCTReport?", 1},  // the table is read after lower-casing
    };
    for (const auto& c : cases) EXPECT_EQ(PrinterHttpHandler::resourceNumber(c.resource), c.number) << c.resource;
}

// Paths in capitals reach their handlers here because the server lower-cases the path before it
// consults the table.
TEST_F(HandlerDispatchTest, ResourceTable) {
    struct Case { const char* path; std::string reply; };
    const std::string restarted = "\r\n\r\nTracking Service Restarted Successfully\r\n\r\n";
    const Case cases[] = {
        {"/", page(kInfoPage)},
        {"/getctreport", page(kInfoPage)},  // no '?': the information page
        {"/unknown/thing?x=1", page(kInfoPage)},
        {"/GetCTReport?", page(emptyReport())},
        {"/getctreport?", page(emptyReport())},
        // The first pattern of the table decides.
        {"/getctreport?x=/adddevices?", page("<reply status=\"0\"></reply>")},
        {"/x/PwtStartClientTracking.pwt?devicename=none",
         page("FAILED\n\n<!--DataRequestEnd--><!--DataRequestEnd-->")},
        {"/pwtstartorstopclienttracking.pwt?", page("FAIL\n\n<--DataRequestEnd-->")},
        {"/pwtgetclientdevicestatus.pwt?", page("<?xml version=\"1.0\"?>\n<Response/>\n")},
        {"/deletedevice?name=none", page("<reply status=\"0\" error=\"failed to delete\"></reply>")},
        {"/changenotify?", page(restarted)},
        {"/activitynotify?job=1", page("<response status=\"1\" error=></response>")},
        {"/adminrequest?exec=nothing", download(kComplete)},
        {"/AdminRequest?exec=setpref", download(kComplete)},
        // Served as the tracking report, under the download headers.
        {"/getctreport?x=/adminrequest?", download(emptyReport())},
        // Escaped characters are decoded before the table is read.
        {"/%67etctreport%3F", page(emptyReport())},
    };
    for (const auto& c : cases) EXPECT_EQ(get(c.path), c.reply) << c.path;

    // A target without '/' is refused with 404.
    EXPECT_EQ(getTarget("getctreport?"), page(errorPage(404), 404));
    // HEAD and POST are answered like GET.
    EXPECT_EQ(get("/getctreport?", {"-X", "HEAD", "--max-time", "5"}), page(emptyReport()));
    EXPECT_EQ(post("/getctreport?", "ignored"), page(emptyReport()));
    // A bad request to an admin resource keeps the download headers; in
    // capitals (not lower-cased, since it was never checked) the default ones.
    EXPECT_EQ(raw("GET /adminrequest?exec=joblist HTTP/1.0\r\nBroken header\r\n\r\n"),
              download(errorPage(400), 400));
    EXPECT_EQ(raw("GET /AdminRequest?exec=joblist HTTP/1.0\r\nBroken header\r\n\r\n"),
              page(errorPage(400), 400));
    // Without a version: no headers at all.
    EXPECT_EQ(raw("GET /getctreport?\r\n"), emptyReport());
}

TEST_F(HandlerDispatchTest, InformationPageEscapesValues) {
    Preferences prefs;
    // Each value holds characters the page must escape: < > & ' in the machine name and " in the
    // computer id.
    ASSERT_TRUE(prefs.setValue(QUORIX_SECTION, "machinename", "<b>M&M's</b>"));
    ASSERT_TRUE(prefs.setValue(QUORIX_SECTION, "computerid", "PC\"42"));
    ASSERT_TRUE(prefs.setValue(QUORIX_SECTION, "forceusername", "bob"));
    EXPECT_EQ(get("/"), page("Teskren Tracking Client (MAC OS X) 3.3.1.0<br>"
                             "MachineName: &lt;b&gt;M&amp;M&#39;s&lt;/b&gt;<br>ComputerName: Office<br>"
                             "CompId: PC&quot;42<br>IpAddress: 192.0.2.7<br>ForceUser: bob<br>"));
}

TEST_F(HandlerDispatchTest, TrackingReportListsConfiguredDevices) {
    // Only devices whose host part matches the host name Office in any case are reported, and an
    // entry without ISTRACKING reports Status 0.
    writeConfig({{kDevice1, "7", "1"},
                 {"\\\\Office\\R&amp;D", "8", "0"},
                 {"\\\\Elsewhere\\Q2", "9", "1"},  // another computer's device
                 {"\\\\OFFICE\\Q3", "", ""}});
    std::string expected = emptyReport();
    expected.replace(expected.find("</CT>"), 5,
                     "<Device Name=\"\\\\Office\\Q1\" Id=\"7\" Error=\"\" Type=\"\" Status=\"1\"></Device>"
                     "<Device Name=\"\\\\Office\\R&amp;D\" Id=\"8\" Error=\"\" Type=\"\" Status=\"0\"></Device>"
                     "<Device Name=\"\\\\OFFICE\\Q3\" Id=\"\" Error=\"\" Type=\"\" Status=\"0\"></Device></CT>");
    EXPECT_EQ(get("/getctreport?"), page(expected));
}

TEST_F(HandlerDispatchTest, DiagnosticsPage) {
    // The resource is looked up after lower-casing, so the mixed-case path still reaches the
    // diagnostics page.
    std::string reply = get("/QuorixDiagnostics?");
    const std::string headers = page("");
    ASSERT_EQ(reply.compare(0, headers.size(), headers), 0) << reply;
    std::string body = reply.substr(headers.size());
    // The body is checked for its exact size, its start, two inner lines, the absence of a closing
    // table tag and its exact end.
    EXPECT_EQ(body.size(), 1520u);
    EXPECT_EQ(body.compare(0, 50, "<html>\n<head>\n<script language=javascript>\nfunctio"), 0);
    EXPECT_NE(body.find("\t\t\tstrreq =\"adminrequest?exec=\" + req + \"&arg=\" + escape(obj.value);\n"),
              std::string::npos);
    EXPECT_NE(body.find("<table bgColor=black cellspacing=2 cellpadding=10>\n<tr bgColor=\"white\"><td><input"),
              std::string::npos);
    EXPECT_EQ(body.find("</table>"), std::string::npos);
    const std::string end =
        "admmode('removeconfig', fldEvt);\">Remove Config</a><br>"
        "<tr><td bgColor=lightgrey height=1></td></tr></body></html>";
    ASSERT_GT(body.size(), end.size());
    EXPECT_EQ(body.substr(body.size() - end.size()), end);
}

}  // namespace
