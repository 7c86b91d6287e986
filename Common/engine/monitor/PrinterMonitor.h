// PrinterMonitor: the tracking daemon's list of printers (from the device
// configuration file, with each printer's tracked flag and last handled job),
// the standard paper sizes, and the client's conversation with the tracking
// server (registration, device synchronisation, paper-size download).
//
// Owns: the fixed array of QUORIX_MAX_PRINTERS printer records and the
// papersize_t records of paperSizes, which it frees at destruction. Every
// IPPPrinterManager it makes lives for one operation.
//
// Thread safety: only the thread that runs the tracking loop calls its
// operations; it takes no lock. paperSizes is read by the activity processor
// thread through the records handed over; it is filled before the first job
// check and not changed afterwards, so those reads need no lock.
#pragma once

#include <string>
#include <vector>

#include "DeviceConfigFile.h"
#include "IPPPrinterManager.h"
#include "PrinterTypes.h"

#define QUORIX_PAPER_SIZES_FILE "/Applications/Quorix/PaperSizes.xml"

class PrinterMonitor {
public:
    PrinterMonitor(const char* computerName, const char* serverAddress, int serverPort, bool jobsReadCups);
    ~PrinterMonitor();
    PrinterMonitor(const PrinterMonitor&) = delete;
    PrinterMonitor& operator=(const PrinterMonitor&) = delete;

    void setServerInfo(const char* serverAddress, int serverPort);
    // All entries in use, or only the tracked ones.
    int getPrinterCount(bool trackedOnly);

    // Replaces the list by the device configuration file's devices and takes
    // the current jobs of every tracked one as handled. Always 0.
    int loadPrinters();
    // Checks every tracked printer for new finished jobs and hands them over.
    // A tracked printer whose jobs were never taken as handled (the scheduler
    // could not be reached then) gets that check instead: no job is handed
    // over before its position is known. 1 when some tracked printer has a
    // newer job still being processed. With a list, every check reads it
    // instead of asking CUPS.
    int monitor(const CupsJobList* list = nullptr);
    // Merges the device configuration file into the list when it changed
    // since the last look. Always 1.
    int verifyDeviceList();
    // The newest job id CUPS knows (plus one when lastId is -1). When that
    // job's queue is tracked and copy is set, copies its spool files;
    // *copied receives the copy's result (false when none was attempted).
    // With a list, the newest job is taken from it, and copy also copies
    // every new job of a tracked printer the list holds (copiedJobs, when
    // given, receives those jobs).
    int readMaxJobId(int lastId, bool copy, bool* copied, const CupsJobList* list = nullptr,
                     std::vector<IPPPrinterManager::CopiedJob>* copiedJobs = nullptr);
    // CUPS's job ids started again (its history was lost or replaced): a
    // tracked printer whose last handled job is above the newest job CUPS
    // lists, or whose last handled job's id CUPS lists for another job (new
    // jobs pushed the ids up to it before a pass saw them go back), starts
    // again from the list. Jobs created before knownUntil count as handled;
    // the later ones are new. A list that is empty or not complete changes
    // nothing. Returns the number of printers started again.
    int restartWhereIdsWentBack(const CupsJobList& list, long long knownUntil);
    bool isPrinterTracked(const char* cupsName);

    // Puts a saved position back into the tracked printer of that name: its
    // last handled job (with that job's creation time, 0 when not known) and
    // the unfinished jobs it waits for. The jobs of CUPS then count as
    // handled up to there, whatever was read at load. False when no tracked
    // printer has that name.
    bool resume(const char* name, int32_t lastJobId, const WaitingJobList& waiting, long long lastCreatedAt = 0,
                const std::string& lastUuid = "");
    // Whether the position of printers[index] is known: its jobs were taken
    // as handled, or a saved position was put back.
    bool positionKnown(int index) const { return jobsBaselined[index]; }
    // The unfinished jobs printers[index] waits for below its lastJobId.
    const WaitingJobList& waitingJobs(int index) const { return waiting[index]; }
    // When CUPS created the job at printers[index]'s lastJobId, as a job
    // list gave it: what tells that job from a later one under the same id.
    // 0 when not known.
    long long positionCreatedAt(int index) const;
    // The "job-uuid" of that job; empty when not known.
    std::string positionUuid(int index) const;
    // Hands a job of the tracked printer of that name over once more (a job
    // found before whose document is not written yet). False when no
    // tracked printer has that name.
    bool handOverAgain(const char* name, int jobId);

    // Standard paper sizes (PaperSizes.cpp).
    bool loadStandardPaperSizes();
    bool downloadStandardPaperSizes();

    // Tracking server registration and device synchronisation
    // (ServerRegistration.cpp).
    // The registration document; sentAddress, when given, receives the
    // address it announces.
    char* createRegisterRequest(bool registering, std::string* sentAddress = nullptr);
    bool registerClientTracking();
    bool unregisterClientTracking();
    bool verifyComputerInformation();
    int syncPrintersFromServer();

    printer_t printers[QUORIX_MAX_PRINTERS];
    int printerCount;
    char computerName[256];
    char serverAddress[256];
    int serverPort;
    // The address of the last registration the server accepted; empty
    // before the first.
    char registeredIp[32];
    // Modification time in whole seconds at the last look; -1 before the
    // first look and while the file is missing.
    int configMTime;
    PaperSizeList paperSizes;
    bool jobsReadCups;
    ActivityCallback activityCallback;
    // The full identity of the file version last looked at (seconds and
    // nanoseconds, inode, size): a change within one second is noticed too.
    DeviceConfigStamp configStamp;

private:
    // Takes the jobs CUPS lists for printers[index] now as handled and notes
    // whether that worked.
    void baselineJobCheck(IPPPrinterManager& manager, int index);
    // Whether the jobs of printers[i] were taken as handled since it was
    // last filled in or started being tracked. A reload leaves the
    // lastJobId of a tracked printer alone only when this is set, so that
    // neither a finished job nor the whole job history of a printer that
    // never had that check is taken for new.
    bool jobsBaselined[QUORIX_MAX_PRINTERS] = {};
    WaitingJobList waiting[QUORIX_MAX_PRINTERS];
    // The job a printer's lastJobId named when a job list last showed it.
    struct PositionJob {
        int32_t id = -1;
        long long createdAt = 0;  // 0: not known
        std::string uuid;         // empty: not known
    };
    PositionJob positionJob[QUORIX_MAX_PRINTERS];
    // Notes the identity (creation time and uuid) of printers[index]'s
    // position job from the list, unless that job's is known already.
    void notePosition(int index, const CupsJobList& list);
    // What tells the job CUPS lists under printers[index]'s lastJobId from
    // the one handled there, as a text for the log; empty when it is the
    // same job, or when that cannot be told.
    std::string replacedPositionJob(int index, const CupsJobList& list) const;
    // Forgets every position (the list was filled anew).
    void forgetPositions();
    // The first entry whose name equals name ignoring case, or null.
    printer_t* findByName(const char* name);
    bool sendRegistration(bool registering);
};
