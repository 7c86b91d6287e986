// PDFProcessor: the one caller of the document kit (psi_pagecount.h). Runs
// the kit over one spool copy (over its decompressed content when the copy
// holds gzip data, see GzipSpoolFile) and turns its findings into an
// APDFInfo. An image, which the kit does not read, is measured by its header
// (ImageDocument).
//
// No instance data: make one per call. g_etcPath is written once, on the
// thread that processes finished jobs, while it is still empty.
#pragma once

// What the document kit found in one spool copy. The caller zeroes it and
// sets collectDocInfo; ProcessFile fills the rest.
struct APDFInfo {
    int width;           // tenths of a millimetre, 0 when no size was found
    int length;          // tenths of a millimetre, 0 when no size was found
    int copies;          // copies the document asks for
    int pages;           // pages in the document
    int colorPages;      // colour pages, multiplied by copies
    int collectDocInfo;  // non-zero: read the comments below
    int maxCopies;       // set by the caller: the scheduler's bound on copies (0: its default)
    bool duplex;         // the document asks for two-sided printing
    char title[256];
    char author[256];        // "For" or "Author"
    char creator[256];
    char creationDate[256];  // at most 64 characters
    char producer[256];      // "TargetDevice" or "Producer"
};

class PDFProcessor {
public:
    // 0 when the kit measured the file and info is filled; -1 when the kit
    // failed (info is then left as given).
    int ProcessFile(const char* path, APDFInfo* info);
    // Remembers the working directory in g_etcPath when it is empty.
    void InitLib();

    static char g_etcPath[256];
};

// Character output callback of the kit's kind: channel 1 to standard output,
// other non-zero channels to standard error; a negative ch flushes.
int stdiocb(int channel, void* context, int ch);
