// The rules that settle a job's bill, as plain functions of their inputs
// (no scheduler, no files, no document kit): copies, sheets, colour and
// two-sided sheets from the job's attributes, what the kit measured and
// what the scheduler counted; and the paper the job printed on from its
// media names, the queue's driver and the document.
//
// Stateless; any thread.
#pragma once

namespace billrules {

// The figures of one job: copies, sheets of one copy, colour sheets of all
// copies, sheets printed on both sides.
struct JobFigures {
    int copies;
    int sheets;
    int colorSheets;
    int duplexCount;
};

// What reconcile settles a job's figures from. -1 where absent.
struct CountsToReconcile {
    int macCopies = -1;   // the print dialog's copies
    int macSides = -1;    // the print dialog's printed sides
    long long copies = -1;
    long long sheets = -1;
    long long pageCount = -1;    // pages measured in the job's data
    long long colorSheets = -1;
    bool colourHasCopies = false;  // colorSheets already counts the copies
    bool twoSided = false;
    int maxCopies = 0;    // the scheduler's bound on copies (0: its default)
};

// Reconciles copies, sheets, colour and two-sided sheets. Worked out in 64
// bits: counts a document declares can be absurd. Copies are held to the
// scheduler's bound and copies x sheets to a count.
JobFigures reconcile(const CountsToReconcile& counts);

// The bill of a job that went through the queue's filters, settled with
// what the scheduler counted (impressions, -1 when it has none): a stopped
// job is billed the sides the scheduler counted; any other job at least
// those. Banners are one black sheet each, of the job rather than of a copy.
void settlePrintedBill(bool stopped, int impressions, int banners, bool twoSided, JobFigures* figures);

// Holds copies to the scheduler's bound (0: its default), copies x sheets
// to a count, and colour and two-sided sheets to the sheets printed.
void boundFigures(int maxCopies, JobFigures* figures);

// A paper size in tenths of a millimetre; 0 x 0 when unknown.
struct PaperSize {
    int width = 0;
    int length = 0;
    bool known() const { return width > 0 && length > 0; }
};

// What the paper of a job is settled from.
struct PaperFacts {
    // The job's media names by the naming rules (may be partial or 0 x 0).
    PaperSize fromNames;
    // The job's "Media" names a custom size ("w*h").
    bool customSize = false;
    // The job names a paper at all (media, PageSize or Media).
    bool namesPaper = false;
    // The named paper as the standard sizes or the queue's driver know it.
    PaperSize named;
    // The queue's default paper (its driver's, else the scheduler's
    // media-default for the queue).
    PaperSize queueDefault;
    // The page size of the document as the kit printed it, given
    // printerPaper() as the paper of a document that asks for none.
    PaperSize measured;
    // The queue's filters print the job (a driver queue, not sent raw).
    bool throughFilters = false;
    // The printer interprets the document itself (PostScript on a
    // PostScript printer's queue).
    bool printerInterprets = false;
};

// The paper the printer takes for a document that asks for none: the one
// the job named, else the queue's default.
PaperSize printerPaper(const PaperFacts& facts);

// The paper the job printed on. Where the queue's driver sets the paper,
// the job's, else the queue's default; where the printer interprets the
// document (a PostScript printer, a raw queue or raw job), what the
// document asked for where the job names none, else the printer's paper.
PaperSize billedPaper(const PaperFacts& facts);

}  // namespace billrules
