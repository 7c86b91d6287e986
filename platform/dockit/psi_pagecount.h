// Page-information kit: pages, colour pages, copies, duplex, page size and
// document comments of one PostScript or PDF file.
//
// Our own implementation for Linux. The measuring is done by Ghostscript
// (/usr/bin/gs), run as a sandboxed child process for every call (-dSAFER,
// an unprivileged account when the caller is root, a private temporary
// folder, resource limits, killed with the caller), either executed or
// forked from an interpreter started earlier (the kit server, see
// KitServer.h); nothing of the document is interpreted inside the calling
// process.
//
// Threads: every function may be called from any thread. One result record
// belongs to one thread at a time; different records may be measured
// concurrently. The settings functions take effect for calls started after
// them.
#ifndef QUORIX_PSI_PAGECOUNT_H
#define QUORIX_PSI_PAGECOUNT_H

#ifdef __cplusplus
extern "C" {
#endif

// Character output callback: channel 1 is normal output, 2 error output;
// a negative ch asks to flush the channel. The kit hands it the
// interpreter's diagnostic text (lines it does not understand), one
// character at a time, on channel 2. May be null.
typedef int (*psi_output_callback)(int channel, void* context, int ch);

// The result of one measurement. Zeroed by psi_pagecount_ex before it fills it.
typedef struct psi_pagecount_result {
    int pages;            // pages in the document (one copy)
    int colorPages;       // pages on which some area carries visible chroma
    int copies;           // copies the document asks for (1 when it asks for none,
                          // INT_MAX when it asks for more)
    int manualFeed;       // 1 when the document asks for manual feed
    int duplex;           // 1 when the document asks for two-sided printing
    double box[4];        // page box in inches: llx, lly, urx, ury (PDF: first
                          // page's MediaBox; PostScript: %%BoundingBox); all 0 if none
    char paperName[32];   // name of the page size ("A4", "Letter", ... or "Custom")
    double pageWidthPt;   // width in points of the size most pages have (the
                          // first of them; on a tie the size that came first),
                          // 0 when unknown
    double pageHeightPt;  // its height in points, 0 when unknown
    int dscCount;         // number of comment entries
    void* dscKeys;        // entry keys: reached only through the functions below
    void* dscValues;      // entry values: reached only through the functions below
} psi_pagecount_result;

// Measures the file at path, colour detection included. resourcePath is
// accepted for compatibility and never used to load anything (the
// interpreter's own installed resources are used). callback and context
// may be null. The pages printed before an interpreter error (or a quit)
// count as the document's pages; the error goes to the callback. So do the
// pages printed before the time limit ran out, or the pages the document
// announces (DSC %%Pages, a PDF's page count) where those are more, the
// colour of the pages not printed in time unknown. Returns 0 on success;
// non-zero when the file cannot be read, interpreted, or has no page (then
// nothing needs releasing):
//   1 the file cannot be opened, 2 the interpreter cannot be started,
//   3 the interpreter failed or found no page, 4 the time limit ran out
//   before the first page was printed.
int psi_pagecount_ex(char* path, psi_pagecount_result* result, char* resourcePath,
                     psi_output_callback callback, void* context);

// Same as psi_pagecount_ex without colour detection: nothing is rendered,
// colorPages is 0 and every other field is filled the same way. Much faster;
// used when colour detection is switched off.
int psi_pagecount_nocolor_ex(char* path, psi_pagecount_result* result, char* resourcePath,
                             psi_output_callback callback, void* context);

// Key and value of entry i; never null for 0 <= i < dscCount, null otherwise.
const char* psi_pagecount_GetNthKey(psi_pagecount_result* result, int i);
const char* psi_pagecount_GetNthValue(psi_pagecount_result* result, int i);

// Value of the entry with exactly this key, or null.
const char* psi_pagecount_FindValue(psi_pagecount_result* result, const char* key);

// Releases the entry lists of a successful measurement. Safe to call twice.
void psi_pagecount_Discard(psi_pagecount_result* result);

// Number of characters before the terminating zero (0 for null).
int rt_strlen(const char* text);

// Settings. Time limit of one interpreter run in seconds (default 60; values
// below 1 restore the default). Resolution of the render in dots per inch
// (default 72, range 8..600), used where no printer resolution is set; a
// file that begins "%PDF-" is rendered at 24 dpi, or at this resolution
// when it is lower. Chroma tolerance: a
// pixel is colour when max(R,G,B) - min(R,G,B) exceeds it (0..255 scale,
// default 20).
// Address-space cap of the interpreter in megabytes (default 3072; values
// below 64 restore the default). Interpreter program (default "/usr/bin/gs";
// null restores it).
void psi_pagecount_SetTimeLimit(int seconds);
void psi_pagecount_SetResolution(int dpi);
void psi_pagecount_SetChromaTolerance(int tolerance);
void psi_pagecount_SetMemoryLimit(int megabytes);
void psi_pagecount_SetInterpreter(const char* program);

// The resolution of the printer that prints what this thread measures next
// (dots per inch: above 600, 600; below 8, 0 among them, cleared). A
// program can read the resolution it is rendered at, so it is rendered at
// the printer's own: it then learns nothing a printer would not tell it.
// Applies to the calling thread only, until set again.
void psi_pagecount_SetPrinterResolution(int dpi);

// The paper of the printer that prints what this thread measures next, in
// points: a program prints on it until it asks for a page size of its own,
// as on a printer that starts every job on its default paper. Either side
// not above 0 (or beyond 100000 points) clears it (the interpreter's own
// default). Applies to the calling thread only, until set again.
void psi_pagecount_SetPrinterPaper(double widthPt, double heightPt);

#ifdef __cplusplus
}
#endif

#endif
