// ChildProcess: runs one program without a shell and captures its output.
//
// Owns, for the duration of run(): the child process (its own process
// group), the pipes of its standard output and standard error, and the
// deadline. The child gets /dev/null as standard input, "/" as working
// directory, the given environment only, default signal dispositions, and
// no descriptors of ours except the ones named with passDescriptor().
// Before the program starts, the child is made unable to gain privileges
// (no_new_privs), is set to be killed when the thread that runs it dies,
// gets its resource limits (no core dumps; CPU time no more than the time
// limit; the caps set below) and, when asked, gives up root for another
// identity.
//
// Nothing the program starts outlives the run: when the caller may make
// namespaces (root), the program is the first process of a PID namespace of
// its own, and when it ends, or is killed at the time limit or by
// stopAll(), the kernel kills every process left in that namespace, also
// those that left the program's session or process group. Without that
// right the program runs in a process group of its own, which is killed at
// the time limit.
//
// Works when the calling process ignores SIGCHLD (the exit status is then
// unknown and reported as such). One object is used by one thread; distinct
// objects may run concurrently on different threads.
#ifndef QUORIX_CHILD_PROCESS_H
#define QUORIX_CHILD_PROCESS_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quorix {

struct ChildOutcome {
    bool started = false;    // the program was executed
    bool timedOut = false;   // killed because the time limit ran out (or stopAll())
    bool stopped = false;    // killed, or never started, because of stopAll()
    bool cut = false;        // killed because a sink called endRun()
    bool sealed = false;     // ran in a PID namespace of its own (see above)
    // Whatever ran the program for us died under it (a kit server): the
    // program was killed, and what it printed is not to be trusted.
    bool lost = false;
    bool statusKnown = false;
    int exitCode = -1;       // valid when statusKnown and termSignal == 0
    int termSignal = 0;      // signal that ended the child, 0 if none
};

class ChildProcess {
public:
    // Receives output bytes as they arrive; called on the thread of run().
    using Sink = std::function<void(const char* data, std::size_t size)>;

    ChildProcess(std::vector<std::string> argv, std::vector<std::string> environment);

    // Hands our descriptor `fd` to the child as descriptor `childFd` (>= 3).
    // The caller keeps ownership of `fd`.
    void passDescriptor(int fd, int childFd);
    void setTimeLimit(std::chrono::milliseconds limit) { limit_ = limit; }
    // Caps the child's address space (0: no cap).
    void setMemoryLimit(unsigned long long bytes) { memoryLimit_ = bytes; }
    // Caps the size of any file the child writes (0: no cap). Pipes are not
    // files: the captured outputs are not limited.
    void setFileSizeLimit(unsigned long long bytes) { fileSizeLimit_ = bytes; }
    // Runs the program as uid/gid without supplementary groups. Only a root
    // caller can switch; the child is not started when the switch fails.
    void setIdentity(uid_t uid, gid_t gid);
    // Binds the folder `folder` at `seenAs` in a mount namespace of the
    // program's own, over an empty folder laid on the parent of `seenAs`
    // (an existing folder other than "/"). Only a root caller can; the
    // child is not started when that fails.
    void setPrivateFolder(std::string folder, std::string seenAs);
    void setStdoutSink(Sink sink) { stdoutSink_ = std::move(sink); }
    void setStderrSink(Sink sink) { stderrSink_ = std::move(sink); }
    // The stdout sink receives what the program writes to descriptor
    // `childFd` (>= 3) instead of its standard output, which then joins its
    // standard error: for a program whose own messages must not mix with
    // its output.
    void setStdoutSinkDescriptor(int childFd) { stdoutChildFd_ = childFd; }

    // Starts the program, pumps both outputs into the sinks until the child
    // closes them (or the deadline passes) and reaps it.
    ChildOutcome run();

    // From a sink, during run(): the caller has read enough. The program is
    // killed as soon as the sink returns, and run() returns with cut set.
    void endRun() { endRequested_ = true; }

    // For a process that is stopping: every run in progress, on any thread,
    // kills its program at once, and no run starts any more. For good; safe
    // from any thread (not from a signal handler).
    static void stopAll();
    static bool stopping();
    // Readable once stopAll() was called: for runs made another way, which
    // stop with these.
    static int stopDescriptor();

private:
    std::vector<std::string> argv_;
    std::vector<std::string> environment_;
    std::vector<std::pair<int, int>> passed_;
    std::chrono::milliseconds limit_{60000};
    unsigned long long memoryLimit_ = 0;
    unsigned long long fileSizeLimit_ = 0;
    bool switchIdentity_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::string privateFolder_;
    std::string privateFolderSeenAs_;
    Sink stdoutSink_;
    Sink stderrSink_;
    int stdoutChildFd_ = 1;
    bool endRequested_ = false;
};

// In a child before it runs a program: every signal back to its default
// action and none blocked. Plain system calls only (safe after fork in a
// threaded process).
void restoreDefaultSignals();

// The two output pipes of a running child and the sinks they feed, read
// the same way however the child was started. One object per run, on the
// thread that runs it.
class OutputPipes {
public:
    OutputPipes(int outFd, int errFd, const ChildProcess::Sink& out, const ChildProcess::Sink& err);
    // Either pipe may still carry output.
    bool open() const { return outOpen_ || errOpen_; }
    // Adds a poll entry for each pipe still open at fds[n] on; the new count.
    nfds_t watch(pollfd* fds, nfds_t n) const;
    // Reads each pipe that poll found ready among fds[from, n) into its
    // sink; a pipe at its end (or failing) is no longer watched.
    void read(const pollfd* fds, nfds_t from, nfds_t n);

private:
    int outFd_, errFd_;
    const ChildProcess::Sink& out_;
    const ChildProcess::Sink& err_;
    bool outOpen_ = true, errOpen_ = true;
    std::vector<char> buffer_;
};

}  // namespace quorix

#endif
