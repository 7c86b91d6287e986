// One run of the kit server's interpreter over one document, in a child of
// the server, confined as the document kit confines an interpreter it
// executes (see ChildProcess.h and DocumentKitSandbox.h):
//
//  - the first process of a PID namespace of its own, so that every
//    process it starts dies when it ends, and in a mount namespace of its
//    own, where the run's private temporary folder lies at the path the
//    interpreter was started with as its temporary folder (its safe mode
//    fixed the folders it may write in at start-up), over an otherwise empty
//    /tmp: no two runs ever share a folder they may write in;
//  - standard input /dev/null, standard output and error the caller's
//    messages pipe, the document on descriptor 3, the caller's output pipe
//    on descriptor 4 (kRunOutputFd), nothing else of the server's;
//  - no core dumps, CPU time, address space and file size capped;
//    no_new_privs; the kit identity without supplementary groups; killed
//    when the server dies.
//
// Then the run's statements are run one by one, as the interpreter's
// command line runs its -c arguments, and the child exits with the status
// the interpreter program would have: 0 after the end or a quit, 1 after an
// error.
#ifndef QUORIX_CONFINED_INTERPRETER_RUN_H
#define QUORIX_CONFINED_INTERPRETER_RUN_H

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quorix {
namespace kitserver {

struct RunPlan {
    int documentFd = -1;
    int outputFd = -1;    // becomes the run's descriptor kRunOutputFd
    int messagesFd = -1;  // becomes its standard output and standard error
    std::string runFolder;      // the run's own temporary folder
    std::string interpreterTemp;  // the temporary folder the interpreter was started with
    std::vector<std::string> statements;
    std::uint64_t cpuSeconds = 1;
    std::uint64_t memoryLimit = 0;
    std::uint64_t fileSizeLimit = 0;
    bool switchIdentity = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

class ConfinedInterpreterRun {
public:
    // The interpreter instance, ready; the descriptors it holds itself
    // (they stay open in the run), the server's pidfd (-1 when none).
    ConfinedInterpreterRun(void* interpreter, std::vector<int> interpreterFds, int serverPidFd);

    // Forks the run. Returns its pid (-1 on failure) and, in *startPipe, the
    // read end of a pipe that closes once the run is confined and about to
    // interpret, or carries an errno when the confinement failed.
    pid_t start(const RunPlan& plan, int* startPipe) const;

private:
    [[noreturn]] void becomeRun(const RunPlan& plan, int reportFd) const;
    bool confine(const RunPlan& plan, int reportFd) const;
    // The lowest number above every descriptor the server keeps in a run.
    int lowestFreeNumber() const;

    void* interpreter_;
    std::vector<int> interpreterFds_;
    int serverPidFd_;
};

}  // namespace kitserver
}  // namespace quorix

#endif
