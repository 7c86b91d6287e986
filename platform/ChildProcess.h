// ChildProcess: runs one program without a shell and captures its output.
//
// Owns, for the duration of run(): the child process (its own process
// group), the pipes of its standard output and standard error, and the
// deadline. The child gets /dev/null as standard input, "/" as working
// directory, the given environment only, default signal dispositions, and
// no descriptors of ours except the ones named with passDescriptor().
// When the time limit runs out, the whole process group is killed.
//
// Works when the calling process ignores SIGCHLD (the exit status is then
// unknown and reported as such). One object is used by one thread; distinct
// objects may run concurrently on different threads.
#ifndef QUORIX_CHILD_PROCESS_H
#define QUORIX_CHILD_PROCESS_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace quorix {

struct ChildOutcome {
    bool started = false;    // the program was executed
    bool timedOut = false;   // killed because the time limit ran out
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
    // Caps the child's address space (0: no cap). Applied right after the
    // start, before the program can have read any input of consequence.
    // Core dumps are always switched off.
    void setMemoryLimit(unsigned long long bytes) { memoryLimit_ = bytes; }
    void setStdoutSink(Sink sink) { stdoutSink_ = std::move(sink); }
    void setStderrSink(Sink sink) { stderrSink_ = std::move(sink); }

    // Starts the program, pumps both outputs into the sinks until the child
    // closes them (or the deadline passes) and reaps it.
    ChildOutcome run();

private:
    std::vector<std::string> argv_;
    std::vector<std::string> environment_;
    std::vector<std::pair<int, int>> passed_;
    std::chrono::milliseconds limit_{60000};
    unsigned long long memoryLimit_ = 0;
    Sink stdoutSink_;
    Sink stderrSink_;
};

}  // namespace quorix

#endif
