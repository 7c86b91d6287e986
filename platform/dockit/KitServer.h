// The kit server (quorixkit) seen from the measuring side: an interpreter
// started once per kind of run and forked, sealed, for every document,
// which spares each run the interpreter's start-up.
//
//  - KitServers: the servers of this process, one per distinct set of the
//    interpreter's start-up arguments, at most kMaxServers; each started on
//    first use and again after it died. A server is a child process with a
//    clean environment that talks only over a socket pair, is killed when
//    this process dies, and is never started when the process cannot
//    confine its runs (not root) or its program is missing: callers then
//    run the interpreter themselves.
//  - KitServerRun: one run through a server, with ChildProcess's
//    semantics: outputs fed to sinks as they arrive, a time limit that kills
//    the whole run, endRun(), stopAll(), the run's exit status. A run whose
//    server dies under it is reported lost (killed, not to be trusted).
//
// Every function may be called from any thread; one KitServerRun belongs to
// one thread.
#ifndef QUORIX_KIT_SERVER_H
#define QUORIX_KIT_SERVER_H

#include "ChildProcess.h"

#include <chrono>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quorix {

class KitServerProcess;

class KitServers {
public:
    static constexpr std::size_t kMaxServers = 6;

    // The server started with these arguments (the interpreter's name
    // first), started now when there is none yet; null when none can be had.
    static std::shared_ptr<KitServerProcess> serverFor(const std::vector<std::string>& arguments);
    // That server died: the next request starts another.
    static void forget(const std::shared_ptr<KitServerProcess>& server);
    // The server program: by default quorixkit beside this process's own
    // program. An empty path: no servers. For tests.
    static void useProgram(const std::string& path);
    // Whether servers may be used at all (a program, and the right to
    // confine runs in namespaces of their own).
    static bool available();
    // The pid of the server of these arguments, -1 when none runs. For tests.
    static pid_t serverPid(const std::vector<std::string>& arguments);
};

class KitServerRun {
public:
    using Sink = ChildProcess::Sink;

    // `arguments` start the server (the interpreter's name first); each
    // statement is run as the interpreter runs one -c argument. `runFolder`
    // is the run's own temporary folder.
    KitServerRun(std::vector<std::string> arguments, std::vector<std::string> statements, std::string runFolder);

    void setDocument(int fd) { document_ = fd; }
    void setTimeLimit(std::chrono::milliseconds limit) { limit_ = limit; }
    void setMemoryLimit(unsigned long long bytes) { memoryLimit_ = bytes; }
    void setFileSizeLimit(unsigned long long bytes) { fileSizeLimit_ = bytes; }
    void setIdentity(uid_t uid, gid_t gid);
    // The stdout sink receives what the run writes to its descriptor 4
    // (kitserver::kRunOutputFd); its standard output joins its standard
    // error, as ChildProcess::setStdoutSinkDescriptor(4) has it.
    void setStdoutSink(Sink sink) { stdoutSink_ = std::move(sink); }
    void setStderrSink(Sink sink) { stderrSink_ = std::move(sink); }
    void endRun() { endRequested_ = true; }

    // Runs through the server. False when no server took the run: nothing
    // of the document ran and no sink was called.
    bool run(ChildOutcome& outcome);

private:
    std::vector<std::string> arguments_;
    std::vector<std::string> statements_;
    std::string runFolder_;
    int document_ = -1;
    std::chrono::milliseconds limit_{60000};
    unsigned long long memoryLimit_ = 0;
    unsigned long long fileSizeLimit_ = 0;
    bool switchIdentity_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    Sink stdoutSink_;
    Sink stderrSink_;
    bool endRequested_ = false;
};

}  // namespace quorix

#endif
