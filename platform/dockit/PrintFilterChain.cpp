// PrintFilterChain: see PrintFilterChain.h.
#include "PrintFilterChain.h"

#include "ChildProcess.h"
#include "DocumentKitSandbox.h"
#include "KitJobBudget.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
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

// The print system's programs, whose filters the chain runs.
const char kServerBin[] = "/usr/lib/cups";

std::mutex gStarterMutex;
bool gStarterChosen = false;
std::string gStarter;

std::string besideOwnProgram(const char* name) {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    std::string path(self, static_cast<std::size_t>(n));
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1) + name;
}

std::string filterStarter() {
    std::lock_guard<std::mutex> lock(gStarterMutex);
    if (!gStarterChosen) {
        gStarter = besideOwnProgram("quorixfilter");
        gStarterChosen = true;
    }
    return !gStarter.empty() && ::access(gStarter.c_str(), X_OK) == 0 ? gStarter : "";
}

bool writeText(int folder, const char* name, const std::string& text) {
    int fd = ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && written;
}

// cupsfilter gives its filters no temporary folder, where the scheduler
// gives them its own. So it is pointed (-c) at a filter folder of the run's
// whose every filter is the starter (quorixfilter), which adds that folder
// (as the run sees it) and runs the real filter. Made by root in the run's
// outer folder, which the run can read but not change. The arguments that
// make cupsfilter use it; none when it cannot be made.
std::vector<std::string> filtersWithSchedulerTemp(const RunFolder& folder) {
    const std::string starter = filterStarter();
    if (starter.empty()) return {};
    DIR* filters = ::opendir((std::string(kServerBin) + "/filter").c_str());
    if (!filters) return {};
    const std::string serverBin = folder.outerPath() + "/serverbin";
    const std::string filterFolder = serverBin + "/filter";
    bool made = ::mkdir(serverBin.c_str(), 0755) == 0 && ::mkdir(filterFolder.c_str(), 0755) == 0;
    while (made)
        if (dirent* entry = ::readdir(filters)) {
            if (entry->d_name[0] == '.') continue;
            made = ::symlink(starter.c_str(), (filterFolder + "/" + entry->d_name).c_str()) == 0;
        } else {
            break;
        }
    ::closedir(filters);
    int outer = ::open(folder.outerPath().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int bin = ::open(serverBin.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // What cupsfilter itself gives the filters, but the folder it points
    // them at, and the temporary folder.
    made = made && outer >= 0 && bin >= 0 &&
           writeText(bin, "environment",
                     std::string("CUPS_SERVERBIN=") + kServerBin + "\nPATH=" + kServerBin +
                         "/filter:/usr/bin:/usr/sbin:/bin:/usr/bin\nTMPDIR=" + folder.seenPath() + "\n") &&
           writeText(outer, "cups-files.conf", "ServerBin " + serverBin + "\n");
    if (outer >= 0) ::close(outer);
    if (bin >= 0) ::close(bin);
    if (!made) return {};
    return {"-c", folder.outerPath() + "/cups-files.conf"};
}

// One confined run of cupsfilter with the PPD (and the document, when there
// is one) as sealed copies on inherited descriptors; what it writes on its
// standard output goes to the sink. A run over a document sees the
// scheduler's temporary folder as its filters do at the scheduler.
ChildOutcome runConfined(std::vector<std::string> args, int ppdFd, int documentFd,
                         std::chrono::milliseconds timeLimit, unsigned long long memoryLimit,
                         const ChildProcess::Sink& output) {
    const KitIdentity& identity = kitIdentity();
    RunFolder folder(identity);
    SealedCopy ppd(ppdFd);
    std::unique_ptr<SealedCopy> document;
    if (documentFd >= 0) document.reset(new SealedCopy(documentFd));
    if (!folder.ready() || ppd.fd() < 0 || (document && document->fd() < 0)) return ChildOutcome();
    if (document && !args.empty()) {
        std::vector<std::string> settings = filtersWithSchedulerTemp(folder);
        args.insert(args.begin() + 1, settings.begin(), settings.end());
    }

    ChildProcess child(args, {"PATH=/usr/bin:/bin", "LC_ALL=C", "TMPDIR=" + folder.seenPath()});
    if (folder.bound()) child.setPrivateFolder(folder.tempPath(), folder.seenPath());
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

void PrintFilterChain::useFilterStarter(const std::string& path) {
    std::lock_guard<std::mutex> lock(gStarterMutex);
    gStarter = path;
    gStarterChosen = true;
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
