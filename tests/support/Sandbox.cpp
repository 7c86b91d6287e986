/*
 * Gathers process, file and polling helpers for tests. runCommand and startProcess fork and exec
 * argv directly; runCommand pipes in standard input, collects output and error together and waits,
 * while startProcess returns at once. waitFor polls a predicate every 10 ms until a deadline, and
 * the log, thread-state and process-end waits are built on it.
 */
#include "Sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace qxtest {

namespace {

// Builds a null-terminated pointer array into the strings and searches PATH. If exec fails, the
// child exits with 127 through _exit, so it never runs the parent's exit handlers.
[[noreturn]] void execArguments(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

}  // namespace

bool inSandbox() { return access("/run/sbx/hosts", F_OK) == 0 && getpid() != 1; }

std::string sourceDir() { return QUORIX_SOURCE_DIR; }
std::string binaryDir() { return QUORIX_BINARY_DIR; }
// For example, "quorixagent" gives binaryDir()/quorixagent/quorixagent.
std::string programPath(const std::string& name) { return binaryDir() + "/" + name + "/" + name; }

CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input) {
    CommandResult result;
    int out[2], in[2];
    // An empty argv or a failed pipe returns exitStatus -1 with no output.
    if (argv.empty() || pipe2(out, O_CLOEXEC) != 0) return result;
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return result;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // The pipes are close-on-exec, so only descriptors 0, 1 and 2 reach the program.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        execArguments(argv);
    }
    close(in[0]);
    close(out[1]);
    if (!input.empty()) {
        // Ignoring SIGPIPE, for the whole process from here on, keeps a child that exits unread
        // from killing the test.
        signal(SIGPIPE, SIG_IGN);
        ssize_t ignored = write(in[1], input.data(), input.size());
        (void)ignored;
    }
    // Closing the write end gives the child end-of-file.
    close(in[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // For example, death by signal 9 reports 137.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

int startProcess(const std::vector<std::string>& argv, const std::vector<int>& blocked) {
    if (argv.empty()) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        sigset_t mask;
        sigemptyset(&mask);
        for (int sig : blocked) sigaddset(&mask, sig);
        // Blocking happens in the child before exec, so the mask carries into the new program.
        sigprocmask(SIG_BLOCK, &mask, nullptr);
        execArguments(argv);
    }
    return pid;
}

// A missing file reads as an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Components are rejoined under "/", and empty ones from doubled slashes are skipped. An already
// existing component passes through EEXIST.
bool makeDirs(const std::string& path) {
    std::string partial;
    std::stringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty()) continue;
        partial += "/" + part;
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

std::vector<std::string> syslogLines() {
    const char* file = getenv("QX_SYSLOG_FILE");
    std::vector<std::string> lines;
    // A missing log file yields no lines.
    std::ifstream in(file ? file : "/run/sbx/syslog.log");
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

bool waitFor(const std::function<bool()>& predicate, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        // The predicate is checked before the deadline, so it runs at least once even with zero
        // seconds.
        if (predicate()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool waitForSyslog(const std::string& needle, double seconds) {
    return waitFor([&] {
        // Rereads the whole log on every poll.
        for (const auto& line : syslogLines())
            if (line.find(needle) != std::string::npos) return true;
        return false;
    }, seconds);
}

bool waitForThreadAsleep(int tid, double seconds) {
    const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
    return waitFor([&] {
        std::string text = readFile(stat);
        // The state letter follows the last ')', since the thread name in parentheses may itself
        // contain ')'.
        size_t close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
    }, seconds);
}

// An empty, missing or non-numeric file gives 0.
int pidFromFile(const std::string& path) { return atoi(readFile(path).c_str()); }

bool processAlive(int pid) {
    if (pid <= 0 || kill(pid, 0) != 0) return false;
    // A zombie is not alive: look at its state in /proc.
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    // An unreadable stat file counts as alive.
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

bool stopProcess(int pid, int sig, double seconds) {
    if (pid <= 0) return false;
    kill(pid, sig);
    // Because a zombie counts as ended, this returns without the child being reaped.
    return waitFor([&] { return !processAlive(pid); }, seconds);
}

}  // namespace qxtest
