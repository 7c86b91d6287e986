// The CSV report of every job the local CUPS scheduler knows.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "IPPPrinterManager.h"
#include "IPPRequest.h"
#include "JobAttributeRules.h"
#include "Preferences.h"

namespace {

// The header names twelve columns in the order each row is written below: jobid, job-name, the
// formatted date, DestinationPrinterID, the two Mac print-setting counts, the two derived counts,
// width, length, the pagesize value and media.
const char kHeader[] =
    "jobid, jobname, datetime, printer, pm_copies, pm_totalsides, copies, pages, width, length, "
    "pagesize, media\r\n";

// The attributes of one job that the report shows.
struct JobValues {
    // The text pointers point into the Get-Job-Attributes response and stay valid only until that
    // response is deleted after its row is built.
    const char* media = nullptr;
    const char* mediaOption = nullptr;
    const char* jobName = nullptr;
    const char* destinationPrinterId = nullptr;
    const char* autoScaling = nullptr;
    const char* printerUri = nullptr;
    // -1 marks a count the response did not carry, and that is what the report prints; a missing
    // creation time stays 0.
    int macCopies = -1;
    int macSides = -1;
    int copies = -1;
    int sheets = -1;
    int creationTime = 0;
};

// Both the value tag and the exact, case-sensitive name must match, so "media" and "Media" are
// read into different fields, and an attribute sent with another tag is ignored.
bool named(ipp_attribute_t* attr, ipp_tag_t tag, const char* name) {
    return ippGetValueTag(attr) == tag && strcmp(ippGetName(attr), name) == 0;
}

// atoi reads only the leading digits, so "3" and "3 copies" both give 3; text with no leading
// digits and a null pointer both give 0, not the -1 default.
int leadingInteger(const char* text) { return text ? atoi(text) : 0; }

// One attribute is handled per call; a later attribute of the same name and tag overwrites the
// earlier value, and names not listed leave the values unchanged.
void readValue(ipp_attribute_t* attr, JobValues* v) {
    if (named(attr, IPP_TAG_KEYWORD, "media")) v->media = ipp::firstText(attr);
    else if (named(attr, IPP_TAG_KEYWORD, "Media")) v->mediaOption = ipp::firstText(attr);
    else if (named(attr, IPP_TAG_NAME, "job-name")) v->jobName = ipp::firstText(attr);
    else if (named(attr, IPP_TAG_NAME, "DestinationPrinterID")) v->destinationPrinterId = ipp::firstText(attr);
    else if (named(attr, IPP_TAG_NAME, "com.apple.print.PrintSettings.PMCopies..n."))
        v->macCopies = leadingInteger(ipp::firstText(attr));
    else if (named(attr, IPP_TAG_NAME, "com.apple.print.PrintSettings.PMTotalSidesImaged..n."))
        v->macSides = leadingInteger(ipp::firstText(attr));
    else if (named(attr, IPP_TAG_NAME, "HPAutoScaling")) v->autoScaling = ipp::firstText(attr);
    else if (named(attr, IPP_TAG_URI, "job-printer-uri")) v->printerUri = ipp::firstText(attr);
    else if (named(attr, IPP_TAG_INTEGER, "copies")) v->copies = ippGetInteger(attr, 0);
    else if (named(attr, IPP_TAG_INTEGER, "job-media-sheets-completed")) v->sheets = ippGetInteger(attr, 0);
    else if (named(attr, IPP_TAG_INTEGER, "time-at-creation")) v->creationTime = ippGetInteger(attr, 0);
}

// One quoted CSV field. A quote inside the value is doubled and a line break
// becomes a blank, so that every job stays one row of twelve fields.
void appendField(std::string* row, const char* value, bool first) {
    if (!first) row->append(", ");
    row->push_back('"');
    // A null value is written as an empty quoted field, so the row still has all of its columns.
    for (const char* p = value ? value : ""; *p; ++p) {
        if (*p == '"') row->append("\"\"");
        else if (*p == '\r' || *p == '\n') row->push_back(' ');
        else row->push_back(*p);
    }
    row->push_back('"');
}

// The queue's name from a printer URI (".../printers/NAME"); empty when none.
std::string queueOf(const char* printerUri) {
    if (!printerUri) return std::string();
    const char* name = strstr(printerUri, "/printers/");
    return name ? std::string(name + strlen("/printers/")) : std::string();
}

// Numbers are never the first column, so the separator is always written; an absent count prints
// as "-1".
void appendNumber(std::string* row, long long value) {
    char text[32];
    snprintf(text, sizeof text, "%lld", value);
    appendField(row, text, false);
}

}  // namespace

// Either returns the whole CSV report or one of two error tokens, and a caller can tell them apart
// only by the text. A failed request for any job ends the call with "ERR_IPP_REQUEST", and the
// rows built so far are dropped.
std::string IPPPrinterManager::getJobList() {
    Preferences::LogMsg(6, "getJobList");
    http_t* connection = ipp::connect("localhost", 631);
    if (!connection) {
        Preferences::LogMsg(3, "failed to open localhost");
        return "ERR_IPP_CONNECT";
    }
    std::string report = kHeader;
    // The scheduler's bound on copies is one for all its queues: asked of
    // the first job's queue.
    int maxCopies = 0;

    cups_job_t* jobs = nullptr;
    // cupsGetJobs uses CUPS's default connection, not the one opened above; a null name asks for
    // every destination, and 0 with CUPS_WHICHJOBS_ALL asks for every user's jobs, completed ones
    // included. A negative count skips the loop.
    int count = cupsGetJobs(&jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
    Preferences::LogMsg(6, "cups job list %d", count);
    for (int i = 0; i < count; ++i) {
        char jobUri[64];
        snprintf(jobUri, sizeof jobUri, "http://localhost:631/jobs/%d", jobs[i].id);
        ipp::SplitUri parts;
        ipp::splitUri(jobUri, &parts);

        ipp_t* request = ipp::newRequest(IPP_OP_GET_JOB_ATTRIBUTES);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, jobUri);
        ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobs[i].id);
        // CUPS shows a job's name and owner only to the owner and to
        // administrators, so say who asks.
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
        // The request goes to the resource split from the job URI, "/jobs/N"; cupsDoRequest frees
        // the request whether or not a response comes back.
        ipp_t* response = cupsDoRequest(connection, request, parts.resource);
        if (!response) {
            Preferences::LogMsg(3, "failed to get dorequest");
            cupsFreeJobs(count, jobs);
            httpClose(connection);
            return "ERR_IPP_REQUEST";
        }

        JobValues values;
        // Reading stops at the first attribute without a name, so attributes after a group
        // separator are not read.
        for (ipp_attribute_t* attr = ippFirstAttribute(response); attr && ippGetName(attr);
             attr = ippNextAttribute(response))
            readValue(attr, &values);

        char dateText[64];
        // A job without time-at-creation is dated from time 0.
        formatJobDate(static_cast<time_t>(values.creationTime), dateText, sizeof dateText);
        int width = 0, length = 0;
        jobPaperSize(values.mediaOption, values.media, &width, &length);
        // Asked only while maxCopies is still zero; a job with no job-printer-uri gives an empty
        // queue name, for which queueFacts returns its defaults without sending a request.
        if (maxCopies == 0) maxCopies = ipp::queueFacts(connection, queueOf(values.printerUri)).maxCopies;
        const jobrules::ReportCounts counts =
            jobrules::reportCounts(values.macCopies, values.macSides, values.copies, values.sheets, maxCopies);
        // Paper size was taken from the original Media above; from here on, any HPAutoScaling
        // value other than "Off", in any letter case, replaces Media only in the pagesize column.
        if (values.autoScaling && !ipp::equalsIgnoreCase(values.autoScaling, "Off"))
            values.mediaOption = values.autoScaling;

        std::string row;
        char id[16];
        snprintf(id, sizeof id, "%d", jobs[i].id);
        appendField(&row, id, true);
        appendField(&row, values.jobName, false);
        appendField(&row, dateText, false);
        appendField(&row, values.destinationPrinterId, false);
        appendNumber(&row, values.macCopies);
        appendNumber(&row, values.macSides);
        appendNumber(&row, counts.copies);
        appendNumber(&row, counts.sheets);
        appendNumber(&row, width);
        appendNumber(&row, length);
        appendField(&row, values.mediaOption, false);
        appendField(&row, values.media, false);
        row.append("\r\n");
        report += row;
        // The response is deleted only after the row is copied into the report, because the text
        // values point into it.
        ippDelete(response);
    }
    // count is clamped because cupsGetJobs may return a negative count, and jobs stays null when
    // no list was made.
    if (jobs) cupsFreeJobs(count > 0 ? count : 0, jobs);
    httpClose(connection);
    return report;
}
