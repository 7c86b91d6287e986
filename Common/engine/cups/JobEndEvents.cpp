/*
 * Follows how CUPS jobs end through one pull subscription to the local scheduler's job events, so
 * that a job purged before it is asked for can still be judged by its real end. read() connects
 * over the domain socket and finds the subscription recorded in record_ or makes a new one,
 * retrying a refusing scheduler only every kRetrySeconds. It then fetches every event from
 * nextSequence_ on without waiting. take() turns each event into bookkeeping in open_ (creation
 * and first processing time per job) and, at a job's end, into a JobEnd. A lost subscription or a
 * gap in sequence numbers marks every job under way as having missed events, so its JobEnd says
 * Unknown for whether it was processed.
 */
#include "JobEndEvents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FileWrite.h"
#include "IPPRequest.h"
#include "Preferences.h"

namespace {

const char kSubscriptionName[] = "quorixtracking job ends";
// Asked for at creation; a subscription is usable only when every one of these appears in its
// listed events (see usable()).
const char* const kEvents[] = {"job-created", "job-state-changed", "job-completed"};

// How long a scheduler that refused the subscription is left alone.
const time_t kRetrySeconds = 60;

// Jobs followed from their creation to their end; beyond this the oldest
// are forgotten (their end is then given without an identity).
const size_t kOpenJobsLimit = 10000;

// Status codes up to successful-ok-events-complete are the successful ones; a null response counts
// as failure.
bool isOk(ipp_t* response) { return response && ippGetStatusCode(response) <= IPP_STATUS_OK_EVENTS_COMPLETE; }

ipp_t* serverRequest(ipp_op_t operation) {
    ipp_t* request = ipp::newRequest(operation);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    return request;
}

// One subscription as Get-Subscriptions lists it.
struct Listed {
    int id = 0;
    std::string userData;
    std::string owner;
    std::string pullMethod;
    std::vector<std::string> events;
    // -1 until the listing gives a lease; usable() demands 0, the lease given at creation.
    int lease = -1;
    // Set when the listing names a printer, job or recipient.
    bool ofOnePrinterOrJob = false;

    bool named() const { return userData == kSubscriptionName; }
    // Ours and of the form made here: every job of every queue, no end.
    bool usable() const {
        if (!named() || owner != cupsUser() || pullMethod != "ippget" || lease != 0 || ofOnePrinterOrJob) return false;
        // CUPS lists job-state-changed alone for the three: it stands for
        // a job's creation and end too.
        for (const char* wanted : kEvents) {
            bool found = false;
            for (const std::string& event : events) found = found || event == wanted || event == "job-state-changed";
            if (!found) return false;
        }
        return true;
    }
};

// Only the value names compared here are taken; any other attribute of the group is ignored.
void takeListed(ipp_attribute_t* attr, Listed& sub) {
    const char* name = ippGetName(attr);
    if (strcmp(name, "notify-subscription-id") == 0) {
        sub.id = ippGetInteger(attr, 0);
    } else if (strcmp(name, "notify-user-data") == 0) {
        int length = 0;
        const void* data = ippGetOctetString(attr, 0, &length);
        // The name is held as octets without a terminator, so it is copied by length for
        // comparison with kSubscriptionName.
        if (data && length > 0) sub.userData.assign(static_cast<const char*>(data), static_cast<size_t>(length));
    } else if (strcmp(name, "notify-subscriber-user-name") == 0) {
        const char* text = ippGetString(attr, 0, nullptr);
        sub.owner = text ? text : "";
    } else if (strcmp(name, "notify-pull-method") == 0) {
        const char* text = ippGetString(attr, 0, nullptr);
        sub.pullMethod = text ? text : "";
    } else if (strcmp(name, "notify-events") == 0) {
        for (int i = 0; i < ippGetCount(attr); ++i) {
            const char* text = ippGetString(attr, i, nullptr);
            if (text) sub.events.push_back(text);
        }
    } else if (strcmp(name, "notify-lease-duration") == 0) {
        sub.lease = ippGetInteger(attr, 0);
    } else if (strcmp(name, "notify-printer-uri") == 0 || strcmp(name, "notify-job-id") == 0 ||
               strcmp(name, "notify-recipient-uri") == 0) {
        sub.ofOnePrinterOrJob = true;
    }
}

}  // namespace

JobEndEvents::JobEndEvents(const char* record) : record_(record) {}

JobEndEvents::~JobEndEvents() { disconnect(); }

const char* JobEndEvents::subscriptionName() { return kSubscriptionName; }

bool JobEndEvents::connect() {
    if (!connection_) connection_ = ipp::connect(QUORIX_CUPS_DOMAIN_SOCKET, 631);
    return connection_ != nullptr;
}

void JobEndEvents::disconnect() {
    if (connection_) httpClose(connection_);
    connection_ = nullptr;
}

int JobEndEvents::findOrMakeSubscription() {
    ipp_t* request = serverRequest(IPP_OP_GET_SUBSCRIPTIONS);
    // False asks for every user's subscriptions, so stale ones of this name can be seen and
    // cancelled below.
    ippAddBoolean(request, IPP_TAG_OPERATION, "my-subscriptions", 0);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
    ipp_t* response = cupsDoRequest(connection_, request, "/");
    if (!response) return 0;
    // CUPS answers "not found" when there is no subscription at all.
    std::vector<Listed> listed;
    if (isOk(response)) {
        // Subscription groups in the answer are divided by unnamed separator attributes; finish()
        // closes the group being read and keeps it only if it carried a positive id.
        Listed current;
        auto finish = [&] {
            if (current.id > 0) listed.push_back(current);
            current = Listed();
        };
        for (ipp_attribute_t* attr = ippFirstAttribute(response); attr; attr = ippNextAttribute(response)) {
            if (!ippGetName(attr)) {
                finish();
                continue;
            }
            if (ippGetGroupTag(attr) == IPP_TAG_SUBSCRIPTION) takeListed(attr, current);
        }
        finish();
    }
    ippDelete(response);

    // Only the one recorded here: anyone may make one of the same name and
    // owner where the policy trusts the requesting user's name.
    const int recorded = recordedSubscription();
    // Stays 0 when nothing is recorded (recordedSubscription returned 0) or the recorded one is
    // unusable, which leads to a new subscription below.
    int found = 0;
    for (const Listed& sub : listed)
        if (recorded > 0 && sub.id == recorded && sub.usable()) found = sub.id;
    // Others of its name (left by a start that lost its record, or made to
    // be followed in its place) would only make CUPS keep events nobody
    // reads.
    for (const Listed& sub : listed) {
        if (sub.id == found || !sub.named() || sub.owner != cupsUser()) continue;
        ipp_t* cancel = serverRequest(IPP_OP_CANCEL_SUBSCRIPTION);
        ippAddInteger(cancel, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", sub.id);
        // The cancel's outcome is ignored; the answer is only freed.
        ippDelete(cupsDoRequest(connection_, cancel, "/"));
    }
    if (found) return found;

    request = serverRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
    ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr, "ippget");
    ippAddStrings(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events",
                  static_cast<int>(sizeof kEvents / sizeof kEvents[0]), nullptr, kEvents);
    // No end: events sent while the daemon is stopped stay to be read.
    ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration", 0);
    ippAddOctetString(request, IPP_TAG_SUBSCRIPTION, "notify-user-data", kSubscriptionName,
                      static_cast<int>(strlen(kSubscriptionName)));
    response = cupsDoRequest(connection_, request, "/");
    ipp_attribute_t* id = isOk(response) ? ippFindAttribute(response, "notify-subscription-id", IPP_TAG_INTEGER) : nullptr;
    found = id ? ippGetInteger(id, 0) : 0;
    if (found) {
        record(found);
        Preferences::LogMsg(3, "subscribed to the job events of cups (subscription %d)\n", found);
    }
    // complained_ keeps repeated failures to one log line until a subscription succeeds again.
    if (!found && !complained_)
        Preferences::LogMsg(3, "cannot subscribe to the job events of cups: %s\n", cupsLastErrorString());
    complained_ = !found;
    ippDelete(response);
    return found;
}

std::vector<JobEndEvents::JobEnd> JobEndEvents::read() {
    std::vector<JobEnd> ends;
    if (!connect()) return ends;
    // The second attempt only runs after readEvents reported the subscription gone while the
    // connection stayed open; it then subscribes anew once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!subscription_) {
            // A scheduler that refuses the subscription is asked again a
            // while later, not at every change.
            const time_t now = time(nullptr);
            // Before the first refusal nothing holds the request back; after one, the next try
            // waits until kRetrySeconds have passed.
            if (now < retryAt_) return ends;
            subscription_ = findOrMakeSubscription();
            if (!subscription_) {
                retryAt_ = now + kRetrySeconds;
                disconnect();
                return ends;
            }
            // Every event CUPS still keeps: those sent while the daemon
            // was stopped among them. Ends read twice are applied twice,
            // to the same effect.
            nextSequence_ = 1;
            if (!announced_) Preferences::LogMsg(6, "following how cups jobs end (subscription %d)\n", subscription_);
            announced_ = true;
        }
        if (readEvents(ends)) return ends;
        // Cancelled, or CUPS lost it: made again, and whatever happened
        // meanwhile is unknown.
        if (!connection_) return ends;
        Preferences::LogMsg(3, "the job events subscription %d of cups is gone, subscribing again\n", subscription_);
        subscription_ = 0;
        // Events between the loss and the new subscription are gone, so no open job can be said
        // not to have been processed.
        for (auto& job : open_) job.second.eventsMissed = true;
    }
    return ends;
}

int JobEndEvents::recordedSubscription() const {
    // O_NOFOLLOW refuses a symbolic link in the record's place.
    int fd = open(record_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat about;
    char text[16] = {0};
    ssize_t n = 0;
    // Only a plain file of this user's, as record() writes it.
    if (fstat(fd, &about) == 0 && S_ISREG(about.st_mode) && about.st_uid == geteuid() && (about.st_mode & 022) == 0)
        n = ::read(fd, text, sizeof text - 1);
    close(fd);
    return n > 0 ? atoi(text) : 0;
}

void JobEndEvents::record(int subscription) const {
    // Written to a side file, flushed and renamed over the record, so a reader sees either the old
    // or the new id whole.
    const std::string temporary = record_ + ".new";
    unlink(temporary.c_str());
    // 0600 and O_EXCL make the file this user's alone, matching what recordedSubscription accepts.
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    char text[16];
    int n = snprintf(text, sizeof text, "%d\n", subscription);
    bool ok = fd >= 0 && writeAll(fd, text, static_cast<size_t>(n)) && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    ok = ok && rename(temporary.c_str(), record_.c_str()) == 0;
    if (!ok) {
        Preferences::LogMsg(3, "cannot record the job events subscription in %s (%d)\n", record_.c_str(), errno);
        unlink(temporary.c_str());
    }
}

bool JobEndEvents::readEvents(std::vector<JobEnd>& ends) {
    ipp_t* request = serverRequest(IPP_OP_GET_NOTIFICATIONS);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids", subscription_);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers", nextSequence_);
    // False makes CUPS answer at once with what it holds instead of waiting for new events.
    ippAddBoolean(request, IPP_TAG_OPERATION, "notify-wait", 0);
    ipp_t* response = cupsDoRequest(connection_, request, "/");
    if (!response) {
        disconnect();
        return false;
    }
    ipp_status_t status = ippGetStatusCode(response);
    if (status > IPP_STATUS_OK_EVENTS_COMPLETE) {
        ippDelete(response);
        // Not found means the subscription no longer exists: false with the connection open asks
        // read() to subscribe again.
        if (status == IPP_STATUS_ERROR_NOT_FOUND) return false;
        if (!complained_)
            Preferences::LogMsg(3, "get-notifications failed: status 0x%04x\n", static_cast<unsigned>(status));
        complained_ = true;
        // Other error answers are logged once and treated as a read that found nothing, keeping
        // the subscription.
        return true;
    }
    complained_ = false;
    ipp_t* event = nullptr;
    auto finish = [&] {
        if (event) take(event, ends);
        ippDelete(event);
        event = nullptr;
    };
    for (ipp_attribute_t* attr = ippFirstAttribute(response); attr; attr = ippNextAttribute(response)) {
        if (!ippGetName(attr)) {
            finish();
            continue;
        }
        if (ippGetGroupTag(attr) != IPP_TAG_EVENT_NOTIFICATION) continue;
        // Each event's attributes are copied into a fresh set so take() can look them up by name;
        // finish() frees it at the next separator.
        if (!event) event = ippNew();
        ippCopyAttribute(event, attr, 0);
    }
    finish();
    ippDelete(response);
    return true;
}

void JobEndEvents::take(ipp_t* event, std::vector<JobEnd>& ends) {
    ipp_attribute_t* sequence = ippFindAttribute(event, "notify-sequence-number", IPP_TAG_INTEGER);
    ipp_attribute_t* subscription = ippFindAttribute(event, "notify-subscription-id", IPP_TAG_INTEGER);
    // Events of another subscription, or without a sequence number, leave nextSequence_ untouched.
    if (!sequence || !subscription || ippGetInteger(subscription, 0) != subscription_) return;
    const int number = ippGetInteger(sequence, 0);
    // Already-taken numbers are skipped, so a repeated answer yields no duplicate ends.
    if (number < nextSequence_) return;
    // Only after the first event of a subscription: read() sets nextSequence_ to 1, and CUPS's
    // oldest kept event may carry a higher number. Example: expecting 5 and receiving 8 logs 3
    // missed and expects 9 next.
    if (number > nextSequence_ && nextSequence_ > 1) {
        // CUPS dropped events before they were read (it keeps its latest
        // ones only): what they said of the jobs under way is unknown.
        Preferences::LogMsg(3, "%d job events of cups were missed\n", number - nextSequence_);
        for (auto& job : open_) job.second.eventsMissed = true;
    }
    nextSequence_ = number + 1;

    ipp_attribute_t* kind = ippFindAttribute(event, "notify-subscribed-event", IPP_TAG_KEYWORD);
    ipp_attribute_t* job = ippFindAttribute(event, "notify-job-id", IPP_TAG_INTEGER);
    ipp_attribute_t* state = ippFindAttribute(event, "job-state", IPP_TAG_ENUM);
    ipp_attribute_t* at = ippFindAttribute(event, "printer-up-time", IPP_TAG_INTEGER);
    const char* what = kind ? ippGetString(kind, 0, nullptr) : nullptr;
    // An event lacking its kind, job, state or time stamp still advances the sequence but says
    // nothing of the job.
    if (!what || !job || !state || !at) return;
    const int jobId = ippGetInteger(job, 0);
    const time_t when = static_cast<time_t>(ippGetInteger(at, 0));
    const int jobState = ippGetInteger(state, 0);

    if (strcmp(what, "job-created") == 0) {
        // A job-created event for an id already in open_ replaces its record, so a reused id
        // starts fresh.
        if (open_.size() >= kOpenJobsLimit) open_.erase(open_.begin());
        OpenJob& created = open_[jobId];
        created = OpenJob();
        created.createdAt = when;
        return;
    }
    auto known = open_.find(jobId);
    if (jobState == IPP_JSTATE_PROCESSING) {
        // Only the first processing event is kept as the processing time; later ones, and those of
        // jobs not followed since creation, are ignored.
        if (known != open_.end() && known->second.processingAt == 0) known->second.processingAt = when;
        return;
    }
    // Pending, held and stopped states are not ends; canceled, aborted and completed go on to
    // become a JobEnd.
    if (jobState < IPP_JSTATE_CANCELED) return;

    JobEnd end;
    end.jobId = jobId;
    end.state = jobState;
    end.completedAt = when;
    if (ipp_attribute_t* reasons = ippFindAttribute(event, "job-state-reasons", IPP_TAG_KEYWORD)) {
        for (int i = 0; i < ippGetCount(reasons); ++i) {
            const char* reason = ippGetString(reasons, i, nullptr);
            if (reason) end.reasons.push_back(reason);
        }
    }
    if (ipp_attribute_t* impressions = ippFindAttribute(event, "job-impressions-completed", IPP_TAG_INTEGER))
        end.impressions = ippGetInteger(impressions, 0);
    // A job not in open_ (created before the subscription, or dropped at the limit) keeps JobEnd's
    // defaults for creation and processing.
    if (known != open_.end()) {
        end.createdAt = known->second.createdAt;
        if (known->second.processingAt) {
            end.processed = JobEnd::Processed::Yes;
            end.processingAt = known->second.processingAt;
        } else {
            // With no processing seen, No holds only if no events were missed while the job was
            // open.
            end.processed = known->second.eventsMissed ? JobEnd::Processed::Unknown : JobEnd::Processed::No;
        }
        // The job is forgotten at its end, so a later end event for the same id is given without
        // its creation time.
        open_.erase(known);
    }
    ends.push_back(end);
}
