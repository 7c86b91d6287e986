// IPPPrinterManager: the engine's operations on the CUPS scheduler (printer
// list, job detection, spool copies, job report, job paper size) and on the
// device configuration file.
//
// A light object without virtual operations: each caller makes one on its
// stack for one piece of work (one pass of job checks, one activity, one
// HTTP request, one reload of the device configuration) and drops it. It owns
// nothing: paperSizes belongs to the printer monitor and the records that the
// job checks hand over belong to their receiver.
//
// Thread safety: one manager is used by one thread only. The static
// operations keep no state of their own and may be called from any thread.
//
// CUPS connections for job data always go to the local scheduler,
// localhost:631, whatever host a printer or job URI names.
//
// The operations are defined in two libraries: the printer list, job paper
// size, job report and device configuration here (engine/cups, which
// quorixhttp links too), job detection, spool copies, completed-job
// processing, page counting and the activity document in engine/jobs, which
// only quorixtracking links.
#pragma once

#include <functional>

#include <cups/cups.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "CupsJobList.h"
#include "PrinterTypes.h"
#include "JobEndEvents.h"

struct APDFInfo;         // the document kit adapter's measurement
struct job_addl_info_t;  // what page counting reads besides the count

// The scheduler's URI for the printer list.
extern const char localIPPURL[];

#define QUORIX_CUPS_SPOOL_FOLDER "/var/spool/cups/"
#define QUORIX_TEMP_FOLDER "/Applications/Quorix/QuorixBillingPopup.app/Contents/Resources/Temp/"

class IPPPrinterManager;

// Receiver of finished-job records (the manager's activityCallback). The
// record belongs to the receiver from the call on; the result is not used.
typedef int (*ActivityCallback)(activity_process_t* record);

// Called by processCompletedJob once a job's document is on disk as a draft
// and before it is published under its final name: records the job as
// written, durably. False when it could not: the document is then not
// published and the job is tried again later.
typedef bool (*DocumentCommit)(int jobId);

// Whether the job is of a job history the scheduler has lost since it was
// found: its id may name a later job there now.
typedef bool (*LostHistoryCheck)(int jobId);

// Results of processCompletedJob. The job is handled (its document written,
// or left out on purpose) at kJobHandled; every other result asks for
// another attempt later.
enum CompletedJobResult {
    kJobHandled = 0,
    kJobNoConnection = -1,   // the scheduler could not be reached
    kJobNoResponse = -2,     // Get-Job-Attributes brought no response
    kJobErrorStatus = -3,    // the scheduler answered with an error
    kJobNotSaved = -4,       // the document could not be written or recorded
    kJobNoSpoolCopy = -5,    // CUPS has the job's data but no whole copy could be made
};

// Replaces processCompletedJob on the in-place path (no activityCallback),
// for tests that watch the hand-over itself; null restores the default.
typedef int (*CompletedJobProcessor)(IPPPrinterManager* manager, activity_process_t* record,
                                     http_t* connection);
void setCompletedJobProcessor(CompletedJobProcessor processor);

// Percent-encodes a queue name for use inside a URI or an IPP resource path.
// False (output empty) when the result would not fit outSize bytes.
bool encodeQueueName(const char* queue, char* out, size_t outSize);
// "ipp://localhost:631/printers/<encoded queue>" into out (outSize bytes).
// False, with a log line and out empty, when it does not fit.
bool makePrinterUri(const char* queue, char* out, size_t outSize);

// Copies the first data file of a job into the Temp folder without comparing
// sizes; returns 1. Nothing calls it.
int copySpoolFile(int jobId);

class IPPPrinterManager {
public:
    IPPPrinterManager(const char* computerName, const char* serverAddress);
    ~IPPPrinterManager();

    // --- CUPS printer list (IPPPrinterList.cpp) and job detection (IPPJobDetection.cpp) ---

    // One record per CUPS queue into printers (QUORIX_MAX_PRINTERS entries);
    // the count, -1 when the scheduler cannot be reached, -2 without response.
    int getPrinterList(printer_t* printers);
    // The queue name of a device name "\\\\host\\queue" (outSize 255).
    void getCUPSName(const char* deviceName, char* cupsName);
    // Highest job id CUPS lists (and its queue into printer->cupsName), or -1.
    static int procJobs(printer_t* printer);
    // Hands every new finished job of the printer over (handOver true) or takes
    // the listed jobs as known (false). useCupsJobList picks checkJobsLocal.
    // waiting: the printer's unfinished jobs below its lastJobId, read and
    // kept up to date (none kept when null).
    int checkJobs(printer_t* printer, const char* extra, bool handOver, bool useCupsJobList,
                  WaitingJobList* waiting = nullptr);
    int checkJobsLocal(printer_t* printer, const char* extra, bool handOver, WaitingJobList* waiting = nullptr);
    int checkJobsHttp(printer_t* printer, const char* extra, bool handOver, WaitingJobList* waiting = nullptr);
    // The same check over a job list already read for the whole pass (no
    // request of its own). useCupsJobList only picks the log lines' form.
    // -2 when the list is not complete.
    int checkListedJobs(printer_t* printer, const CupsJobList& list, const char* extra, bool handOver,
                        bool useCupsJobList, WaitingJobList* waiting);
    static bool controlPrinter(const char* queue, bool hold);
    static bool controlJob(int jobId, bool hold);
    void print_attr(ipp_attribute_t* attr);

    // --- Spool file copies (IPPSpoolCopy.cpp) ---

    // Copies every data file of the job whose Temp copy differs in size.
    // True when the Temp folder holds the first document number that has no
    // spool file.
    static bool copySpoolFile(int jobId);
    // Copies one data file of the job from a descriptor opened on it while
    // CUPS still had it (unless a copy of its size is there). False when
    // the copy could not be made.
    static bool copySpoolDocument(int jobId, int document, int fd);
    // Whether the Temp folder holds a whole copy of every data file CUPS
    // has for the job (NoSpoolFiles: CUPS has none, nothing to copy).
    enum class SpoolCopyState { Complete, Incomplete, NoSpoolFiles };
    static SpoolCopyState spoolCopyState(int jobId);
    // A job of a tracked printer whose data was copied into the Temp folder.
    struct CopiedJob {
        std::string device;  // the printer's name
        int jobId;
    };
    // Copies the data files of every listed job of a tracked printer of the
    // list with an id above that printer's lastJobId (jobs at or below it
    // were handled already and are never copied again), and keeps the job's
    // attributes beside them (keepJobAttributes) while CUPS has it; an
    // aborted job's copies are deleted instead. Returns the jobs copied.
    static std::vector<CopiedJob> copyListedSpoolFiles(const printer_t* printers, int printerCount,
                                                       const CupsJobList& list);
    // Deletes every copy of the job's documents in the Temp folder, however
    // many documents the job had, and its kept attributes.
    static void deleteSpoolCopies(int jobId);

    // The job's whole attribute set as CUPS gives it, kept in the Temp
    // folder (root's alone) so that its document can be written after CUPS
    // has forgotten the job. False when CUPS does not answer or the file
    // cannot be written.
    static bool keepJobAttributes(int jobId);
    // Keeps the attribute set given (a fetchJobAttributes answer) the same
    // way. Attributes kept once the job ended are not replaced by an answer
    // from before its end, nor attributes of one job by those of another
    // (another uuid) under the same id: false then.
    static bool keepJobAttributes(int jobId, ipp_t* attributes);
    // The job's whole attribute set from CUPS (ippDelete it), over the
    // connection given or a new one; null when CUPS does not answer or does
    // not know the job.
    static ipp_t* fetchJobAttributes(int jobId, http_t* connection = nullptr);
    // The same for several jobs (by job id; ippDelete each), in one request
    // for ids close together where CUPS can answer it whole: jobs CUPS does
    // not know are missing. Empty when CUPS does not answer.
    static std::map<int, ipp_t*> fetchJobsAttributes(const std::vector<int>& jobIds, http_t* connection);
    // Merges how the job ended, as CUPS's events told it, into its kept
    // attributes (job-state, job-state-reasons, job-impressions-completed,
    // time-at-completed, and time-at-processing as far as the events show
    // it), so that a job CUPS purged before it was asked for is judged by
    // its real end. Only into attributes kept before the job ended, and only
    // when the event is of the job kept (created when it was). False when
    // nothing was merged.
    static bool keepJobEnd(const JobEndEvents::JobEnd& end);
    // The kept attributes (ippDelete them), or null when none are kept.
    static ipp_t* readKeptJobAttributes(int jobId);
    // The "job-state" of the kept attributes; 0 when none are kept.
    static int keptJobState(int jobId);
    // The "job-uuid" of the kept attributes; empty when none are kept.
    static std::string keptJobUuid(int jobId);
    static std::string keptAttributesPath(int jobId);

    // --- Completed-job processing (CompletedJobProcessing.cpp) ---
    // A CompletedJobResult. Every copy of the job's documents in the Temp
    // folder is deleted once the job is handled (debug mode aside).
    int processCompletedJob(activity_process_t* completedJob, http_t* connection);

    // --- Job paper size and creation date (IPPJobMedia.cpp) ---
    bool getMatchingPapersize(const char* sizeName, int* width, int* length);
    // "%d/%d/%d %d:%d:%d" of creationTime in local time into out.
    static void formatJobDate(time_t creationTime, char* out, size_t outSize);
    // Paper size in tenths of a millimetre from the job's "Media" and "media".
    void jobPaperSize(const char* mediaOption, const char* media, int* width, int* length);

    // --- Activity document (ActivityDocument.cpp) ---
    // Writes the document and publishes it (writeActivityDraft, then
    // publishActivityDraft).
    bool saveActivityFile(int jobId, char* text);
    // Writes the document durably under a name the uploader never takes.
    // False when it could not be written whole (errno tells why).
    static bool writeActivityDraft(int jobId, const char* text);
    // Renames the job's draft into place, never over a document: as
    // activity_<id>.xml, or when that name is taken (CUPS gave the id again
    // while a document of the same id waits to be uploaded) as the first
    // free activity_<id>_<n>.xml. False when that failed; errno ENOENT
    // means there is no draft.
    static bool publishActivityDraft(int jobId);
    // Deletes the job's draft.
    static void discardActivityDraft(int jobId);
    int postActivity(char* text);

    // --- CUPS job report (IPPJobReport.cpp) ---
    // The CSV report of every job, or "ERR_IPP_CONNECT" / "ERR_IPP_REQUEST".
    std::string getJobList();

    // --- Spool page counting (written elsewhere) ---
    int parseSpoolFile(const char* path, APDFInfo* info, job_addl_info_t* addl);
    int processSpoolFilePages(const char* path, job_addl_info_t* addl);

    // --- Device configuration file (written with the printer monitor) ---
    int getTrackingPrinterList(printer_t* out);
    // Calls visit for each device getTrackingPrinterList would list, in the
    // same order and with the same limit, without an array of records; the
    // number visited. visit runs while the parsed-file cache is locked: it must
    // not read preferences or change the device configuration.
    int forEachTrackingDevice(const std::function<void(const printer_t&)>& visit);
    bool setDeviceTracking(const char* deviceName, bool tracking, bool remove);
    bool addTrackingDevices(const char* xml);
    char* generatePrinterSyncXML(printer_t* records, int recordCount);
    std::string generatePrinterXML(printer_t* records, int recordCount);
    int deleteTrackingDevice(const char* deviceName);
    void setCupsFlags();

    char computerName[256];
    char serverAddress[256];
    int8_t serverPort;
    PaperSizeList* paperSizes;
    int32_t processingCount;
    ActivityCallback activityCallback;
    // Used by processCompletedJob between the draft and its publication;
    // none publishes at once.
    DocumentCommit documentCommit;
    // Used by processCompletedJob: a job of a lost history is written from
    // what was kept of it alone. None: every job is CUPS's while it knows it.
    LostHistoryCheck ofLostHistory;

    // Hands one finished job over (callback or in place); the record is
    // built from printer as it is now.
    void handOverJob(const printer_t* printer, int jobId, const char* jobUri, const char* extra,
                     http_t* connection);
};
