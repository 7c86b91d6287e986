// Measuring a job's spool copy without the document kit: the page count of
// a PostScript file (its %%Pages comment), of a PDF file (its page objects,
// compressed object streams included) or of plain text (its lines and form
// feeds), plus the document's author and creator on request. The IPPPrinterManager operations that use these
// (processSpoolFilePages, parseSpoolFile) live in SpoolPageCounting.cpp; both
// measure a gzip-compressed copy by its decompressed content (GzipSpoolFile).
// Every pass over the file is linear in its size.
//
// Stateless; any thread may call.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>
#include <cstddef>

// What page counting reads from a copy besides the count. The caller zeroes
// it and sets collectDocInfo; the texts are only replaced, never cleared.
struct job_addl_info_t {
    char creator[255];   // %%Creator of PostScript, Creator of PDF
    char author[255];    // %%For of PostScript, Author of PDF
    bool collectDocInfo;
};

class IPPPrinterManager;
struct APDFInfo;

// What the spool copies of one job in the Temp folder measured together.
struct JobSpoolMeasurement {
    bool byKit = false;    // the document kit measured one document at least
    int pages = -1;        // of all documents; -1 when there was no copy to count
    int colourPages = 0;   // of the documents the kit measured (with their copies)
    int width = 0;         // the paper most pages the kit measured were printed
    int length = 0;        // on, tenths of a millimetre (0 when none)
};

// How one document of a job is measured: by the document kit (measure: 0
// on success, info filled) and, where the kit cannot or colour detection is
// off, by its page count (count: -1 when it has none).
struct DocumentMeasures {
    std::function<int(const std::string& path, APDFInfo* info, job_addl_info_t* addl)> measure;
    std::function<int(const std::string& path, job_addl_info_t* addl)> count;
};

// Measures the given spool copies of one job (a missing one is passed
// over), each one on its own: through how.measure when colour detection is
// on, else or where that fails through how.count, which fills addl. A
// document the kit cannot read changes nothing of how the others are
// measured. info receives the findings of the first document the kit
// measured (its comments when info->collectDocInfo is set); the caller
// zeroes both records. Logs the steps as completed-job processing does.
JobSpoolMeasurement measureJobSpoolCopies(const std::vector<std::string>& documents, const DocumentMeasures& how,
                                          bool colourDetection, APDFInfo* info, job_addl_info_t* addl);

// Size of the file in bytes, -1 when its status cannot be read.
int GetSpoolFileSize(const char* path);

// First occurrence of needle at or after text that lies wholly inside the
// buffer [base, base + size); null when none or text is outside the buffer.
const char* __strstr(const char* text, const char* needle, const char* base, long size);
// First occurrence of needle starting within the first n characters of text.
const char* __strnstr(const char* text, const char* needle, unsigned long n);
// Copies src up to delim (or its end, or size - 1 characters) into dst,
// leaving out leading blanks.
void readTillChar(char* src, char delim, char* dst, int size);

// What reading a PDF's compressed object streams may spend on one file:
// bytes of decompressed content and time. A file that needs more is counted
// without them (and logged), so that a crafted file holds up the next job by
// no more than this, well within the document kit's own time limit.
struct PageCountBudget {
    size_t expandedBytes;
    std::chrono::milliseconds time;
    static PageCountBudget standard();  // 64 MiB, 5 s
};

// Lines a printer puts on one page of plain text.
constexpr int kTextLinesPerPage = 60;

// The pages plain text fills on a printer: kTextLinesPerPage lines to a
// page, a form feed ending a page early (INT_MAX at most).
int countTextPages(const char* data, size_t size);

// The page count and comments of a buffer holding a whole spool file, as
// processSpoolFilePages reads them (0 when no count is found, INT_MAX at
// most). creator and author are written only when found and collect is true.
int countSpoolPages(const char* data, size_t size, bool collect, char* creator, char* author,
                    const PageCountBudget& budget = PageCountBudget::standard());
