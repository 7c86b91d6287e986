// The newest job, and the job checks that hand finished jobs over.
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "IPPPrinterManager.h"
#include "IPPRequest.h"
#include "Preferences.h"

namespace {

// Set by setCompletedJobProcessor. handOverJob calls it in place of processCompletedJob, but only
// when no activityCallback is set; it stays null until that setter runs.
CompletedJobProcessor g_completedJobProcessor = nullptr;

// Get-Jobs asks for at most this many jobs.
constexpr size_t kJobLimit = 501;

// The four attributes Get-Jobs asks for. The parse loop in checkJobsHttp reads exactly these
// names, each only with its expected value tag (URI, keyword, integer, enum).
const char* const jattrs[] = {"job-id", "job-uri", "job-state-reasons", "job-state"};

// One job as a listing gives it. state is 0 when the listing had none.
struct ListedJob {
    int id;
    // A listing without job-state leaves 0 here, and the checks then fall back to the reason.
    int state;
    const char* reason;  // first "job-state-reasons" value, or null
    const char* uri;     // null when the listing had none
};

// The state wins over the reason when both are present. For example, state processing with reason
// "job-completed-successfully" is not finished, while state 0 with that same reason is.
bool isFinished(const ListedJob& job) {
    // CUPS 2.4.2 reports "processing-to-stop-point" as the reason of a
    // finished job while the job is loaded, so the state decides.
    if (job.state == IPP_JSTATE_COMPLETED || job.state == IPP_JSTATE_CANCELED) return true;
    // A reason is only consulted when the listing gave no state at all. A null reason then means
    // not finished.
    if (job.state == 0 && job.reason)
        return strcmp(job.reason, "job-completed-successfully") == 0 ||
               strcmp(job.reason, "job-canceled-by-user") == 0;
    return false;
}

// walkJobs uses this only to raise processingCount for new jobs that are not finished. It plays no
// part in the hand-over decision.
bool isPrinting(const ListedJob& job) {
    if (job.state == IPP_JSTATE_PROCESSING) return true;
    return job.state == 0 && job.reason && strcmp(job.reason, "job-printing") == 0;
}

// A job in a final state that is not handed over (aborted) never finishes.
bool isDead(const ListedJob& job) { return job.state == IPP_JSTATE_ABORTED; }

// A linear search that returns the position in waiting, or -1. That position also indexes the
// parallel seen and done vectors built in walkJobs.
int waitingIndex(const WaitingJobList& waiting, int jobId) {
    for (size_t i = 0; i < waiting.size(); ++i)
        if (waiting[i] == jobId) return static_cast<int>(i);
    return -1;
}

// The kind changes the log lines and one extra rule: a GetJobs entry with neither state nor reason
// is skipped.
enum class ListingKind { CupsJobList, GetJobs };

// The common walk of both job checks. Every finished job above lastJobId is
// handed over; so is a job that waited below it and has now finished.
// Unfinished jobs that a finished later job moves lastJobId past are kept
// in the printer's waiting list, however many there are. listComplete
// tells whether the listing holds every job of the queue, so that waiting
// jobs it lacks are gone.
int walkJobs(printer_t* printer, WaitingJobList& waiting, const std::vector<ListedJob>& jobs, bool listComplete,
             bool handOver, ListingKind kind, int32_t* processingCount,
             const std::function<void(const printer_t&, const ListedJob&)>& handOverJob) {
    // Captured before the loop because lastJobId rises while jobs are handed over. Example:
    // previous 10, listing 11 (processing) then 12 (completed). Job 12 raises lastJobId to 12, yet
    // 11 is still judged as new because 11 > 10. It goes to unfinished and, being below 12, ends
    // up waiting.
    const int32_t previousLast = printer->lastJobId;
    // A check that only takes the listed jobs as known takes every waiting
    // job as known too.
    if (!handOver) waiting.clear();
    // seen and done run parallel to waiting as it stood before the loop. When handOver is false,
    // waiting was just cleared, so both are empty.
    std::vector<bool> seen(waiting.size(), false);
    std::vector<bool> done(waiting.size(), false);
    std::vector<int> unfinished;
    int handed = 0;

    for (const ListedJob& job : jobs) {
        if (job.id <= previousLast) {
            int index = waitingIndex(waiting, job.id);
            // Only jobs the printer is waiting on matter at or below the old mark. done also stops
            // a job listed twice from being handed over twice.
            if (index < 0 || done[index]) continue;
            seen[index] = true;
            if (isFinished(job)) {
                Preferences::LogMsg(3, "waiting job %d finished uri=%s\n", job.id, job.uri ? job.uri : "");
                handOverJob(*printer, job);
                done[index] = true;
                ++handed;
            } else if (isDead(job)) {
                Preferences::LogMsg(6, "waiting job %d ended in state %d", job.id, job.state);
                done[index] = true;
            }
            continue;
        }
        // A check without hand-over only moves lastJobId to the highest listed id. Every listed
        // job then counts as already handled.
        if (!handOver) {
            if (job.id > printer->lastJobId) printer->lastJobId = job.id;
            continue;
        }
        // Such an entry is not added to unfinished either. If a later finished job passes its id,
        // it is never waited on.
        if (kind == ListingKind::GetJobs && job.state == 0 && !job.reason) {
            Preferences::LogMsg(3, "warning: job_state_reasons null");
            continue;
        }
        if (isFinished(job)) {
            if (kind == ListingKind::GetJobs)
                Preferences::LogMsg(3, "new job detected %d (%s) uri=%s\n", job.id, job.reason ? job.reason : "",
                                    job.uri ? job.uri : "");
            else
                Preferences::LogMsg(3, "new job detected %d uri=%s\n", job.id, job.uri ? job.uri : "");
            handOverJob(*printer, job);
            // lastJobId is only ever raised, so the order of the listing does not matter.
            if (job.id > printer->lastJobId) printer->lastJobId = job.id;
            ++handed;
            continue;
        }
        if (isPrinting(job)) ++*processingCount;
        if (kind == ListingKind::GetJobs && job.reason)
            Preferences::LogMsg(6, "job %d ignored state %s", job.id, job.reason);
        else
            Preferences::LogMsg(6, "job %d ignored state %d", job.id, job.state);
        // Aborted new jobs are left out, so they never enter the waiting list.
        if (!isDead(job)) unfinished.push_back(job.id);
    }

    // Keep the waiting jobs that are still unfinished in CUPS.
    WaitingJobList kept;
    // The waiting list is rebuilt: handled or dead jobs leave it. A job missing from the listing
    // leaves only when the listing is complete, since a cut listing may simply not reach it.
    for (size_t i = 0; i < waiting.size(); ++i) {
        if (done[i]) continue;
        if (listComplete && !seen[i]) {
            Preferences::LogMsg(6, "waiting job %d is no longer listed", waiting[i]);
            continue;
        }
        kept.push_back(waiting[i]);
    }
    waiting.swap(kept);

    // Unfinished jobs that a later finished job passed wait for their end.
    for (int id : unfinished) {
        // Ids at or above the new lastJobId need no waiting entry: the next check still sees them
        // as new. The index check keeps duplicates out.
        if (id >= printer->lastJobId || waitingIndex(waiting, id) >= 0) continue;
        waiting.push_back(id);
    }
    // The number of jobs handed over in this walk, counting both new and waiting ones.
    return handed;
}

// Connects to the local scheduler for the printer's jobs; logs the failure.
http_t* connectForPrinter(const printer_t* printer, ipp::SplitUri* parts) {
    ipp::splitUri(printer->printerUri, parts);
    // Job data always comes from the local scheduler, whatever host the
    // printer URI names.
    snprintf(parts->host, sizeof parts->host, "localhost");
    // The port is forced to 631. The resource path split from the printer URI is kept for the
    // request.
    parts->port = 631;
    http_t* connection = ipp::connect(parts->host, parts->port);
    // On failure the null connection is returned. Every caller turns that into -1.
    if (!connection) {
        int error = errno;
        Preferences::LogMsg(3, "Unable to connect to %s on port %d - %s(%d), %s\n", parts->host, parts->port,
                            strerror(error), error, printer->printerUri);
    }
    return connection;
}

}  // namespace

// ---------------------------------------------------------------------------

void IPPPrinterManager::getCUPSName(const char* deviceName, char* cupsName) {
    // A null name leaves cupsName untouched. A name of the form \\host\queue gives only the part
    // after the third backslash (\\srv\Office gives Office). With no third backslash, cupsName is
    // left as it was.
    if (!deviceName) return;
    if (deviceName[0] == '\\' && deviceName[1] == '\\') {
        const char* separator = strchr(deviceName + 2, '\\');
        if (separator) ipp::copyField(cupsName, 255, separator + 1, "queue name");
        return;
    }
    ipp::copyField(cupsName, 255, deviceName, "queue name");
}

// Finds the highest job id CUPS reports and stores it in lastJobId, with that job's queue in
// cupsName. When the combined listing yields no jobs, each destination is asked in turn. Returns
// -1, and changes neither field, when no job exists anywhere.
int IPPPrinterManager::procJobs(printer_t* printer) {
    int best = -1;
    cups_job_t* jobs = nullptr;
    int count = cupsGetJobs(&jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
    if (count > 0) {
        int bestIndex = -1;
        for (int i = 0; i < count; ++i) {
            if (jobs[i].id > best) {
                best = jobs[i].id;
                bestIndex = i;
                // Written at every new maximum, so after the loop it holds the largest id seen.
                printer->lastJobId = best;
            }
        }
        if (bestIndex >= 0)
            ipp::copyField(printer->cupsName, sizeof printer->cupsName, jobs[bestIndex].dest, "queue name");
    } else {
        cups_dest_t* dests = nullptr;
        int destCount = cupsGetDests(&dests);
        for (int d = 0; d < destCount; ++d) {
            cups_job_t* destJobs = nullptr;
            int n = cupsGetJobs(&destJobs, dests[d].name, 0, CUPS_WHICHJOBS_ALL);
            int bestIndex = -1;
            for (int i = 0; i < n; ++i) {
                if (destJobs[i].id > best) {
                    best = destJobs[i].id;
                    bestIndex = i;
                    printer->lastJobId = best;
                }
            }
            if (bestIndex >= 0)
                ipp::copyField(printer->cupsName, sizeof printer->cupsName, destJobs[bestIndex].dest, "queue name");
            // cupsGetJobs can return a negative count on error, so it is clamped before freeing.
            cupsFreeJobs(n > 0 ? n : 0, destJobs);
        }
        cupsFreeDests(destCount > 0 ? destCount : 0, dests);
    }
    if (jobs) cupsFreeJobs(count > 0 ? count : 0, jobs);
    Preferences::LogMsg(6, "most recent job is %d, %s", best, printer->cupsName);
    return best;
}

void setCompletedJobProcessor(CompletedJobProcessor processor) { g_completedJobProcessor = processor; }

// Builds an activity record from the printer, paper sizes, job id, URI, extra text and computer
// name. An activityCallback takes the record and its release. Otherwise the processor, or
// processCompletedJob, runs synchronously and the record is freed here afterwards. An allocation
// failure drops the job after logging it.
void IPPPrinterManager::handOverJob(const printer_t* printer, int jobId, const char* jobUri,
                                    const char* extra, http_t* connection) {
    activity_process_t* record = newActivityRecord();
    if (!record) {
        Preferences::LogMsg(3, "out of memory: job %d not processed\n", jobId);
        return;
    }
    record->printer = *printer;
    record->paperSizes = paperSizes;
    record->jobId = jobId;
    ipp::copyField(record->jobUri, sizeof record->jobUri, jobUri, "job uri");
    ipp::copyField(record->extra, sizeof record->extra, extra, "extra job text");
    ipp::copyField(record->computerName, sizeof record->computerName, computerName, "computer name");

    if (activityCallback) {
        activityCallback(record);  // the record is the callback's from now on
        return;
    }
    if (g_completedJobProcessor) {
        g_completedJobProcessor(this, record, connection);
    } else {
        processCompletedJob(record, connection);
    }
    freeActivityRecord(record);
}

// Picks the library job listing or a raw Get-Jobs request. Both return the hand-over count, -1
// when CUPS cannot be reached, or -2 when the listing failed.
int IPPPrinterManager::checkJobs(printer_t* printer, const char* extra, bool handOver, bool useCupsJobList,
                                 WaitingJobList* waiting) {
    return useCupsJobList ? checkJobsLocal(printer, extra, handOver, waiting)
                          : checkJobsHttp(printer, extra, handOver, waiting);
}

int IPPPrinterManager::checkListedJobs(printer_t* printer, const CupsJobList& list, const char* extra,
                                       bool handOver, bool useCupsJobList, WaitingJobList* waiting) {
    // The -2 keeps a missing listing apart from a connection failure (-1) and from zero jobs
    // handed over.
    if (!list.complete()) {
        // A list that cannot be had says nothing: no job may count as handled.
        Preferences::LogMsg(6, "no cups job list for %s\n", printer->cupsName);
        return -2;
    }
    std::vector<ListedJob> jobs;
    for (const CupsListedJob& job : list.jobs()) {
        // Queue names are compared ignoring case, and jobs of other queues are left out.
        if (!ipp::equalsIgnoreCase(job.queue.c_str(), printer->cupsName)) continue;
        // Empty strings become null, so the null checks in isFinished and the log lines apply.
        jobs.push_back({job.id, job.state, job.reason.empty() ? nullptr : job.reason.c_str(),
                        job.uri.empty() ? nullptr : job.uri.c_str()});
    }
    if (!jobs.empty())
        Preferences::LogMsg(7, "cups jobs count for %s: %d - %d => %d\n", printer->cupsName, jobs.front().id,
                            jobs.back().id, printer->lastJobId);
    // Used when the caller keeps no waiting list. Whatever it gathers is discarded on return.
    WaitingJobList scratch;
    ListingKind kind = useCupsJobList ? ListingKind::CupsJobList : ListingKind::GetJobs;
    return walkJobs(printer, waiting ? *waiting : scratch, jobs, true, handOver, kind, &processingCount,
                    [&](const printer_t& now, const ListedJob& job) {
                        char uri[64];
                        // The fallback URI is built only for jobs the list gave no URI. No
                        // connection is passed along here.
                        snprintf(uri, sizeof uri, "ipp://localhost:631/jobs/%d", job.id);
                        handOverJob(&now, job.id, job.uri ? job.uri : uri, extra, nullptr);
                    });
}

// The connection is opened first. A scheduler that cannot be reached then yields -1 before
// listing. cupsGetJobs is not given this connection; it only serves the hand-overs.
int IPPPrinterManager::checkJobsLocal(printer_t* printer, const char* extra, bool handOver, WaitingJobList* waiting) {
    ipp::SplitUri parts;
    http_t* connection = connectForPrinter(printer, &parts);
    if (!connection) return -1;

    cups_job_t* cupsJobs = nullptr;
    int count = cupsGetJobs(&cupsJobs, printer->cupsName, 0, CUPS_WHICHJOBS_ALL);
    if (count < 0) {
        // A list that cannot be had says nothing: no job may count as handled.
        Preferences::LogMsg(6, "failed to obtain cups job list of %s\n", printer->cupsName);
        httpClose(connection);
        return -2;
    }
    if (count > 0)
        Preferences::LogMsg(7, "cups jobs count for %s: %d - %d => %d\n", printer->cupsName, cupsJobs[0].id,
                            cupsJobs[count - 1].id, printer->lastJobId);

    std::vector<ListedJob> jobs;
    std::vector<std::string> uris;
    jobs.reserve(count);
    uris.reserve(count);
    // The uris vector owns the strings that jobs[i].uri will point at.
    for (int i = 0; i < count; ++i) {
        char uri[64];
        snprintf(uri, sizeof uri, "http://localhost:631/jobs/%d", cupsJobs[i].id);
        uris.emplace_back(uri);
        // No reason is filled in, so isFinished and isPrinting decide on the state alone.
        jobs.push_back({cupsJobs[i].id, static_cast<int>(cupsJobs[i].state), nullptr, nullptr});
    }
    // Pointers are taken only after every string is in place. No later change to uris can then
    // move a string and invalidate them.
    for (size_t i = 0; i < jobs.size(); ++i) jobs[i].uri = uris[i].c_str();

    // The status of the last CUPS call tells whether the listing is whole. Codes up to
    // IPP_STATUS_OK_EVENTS_COMPLETE are successes.
    bool complete = cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE;
    WaitingJobList scratch;
    int handed = walkJobs(printer, waiting ? *waiting : scratch, jobs, complete, handOver, ListingKind::CupsJobList, &processingCount,
                          [&](const printer_t& current, const ListedJob& job) {
                              handOverJob(&current, job.id, job.uri, extra, connection);
                          });
    if (cupsJobs) cupsFreeJobs(count, cupsJobs);
    // Closed only after the walk, because every hand-over in it uses this connection.
    httpClose(connection);
    return handed;
}

// Sends one Get-Jobs for all jobs with at most kJobLimit entries and four attributes each. The
// answer's attribute groups are cut into one ListedJob per run between unnamed separator
// attributes.
int IPPPrinterManager::checkJobsHttp(printer_t* printer, const char* extra, bool handOver, WaitingJobList* waiting) {
    ipp::SplitUri parts;
    http_t* connection = connectForPrinter(printer, &parts);
    if (!connection) return -1;

    ipp_t* request = ipp::newRequest(IPP_OP_GET_JOBS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, parts.resource);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "limit", static_cast<int>(kJobLimit));
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(sizeof jattrs / sizeof jattrs[0]), nullptr, jattrs);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    ipp_t* response = cupsDoRequest(connection, request, parts.resource);
    if (!response) {
        Preferences::LogMsg(3, "failed to obtain cups response\n");
        httpClose(connection);
        return -2;
    }

    std::vector<ListedJob> jobs;
    ListedJob current = {0, 0, nullptr, nullptr};
    // When job-id is missing, the id is taken from the URI's last path segment (".../jobs/42"
    // gives 42). Every run is pushed, even one holding none of the four attributes.
    auto finishRun = [&]() {
        if (current.uri && current.id == 0) {
            const char* slash = strrchr(current.uri, '/');
            if (slash) current.id = atoi(slash + 1);
        }
        if (current.uri)
            Preferences::LogMsg(7, "job %d uri=%s %d \n", current.id, current.uri, printer->lastJobId);
        else
            Preferences::LogMsg(6, "warning: job uri is null %d, %d", current.id, printer->lastJobId);
        jobs.push_back(current);
        current = {0, 0, nullptr, nullptr};
    };
    for (ipp_attribute_t* attr = ippFirstAttribute(response); attr; attr = ippNextAttribute(response)) {
        const char* name = ippGetName(attr);
        // An attribute without a name separates two groups, so the run gathered so far is closed.
        if (!name) {
            finishRun();
            continue;
        }
        ipp_tag_t tag = ippGetValueTag(attr);
        // The text pointers stored here point into the response, which must outlive walkJobs.
        if (tag == IPP_TAG_URI && strcmp(name, "job-uri") == 0) current.uri = ipp::firstText(attr);
        else if (tag == IPP_TAG_KEYWORD && strcmp(name, "job-state-reasons") == 0) current.reason = ipp::firstText(attr);
        else if (tag == IPP_TAG_INTEGER && strcmp(name, "job-id") == 0) current.id = ippGetInteger(attr, 0);
        else if (tag == IPP_TAG_ENUM && strcmp(name, "job-state") == 0) current.state = ippGetInteger(attr, 0);
    }
    // The last run has no separator after it, so it is closed here.
    finishRun();

    // An answer cut at the limit may lack jobs that still exist.
    bool complete = ippGetStatusCode(response) <= IPP_STATUS_OK_EVENTS_COMPLETE && jobs.size() < kJobLimit;
    WaitingJobList scratch;
    int handed = walkJobs(printer, waiting ? *waiting : scratch, jobs, complete, handOver, ListingKind::GetJobs, &processingCount,
                          [&](const printer_t& now, const ListedJob& job) {
                              // A job without a URI is handed over with an empty string rather
                              // than null.
                              handOverJob(&now, job.id, job.uri ? job.uri : "", extra, connection);
                          });
    // Deleted only now, because each ListedJob's reason and uri point into it.
    ippDelete(response);
    httpClose(connection);
    return handed;
}

// Takes no action and reports success for any queue.
bool IPPPrinterManager::controlPrinter(const char*, bool) { return true; }

// Holds or releases one job through a new connection to the local scheduler, closed before
// returning. False means the connection could not be made or no response arrived. The response's
// status is not checked.
bool IPPPrinterManager::controlJob(int jobId, bool hold) {
    Preferences::LogMsg(6, "holding job %d, %d ", jobId, hold ? 1 : 0);
    ipp::SplitUri parts;
    ipp::splitUri("http://localhost:631/", &parts);
    http_t* connection = ipp::connect(parts.host, parts.port);
    if (!connection) return false;
    char jobUri[64];
    snprintf(jobUri, sizeof jobUri, "http://localhost:631/jobs/%d", jobId);
    ipp_t* request = ipp::newRequest(hold ? IPP_OP_HOLD_JOB : IPP_OP_RELEASE_JOB);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, jobUri);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
    ipp_t* response = cupsDoRequest(connection, request, "/");
    if (!response) {
        Preferences::LogMsg(3, "failed to obtain response for controlJob\n");
        httpClose(connection);
        return false;
    }
    ippDelete(response);
    httpClose(connection);
    return true;
}

// Logs one attribute and its values at level 7. An unnamed attribute is logged as a group
// separator. Value tags not listed print nothing beyond the name.
void IPPPrinterManager::print_attr(ipp_attribute_t* attr) {
    const char* name = ippGetName(attr);
    if (!name) {
        Preferences::LogMsg(7, "        -- separator --");
        return;
    }
    Preferences::LogMsg(7, "        %s = ", name);
    int count = ippGetCount(attr);
    ipp_tag_t tag = ippGetValueTag(attr);
    for (int i = 0; i < count; ++i) {
        switch (tag) {
            case IPP_TAG_NOVALUE:
                if (i == 0) Preferences::LogMsg(7, "novalue");
                break;
            case IPP_TAG_INTEGER:
            case IPP_TAG_ENUM:
                Preferences::LogMsg(7, "%d ", ippGetInteger(attr, i));
                break;
            case IPP_TAG_BOOLEAN:
                Preferences::LogMsg(7, "%s", ippGetBoolean(attr, i) ? "true " : "false ");
                break;
            case IPP_TAG_STRING:
            case IPP_TAG_TEXT:
            case IPP_TAG_NAME:
            case IPP_TAG_KEYWORD:
            case IPP_TAG_URI:
            case IPP_TAG_CHARSET:
            case IPP_TAG_LANGUAGE:
            case IPP_TAG_MIMETYPE: {
                const char* text = ippGetString(attr, i, nullptr);
                Preferences::LogMsg(7, "\"%s\" ", text ? text : "");
                break;
            }
            case IPP_TAG_RESOLUTION: {
                int yres = 0;
                ipp_res_t units = IPP_RES_PER_INCH;
                int xres = ippGetResolution(attr, i, &yres, &units);
                Preferences::LogMsg(7, "%dx%d%s ", xres, yres, units == IPP_RES_PER_INCH ? "dpi" : "dpc");
                break;
            }
            case IPP_TAG_RANGE: {
                int upper = 0;
                int lower = ippGetRange(attr, i, &upper);
                Preferences::LogMsg(7, "%d-%d ", lower, upper);
                break;
            }
            case IPP_TAG_TEXTLANG:
            case IPP_TAG_NAMELANG: {
                const char* language = nullptr;
                const char* text = ippGetString(attr, i, &language);
                Preferences::LogMsg(7, "\"%s\",%s ", text ? text : "", language ? language : "");
                break;
            }
            default:
                break;
        }
        // A no-value attribute is printed once, however many values it counts.
        if (tag == IPP_TAG_NOVALUE) break;
    }
    Preferences::LogMsg(7, "\n");
}
