// PrintFilterChain: see PrintFilterChain.h.
#include "PrintFilterChain.h"

#include "ChildProcess.h"
#include "DocumentKitSandbox.h"

#include <cerrno>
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

std::string childPath(int fd) { return "/dev/fd/" + std::to_string(fd); }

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

int PrintFilterChain::run(const FilterChainRequest& request) {
    const KitIdentity& identity = kitIdentity();
    RunFolder folder(identity);
    SealedCopy document(request.documentFd);
    SealedCopy ppd(request.ppdFd);
    if (!folder.ready() || document.fd() < 0 || ppd.fd() < 0) return -1;

    ChildProcess child(arguments(request),
                       {"PATH=/usr/bin:/bin", "LC_ALL=C", "TMPDIR=" + folder.tempPath()});
    child.passDescriptor(document.fd(), kDocumentChildFd);
    child.passDescriptor(ppd.fd(), kPpdChildFd);
    child.setTimeLimit(request.timeLimit);
    child.setMemoryLimit(request.memoryLimit);
    child.setFileSizeLimit(kFileSizeLimit);
    if (identity.switchUser) child.setIdentity(identity.uid, identity.gid);

    OutputFile output(request.outputLimit);
    child.setStdoutSink([&](const char* data, std::size_t size) { output.append(data, size); });
    child.setStderrSink([](const char*, std::size_t) {});  // the filters' progress messages

    ChildOutcome outcome = child.run();
    if (!outcome.started || outcome.timedOut) return -1;
    if (outcome.statusKnown && (outcome.termSignal != 0 || outcome.exitCode != 0)) return -1;
    return output.release();
}

}  // namespace quorix
