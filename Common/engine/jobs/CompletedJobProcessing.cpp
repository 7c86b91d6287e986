// Completed-job processing: one finished print job becomes one activity
// document. Runs on the thread that processes finished jobs, one job at a
// time; takes no lock.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ActivityDocument.h"
#include "BillRules.h"
#include "CountArithmetic.h"
#include "IPPPrinterManager.h"
#include "IPPRequest.h"
#include "JobAttributeRules.h"
#include "JobLayout.h"
#include "PDFProcessor.h"
#include "Preferences.h"
#include "SpoolPageCounting.h"
#include "psi_pagecount.h"

namespace {

// The attributes of one job that the processing reads, as the response
// holds them (texts point into the response).
struct JobAttributes {
    const char* media = nullptr;
    const char* mediaOption = nullptr;
    const char* sides = nullptr;
    const char* userName = nullptr;
    const char* jobName = nullptr;
    const char* mediaType = nullptr;
    const char* applicationName = nullptr;
    const char* autoScaling = nullptr;
    const char* macJobName = nullptr;
    const char* macJobOwner = nullptr;
    const char* colorModel = nullptr;
    const char* jobUuid = nullptr;
    const char* documentFormat = nullptr;
    int copies = -1;
    int sheets = -1;
    int macCopies = -1;
    int macSides = -1;
    int creationTime = 0;

    // Takes one attribute when both its value tag and its name match.
    void take(ipp_attribute_t* attr) {
        const char* name = ippGetName(attr);
        ipp_tag_t tag = ippGetValueTag(attr);
        const char* text = nullptr;
        if (tag == IPP_TAG_KEYWORD || tag == IPP_TAG_NAME || tag == IPP_TAG_URI || tag == IPP_TAG_MIMETYPE)
            text = ippGetString(attr, 0, nullptr);
        switch (tag) {
        case IPP_TAG_KEYWORD:
            if (strcmp(name, "media") == 0) media = text;
            else if (strcmp(name, "Media") == 0) mediaOption = text;
            else if (strcmp(name, "sides") == 0) sides = text;
            break;
        case IPP_TAG_NAME:
            if (strcmp(name, "job-originating-user-name") == 0) userName = text;
            else if (strcmp(name, "job-name") == 0) jobName = text;
            else if (strcmp(name, "MediaType") == 0) mediaType = text;
            else if (strcmp(name, "com.apple.print.PrintSettings.PMCopies..n.") == 0) macCopies = atoi(text ? text : "");
            else if (strcmp(name, "com.apple.print.JobInfo.PMApplicationName") == 0) applicationName = text;
            else if (strcmp(name, "com.apple.print.PrintSettings.PMTotalSidesImaged..n.") == 0) macSides = atoi(text ? text : "");
            else if (strcmp(name, "HPAutoScaling") == 0) autoScaling = text;
            else if (strcmp(name, "com.apple.print.JobInfo.PMJobName") == 0) macJobName = text;
            else if (strcmp(name, "com.apple.print.JobInfo.PMJobOwner") == 0) macJobOwner = text;
            else if (strcmp(name, "ColorModel") == 0 || strcmp(name, "CNColorMode") == 0 || strcmp(name, "*EFColorMode") == 0)
                colorModel = text;
            break;
        case IPP_TAG_INTEGER:
            if (strcmp(name, "copies") == 0) copies = ippGetInteger(attr, 0);
            else if (strcmp(name, "job-media-sheets-completed") == 0) sheets = ippGetInteger(attr, 0);
            else if (strcmp(name, "time-at-creation") == 0) creationTime = ippGetInteger(attr, 0);
            break;
        case IPP_TAG_URI:
            if (strcmp(name, "job-uuid") == 0) jobUuid = text;
            break;
        case IPP_TAG_MIMETYPE:
            if (strcmp(name, "document-format") == 0) documentFormat = text;
            break;
        default:
            break;
        }
    }
};

bool present(const char* text) { return text && *text; }

std::string spoolCopyPath(int jobId, int documentNumber) {
    char name[64];
    snprintf(name, sizeof name, "d%.5d-%.3d", jobId, documentNumber);
    return std::string(QUORIX_TEMP_FOLDER) + name;
}

bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The Temp copies of a job's own documents, in order, without the banner
// sheets the scheduler put before and after them (which are counted).
struct JobDocuments {
    std::vector<std::string> measured;  // never empty: a missing first copy stands for a job without data
    int banners = 0;
};

JobDocuments jobDocuments(int jobId, const JobLayoutAttributes& job) {
    std::vector<std::string> all;
    for (int document = 1;; ++document) {
        std::string copy = spoolCopyPath(jobId, document);
        if (!fileExists(copy)) {
            if (document == 1) continue;  // the documents after a lost first one still count
            break;
        }
        all.push_back(copy);
    }
    JobDocuments documents;
    size_t first = 0, end = all.size();
    if (job.startBanner() && first < end && isBannerDocument(all[first].c_str())) ++first;
    if (job.endBanner() && end > first && isBannerDocument(all[end - 1].c_str())) --end;
    documents.banners = (job.startBanner() ? 1 : 0) + (job.endBanner() ? 1 : 0);
    documents.measured.assign(all.begin() + static_cast<long>(first), all.begin() + static_cast<long>(end));
    if (documents.measured.empty()) documents.measured.push_back(spoolCopyPath(jobId, static_cast<int>(first) + 1));
    return documents;
}

// Writes the job's document: a draft first, recorded as written through
// commit (when given), then published. A CompletedJobResult.
int saveDocument(DocumentCommit commit, int jobId, const char* text) {
    if (!IPPPrinterManager::writeActivityDraft(jobId, text)) {
        Preferences::LogMsg(3, "failed to save activity to file (%d)\n", errno);
        return kJobNotSaved;
    }
    if (commit && !commit(jobId)) {
        Preferences::LogMsg(3, "failed to record job %d as written\n", jobId);
        // Not recorded, so never published: the next attempt writes anew.
        IPPPrinterManager::discardActivityDraft(jobId);
        return kJobNotSaved;
    }
    if (!IPPPrinterManager::publishActivityDraft(jobId)) {
        Preferences::LogMsg(3, "failed to save activity to file (%d)\n", errno);
        // Once recorded as written, the draft is published later.
        return commit ? kJobHandled : kJobNotSaved;
    }
    return kJobHandled;
}

}  // namespace

namespace {

// A filter chain that failed midway still printed its pages at the
// scheduler, which runs the same filters. The document measured on its own
// may have printed fewer of them, or less colour: it may behave otherwise
// where it is measured than in the scheduler's filters. measured is the
// outcome of measuring it on its own into info; the bill is the larger.
int withPagesPrintedBeforeFailing(const APDFInfo& printed, int measured, APDFInfo* info) {
    if (printed.pages <= 0) return measured;
    if (measured != 0) {
        info->pages = printed.pages;
        info->colorPages = printed.colorPages;
        info->copies = 1;
        info->duplex = false;
        info->width = printed.width;
        info->length = printed.length;
        return 0;
    }
    const long long measuredSides = static_cast<long long>(info->pages) * std::max(info->copies, 1);
    if (printed.pages > measuredSides) {
        info->pages = printed.pages;
        info->copies = 1;
    }
    info->colorPages = std::max(info->colorPages, printed.colorPages);
    return 0;
}

// What was kept of a job that CUPS does not have (any more) under its id:
// its kept attributes. *attributes stays null when none were kept: a copy
// alone names no owner and no uuid, which no server could charge.
void keptInstead(int jobId, ipp_t* kept, const char* why, ipp_t** attributes) {
    if (kept) {
        Preferences::LogMsg(3, "job %d %s, written from what was kept\n", jobId, why);
        *attributes = kept;
        return;
    }
    char firstCopy[64];
    snprintf(firstCopy, sizeof firstCopy, "d%.5d-001", jobId);
    if (access((std::string(QUORIX_TEMP_FOLDER) + firstCopy).c_str(), F_OK) == 0) {
        Preferences::LogMsg(3, "job %d %s and none of its attributes were kept: it cannot be billed, no activity\n",
                            jobId, why);
        return;
    }
    // An error answer carries no job: it must never become a document.
    Preferences::LogMsg(3, "job %d is not known to cups, no activity\n", jobId);
}

// Whether the job's attributes show it still waiting (pending or held),
// never processed, and no end kept with them: what CUPS forgot of it in
// that state never reached a printer.
bool stillWaiting(ipp_t* attributes) {
    ipp_attribute_t* state = ippFindAttribute(attributes, "job-state", IPP_TAG_ENUM);
    ipp_attribute_t* processing = ippFindAttribute(attributes, "time-at-processing", IPP_TAG_INTEGER);
    return state && ippGetInteger(state, 0) < IPP_JSTATE_PROCESSING && !(processing && ippGetInteger(processing, 0) > 0);
}

// The job's attributes: CUPS's while it knows the job, else those kept when
// its data was copied (CUPS purged it meanwhile, or its id now names a
// later job: *idReused is then set, and nothing CUPS holds under the id is
// this job's). A job of a job history CUPS lost (lostHistory) never takes
// CUPS's. *attributes stays null, with kJobHandled, when neither has the
// job: there is nothing to write. Otherwise a CompletedJobResult that asks
// for another attempt.
int readJobAttributes(const activity_process_t* job, http_t* connection, bool lostHistory, ipp_t** attributes,
                      bool* idReused) {
    *attributes = nullptr;
    *idReused = lostHistory;
    const int jobId = job->jobId;
    if (lostHistory) {
        keptInstead(jobId, IPPPrinterManager::readKeptJobAttributes(jobId), "is of the job history cups lost",
                    attributes);
        return kJobHandled;
    }
    ipp::SplitUri uri;
    ipp::splitUri(job->jobUri, &uri);
    ipp_t* request = ipp::newRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, job->jobUri);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
    // Named, so that the scheduler shows this system user the job's private
    // values (its name and owner) where its policy lets it.
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ipp_t* response = cupsDoRequest(connection, request, uri.resource[0] ? uri.resource : "/");
    if (!response) {
        Preferences::LogMsg(3, "failed to obtain response to get-job-attributes\n");
        return kJobNoResponse;
    }

    ipp_t* kept = IPPPrinterManager::readKeptJobAttributes(jobId);
    ipp_status_t status = ippGetStatusCode(response);
    if (status <= IPP_STATUS_OK_EVENTS_COMPLETE) {
        std::string known = ipp::jobUuid(response);
        if (kept && !known.empty() && known != ipp::jobUuid(kept)) {
            Preferences::LogMsg(3, "job %d of cups is a later job now, written from what was kept\n", jobId);
            ippDelete(response);
            *attributes = kept;
            *idReused = true;
            return kJobHandled;
        }
        ippDelete(kept);
        *attributes = response;
        return kJobHandled;
    }
    ippDelete(response);
    if (status == IPP_STATUS_ERROR_NOT_FOUND) {
        keptInstead(jobId, kept, "is not known to cups any more", attributes);
        return kJobHandled;
    }
    ippDelete(kept);
    Preferences::LogMsg(3, "get-job-attributes of job %d failed: status 0x%04x\n", jobId, static_cast<unsigned>(status));
    return kJobErrorStatus;
}

// The kit renders a program at the resolution of the printer the job went
// to, on this thread while the job is measured.
class PrinterResolutionForJob {
public:
    explicit PrinterResolutionForJob(int dpi) { psi_pagecount_SetPrinterResolution(dpi); }
    ~PrinterResolutionForJob() { psi_pagecount_SetPrinterResolution(0); }
    PrinterResolutionForJob(const PrinterResolutionForJob&) = delete;
    PrinterResolutionForJob& operator=(const PrinterResolutionForJob&) = delete;
};

// The printer's paper for the document kit, in points, on this thread while
// the job is measured.
class PrinterPaperForJob {
public:
    explicit PrinterPaperForJob(const billrules::PaperSize& paper) {
        if (paper.known()) psi_pagecount_SetPrinterPaper(paper.width * 72.0 / 254.0, paper.length * 72.0 / 254.0);
    }
    ~PrinterPaperForJob() { psi_pagecount_SetPrinterPaper(0, 0); }
    PrinterPaperForJob(const PrinterPaperForJob&) = delete;
    PrinterPaperForJob& operator=(const PrinterPaperForJob&) = delete;
};

// The queue's driver says it; a printer that gets the job as sent (a raw
// queue, a job sent raw) renders it at a resolution only its
// administrator knows: the "printerresolution" setting.
int printerResolution(const QueueDriver& driver, const PrintedLayout& layout, const JobLayoutAttributes& job) {
    const int fromDriver = layout.applies() ? driver.resolution(job) : 0;
    return fromDriver > 0 ? fromDriver : Preferences::numberValue("printerresolution", "300");
}

// What the job's paper is settled from, all but the document's own size:
// its media names (fromWidth x fromLength by the naming rules), the named
// paper as the standard sizes or the queue's driver know it, the queue's
// default paper.
billrules::PaperFacts paperFacts(const JobAttributes& a, const JobLayoutAttributes& job, const QueueDriver& driver,
                                 const ipp::QueueFacts& queue, const PaperSizeList* standardSizes, int fromWidth,
                                 int fromLength) {
    billrules::PaperFacts facts;
    facts.fromNames = {fromWidth, fromLength};
    facts.customSize = a.mediaOption && strchr(a.mediaOption, '*');
    const std::string& name = job.paperName();
    // The scheduler gives a job that names no paper its queue's default:
    // that is no paper the job asked for.
    facts.namesPaper = !name.empty() && !ipp::equalsIgnoreCase(name.c_str(), queue.defaultMedia.c_str());
    int w = 0, l = 0;
    if (facts.namesPaper &&
        (jobrules::standardPaperSize(standardSizes, name.c_str(), &w, &l) || driver.paperSize(name, &w, &l)))
        facts.named = {w, l};
    w = l = 0;
    if (driver.paperSize(std::string(), &w, &l)) {
        facts.queueDefault = {w, l};
    } else if (!queue.defaultMedia.empty()) {
        jobrules::paperSizeFromNames(nullptr, queue.defaultMedia.c_str(), standardSizes, &w, &l);
        facts.queueDefault = {w, l};
    }
    return facts;
}

// Whether the job can be measured now: the Temp folder holds a whole copy
// of every data file CUPS still has. A copy that failed (a full Temp
// folder) is taken again here; the job waits while it cannot be.
bool spoolCopiesReady(int jobId) {
    if (IPPPrinterManager::spoolCopyState(jobId) != IPPPrinterManager::SpoolCopyState::Incomplete) return true;
    IPPPrinterManager::copySpoolFile(jobId);
    if (IPPPrinterManager::spoolCopyState(jobId) != IPPPrinterManager::SpoolCopyState::Incomplete) return true;
    Preferences::LogMsg(3, "no whole spool copy of job %d yet, it waits to be measured\n", jobId);
    return false;
}

}  // namespace

int IPPPrinterManager::processCompletedJob(activity_process_t* completedJob, http_t* connection) {
    const int jobId = completedJob->jobId;
    // One connection serves the job's attributes and its queue's driver.
    std::unique_ptr<http_t, void (*)(http_t*)> own(nullptr, httpClose);
    if (!connection) {
        own.reset(ipp::connect("localhost", 631));
        if (!own) {
            int error = errno;
            Preferences::LogMsg(3, "Unable to connect to %s on port %d - %s(%d), %s\n", "localhost", 631,
                                strerror(error), error, completedJob->printer.printerUri);
            return kJobNoConnection;
        }
        connection = own.get();
    }
    ipp_t* response = nullptr;
    bool idReused = false;
    bool lostHistory = ofLostHistory && ofLostHistory(jobId);
    int read = readJobAttributes(completedJob, connection, lostHistory, &response, &idReused);
    if (read != kJobHandled) return read;
    // A job of a lost job history that was still waiting then never printed.
    if (response && idReused && stillWaiting(response)) {
        Preferences::LogMsg(6, "job %d was still waiting when cups lost it: it printed nothing, no activity", jobId);
        ippDelete(response);
        response = nullptr;
    }
    if (!response) {
        if (!Preferences::valueIs("debugmode", "false", "true")) IPPPrinterManager::deleteSpoolCopies(jobId);
        return kJobHandled;
    }
    ipp_attribute_t* state = ippFindAttribute(response, "job-state", IPP_TAG_ENUM);
    if (state && ippGetInteger(state, 0) == IPP_JSTATE_ABORTED) {
        Preferences::LogMsg(3, "job %d was aborted, no activity\n", jobId);
        ippDelete(response);
        if (!Preferences::valueIs("debugmode", "false", "true")) IPPPrinterManager::deleteSpoolCopies(jobId);
        return kJobHandled;
    }
    // CUPS's spool files under a reused id are the later job's: the copies
    // taken of this one are all there is of it.
    if (!idReused && !spoolCopiesReady(jobId)) {
        ippDelete(response);
        return kJobNoSpoolCopy;
    }

    int result = kJobHandled;
    ipp_attribute_t* attr = ippFirstAttribute(response);
    while (true) {
        // One run of attributes up to a separator or the end of the list.
        bool debugMode = Preferences::valueIs("debugmode", "false", "true");
        JobAttributes a;
        JobLayoutAttributes layoutAttributes;
        for (; attr && ippGetName(attr); attr = ippNextAttribute(response)) {
            a.take(attr);
            layoutAttributes.take(attr);
        }
        const std::string firstCopy = spoolCopyPath(jobId, 1);
        int runResult = kJobHandled;

        bool leftOut = false;
        if (a.documentFormat && strcasecmp(a.documentFormat, "application/vnd.cups-command") == 0) {
            Preferences::LogMsg(6, "ignoring cups command job %d", jobId);
            leftOut = true;
        }
        if (!leftOut) {
            int minimum = Preferences::numberValue("ignorejobslessthan", "0");
            int size = GetSpoolFileSize(firstCopy.c_str());
            if (size > 0 && minimum > 0 && size < minimum) {
                Preferences::LogMsg(3, "ignoring job less than min size %d", jobId);
                leftOut = true;
            }
        }

        QueueDriver driver;
        const std::string queueName = layoutAttributes.queueName(completedJob->printer.printerUri);
        if (!leftOut) driver.load(connection, queueName);
        if (!leftOut) {
            if (const char* why = layoutAttributes.whyNothingPrinted(driver.hasFilters())) {
                Preferences::LogMsg(6, "job %d printed nothing, no activity: %s", jobId, why);
                leftOut = true;
            }
        }
        if (!leftOut) {
            const PrintedLayout layout(driver, layoutAttributes);
            const PrinterResolutionForJob resolution(printerResolution(driver, layout, layoutAttributes));
            const JobDocuments documents = jobDocuments(jobId, layoutAttributes);
            char dateText[64] = {0};
            formatJobDate(static_cast<time_t>(a.creationTime), dateText, sizeof dateText);
            int width = 0, length = 0;
            jobPaperSize(a.mediaOption, a.media, &width, &length);
            const ipp::QueueFacts queue = ipp::queueFacts(connection, queueName);
            billrules::PaperFacts paper = paperFacts(a, layoutAttributes, driver, queue, paperSizes, width, length);
            paper.throughFilters = layout.applies();
            // Where the printer interprets the document, a program that asks
            // for no paper prints on the printer's.
            const bool printerMayInterpret = !layout.applies() || driver.postScriptPrinter();
            const PrinterPaperForJob printerPaper(printerMayInterpret ? billrules::printerPaper(paper)
                                                                      : billrules::PaperSize());

            const std::string& firstDocument = documents.measured.front();
            if (!fileExists(firstDocument)) {
                char spoolFile[64];
                snprintf(spoolFile, sizeof spoolFile, "%sd%.5d-001", QUORIX_CUPS_SPOOL_FOLDER, jobId);
                if (idReused || !fileExists(spoolFile))
                    Preferences::LogMsg(3, "print data of job %d is gone, pages taken from the job attributes\n",
                                        jobId);
            }

            // Asked before the measurement, which deletes the copies.
            paper.printerInterprets = layout.printerInterpretsDocument(firstDocument.c_str());

            bool colorDetection = !Preferences::valueIs("disablecolordetection", "", "true");
            APDFInfo info;
            job_addl_info_t addl;
            memset(&info, 0, sizeof info);
            memset(&addl, 0, sizeof addl);
            bool haveNames = present(a.applicationName) && present(a.userName);
            info.collectDocInfo = haveNames ? 0 : 1;
            info.maxCopies = queue.maxCopies;
            addl.collectDocInfo = !haveNames;

            int copies = a.copies;
            int sheets = a.sheets;
            int pageCount = -1;
            int colorSheets = -1;
            std::string userName = a.userName ? a.userName : "";
            bool haveUser = a.userName != nullptr;
            // Each document is measured on its own, as printed through the
            // queue's filters when they change its pages or the kit cannot
            // read it. The documents the filters laid out without a page,
            // and those they failed on (not tried again: a chain that ran
            // out of time would cost its whole time limit once more).
            std::set<std::string> laidOutEmpty, chainFailed;
            DocumentMeasures how;
            how.measure = [&](const std::string& path, APDFInfo* into, job_addl_info_t* comments) {
                if (layout.needsFilters(path.c_str(), true) && chainFailed.count(path) == 0) {
                    Preferences::LogMsg(6, "laying out %s through the queue's filters", path.c_str());
                    APDFInfo printed;
                    memset(&printed, 0, sizeof printed);
                    if (layout.measure(path.c_str(), true, debugMode, into, &printed) == 0) {
                        if (into->pages == 0) laidOutEmpty.insert(path);
                        return 0;
                    }
                    chainFailed.insert(path);
                    Preferences::LogMsg(6, "the queue's filters failed on %s after %d pages", path.c_str(),
                                        printed.pages);
                    return withPagesPrintedBeforeFailing(printed, parseSpoolFile(path.c_str(), into, comments),
                                                         into);
                }
                return parseSpoolFile(path.c_str(), into, comments);
            };
            how.count = [&](const std::string& path, job_addl_info_t* comments) {
                APDFInfo laidOut;
                memset(&laidOut, 0, sizeof laidOut);
                if (layout.needsFilters(path.c_str(), false) && chainFailed.count(path) == 0 &&
                    layout.measure(path.c_str(), false, debugMode, &laidOut) == 0) {
                    if (laidOut.pages == 0) laidOutEmpty.insert(path);
                    return laidOut.pages;
                }
                return processSpoolFilePages(path.c_str(), comments);
            };
            JobSpoolMeasurement spool = measureJobSpoolCopies(documents.measured, how, colorDetection, &info, &addl);
            bool measured = spool.byKit;
            pageCount = spool.pages;
            if (measured) {
                sheets = pageCount;
                colorSheets = spool.colourPages;
                if (spool.width > 0) {
                    width = spool.width;
                    length = spool.length;
                }
                Preferences::LogMsg(6, "detected: %d, %d, %d, %dx%d", 0, pageCount, colorSheets, width, length);
            } else if (colorDetection) {
                colorSheets = 0;
            }
            const char* author = measured ? info.author : addl.author;
            if (userName.empty() && author[0]) {
                userName = author;
                haveUser = true;
            }
            paper.measured = measured && spool.width > 0 ? billrules::PaperSize{spool.width, spool.length}
                                                          : billrules::PaperSize();
            const billrules::PaperSize billed = billrules::billedPaper(paper);
            width = billed.width;
            length = billed.length;

            // The copies and sides a document asks for count where the job
            // itself names none; the kit's colour pages already count the
            // document's copies.
            bool copiesFromDocument = measured && a.macCopies <= 0 && a.copies <= 1 && info.copies > 1;
            if (measured) copies = copiesFromDocument ? info.copies : a.macCopies > 0 ? 0 : a.copies;
            bool twoSided = a.sides ? strstr(a.sides, "two-sided") != nullptr
                                    : layout.twoSidedByDriverOption() || (measured && info.duplex);
            // A printer without a usable duplex unit prints one-sided.
            if (layout.applies() && !driver.printsTwoSided()) twoSided = false;

            if ((!haveUser || userName.empty() || strcasecmp(userName.c_str(), "root") == 0) && a.macJobOwner) {
                userName = a.macJobOwner;
                haveUser = true;
            }
            const char* documentName = present(a.jobName)   ? a.jobName
                                       : a.macJobName       ? a.macJobName
                                       : a.applicationName  ? a.applicationName
                                                            : addl.creator;
            const char* application = a.applicationName ? a.applicationName : addl.creator;
            Preferences::LogMsg(3, "job: %d, %s, %s, %s\n", jobId, userName.c_str(), documentName, application);
            Preferences::LogMsg(3, "\tsheets1:  %s, %s, %s, %d, %d, %d, %d, %d, %d, %d, %dx%d\n", dateText,
                                a.mediaOption ? a.mediaOption : "", a.media ? a.media : "", a.macCopies, a.macSides,
                                copies, sheets, -1, pageCount, colorSheets, width, length);

            billrules::CountsToReconcile counts;
            counts.macCopies = a.macCopies;
            counts.macSides = a.macSides;
            counts.copies = copies;
            counts.sheets = sheets;
            counts.pageCount = pageCount;
            counts.colorSheets = colorSheets;
            counts.colourHasCopies = copiesFromDocument;
            counts.twoSided = twoSided;
            counts.maxCopies = queue.maxCopies;
            billrules::JobFigures figures = billrules::reconcile(counts);
            const char* mediaOption = a.mediaOption;
            if (a.autoScaling && strcasecmp(a.autoScaling, "Off") != 0) mediaOption = a.autoScaling;
            // Where filters print the job, a colour model the queue's driver
            // does not know is not obeyed.
            bool colourModelObeyed =
                !layout.applies() || driver.hasChoice(layoutAttributes.colourModelName(), layoutAttributes.colourModel());
            if (a.colorModel && colourModelObeyed &&
                (strcasecmp(a.colorModel, "gray") == 0 || strcasecmp(a.colorModel, "mono") == 0 ||
                 strcasecmp(a.colorModel, "grayscale") == 0))
                figures.colorSheets = 0;
            if (driver.hasFilters() && !driver.colourDevice() && figures.colorSheets > 0) figures.colorSheets = 0;
            if (layout.printsGrey()) figures.colorSheets = 0;
            // Filters that laid out no page of any document (page ranges past
            // the end) printed the banners alone, if any.
            const bool laidOutNothing = layout.applies() && laidOutEmpty.size() == documents.measured.size();
            if (laidOutNothing) figures.sheets = 0;
            if (layout.applies()) {
                billrules::settlePrintedBill(layoutAttributes.stopped(), layoutAttributes.impressions(),
                                             documents.banners, twoSided, &figures);
                billrules::boundFigures(queue.maxCopies, &figures);
            }
            if (completedJob->printer.processFlags & 4) figures.colorSheets = 0;

            ActivityValues values;
            values.application = application;
            values.jobUuid = a.jobUuid;
            values.documentName = documentName;
            values.userName = haveUser ? userName.c_str() : nullptr;
            values.dateText = dateText;
            values.mediaOption = mediaOption;
            values.media = a.media;
            values.mediaType = a.mediaType;
            values.width = width;
            values.length = length;
            values.copies = figures.copies;
            values.sheets = figures.sheets;
            values.colorSheets = figures.colorSheets;
            values.duplexCount = figures.duplexCount;
            // Without a banner or a side counted, they printed nothing.
            const bool printedNothing =
                laidOutNothing && documents.banners == 0 && layoutAttributes.impressions() <= 0;
            if (printedNothing)
                Preferences::LogMsg(6, "job %d printed nothing, no activity: its filters laid out no page", jobId);
            const char* notBillable = printedNothing ? nullptr : whyNotBillable(values);
            if (notBillable)
                Preferences::LogMsg(3, "job %d is not billable: %s, no activity\n", jobId, notBillable);
            char* text = printedNothing || notBillable ? nullptr : buildActivityDocument(completedJob, values);
            if (text) {
                Preferences::LogMsg(3, "posting job to repository\n");
                runResult = saveDocument(documentCommit, jobId, text);
                Preferences::LogMsg(7, "postdata:\n %s\n", text);
                free(text);
            }
        }

        // Copies stay for another attempt; a handled job leaves none.
        if (runResult != kJobHandled) result = runResult;
        if (runResult == kJobHandled && !debugMode) IPPPrinterManager::deleteSpoolCopies(jobId);
        if (!attr) break;
        attr = ippNextAttribute(response);  // past the separator
        if (!attr) break;
    }

    ippDelete(response);
    return result;
}
