// What a job printed on a queue with filters: see JobLayout.h.
#include "JobLayout.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <map>
#include <mutex>
#include <cstdio>
#include <cstring>

#include "CountArithmetic.h"
#include "JobAttributeRules.h"
#include "PDFProcessor.h"
#include "PrintFilterChain.h"
#include "SpoolPageCounting.h"
#include "psi_pagecount.h"

// The PPD interface is marked deprecated in CUPS 2.4 and is still the one
// way to read a queue's driver description.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

const char* textOf(ipp_attribute_t* attr) {
    switch (ippGetValueTag(attr)) {
    case IPP_TAG_KEYWORD:
    case IPP_TAG_NAME:
    case IPP_TAG_TEXT:
    case IPP_TAG_URI:
    case IPP_TAG_MIMETYPE:
        return ippGetString(attr, 0, nullptr);
    default:
        return nullptr;
    }
}

std::string rangesOf(ipp_attribute_t* attr) {
    std::string text;
    if (ippGetValueTag(attr) == IPP_TAG_RANGE) {
        for (int i = 0; i < ippGetCount(attr); ++i) {
            int upper = 0;
            int lower = ippGetRange(attr, i, &upper);
            if (!text.empty()) text += ",";
            text += std::to_string(lower) + "-" + std::to_string(upper);
        }
    } else if (const char* t = textOf(attr)) {
        text = t;
    }
    return text;
}

// Dots per inch of a PPD resolution choice ("300dpi", "600x300dpi",
// "118dpcm"): the larger figure; 0 when it is not one.
int dotsPerInch(const std::string& choice) {
    int x = 0, y = 0;
    char unit[8] = "";
    if (std::sscanf(choice.c_str(), "%dx%d%7s", &x, &y, unit) != 3) {
        y = 0;
        if (std::sscanf(choice.c_str(), "%d%7s", &x, unit) != 2) return 0;
    }
    int dpi = std::max(x, y);
    if (strcmp(unit, "dpcm") == 0) dpi = static_cast<int>(dpi * 2.54 + 0.5);
    else if (strcmp(unit, "dpi") != 0) return 0;
    return dpi > 0 && dpi <= 100000 ? dpi : 0;
}

// Only digits, ranges and commas go to the filters as page ranges.
bool plainRanges(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789-,") == std::string::npos;
}

bool plainWord(const std::string& text) {
    if (text.empty() || text.size() > 64) return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.'))
            return false;
    return true;
}

// Tenths of a millimetre from points, truncated as the kit does.
int tenthsOfMillimetre(float points) { return static_cast<int>(static_cast<double>(points) / 72.0 * 254.0); }

// Reads the first bytes of a file.
std::string headOf(const char* path, size_t size) {
    std::string head(size, '\0');
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    ssize_t got = pread(fd, &head[0], size, 0);
    close(fd);
    head.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return head;
}

// PDF, PostScript or compressed data: what the document kit reads itself.
bool kitReadable(const char* path) {
    std::string head = headOf(path, 1024);
    if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0x1f && static_cast<unsigned char>(head[1]) == 0x8b)
        return true;
    if (head.compare(0, 2, "%!") == 0 || head.compare(0, 5, "\x04%!PS") == 0) return true;
    return head.find("%PDF-") != std::string::npos;
}

// What the kit runs as a program: PostScript, or data that names itself PDF
// somewhere in its first kilobyte without beginning as one (the
// interpreter takes only a file that begins "%PDF-" for PDF). Compressed
// data is not: the scheduler hands it to its PostScript interpreter still
// compressed, which fails on it and prints nothing.
bool kitRunsAsProgram(const char* path) {
    std::string head = headOf(path, 1024);
    if (head.compare(0, 5, "%PDF-") == 0) return false;
    if (head.compare(0, 2, "%!") == 0 || head.compare(0, 3, "\x04%!") == 0) return true;
    return head.find("%PDF-") != std::string::npos;
}

// The options of the text and image filters that change how many pages a
// document takes (characters and lines per inch, columns, margins, the
// pretty-print header, the image's size on the paper).
const char* const kFormatOptions[] = {"cpi",        "lpi",       "columns", "page-left", "page-right",
                                      "page-top",   "page-bottom", "prettyprint", "wrap", "scaling",
                                      "ppi",        "natural-scaling", "position", "print-scaling"};

// The value of a format option as the filters read it; empty when it is not
// a plain number, word or truth value.
std::string formatValue(ipp_attribute_t* attr) {
    switch (ippGetValueTag(attr)) {
    case IPP_TAG_INTEGER:
        return ippGetInteger(attr, 0) > 0 ? std::to_string(ippGetInteger(attr, 0)) : std::string();
    case IPP_TAG_BOOLEAN:
        return ippGetBoolean(attr, 0) ? "true" : "false";
    default: {
        const char* text = textOf(attr);
        return text && plainWord(text) ? text : std::string();
    }
    }
}

// The options the scheduler may set for a job that asks for monochrome, with
// their grey choice, in the order it looks for them in a PPD.
const std::pair<const char*, const char*> kGreyChoices[] = {
    {"ColorModel", "Gray"}, {"HPColorMode", "grayscale"}, {"BRMonoColor", "Mono"},
    {"CNIJSGrayScale", "1"}, {"HPColorAsGray", "True"}};

// What the filter chain printed holds no page: a successful run whose
// output is empty or blank.
bool blankOutput(int fd) {
    char head[256];
    ssize_t got = pread(fd, head, sizeof head, 0);
    if (got < 0 || static_cast<size_t>(got) == sizeof head) return false;
    for (ssize_t i = 0; i < got; ++i)
        if (!strchr(" \t\r\n\f", head[i])) return false;
    return true;
}

// The kit's measure of a chain's print-ready output: pages, colour pages
// (when colour is on) and the size of its first page, for one copy. 0, or
// -1 when the kit could not read it.
int measurePrintReady(int printReady, bool colour, APDFInfo* info) {
    char readyPath[64];
    snprintf(readyPath, sizeof readyPath, "/proc/self/fd/%d", printReady);
    psi_pagecount_result result;
    memset(&result, 0, sizeof result);
    int failed = colour ? psi_pagecount_ex(readyPath, &result, PDFProcessor::g_etcPath, nullptr, nullptr)
                        : psi_pagecount_nocolor_ex(readyPath, &result, PDFProcessor::g_etcPath, nullptr, nullptr);
    if (failed) return -1;
    info->pages = result.pages;
    info->colorPages = colour ? result.colorPages : 0;
    info->copies = 1;
    info->width = tenthsOfMillimetre(static_cast<float>(result.pageWidthPt));
    info->length = tenthsOfMillimetre(static_cast<float>(result.pageHeightPt));
    psi_pagecount_Discard(&result);
    return 0;
}

// The author and creator the document's own comments name (what the kit
// reads from them), read without interpreting it.
void documentNames(const char* path, APDFInfo* info) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0) {
        if (fd >= 0) close(fd);
        return;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (data == MAP_FAILED) return;
    job_addl_info_t names;
    memset(&names, 0, sizeof names);
    countSpoolPages(static_cast<const char*>(data), size, true, names.creator, names.author);
    munmap(data, size);
    static_assert(sizeof info->author >= sizeof names.author && sizeof info->creator >= sizeof names.creator,
                  "the names fit");
    if (names.author[0]) snprintf(info->author, sizeof info->author, "%s", names.author);
    if (names.creator[0]) snprintf(info->creator, sizeof info->creator, "%s", names.creator);
}

// Hundredths of a millimetre from points.
int hundredthsOfMillimetre(float points) {
    return static_cast<int>(static_cast<double>(points) * 2540.0 / 72.0 + 0.5);
}

}  // namespace

bool JobLayoutAttributes::namesOption(const std::string& option) const {
    return std::find(greyOptionsNamed_.begin(), greyOptionsNamed_.end(), option) != greyOptionsNamed_.end();
}

void JobLayoutAttributes::take(ipp_attribute_t* attr) {
    const char* name = ippGetName(attr);
    if (!name) return;
    ipp_tag_t tag = ippGetValueTag(attr);
    const char* text = textOf(attr);
    for (const auto& grey : kGreyChoices)
        if (strcmp(name, grey.first) == 0) greyOptionsNamed_.push_back(name);
    for (const char* option : kFormatOptions) {
        if (strcmp(name, option) != 0) continue;
        std::string value = formatValue(attr);
        formatOptions_.erase(std::remove_if(formatOptions_.begin(), formatOptions_.end(),
                                            [&](const auto& taken) { return taken.first == option; }),
                             formatOptions_.end());
        if (!value.empty()) formatOptions_.emplace_back(option, value);
    }
    if (tag == IPP_TAG_ENUM && strcmp(name, "job-state") == 0) state_ = ippGetInteger(attr, 0);
    else if (tag == IPP_TAG_INTEGER && strcmp(name, "time-at-processing") == 0) timeAtProcessing_ = ippGetInteger(attr, 0);
    else if (tag == IPP_TAG_INTEGER && strcmp(name, "job-impressions-completed") == 0) impressions_ = ippGetInteger(attr, 0);
    else if (tag == IPP_TAG_INTEGER && strcmp(name, "number-up") == 0) numberUp_ = ippGetInteger(attr, 0);
    else if (tag == IPP_TAG_INTEGER && strcmp(name, "copies") == 0) copies_ = ippGetInteger(attr, 0);
    else if (strcmp(name, "job-sheets") == 0 && text) {
        startSheet_ = text;
        const char* end = ippGetCount(attr) > 1 ? ippGetString(attr, 1, nullptr) : nullptr;
        endSheet_ = end ? end : "none";
    } else if (strcmp(name, "number-up") == 0 && text) numberUp_ = atoi(text);
    else if (strcmp(name, "number-up-layout") == 0 && text) numberUpLayout_ = text;
    else if (strcmp(name, "page-ranges") == 0) pageRanges_ = rangesOf(attr);
    else if (strcmp(name, "page-set") == 0 && text) pageSet_ = text;
    else if (strcmp(name, "print-color-mode") == 0 && text) printColourMode_ = text;
    else if (strcmp(name, "Duplex") == 0 && text) duplexOption_ = text;
    else if (strcmp(name, "Resolution") == 0 && text) resolutionOption_ = text;
    else if (strcmp(name, "orientation-requested") == 0 && tag == IPP_TAG_ENUM)
        orientation_ = std::to_string(ippGetInteger(attr, 0));
    else if (strcmp(name, "fit-to-page") == 0)
        fitToPage_ = tag == IPP_TAG_BOOLEAN ? ippGetBoolean(attr, 0) != 0 : text && strcasecmp(text, "true") == 0;
    else if (tag == IPP_TAG_URI && strcmp(name, "job-printer-uri") == 0 && text) printerUri_ = text;
    else if (tag == IPP_TAG_MIMETYPE && strcmp(name, "document-format") == 0 && text) documentFormat_ = text;
    else if (tag == IPP_TAG_KEYWORD && strcmp(name, "media") == 0 && text) media_ = text;
    else if (strcmp(name, "PageSize") == 0 && text) pageSize_ = text;
    else if (tag == IPP_TAG_KEYWORD && strcmp(name, "Media") == 0 && text && !strchr(text, '*')) mediaOption_ = text;
    else if (tag == IPP_TAG_NAME && text &&
             (strcmp(name, "ColorModel") == 0 || strcmp(name, "CNColorMode") == 0 || strcmp(name, "*EFColorMode") == 0)) {
        colourModelName_ = name[0] == '*' ? name + 1 : name;
        colourModel_ = text;
    }
}

bool JobLayoutAttributes::sentRaw() const { return strcasecmp(documentFormat_.c_str(), "application/vnd.cups-raw") == 0; }

bool JobLayoutAttributes::changesLayout() const { return numberUp_ > 1 || selectsPages(); }

bool JobLayoutAttributes::selectsPages() const {
    return plainRanges(pageRanges_) || pageSet_ == "odd" || pageSet_ == "even";
}

std::vector<std::pair<std::string, std::string>> JobLayoutAttributes::filterOptions() const {
    std::vector<std::pair<std::string, std::string>> options;
    if (numberUp_ > 1 && numberUp_ <= 16) options.emplace_back("number-up", std::to_string(numberUp_));
    if (plainWord(numberUpLayout_)) options.emplace_back("number-up-layout", numberUpLayout_);
    if (plainRanges(pageRanges_)) options.emplace_back("page-ranges", pageRanges_);
    if (pageSet_ == "odd" || pageSet_ == "even") options.emplace_back("page-set", pageSet_);
    if (plainWord(orientation_)) options.emplace_back("orientation-requested", orientation_);
    if (fitToPage_) options.emplace_back("fit-to-page", "true");
    if (plainWord(paperName())) options.emplace_back("media", paperName());
    // The driver's resolution is the interpreter's, which a program reads.
    if (plainWord(resolutionOption_)) options.emplace_back("Resolution", resolutionOption_);
    options.insert(options.end(), formatOptions_.begin(), formatOptions_.end());
    return options;
}

const char* JobLayoutAttributes::whyNothingPrinted(bool throughFilters) const {
    if (!stopped()) return nullptr;
    if (timeAtProcessing_ <= 0) return "it was stopped before it was processed";
    if (throughFilters && impressions_ == 0) return "it was stopped before a page was printed";
    return nullptr;
}

std::string JobLayoutAttributes::queueName(const char* printerUri) const {
    const std::string uri = !printerUri_.empty() ? printerUri_ : printerUri ? printerUri : "";
    for (const char* kind : {"/printers/", "/classes/"}) {
        size_t at = uri.find(kind);
        if (at != std::string::npos) return uri.substr(at + strlen(kind));
    }
    return std::string();
}

struct DriverDescription {
    ppd_file_t* ppd = nullptr;
    int fd = -1;
    bool twoSided = false;
    // The printer interprets PostScript itself: the PPD names no filter of
    // its own, so the scheduler sends it PostScript as the printer's language.
    bool postScriptPrinter = false;
    // What the queue does with PostScript, learnt from its filter listing
    // when a job first needs it; a failed listing is tried again with a
    // later job, some seconds on.
    mutable std::mutex listingMutex;
    mutable bool listed = false;
    mutable bool postScriptToPdf = false;
    mutable std::chrono::steady_clock::time_point listingFailedAt;
    ~DriverDescription() {
        if (ppd) ppdClose(ppd);
        if (fd >= 0) close(fd);
    }
};

namespace {

// How long a queue's PPD is used without asking the scheduler whether it
// changed.
constexpr std::chrono::seconds kDriverRecheck{10};

// The filter chain's time limit for a document grows with the sides the
// scheduler counted for one copy of the job (what it printed, whatever the
// document claims): its own filters needed as long to print them, and the
// chain renders one copy. Within a cap; the chain's runs of a job also
// share a time of their own (KitJobBudget).
constexpr std::chrono::milliseconds kChainTimePerPrintedSide{500};
constexpr std::chrono::minutes kLongestChainRun{15};

std::chrono::milliseconds chainTimeLimit(std::chrono::milliseconds base, int printedSides) {
    const auto longer = base + kChainTimePerPrintedSide * std::max(printedSides, 0);
    return std::min<std::chrono::milliseconds>(longer, kLongestChainRun);
}

// The options by which PPDs choose two-sided printing, as the print system
// looks for them.
const char* const kDuplexOptions[] = {"Duplex", "JCLDuplex", "EFDuplex", "EFDuplexing", "KD03Duplex"};

bool oneSidedChoice(const char* choice) {
    for (const char* off : {"None", "Off", "False", "Simplex", "1Sided"})
        if (strcasecmp(choice, off) == 0) return true;
    return false;
}

// Whether some two-sided choice of the PPD can be marked, with the queue's
// defaults (its installed options among them) marked, without a conflict
// the defaults alone do not have: a duplex unit that is not installed rules
// every two-sided choice out, and the printer then prints one-sided
// whatever the job asks. Leaves the defaults marked.
bool twoSidedUsable(ppd_file_t* ppd) {
    const int conflictsOfDefaults = ppdConflicts(ppd);
    bool usable = false;
    for (const char* name : kDuplexOptions) {
        ppd_option_t* option = ppdFindOption(ppd, name);
        for (int i = 0; option && !usable && i < option->num_choices; ++i) {
            const char* choice = option->choices[i].choice;
            if (oneSidedChoice(choice)) continue;
            ppdMarkOption(ppd, name, choice);
            usable = ppdConflicts(ppd) <= conflictsOfDefaults;
            ppdMarkDefaults(ppd);
        }
    }
    return usable;
}

// The PPD text the scheduler wrote into a temporary file, parsed; the file
// itself is removed at once.
std::shared_ptr<const DriverDescription> readDescription(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    unlink(path);
    if (fd < 0) return nullptr;
    auto description = std::make_shared<DriverDescription>();
    description->fd = fd;
    FILE* file = fdopen(dup(fd), "r");
    description->ppd = file ? ppdOpen(file) : nullptr;
    if (file) fclose(file);
    if (!description->ppd) return nullptr;
    ppdMarkDefaults(description->ppd);
    description->twoSided = twoSidedUsable(description->ppd);
    description->postScriptPrinter = !ppdFindAttr(description->ppd, "cupsFilter", nullptr) &&
                                     !ppdFindAttr(description->ppd, "cupsFilter2", nullptr);
    return description;
}

// The PPDs of the queues seen so far, each with the time the scheduler gave
// for it and when it was last checked. Any thread; one lock.
class DriverCache {
public:
    std::shared_ptr<const DriverDescription> get(http_t* connection, const std::string& queue) {
        std::lock_guard<std::mutex> lock(mutex_);
        Entry& entry = entries_[queue];
        auto now = std::chrono::steady_clock::now();
        if (entry.checked != std::chrono::steady_clock::time_point() && now - entry.checked < kDriverRecheck)
            return entry.description;
        char path[1024] = "";
        time_t modified = entry.description ? entry.modified : 0;
        http_status_t status = cupsGetPPD3(connection, queue.c_str(), &modified, path, sizeof path);
        if (status == HTTP_STATUS_NOT_MODIFIED && entry.description) {
            entry.checked = now;
        } else if (status == HTTP_STATUS_OK && path[0]) {
            entry.description = readDescription(path);
            entry.modified = modified;
            entry.checked = now;
        } else {
            // No PPD: a queue without filters. Any other answer is asked
            // again with the next job.
            if (path[0]) unlink(path);
            entry.description = nullptr;
            entry.checked = status == HTTP_STATUS_NOT_FOUND ? now : std::chrono::steady_clock::time_point();
        }
        return entry.description;
    }

private:
    struct Entry {
        std::shared_ptr<const DriverDescription> description;
        time_t modified = 0;
        std::chrono::steady_clock::time_point checked;
    };
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

DriverCache& driverCache() {
    static DriverCache cache;
    return cache;
}

}  // namespace

bool QueueDriver::load(http_t* connection, const std::string& queue) {
    description_ = nullptr;
    if (!connection || queue.empty() || queue.find('/') != std::string::npos) return false;
    description_ = driverCache().get(connection, queue);
    return description_ != nullptr;
}

bool QueueDriver::colourDevice() const { return !description_ || description_->ppd->color_device != 0; }

bool QueueDriver::paperSize(const std::string& name, int* width, int* length) const {
    if (!description_) return false;
    ppd_size_t* size = ppdPageSize(description_->ppd, name.empty() ? nullptr : name.c_str());
    // A standard media name (na_legal_8.5x14in, iso_a3_297x420mm) selects
    // the PPD's paper of that size, as the scheduler maps it.
    int standardWidth = 0, standardLength = 0;
    bool standard = !size && jobrules::selfDescribingMediaSize(name, &standardWidth, &standardLength);
    for (int i = 0; standard && !size && i < description_->ppd->num_sizes; ++i) {
        ppd_size_t* candidate = &description_->ppd->sizes[i];
        if (std::abs(hundredthsOfMillimetre(candidate->width) - standardWidth) <= 50 &&
            std::abs(hundredthsOfMillimetre(candidate->length) - standardLength) <= 50)
            size = candidate;
    }
    if (!size || size->width <= 0 || size->length <= 0) return false;
    *width = tenthsOfMillimetre(size->width);
    *length = tenthsOfMillimetre(size->length);
    return true;
}

bool QueueDriver::hasChoice(const std::string& option, const std::string& choice) const {
    if (!description_) return false;
    ppd_option_t* found = ppdFindOption(description_->ppd, option.c_str());
    return found && ppdFindChoice(found, choice.c_str()) != nullptr;
}

int QueueDriver::resolution(const JobLayoutAttributes& job) const {
    if (!description_) return 0;
    ppd_option_t* option = ppdFindOption(description_->ppd, "Resolution");
    std::string choice = job.resolutionOption();
    if (!option || choice.empty() || !ppdFindChoice(option, choice.c_str())) {
        choice.clear();
        ppd_attr_t* fallback = ppdFindAttr(description_->ppd, "DefaultResolution", nullptr);
        if (fallback && fallback->value) choice = fallback->value;
    }
    return dotsPerInch(choice);
}

bool QueueDriver::greyChoice(std::string* option, std::string* choice) const {
    for (const auto& grey : kGreyChoices) {
        if (hasChoice(grey.first, grey.second)) {
            *option = grey.first;
            *choice = grey.second;
            return true;
        }
    }
    return false;
}

bool QueueDriver::postScriptPrinter() const { return description_ && description_->postScriptPrinter; }

bool QueueDriver::printsTwoSided() const { return description_ && description_->twoSided; }

bool QueueDriver::interpretsPostScriptToPdf() const {
    if (!description_) return false;
    const DriverDescription& d = *description_;
    std::lock_guard<std::mutex> lock(d.listingMutex);
    const auto now = std::chrono::steady_clock::now();
    const bool failedLately =
        d.listingFailedAt != std::chrono::steady_clock::time_point() && now - d.listingFailedAt < kDriverRecheck;
    if (d.listed || failedLately) return d.postScriptToPdf;
    const std::vector<std::string> filters = quorix::PrintFilterChain::filtersFor(d.fd, "application/postscript");
    if (filters.empty()) {
        d.listingFailedAt = now;
        return false;
    }
    d.listed = true;
    d.postScriptToPdf = filters.front() == "gstopdf";
    return d.postScriptToPdf;
}

int QueueDriver::ppdFd() const { return description_ ? description_->fd : -1; }

bool PrintedLayout::printsGrey() const {
    std::string option, choice;
    return applies() && job_.asksMonochrome() && driver_.greyChoice(&option, &choice) && !job_.namesOption(option);
}

bool PrintedLayout::printerInterpretsDocument(const char* path) const {
    return applies() && !job_.changesLayout() && driver_.postScriptPrinter() && access(path, F_OK) == 0 &&
           kitRunsAsProgram(path);
}

bool PrintedLayout::twoSidedByDriverOption() const {
    const std::string& choice = job_.duplexOption();
    return applies() && (choice == "DuplexNoTumble" || choice == "DuplexTumble") && driver_.hasChoice("Duplex", choice);
}

bool PrintedLayout::needsFilters(const char* path, bool colour) const {
    if (!applies() || access(path, F_OK) != 0) return false;
    if (job_.changesLayout() || !kitReadable(path)) return true;
    return colour && kitRunsAsProgram(path) && driver_.interpretsPostScriptToPdf();
}

int PrintedLayout::measure(const char* path, bool colour, bool keep, APDFInfo* info,
                           APDFInfo* printedBeforeFailing) const {
    if (printedBeforeFailing) printedBeforeFailing->pages = printedBeforeFailing->colorPages = 0;
    int document = open(path, O_RDONLY | O_CLOEXEC);
    if (document < 0) return -1;
    quorix::FilterChainRequest request;
    request.documentFd = document;
    request.ppdFd = driver_.ppdFd();
    request.options = job_.filterOptions();
    // Tests shorten the chain's time limit.
    if (const char* seconds = getenv("QUORIX_TEST_FILTER_CHAIN_SECONDS"))
        if (atoi(seconds) > 0) request.timeLimit = std::chrono::seconds(atoi(seconds));
    request.timeLimit = chainTimeLimit(request.timeLimit, job_.impressionsOfOneCopy());
    bool chainFailed = false;
    int printReady = quorix::PrintFilterChain::run(request, printedBeforeFailing ? &chainFailed : nullptr);
    close(document);
    if (printReady < 0) return -1;
    if (chainFailed) {
        if (!blankOutput(printReady)) measurePrintReady(printReady, colour, printedBeforeFailing);
        close(printReady);
        return -1;
    }
    if (blankOutput(printReady)) {
        close(printReady);
        // Only a page selection leaves a chain without a page; any other
        // blank output is a chain that failed on the document.
        if (!job_.selectsPages()) return -1;
        info->pages = 0;
        info->colorPages = 0;
        info->copies = 1;
        info->width = info->length = 0;
        if (!keep) unlink(path);
        return 0;
    }
    const int measured = measurePrintReady(printReady, colour, info);
    close(printReady);
    if (measured != 0) return -1;
    if (info->collectDocInfo) documentNames(path, info);
    if (!keep) unlink(path);
    return 0;
}

bool isBannerDocument(const char* path) {
    std::string head = headOf(path, 16);
    return head.compare(0, 11, "#PDF-BANNER") == 0 || head.compare(0, 12, "#CUPS-BANNER") == 0;
}
