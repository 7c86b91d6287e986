#include "PopupWatchdog.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "HostNames.h"
#include "Preferences.h"
#include "ProcessTable.h"

namespace {

// The exit note as the system's event queue reports it.
const uint32_t kExitNote = 0x80000000u;

const size_t kUserField = 256;

}  // namespace

PopupWatchdog::PopupWatchdog(const PopupTimings& timings, const std::string& bundle)
    : timings_(timings), bundle_(bundle) {}

bool PopupWatchdog::pause(std::chrono::milliseconds length) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !wake_.wait_for(lock, length, [this] { return stop_; });
}

bool PopupWatchdog::stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
}

void PopupWatchdog::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    watch_.stop();
}

namespace {

// The account of the user at the console; false when there is none.
bool consoleAccount(platform::UserAccount* user) { return platform::lookupUser(platform::consoleUser(), user); }

}  // namespace

bool PopupWatchdog::ownedByConsoleUser(pid_t pid) {
    platform::UserAccount user;
    return consoleAccount(&user) && platform::realUserIdOf(pid) == static_cast<long>(user.uid);
}

int PopupWatchdog::getProcessID() {
    pause(timings_.lookup);
    platform::UserAccount user;
    if (!consoleAccount(&user)) return -1;
    // By the program it runs, not by its command line: a process that only
    // names the bundle (a viewer of its files) is not the popup, nor is the
    // popup of another installation (another mount namespace).
    std::vector<pid_t> found;
    platform::findProcessesRunning(user.uid, bundle_ + "/" + QUORIX_POPUP_EXECUTABLE, &found);
    int id = found.empty() ? openedPopupOf(user.uid) : found.back();
    if (id > 0) popupSeen_ = true;
    return id;
}

int PopupWatchdog::openedPopupOf(uid_t uid) {
    // The popup this watchdog opened is the popup for as long as it runs,
    // even once it shows neither the bundle in its command line nor the
    // bundle's program (a launcher that handed over to another program).
    std::lock_guard<std::mutex> lock(openedMutex_);
    if (!opened_.isOpen()) return -1;
    if (opened_.wait(0) != platform::ProcessWatch::Result::TimedOut) {
        opened_.close();
        return -1;
    }
    return platform::realUserIdOf(opened_.pid()) == static_cast<long>(uid) ? opened_.pid() : -1;
}

bool PopupWatchdog::getLoginUser(char* user) {
    std::string name = platform::consoleUser();
    pause(timings_.loginUser);
    if (name.size() >= kUserField) {
        Preferences::LogMsg(3, "console user name too long (%zu characters)", name.size());
        return false;
    }
    snprintf(user, kUserField, "%s", name.c_str());
    return true;
}

bool PopupWatchdog::runProcess(const char* path) {
    char user[kUserField] = {0};
    getLoginUser(user);
    Preferences::LogMsg(3, "current logged user is %s", user);
    if (strcasecmp(user, "root") == 0) return true;

    platform::UserAccount account;
    if (!platform::lookupUser(user, &account)) {
        Preferences::LogMsg(3, "cannot open %s: no console user account", path);
        return false;
    }
    std::string executable = std::string(path) + "/" + QUORIX_POPUP_EXECUTABLE;
    pid_t pid = platform::launchAsUser(account, {executable});
    if (pid < 0) {
        Preferences::LogMsg(3, "cannot open %s as %s: %s", path, account.name.c_str(), strerror(errno));
        return false;
    }
    Preferences::LogMsg(6, "opened %s as %s, process id: %d\n", path, account.name.c_str(), pid);
    {
        // Held from now on, so that this very process is known whatever it
        // does, and however early it ends.
        std::lock_guard<std::mutex> lock(openedMutex_);
        if (opened_.open(pid) != platform::ProcessWatch::OpenResult::Watching) opened_.close();
    }
    popupSeen_ = true;
    pause(timings_.afterOpen);
    return true;
}

int PopupWatchdog::findOrOpenPopup() {
    int id = getProcessID();
    Preferences::LogMsg(6, "popup dialog process id: %d\n", id);
    if (id == -1) {
        Preferences::LogMsg(6, "looks like popup dialog is not running, starting now\n");
        runProcess(bundle_.c_str());
        pause(timings_.startUp);
        id = getProcessID();
        Preferences::LogMsg(6, "new popup dialog process id: %d\n", id);
    }
    return id;
}

void PopupWatchdog::monitorProcess(int processId) {
    enum class State { Watch, Pause, Restart, Retry, ConsoleChanged };
    Preferences::LogMsg(6, "monitoring process: %d\n", processId);
    // A popup that was there (opened or found) and is gone has ended, at
    // whatever moment it ended: it is opened again after the pauses of an
    // exit, not only after the retries kept for a popup never seen.
    bool exited = processId == -1 && popupSeen_;
    int retries = 0;
    int id = processId;
    State state = id != -1 ? State::Watch : State::Pause;

    while (!stopped()) {
        switch (state) {
        case State::Watch: {
            state = State::Pause;
            platform::ProcessWatch::OpenResult opened = watch_.open(id);
            if (opened == platform::ProcessWatch::OpenResult::NoProcess) {
                // Gone before the watch began: the same as an exit.
                Preferences::LogMsg(6, "new event received %d %d %d %d\n", 1, 0, id, static_cast<int>(kExitNote));
                exited = true;
                break;
            }
            if (opened != platform::ProcessWatch::OpenResult::Watching) {
                Preferences::LogMsg(3, "failed to create new queue\n");
                break;
            }
            platform::ProcessWatch::Result result;
            const int checkMs = static_cast<int>(std::max<long long>(1, timings_.consoleCheck.count()));
            // Its end, or another user at the console, whichever comes first.
            while ((result = watch_.wait(checkMs)) == platform::ProcessWatch::Result::TimedOut &&
                   ownedByConsoleUser(id)) {
            }
            if (result == platform::ProcessWatch::Result::TimedOut) result = watch_.wait(0);  // ended meanwhile?
            watch_.close();
            if (result == platform::ProcessWatch::Result::Stopped) return;
            if (result == platform::ProcessWatch::Result::TimedOut) {
                Preferences::LogMsg(6, "console user changed, looking for its popup dialog\n");
                state = State::ConsoleChanged;
            } else if (result == platform::ProcessWatch::Result::Exited) {
                Preferences::LogMsg(6, "new event received %d %d %d %d\n", 1, 0, id, static_cast<int>(kExitNote));
                exited = true;
            } else {
                Preferences::LogMsg(6, "notification -1\n");
            }
            break;
        }
        case State::Pause:
            if (!pause(timings_.pause)) return;
            state = exited ? State::Restart : (id != -1 ? State::Watch : State::Retry);
            break;
        case State::Restart:
        case State::ConsoleChanged:
            // Another user at the console: its popup is looked for at once.
            if (state == State::Restart) {
                Preferences::LogMsg(3, "popup dialog exited, attempting to restart\n");
                if (!pause(timings_.restart)) return;
                exited = false;
            }
            id = getProcessID();
            if (id > 0) {
                Preferences::LogMsg(6, "popup dialog found, process id: %d\n", id);
                state = State::Watch;
            } else {
                runProcess(bundle_.c_str());
                state = State::Retry;
            }
            break;
        case State::Retry:
            if (!pause(timings_.retry)) return;
            if (retries >= kRetriesBeforeReopen) exited = true;
            ++retries;
            id = getProcessID();
            Preferences::LogMsg(6, "new process id: %d", id);
            if (id == -1 && popupSeen_) exited = true;
            state = id != -1 ? State::Watch : State::Pause;
            break;
        }
    }
}

namespace {

// The daemon's pauses; QUORIX_POPUP_WAIT_PERCENT (1 to 100) shortens every
// one of them to that share, for tests of the whole daemon.
PopupTimings daemonTimings() {
    PopupTimings timings;
    const char* value = getenv("QUORIX_POPUP_WAIT_PERCENT");
    long percent = value ? strtol(value, nullptr, 10) : 100;
    if (percent < 1 || percent >= 100) return timings;
    for (std::chrono::milliseconds* wait : {&timings.lookup, &timings.loginUser, &timings.afterOpen, &timings.startUp,
                                            &timings.pause, &timings.restart, &timings.retry, &timings.consoleCheck})
        *wait = *wait * percent / 100;
    return timings;
}

PopupWatchdog& daemonWatchdog() {
    // Lives as long as the program; never destroyed while its thread runs.
    static PopupWatchdog* watchdog = new PopupWatchdog(daemonTimings());
    return *watchdog;
}

}  // namespace

void* monitorProcessThread(void* processId) {
    daemonWatchdog().monitorProcess(static_cast<int>(reinterpret_cast<intptr_t>(processId)));
    return nullptr;
}

pthread_t initializeProcessMonitor() {
    int id = daemonWatchdog().findOrOpenPopup();
    pthread_t thread;
    if (pthread_create(&thread, nullptr, monitorProcessThread, reinterpret_cast<void*>(static_cast<intptr_t>(id))) !=
        0) {
        Preferences::LogMsg(3, "cannot start the popup dialog monitor thread");
        return 0;
    }
    pthread_detach(thread);
    return thread;
}
