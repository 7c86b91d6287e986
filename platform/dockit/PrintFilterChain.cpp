// PrintFilterChain: see PrintFilterChain.h.
#include "PrintFilterChain.h"

#include "ChildProcess.h"
#include "DocumentKitSandbox.h"
#include "KitJobBudget.h"

#include <cerrno>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>

namespace quorix {

namespace {

// The filters use descriptors 3 and 4 for their back and side channels, so
// the document and the PPD come in well above them (and above the
// descriptors the runner itself lifts its pipes to).
constexpr int kDocumentChildFd = 200;
constexpr int kPpdChildFd = 201;
// A filter writes scratch files (Ghostscript's among them) only in its
// private folder; none needs more than this.
constexpr unsigned long long kFileSizeLimit = 256ull << 20;

// A listing runs no filter: it only reads the PPD and the print system's
// type and filter tables.
constexpr std::chrono::milliseconds kListingTimeLimit{10000};
constexpr unsigned long long kListingMemoryLimit = 512ull << 20;
constexpr std::size_t kListingOutputLimit = 64 * 1024;

std::string childPath(int fd) { return "/dev/fd/" + std::to_string(fd); }

// A filter's name as the print system lists it: a plain file name.
bool filterName(const std::string& line) {
    if (line.empty() || line.size() > 255 || line[0] == '.') return false;
    for (char c : line)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.' || c == '+'))
            return false;
    return true;
}

// One confined run of cupsfilter with the PPD (and the document, when there
// is one) as sealed copies on inherited descriptors; what it writes on its
// standard output goes to the sink.
ChildOutcome runConfined(const std::vector<std::string>& args, int ppdFd, int documentFd,
                         std::chrono::milliseconds timeLimit, unsigned long long memoryLimit,
                         const ChildProcess::Sink& output) {
    const KitIdentity& identity = kitIdentity();
    RunFolder folder(identity);
    SealedCopy ppd(ppdFd);
    std::unique_ptr<SealedCopy> document;
    if (documentFd >= 0) document.reset(new SealedCopy(documentFd));
    if (!folder.ready() || ppd.fd() < 0 || (document && document->fd() < 0)) return ChildOutcome();

    ChildProcess child(args, {"PATH=/usr/bin:/bin", "LC_ALL=C", "TMPDIR=" + folder.tempPath()});
    if (document) child.passDescriptor(document->fd(), kDocumentChildFd);
    child.passDescriptor(ppd.fd(), kPpdChildFd);
    child.setTimeLimit(timeLimit);
    child.setMemoryLimit(memoryLimit);
    child.setFileSizeLimit(kFileSizeLimit);
    if (identity.switchUser) child.setIdentity(identity.uid, identity.gid);
    child.setStdoutSink(output);
    child.setStderrSink([](const char*, std::size_t) {});  // the filters' progress messages
    return child.run();
}

bool succeeded(const ChildOutcome& outcome) {
    if (!outcome.started || outcome.timedOut) return false;
    return !outcome.statusKnown || (outcome.termSignal == 0 && outcome.exitCode == 0);
}

// Collects the print-ready output in an in-memory file, up to a limit.
class OutputFile {
public:
    explicit OutputFile(unsigned long long limit)
        : fd_(::memfd_create("quorix-print-ready", MFD_CLOEXEC)), limit_(limit) {}
    ~OutputFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void append(const char* data, std::size_t size) {
        if (fd_ < 0 || failed_) return;
        if (written_ + size > limit_) {
            failed_ = true;
            return;
        }
        while (size > 0) {
            ssize_t n = ::write(fd_, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failed_ = true;
                return;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
            written_ += static_cast<unsigned long long>(n);
        }
    }
    // Hands the file over when it holds a complete output (an empty one
    // too: a chain whose page selection left no page prints nothing).
    int release() {
        if (fd_ < 0 || failed_ || ::lseek(fd_, 0, SEEK_SET) != 0) return -1;
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
    unsigned long long limit_;
    unsigned long long written_ = 0;
    bool failed_ = false;
};

}  // namespace

std::vector<std::string> PrintFilterChain::arguments(const FilterChainRequest& request) {
    std::vector<std::string> args = {request.program, "-p", childPath(kPpdChildFd), "-m",
                                     "application/vnd.cups-pdf"};
    for (const auto& option : request.options) {
        args.push_back("-o");
        args.push_back(option.first + "=" + option.second);
    }
    args.push_back(childPath(kDocumentChildFd));
    return args;
}

int PrintFilterChain::run(const FilterChainRequest& request, bool* failed) {
    if (failed) *failed = false;
    if (request.documentFd < 0) return -1;
    OutputFile output(request.outputLimit);
    // The chain's runs have a time of their own within the job's; the kit's
    // is for the print-ready output or, should the chain fail, for the
    // document itself.
    const KitJobBudget::ChainTime chainTime;
    ChildOutcome outcome =
        runConfined(arguments(request), request.ppdFd, request.documentFd, chainTime.limitRun(request.timeLimit),
                    request.memoryLimit,
                    [&](const char* data, std::size_t size) { output.append(data, size); });
    if (succeeded(outcome)) return output.release();
    if (!failed || !outcome.started || outcome.stopped) return -1;
    *failed = true;
    return output.release();
}

std::vector<std::string> PrintFilterChain::listingArguments(const std::string& program,
                                                            const std::string& inputType) {
    // "-e" adds the PPD's own filters; "-m printer/..." asks for the whole
    // way to the printer. No document is read.
    return {program, "-p", childPath(kPpdChildFd), "-m", "printer/queue", "-e", "--list-filters",
            "-i", inputType, "/dev/null"};
}

std::vector<std::string> PrintFilterChain::filtersFor(int ppdFd, const std::string& inputType,
                                                      const std::string& program) {
    std::string text;
    bool tooLong = false;
    ChildOutcome outcome = runConfined(listingArguments(program, inputType), ppdFd, -1, kListingTimeLimit,
                                       kListingMemoryLimit, [&](const char* data, std::size_t size) {
                                           if (text.size() + size > kListingOutputLimit) tooLong = true;
                                           else text.append(data, size);
                                       });
    std::vector<std::string> filters;
    if (!succeeded(outcome) || tooLong) return filters;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        // Anything but a filter's name is no listing we understand.
        if (!filterName(line)) return {};
        filters.push_back(line);
    }
    return filters;
}

}  // namespace quorix
