// What a job printed on a queue whose jobs go through the print system's
// filters (a queue with a PPD): the pages as the filters laid them out
// (pages per sheet, page selection), the banner sheets, the paper, whether
// the printer can print colour at all, and the scheduler's own count of the
// printed sides as the least the job is billed.
//
//  - JobLayoutAttributes: the job attributes that say how it was laid out,
//    where it printed and what the scheduler counted.
//  - QueueDriver: the facts of the queue's PPD (none for a queue without
//    one, whose jobs reach the printer as sent).
//  - PrintedLayout: measures one document as printed, through the queue's
//    own filter chain (PrintFilterChain, confined like the document kit) and
//    the document kit, when the job's options change the layout or the kit
//    cannot read the document (images, text).
//
// Used by the completed-job processing, on the thread that processes
// finished jobs, one job at a time. The parsed PPDs are kept for the life of
// the process and shared by the jobs of a queue (the cache takes a lock; a
// parsed PPD is only read).
#pragma once

#include <cups/cups.h>
#include <cups/ppd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

struct APDFInfo;

class JobLayoutAttributes {
public:
    // Takes one attribute of the job's Get-Job-Attributes response.
    void take(ipp_attribute_t* attr);

    // The job's data goes to the printer as sent, past any filter.
    bool sentRaw() const;
    // Pages per sheet, page ranges or a page set change what is printed.
    bool changesLayout() const;
    // Page ranges or a page set choose which pages print.
    bool selectsPages() const;
    // The options handed to the filter chain (layout, paper, and how text
    // and images are set on the page).
    std::vector<std::pair<std::string, std::string>> filterOptions() const;
    // Banner sheets the job asked for: before its documents, after them.
    bool startBanner() const { return sheetWanted(startSheet_); }
    bool endBanner() const { return sheetWanted(endSheet_); }
    // Cancelled or aborted.
    bool stopped() const { return state_ == IPP_JSTATE_CANCELED || state_ == IPP_JSTATE_ABORTED; }
    // Why a stopped job printed nothing, or null when it may have printed.
    const char* whyNothingPrinted(bool throughFilters) const;

    // The queue's name from the job's printer URI, else from the given
    // printer URI; empty when neither names one.
    std::string queueName(const char* printerUri) const;
    // The paper the job asked for by name (media, else PageSize, else
    // Media); empty when none.
    const std::string& paperName() const {
        return !media_.empty() ? media_ : !pageSize_.empty() ? pageSize_ : mediaOption_;
    }
    // The scheduler's count of printed sides; -1 when it has none.
    int impressions() const { return impressions_; }
    // Of those, the sides of one copy: the scheduler counts every copy the
    // filters or the printer made. -1 when it has no count.
    int impressionsOfOneCopy() const {
        return impressions_ > 0 && copies_ > 1 ? impressions_ / copies_ + (impressions_ % copies_ != 0) : impressions_;
    }
    // The last colour-model attribute (ColorModel, CNColorMode, *EFColorMode).
    const std::string& colourModelName() const { return colourModelName_; }
    const std::string& colourModel() const { return colourModel_; }
    // The driver's own two-sided option (Duplex) as the job set it.
    const std::string& duplexOption() const { return duplexOption_; }
    // print-color-mode asks for monochrome.
    bool asksMonochrome() const { return printColourMode_ == "monochrome"; }
    // The job names that option itself (whatever its value).
    bool namesOption(const std::string& option) const;
    // The driver's Resolution choice the job named; empty when none.
    const std::string& resolutionOption() const { return resolutionOption_; }

private:
    static bool sheetWanted(const std::string& sheet) { return !sheet.empty() && sheet != "none"; }

    int state_ = 0;
    int timeAtProcessing_ = 0;
    int impressions_ = -1;
    int copies_ = 1;
    int numberUp_ = 1;
    bool fitToPage_ = false;
    std::string startSheet_, endSheet_;
    std::string numberUpLayout_, pageRanges_, pageSet_, orientation_;
    std::string printerUri_, documentFormat_, media_, pageSize_, mediaOption_;
    std::string colourModelName_, colourModel_;
    std::string printColourMode_, duplexOption_;
    std::string resolutionOption_;
    // The text and image options that change how many pages print, as
    // handed to the filter chain.
    std::vector<std::pair<std::string, std::string>> formatOptions_;
    std::vector<std::string> greyOptionsNamed_;
};

// The parsed PPD of one queue and its text, shared by the jobs of that
// queue while it is unchanged.
struct DriverDescription;

class QueueDriver {
public:
    // Reads the queue's PPD from the scheduler; a queue without one (or an
    // empty name) leaves the driver without filters. A queue's PPD is asked
    // for again only when it was last checked some seconds ago, and then
    // fetched only when it changed, so that a job costs no request of its
    // own.
    bool load(http_t* connection, const std::string& queue);

    bool hasFilters() const { return description_ != nullptr; }
    // False only when the PPD says the printer cannot print colour.
    bool colourDevice() const;
    // The size of the named paper, or of the queue's default paper when the
    // name is empty, in tenths of a millimetre; false when the PPD has none.
    bool paperSize(const std::string& name, int* width, int* length) const;
    // The PPD has the option (its name without a leading '*') with that choice.
    bool hasChoice(const std::string& option, const std::string& choice) const;
    // The printer interprets PostScript itself (a PostScript printer: the
    // PPD names no filter of its own). False without filters.
    bool postScriptPrinter() const;
    // The printer prints on both sides: its PPD has a two-sided choice that
    // the options installed on the queue (a duplex unit set to not
    // installed) do not rule out. False without filters.
    bool printsTwoSided() const;
    // The option and choice the scheduler sets for a job that asks for
    // print-color-mode monochrome, as it derives them from the PPD; false
    // when the PPD has none (its driver then prints such a job as sent).
    bool greyChoice(std::string* option, std::string* choice) const;
    // The scheduler runs a PostScript document through its own interpreter
    // into PDF (the gstopdf filter) before anything else on this queue, as
    // the queue's filter listing says; false when it hands PostScript to a
    // PostScript printer (pstops), renders it another way, or the listing
    // failed. Learnt once per PPD.
    bool interpretsPostScriptToPdf() const;
    // The PPD's text, open for reading (its own offset is not used); -1
    // without filters.
    int ppdFd() const;
    // The resolution in dots per inch the printer prints the job at: the
    // driver's Resolution choice the job asked for, else the PPD's default
    // (the larger of its two figures when they differ); 0 without filters
    // or when the PPD names none.
    int resolution(const JobLayoutAttributes& job) const;

private:
    std::shared_ptr<const DriverDescription> description_;
};

class PrintedLayout {
public:
    PrintedLayout(const QueueDriver& driver, const JobLayoutAttributes& job) : driver_(driver), job_(job) {}

    // The job prints in grey: it asks for monochrome and the scheduler
    // turns that into the driver's grey choice (the job names no other).
    bool printsGrey() const;
    // The printer itself interprets the document as it is: a PostScript
    // document, not laid out anew, on a PostScript printer's queue. Its
    // page device requests then reach the printer.
    bool printerInterpretsDocument(const char* path) const;
    // The job set the driver's two-sided option to a two-sided choice the
    // driver has.
    bool twoSidedByDriverOption() const;
    // The job's pages are what the queue's filters made of them.
    bool applies() const { return driver_.hasFilters() && !job_.sentRaw(); }
    // The document is measured through the filter chain: the job's options
    // change its layout, the kit cannot read it, or the kit would measure
    // it (colour) by running it as a program (PostScript) on a queue whose
    // scheduler interprets PostScript itself into PDF, so that the program
    // runs in the very interpreter and settings it runs in at the printer,
    // and nothing of the measurement shows to it. (Pages counted without
    // colour come from the document's text, which runs nothing.)
    bool needsFilters(const char* path, bool colour) const;
    // Measures the document as printed, for one copy: pages, colour sides
    // (when colour is on) and the size of the first printed side into info,
    // with the document's author and creator comments when
    // info->collectDocInfo is set;
    // 0 pages (and no size) when the job's page selection left the filters
    // no page at all (page ranges past the document's end). 0 on success
    // (the copy is then deleted unless keep); -1 when the chain or the kit
    // failed (the copy stays). When the chain failed midway, and
    // printedBeforeFailing is given, it receives the measure of the pages
    // the chain printed until then (0 pages when none), which the scheduler
    // prints too.
    int measure(const char* path, bool colour, bool keep, APDFInfo* info,
                APDFInfo* printedBeforeFailing = nullptr) const;

private:
    const QueueDriver& driver_;
    const JobLayoutAttributes& job_;
};

// A banner sheet the scheduler made for the job: its spool data is the
// banner description ("#PDF-BANNER" or "#CUPS-BANNER"), not a document.
bool isBannerDocument(const char* path);
