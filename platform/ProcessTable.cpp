/*
 * Reads /proc directly to find processes by owner and command line or by executable, and starts
 * programs as another user through a double fork. readProcFile is the shared reader under
 * realUserOf, commandLine and the other lookups. launchAsUser builds a LaunchPlan of argument and
 * environment arrays before forking, so the grandchild needs only async-signal-safe calls;
 * execPlan then resets signals, detaches, switches identity and execs. The middle process and the
 * grandchild report through a close-on-exec pipe, and the caller reads it until both write ends
 * are gone, which tells whether the exec happened.
 */
#include "ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <regex.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifndef CLOSE_RANGE_CLOEXEC
// With this flag close_range marks descriptors close-on-exec instead of closing them, so the
// report pipe stays writable until execve.
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace platform {

std::string readProcFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        // An interrupted read is retried; end of file or any other error ends the loop with the
        // text gathered so far.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

namespace {

// The real user id from /proc/<pid>/status; false when it cannot be read.
bool realUserOf(const std::string& pidText, uid_t* uid) {
    std::string status = readProcFile("/proc/" + pidText + "/status");
    // The leading newline matches the field only at the start of a line; the real user id is the
    // first number after it, so "Uid:\t1000\t1001..." gives 1000.
    size_t at = status.find("\nUid:");
    if (at == std::string::npos) return false;
    char* end = nullptr;
    unsigned long value = strtoul(status.c_str() + at + 5, &end, 10);
    // strtoul skips the tab after the colon; when no digit follows, end stays at the start and the
    // field counts as unreadable.
    if (end == status.c_str() + at + 5) return false;
    *uid = static_cast<uid_t>(value);
    return true;
}

bool isNumber(const char* text) {
    // The empty string is rejected so that it is never taken as a process id or user id.
    if (!*text) return false;
    for (; *text; ++text)
        if (*text < '0' || *text > '9') return false;
    return true;
}

// What the starting child tells the caller through the report pipe.
struct LaunchReport {
    // Started carries the grandchild's id, negative when the second fork failed; Failed carries
    // errno from the change of user or from the exec.
    enum Kind : int { Started = 1, Failed = 2 } kind;
    pid_t pid;
    int error;
};

void report(int fd, LaunchReport::Kind kind, pid_t pid, int error) {
    LaunchReport message = {kind, pid, error};
    ssize_t ignored = write(fd, &message, sizeof message);  // below PIPE_BUF: one piece
    (void)ignored;
}

// Everything the new process needs, made before the fork: after it, only
// async-signal-safe calls may be used in the child of a threaded caller.
struct LaunchPlan {
    // Set only when the wanted uid or gid differs from the caller's effective one.
    bool switchUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string home;
    std::vector<std::string> argStorage;
    std::vector<std::string> envStorage;
    // args and env point into argStorage and envStorage, so those strings must not change after
    // the pointers are taken.
    std::vector<char*> args;
    std::vector<char*> env;
};

[[noreturn]] void execPlan(const LaunchPlan& plan, int reportFd) {
    sigset_t none;
    sigemptyset(&none);
    // fork keeps the blocked mask and the dispositions, and exec would keep the mask and any
    // ignored signals, so both are reset for the program.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction byDefault;
    memset(&byDefault, 0, sizeof byDefault);
    byDefault.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &byDefault, nullptr);

    // A new session leaves the program without a controlling terminal; it cannot fail here because
    // a fresh child never leads a process group.
    setsid();
    int devNull = ::open("/dev/null", O_RDWR);
    if (devNull >= 0) {
        dup2(devNull, 0);
        dup2(devNull, 1);
        dup2(devNull, 2);
        // When the caller had a standard stream closed, /dev/null lands on 0, 1 or 2 and must stay
        // open as that stream.
        if (devNull > 2) ::close(devNull);
    }
    // Nothing of the caller's descriptors reaches the program (the report
    // pipe is close-on-exec already and stays usable until the exec).
    syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);

    // Groups and group id change before the user id, since after setresuid the process no longer
    // has the privilege to change them.
    if (plan.switchUser) {
        // Raw system calls: they change this (only) thread, which is all the
        // child has, without the library's cross-thread machinery.
        if (syscall(SYS_setgroups, plan.groups.size(), plan.groups.data()) != 0 ||
            syscall(SYS_setresgid, plan.gid, plan.gid, plan.gid) != 0 ||
            syscall(SYS_setresuid, plan.uid, plan.uid, plan.uid) != 0) {
            report(reportFd, LaunchReport::Failed, getpid(), errno);
            // _exit skips the caller's exit handlers and buffered output, which belong to the
            // parent.
            _exit(127);
        }
    }
    // Falls back to the root folder when the home cannot be entered; failing both leaves the
    // inherited working folder.
    if (chdir(plan.home.c_str()) != 0 && chdir("/") != 0) {
        // Stay where we are; the program does not depend on it.
    }
    umask(022);
    // On success the report pipe closes with the exec, which the caller sees as end of file with
    // no Failed message.
    execve(plan.args[0], plan.args.data(), plan.env.data());
    report(reportFd, LaunchReport::Failed, getpid(), errno);
    _exit(127);
}

}  // namespace

bool lookupUser(const std::string& name, UserAccount* account) {
    if (name.empty()) return false;
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // When no account has the name, a name made only of digits is tried as a user id.
    if (getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) {
        found = nullptr;
        if (!isNumber(name.c_str())) return false;
        unsigned long id = strtoul(name.c_str(), nullptr, 10);
        if (getpwuid_r(static_cast<uid_t>(id), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) {
            // An owner without an account: only the id is known.
            account->name = name;
            account->uid = static_cast<uid_t>(id);
            // No group is known for a bare id, so the group id is taken equal to the user id.
            account->gid = static_cast<gid_t>(id);
            account->home = "/";
            account->shell = "/bin/sh";
            return true;
        }
    }
    account->name = found->pw_name;
    account->uid = found->pw_uid;
    account->gid = found->pw_gid;
    // Empty home or shell fields fall back to the root folder and /bin/sh.
    account->home = found->pw_dir && *found->pw_dir ? found->pw_dir : "/";
    account->shell = found->pw_shell && *found->pw_shell ? found->pw_shell : "/bin/sh";
    return true;
}

std::string commandLine(pid_t pid) {
    std::string line = readProcFile("/proc/" + std::to_string(pid) + "/cmdline");
    while (!line.empty() && line.back() == '\0') line.pop_back();
    std::replace(line.begin(), line.end(), '\0', ' ');
    return line;
}

bool findProcesses(uid_t uid, const char* pattern, std::vector<pid_t>* found) {
    found->clear();
    regex_t expression;
    // REG_NOSUB because only whether the line matches is needed; a null or invalid pattern returns
    // false with found left empty.
    if (!pattern || regcomp(&expression, pattern, REG_EXTENDED | REG_NOSUB) != 0) return false;
    DIR* proc = opendir("/proc");
    if (!proc) {
        regfree(&expression);
        return false;
    }
    while (struct dirent* entry = readdir(proc)) {
        if (!isNumber(entry->d_name)) continue;
        uid_t owner;
        if (!realUserOf(entry->d_name, &owner) || owner != uid) continue;
        pid_t pid = static_cast<pid_t>(strtol(entry->d_name, nullptr, 10));
        std::string line = commandLine(pid);
        // Even a pattern such as ".*" never matches a process without a command line.
        if (line.empty()) continue;
        if (regexec(&expression, line.c_str(), 0, nullptr, 0) == 0) found->push_back(pid);
    }
    closedir(proc);
    regfree(&expression);
    std::sort(found->begin(), found->end());
    return true;
}

bool findProcessesRunning(uid_t uid, const std::string& path, std::vector<pid_t>* found) {
    found->clear();
    struct stat ownNamespace;
    // The device and inode of a mount-namespace link identify the namespace; a process whose link
    // cannot be examined (ended, or another user's) is skipped.
    if (stat("/proc/self/ns/mnt", &ownNamespace) != 0) return false;
    DIR* proc = opendir("/proc");
    if (!proc) return false;
    const std::string deleted = " (deleted)";
    while (struct dirent* entry = readdir(proc)) {
        if (!isNumber(entry->d_name)) continue;
        uid_t owner;
        if (!realUserOf(entry->d_name, &owner) || (uid != kAnyUser && owner != uid)) continue;
        struct stat itsNamespace;
        if (stat((std::string("/proc/") + entry->d_name + "/ns/mnt").c_str(), &itsNamespace) != 0 ||
            itsNamespace.st_dev != ownNamespace.st_dev || itsNamespace.st_ino != ownNamespace.st_ino)
            continue;
        char target[4096];
        // readlink adds no terminator, so the length n bounds the text; a path longer than the
        // buffer arrives cut short and does not match.
        ssize_t n = readlink((std::string("/proc/") + entry->d_name + "/exe").c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        std::string program(target, static_cast<size_t>(n));
        // The kernel appends " (deleted)" to the link once the file was removed or replaced, so
        // "/usr/bin/x (deleted)" still counts as running "/usr/bin/x".
        if (program != path && program != path + deleted) continue;
        found->push_back(static_cast<pid_t>(strtol(entry->d_name, nullptr, 10)));
    }
    closedir(proc);
    std::sort(found->begin(), found->end());
    return true;
}

long realUserIdOf(pid_t pid) {
    uid_t uid;
    return realUserOf(std::to_string(pid), &uid) ? static_cast<long>(uid) : -1;
}

pid_t launchAsUser(const UserAccount& user, const std::vector<std::string>& argv) {
    // execve does not search PATH, so only an absolute program path is accepted.
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
        errno = EINVAL;
        return -1;
    }
    LaunchPlan plan;
    plan.uid = user.uid;
    plan.gid = user.gid;
    plan.home = user.home.empty() ? "/" : user.home;
    plan.switchUser = geteuid() != user.uid || getegid() != user.gid;
    if (plan.switchUser && geteuid() != 0) {
        errno = EPERM;
        return -1;
    }
    if (plan.switchUser) {
        // With more than 32 groups getgrouplist returns -1 and sets count to the number needed, so
        // the second call gets that size; if that fails too, only the primary group is kept.
        int count = 32;
        plan.groups.resize(static_cast<size_t>(count));
        if (getgrouplist(user.name.c_str(), user.gid, plan.groups.data(), &count) < 0) {
            plan.groups.resize(static_cast<size_t>(count));
            if (getgrouplist(user.name.c_str(), user.gid, plan.groups.data(), &count) < 0) count = 0;
        }
        plan.groups.resize(static_cast<size_t>(count));
        if (plan.groups.empty()) plan.groups.push_back(user.gid);
    }
    plan.argStorage = argv;
    // For uid 1000 this gives /run/user/1000 and the bus socket /run/user/1000/bus.
    const std::string runtimeDir = "/run/user/" + std::to_string(user.uid);
    plan.envStorage = {"HOME=" + plan.home, "USER=" + user.name, "LOGNAME=" + user.name,
                       "SHELL=" + (user.shell.empty() ? std::string("/bin/sh") : user.shell),
                       "PATH=/usr/local/bin:/usr/bin:/bin",
                       // The user's desktop session, where the login manager puts it.
                       "XDG_RUNTIME_DIR=" + runtimeDir, "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtimeDir + "/bus"};
    for (auto& arg : plan.argStorage) plan.args.push_back(&arg[0]);
    plan.args.push_back(nullptr);
    for (auto& var : plan.envStorage) plan.env.push_back(&var[0]);
    plan.env.push_back(nullptr);

    int pipeFds[2];
    // The write end is close-on-exec, so the started program never inherits it and a successful
    // exec closes it.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    pid_t middle = fork();
    if (middle < 0) {
        int saved = errno;
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        errno = saved;
        return -1;
    }
    if (middle == 0) {
        // The middle process only starts the program and ends, so that the
        // program is adopted by the reaper instead of staying our child.
        ::close(pipeFds[0]);
        // The middle process ends right after this fork, so the grandchild is orphaned and adopted
        // by the reaper.
        pid_t child = fork();
        if (child == 0) execPlan(plan, pipeFds[1]);
        report(pipeFds[1], LaunchReport::Started, child, child < 0 ? errno : 0);
        _exit(0);
    }
    ::close(pipeFds[1]);

    pid_t started = -1;
    int error = 0;
    bool failed = false;
    LaunchReport message;
    for (;;) {
        ssize_t n = read(pipeFds[0], &message, sizeof message);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof message)) break;  // end: both writers gone
        // The two writers' messages may arrive in either order; a Failed message marks failure
        // whatever came before it.
        if (message.kind == LaunchReport::Started) {
            started = message.pid;
            if (message.pid < 0) {
                failed = true;
                error = message.error;
            }
        } else {
            failed = true;
            error = message.error;
        }
    }
    ::close(pipeFds[0]);
    // The middle process is reaped here so it does not stay a zombie.
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (failed || started <= 0) {
        // When the middle process ended without any report, started stays -1 and errno becomes
        // ECHILD.
        errno = error ? error : ECHILD;
        return -1;
    }
    return started;
}

}  // namespace platform
