// The plain records of the print tracking engine: one CUPS queue or tracked
// device (printer_t), one standard paper size (papersize_t) and one finished
// print job on its way to an activity document (activity_process_t).
//
// The records own nothing but their own bytes. printer_t lists are fixed
// arrays of QUORIX_MAX_PRINTERS entries owned by the caller. A
// papersize_t is owned by the printer monitor's PaperSizeList; every other
// holder only points to that list. An activity_process_t is allocated by a
// job check with newActivityRecord() and freed by whoever receives it with
// freeActivityRecord().
//
// Thread safety: none of their own. A printer_t belongs to the thread of its
// owner; an activity_process_t is filled completely before it is handed to
// another thread and never touched by the sender afterwards; the paper-size
// list is not changed while records point to it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

// Bound of every list of printer_t records.
#define QUORIX_MAX_PRINTERS 100

struct papersize_t {
    char name[64];  // empty when the paper-size file gives none
    int width;      // tenths of a millimetre, 0 when not given
    int length;     // tenths of a millimetre, 0 when not given
    bool active;    // the size may be matched
};

// The standard paper sizes: owned by the printer monitor, handed on by pointer.
typedef std::vector<papersize_t*> PaperSizeList;

struct printer_t {
    char name[255];        // "\\\\computer\\queue" for a CUPS queue, NAME for a configured device
    char printerUri[255];  // "ipp://localhost:631/printers/<queue>" (queue name percent-encoded)
    char deviceId[64];     // the tracking server's id; empty for a queue read from CUPS
    char cupsName[255];    // the CUPS queue name
    int32_t lastJobId;     // highest CUPS job id already handled; -1 means none
    bool tracked;
    char deviceUri[255];   // "device-uri"
    char makeModel[255];   // "printer-make-and-model"
    char location[255];    // "printer-location"
    char info[255];        // "printer-info"
    int32_t processFlags;  // PROCESSFLAGS; bit 4 counts no colour sheets
};

// A printer's jobs with an id at or below its lastJobId that were not
// finished when a later job of the queue moved lastJobId past them. They
// are handed over once they finish and then leave the list. Kept beside the
// printer's record by its owner; managed by the job checks only.
typedef std::vector<int32_t> WaitingJobList;

struct activity_process_t {
    printer_t printer;         // the printer's record before its lastJobId moved to this job
    PaperSizeList* paperSizes; // not owned; may be null
    int32_t jobId;
    char jobUri[255];          // empty when the job check had none
    char extra[255];           // the job check's extra text, empty when none
    char computerName[255];
};

// Zero-filled record for one finished job; null only when memory runs out.
inline activity_process_t* newActivityRecord() {
    return static_cast<activity_process_t*>(calloc(1, sizeof(activity_process_t)));
}
inline void freeActivityRecord(activity_process_t* record) { free(record); }
