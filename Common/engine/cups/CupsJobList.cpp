/*
 * Reads every job the local scheduler knows into CupsListedJob values with one Get-Jobs request,
 * then answers lookups by id and the highest id from that list. read() clears the list first and
 * sets complete_ only after the whole answer has been walked, so a failed read leaves an empty,
 * incomplete list. Jobs are cut out of the answer at the unnamed separators between attribute
 * groups.
 */
#include "CupsJobList.h"

#include <cstdlib>
#include <cstring>

#include "IPPRequest.h"
#include "Preferences.h"
#include "TextEscape.h"

namespace {

// Attributes CUPS answers from memory, without loading the job.
const char* const kListedAttributes[] = {"job-id", "job-state", "job-state-reasons", "job-uri", "job-printer-uri",
                                         "time-at-creation", "job-uuid"};

}  // namespace

std::string queueOfPrinterUri(const char* uri) {
    if (!uri) return "";
    const char* slash = strrchr(uri, '/');
    std::string encoded = slash ? slash + 1 : uri;
    std::string queue;
    for (size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%' && i + 2 < encoded.size() && quorix::hexValue(encoded[i + 1]) >= 0 &&
            quorix::hexValue(encoded[i + 2]) >= 0) {
            queue += static_cast<char>(quorix::hexValue(encoded[i + 1]) * 16 + quorix::hexValue(encoded[i + 2]));
            i += 2;
        } else {
            queue += encoded[i];
        }
    }
    return queue;
}

bool CupsJobList::read() {
    jobs_.clear();
    complete_ = false;
    http_t* connection = ipp::connect("localhost", 631);
    if (!connection) {
        Preferences::LogMsg(6, "job list: scheduler not reachable\n");
        return false;
    }
    ipp_t* request = ipp::newRequest(IPP_OP_GET_JOBS);
    // The root URI with which-jobs "all" and my-jobs false asks for the jobs of every queue and
    // user.
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(sizeof kListedAttributes / sizeof kListedAttributes[0]), nullptr,
                  kListedAttributes);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    ippAddBoolean(request, IPP_TAG_OPERATION, "my-jobs", 0);
    ipp_t* response = cupsDoRequest(connection, request, "/");
    httpClose(connection);
    if (!response) {
        Preferences::LogMsg(3, "failed to obtain cups response\n");
        return false;
    }
    // Status codes up to successful-ok-events-complete count as success; anything higher is an
    // error.
    if (ippGetStatusCode(response) > IPP_STATUS_OK_EVENTS_COMPLETE) {
        Preferences::LogMsg(3, "get-jobs failed: status 0x%04x\n", static_cast<unsigned>(ippGetStatusCode(response)));
        ippDelete(response);
        return false;
    }
    CupsListedJob current;
    bool inJob = false;
    // Only groups that carried a positive job-id become jobs; finish then resets the fields for
    // the next group.
    auto finish = [&]() {
        if (inJob && current.id > 0) jobs_.push_back(current);
        current = CupsListedJob();
        inJob = false;
    };
    for (ipp_attribute_t* attr = ippFirstAttribute(response); attr; attr = ippNextAttribute(response)) {
        const char* name = ippGetName(attr);
        // An attribute without a name separates one group from the next.
        if (!name) {
            finish();
            continue;
        }
        if (ippGetGroupTag(attr) != IPP_TAG_JOB) continue;
        inJob = true;
        ipp_tag_t tag = ippGetValueTag(attr);
        // Each attribute is taken only with its expected value tag. Otherwise the field keeps its
        // default, 0 or empty.
        if (tag == IPP_TAG_INTEGER && strcmp(name, "job-id") == 0) current.id = ippGetInteger(attr, 0);
        else if (tag == IPP_TAG_ENUM && strcmp(name, "job-state") == 0) current.state = ippGetInteger(attr, 0);
        else if (tag == IPP_TAG_KEYWORD && strcmp(name, "job-state-reasons") == 0) current.reason = ipp::firstText(attr);
        else if (tag == IPP_TAG_URI && strcmp(name, "job-uri") == 0) current.uri = ipp::firstText(attr);
        else if (tag == IPP_TAG_URI && strcmp(name, "job-printer-uri") == 0)
            current.queue = queueOfPrinterUri(ipp::firstText(attr));
        else if (tag == IPP_TAG_INTEGER && strcmp(name, "time-at-creation") == 0)
            current.createdAt = ippGetInteger(attr, 0);
        else if (tag == IPP_TAG_URI && strcmp(name, "job-uuid") == 0)
            current.uuid = ipp::firstText(attr) ? ipp::firstText(attr) : "";
    }
    // The last group has no separator after it, so it is closed here.
    finish();
    ippDelete(response);
    complete_ = true;
    Preferences::LogMsg(7, "cups lists %d jobs\n", static_cast<int>(jobs_.size()));
    return true;
}

// A linear scan; with duplicate ids, the first one listed is returned.
const CupsListedJob* CupsJobList::find(int id) const {
    for (const CupsListedJob& job : jobs_)
        if (job.id == id) return &job;
    return nullptr;
}

int CupsJobList::newestId() const {
    int newest = -1;
    for (const CupsListedJob& job : jobs_)
        if (job.id > newest) newest = job.id;
    return newest;
}
