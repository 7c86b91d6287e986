// The billing popup: runs as the user at the console (quorixagent opens it
// and opens it again when it ends) and shows each job notice that the local
// web service leaves in /Applications/Quorix/jobnotify.res as a desktop
// notification. It keeps no lock and no file of its own, and the default
// action of SIGTERM ends it at once. One copy runs per desktop session: the
// copy that holds the popup's name on the session bus shows the notices, a
// copy that finds the name taken ends (with success: the session has its
// popup).
#include <poll.h>
#include <signal.h>
#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DesktopNotifier.h"
#include "NoticeText.h"
#include "NoticeWatch.h"
#include "SessionNameClaim.h"

namespace {

const char kNoticeFolder[] = "/Applications/Quorix";
const char kNoticeFile[] = "jobnotify.res";
const int kRetryMs = 10000;

// How long to wait before trying again a folder or a bus that is missing
// (QUORIX_POPUP_RETRY_MS shortens it in tests).
int retryMs() {
    const char* value = getenv("QUORIX_POPUP_RETRY_MS");
    int ms = value ? atoi(value) : 0;
    return ms > 0 ? ms : kRetryMs;
}

// Logs a missing resource once per outage, and its return.
class Outage {
public:
    explicit Outage(const char* what) : what_(what) {}
    void failed(const std::string& why, int retryMs) {
        if (logged_) return;
        logged_ = true;
        syslog(LOG_WARNING, "%s: %s; trying again every %d ms", what_, why.c_str(), retryMs);
    }
    void ended(const std::string& how) {
        if (!logged_ && reported_) return;
        logged_ = false;
        reported_ = true;
        syslog(LOG_INFO, "%s", how.c_str());
    }

private:
    const char* what_;
    bool logged_ = false;
    bool reported_ = false;
};

}  // namespace

int main() {
    signal(SIGTERM, SIG_DFL);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &term, nullptr);

    openlog("Quorix Billing Popup", LOG_PID, LOG_USER);
    syslog(LOG_NOTICE, "starting quorix billing popup %s", QUORIX_VERSION);
    const int retry = retryMs();

    popup::NoticeWatch watch(kNoticeFolder, kNoticeFile);
    popup::DesktopNotifier notifier;
    popup::SessionNameClaim claim;
    Outage folderOutage("cannot watch job notices");
    Outage busOutage("cannot show job notices");
    bool pending = false;  // a notice waits for the notification service
    std::string body;

    for (;;) {
        if (!watch.active()) {
            if (watch.start())
                folderOutage.ended(std::string("watching ") + kNoticeFolder + "/" + kNoticeFile);
            else
                folderOutage.failed(std::string(kNoticeFolder) + ": " + strerror(errno), retry);
        }
        std::string why;
        if (!claim.held()) {
            pid_t holder = -1;
            switch (claim.claim(&holder, &why)) {
            case popup::SessionNameClaim::Result::Held:
                break;
            case popup::SessionNameClaim::Result::Taken:
                syslog(LOG_NOTICE, "another billing popup (process id %d) shows the job notices of this session; ending",
                       static_cast<int>(holder));
                return 0;
            case popup::SessionNameClaim::Result::NoBus:
                busOutage.failed(why, retry);
                break;
            }
        }
        // Nothing is shown before this copy holds the session's popup name.
        if (claim.held() && !notifier.connected()) {
            if (notifier.connect(&why))
                busOutage.ended("notification service: " + notifier.serverName());
            else
                busOutage.failed(why, retry);
        }
        if (pending && notifier.connected()) {
            if (notifier.show(body, &why)) {
                pending = false;
                syslog(LOG_INFO, "job notice shown");
            } else {
                busOutage.failed(why, retry);
            }
        }

        struct pollfd fds[3] = {{watch.fd(), POLLIN, 0}, {notifier.fd(), POLLIN, 0}, {claim.fd(), POLLIN, 0}};
        bool missing = !watch.active() || !notifier.connected() || !claim.held();
        int ready = poll(fds, 3, missing ? retry : -1);
        if (ready < 0 && errno != EINTR) {
            syslog(LOG_ERR, "waiting for job notices failed: %s", strerror(errno));
            return 1;
        }
        if (ready <= 0) continue;
        std::string content;
        std::string text;
        if ((fds[0].revents & POLLIN) && watch.takeEvents(&content) && popup::noticeFromFile(content, &text)) {
            body = popup::noticeBody(text);
            pending = true;
        }
        if (fds[1].revents) notifier.process();
        // The bus went away, and the name with it: claimed again on its return.
        if (fds[2].revents && !claim.process()) notifier.disconnect();
    }
}
