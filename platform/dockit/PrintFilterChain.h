// PrintFilterChain: runs the print system's own filter chain (cupsfilter)
// over one document, for one queue's PPD and one job's layout options, and
// hands back the print-ready PDF it produced: the pages as the filters lay
// them out (pages per sheet, page selection, paper), before any printer
// language.
//
// The filters interpret the job's data, so the run is confined exactly like
// the document kit's interpreter (DocumentKitSandbox.h, ChildProcess.h): the
// kit's unprivileged identity (never root), no new privileges, a fresh
// private temporary folder as TMPDIR, a clean environment, time, CPU,
// memory and file-size limits, death with its parent, no shell. The filters
// see that folder where they see their temporary folder at the scheduler
// (RunFolder, SchedulerTempFolder.h): cupsfilter gives them none, so they
// are started through quorixfilter (beside our program), which adds it. The document
// and the PPD reach it as sealed in-memory copies on inherited descriptors,
// so it needs no access to our folders and cannot change either. The output
// lands in an in-memory file of bounded size.
//
// It also lists the filters the print system would run on a queue with a
// given PPD for data of a given type (cupsfilter --list-filters), run the
// same confined way, so that callers can tell which interpreter the queue
// puts a document through.
//
// Owns nothing beyond the run; every call is independent and may run on any
// thread.
#ifndef QUORIX_PRINT_FILTER_CHAIN_H
#define QUORIX_PRINT_FILTER_CHAIN_H

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace quorix {

struct FilterChainRequest {
    std::string program = "/usr/sbin/cupsfilter";
    int documentFd = -1;  // open for reading; the caller keeps it
    int ppdFd = -1;       // the queue's PPD, open for reading; the caller keeps it
    std::vector<std::pair<std::string, std::string>> options;  // name=value, as -o
    std::chrono::milliseconds timeLimit{60000};
    unsigned long long memoryLimit = 3072ull << 20;   // address space of each filter
    unsigned long long outputLimit = 512ull << 20;    // bytes of print-ready output
};

class PrintFilterChain {
public:
    // An in-memory file holding the print-ready PDF (the caller closes it;
    // empty or blank when the chain laid out no page), or -1 when the chain
    // failed, ran out of time or produced too much.
    //
    // With `failed` given, a chain that failed or ran out of time still
    // hands back what it printed until then, and *failed tells so: the
    // scheduler prints that much of a job whose filter fails midway. Not
    // when the process stops, or when the output was too much.
    static int run(const FilterChainRequest& request, bool* failed = nullptr);

    // The filters, in order, that a queue with this PPD (open for reading;
    // the caller keeps it) runs on data of the given MIME type up to the
    // printer, the PPD's own filters among them; empty when the listing
    // failed or named no filter.
    static std::vector<std::string> filtersFor(int ppdFd, const std::string& inputType,
                                               const std::string& program = "/usr/sbin/cupsfilter");

    // The program that starts each filter with the scheduler's temporary
    // folder (quorixfilter, else the one beside our own program); an empty
    // or missing one: the filters start without it. Any thread.
    static void useFilterStarter(const std::string& path);

    // Exposed for tests: the argument vectors of a run and of a listing.
    static std::vector<std::string> arguments(const FilterChainRequest& request);
    static std::vector<std::string> listingArguments(const std::string& program, const std::string& inputType);
};

}  // namespace quorix

#endif
