/*
 * Turns one finished job into the XML activity document, writes it to the Activities folder and
 * posts it to the tracking server. buildActivityDocument makes one activity element with document
 * and billing children from the printer record and the settled values. whyNotBillable applies the
 * same user and uuid choices beforehand, so a job can be turned away before any document exists. A
 * document is written whole as a synced ".partial" draft and then renamed into a ".xml" name.
 * saveActivityFile runs both steps and removes the draft when publishing fails.
 */
#include "ActivityDocument.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "FileWrite.h"
#include "HttpClient.h"
#include "IPPPrinterManager.h"
#include "Preferences.h"
#include "TextEscape.h"
#include "XmlUtil.h"

namespace {

// Outside text as it may stand in the document: a Latin-1 document name or
// a control character in a user name must not make it unreadable XML,
// which the server would refuse for good.
std::string text(const char* value) { return quorix::xmlCharacters(value); }

std::string number(int value) { return std::to_string(value); }

}  // namespace

namespace {

// The user name the document names: the preference forceusername when set.
const char* documentUser(const ActivityValues& v, char* forcedUser, size_t size) {
    // Read on every call; the empty default leaves the job's own user name in force.
    Preferences().getValue(QUORIX_SECTION, "forceusername", forcedUser, size, "");
    return forcedUser[0] ? forcedUser : v.userName;
}

// The uuid as the document carries it: the part after the last colon.
const char* documentUuid(const char* jobUuid) {
    // "urn:uuid:abc" gives "abc"; a uuid without a colon is kept whole, and null stays null.
    const char* colon = jobUuid ? strrchr(jobUuid, ':') : nullptr;
    return colon ? colon + 1 : jobUuid;
}

}  // namespace

// Uses the same user and uuid rules as buildActivityDocument, so a null answer means the document
// will name a user and carry a non-empty jobuuid.
const char* whyNotBillable(const ActivityValues& v) {
    char forcedUser[256] = {0};
    const char* user = documentUser(v, forcedUser, sizeof forcedUser);
    if (!user || !user[0]) return "it names no user";
    const char* uuid = documentUuid(v.jobUuid);
    if (!uuid || !uuid[0]) return "it has no job uuid";
    return nullptr;
}

char* buildActivityDocument(const activity_process_t* record, const ActivityValues& v) {
    XmlUtil xml;
    if (!xml.loadXMLString("<activities/>")) return nullptr;

    xmlNodePtr activity = xml.addNode(static_cast<xmlNodePtr>(nullptr), "activity", "");
    if (!activity) {
        xml.close();
        return nullptr;
    }
    xml.addAttrib(activity, "id", "");
    xml.addAttrib(activity, "type", "print");
    xml.addAttrib(activity, "status", "pending");
    xml.addAttrib(activity, "server", "");
    xml.addAttrib(activity, "source", "quorixtrackingmac");
    xml.addAttrib(activity, "devserial", "");
    xml.addAttrib(activity, "application", text(v.application).c_str());
    xml.addAttrib(activity, "flags", "");
    xml.addAttrib(activity, "jobid", number(record->jobId).c_str());
    // With no uuid at all the jobuuid attribute is left out rather than written empty.
    if (v.jobUuid) xml.addAttrib(activity, "jobuuid", text(documentUuid(v.jobUuid)).c_str());

    xmlNodePtr document = xml.addNode(activity, "document", "");
    xmlNodePtr billing = nullptr;
    if (document) {
        char forcedUser[256] = {0};
        const char* user = documentUser(v, forcedUser, sizeof forcedUser);
        if (forcedUser[0]) Preferences::LogMsg(3, "force activity username to %s", forcedUser);
        // The Media option, when the job has one, takes precedence over the media keyword as the
        // page-size reference.
        const char* pageSizeRef = v.mediaOption ? v.mediaOption : v.media;
        xml.addAttrib(document, "name", text(v.documentName).c_str());
        xml.addAttrib(document, "deviceid", text(record->printer.deviceId).c_str());
        xml.addAttrib(document, "devicename", text(record->printer.name).c_str());
        xml.addAttrib(document, "username", text(user).c_str());
        xml.addAttrib(document, "machinename", text(record->computerName).c_str());
        xml.addAttrib(document, "datetime", text(v.dateText).c_str());
        xml.addAttrib(document, "width", number(v.width).c_str());
        xml.addAttrib(document, "length", number(v.length).c_str());
        xml.addAttrib(document, "copies", number(v.copies).c_str());
        xml.addAttrib(document, "pages", number(v.sheets).c_str());
        xml.addAttrib(document, "colorsheets", number(v.colorSheets).c_str());
        // A colorSheets of -1 (colour detection off) counts as no colour, giving "0".
        xml.addAttrib(document, "color", v.colorSheets > 0 ? "1" : "0");
        xml.addAttrib(document, "duplex_count", number(v.duplexCount).c_str());
        xml.addAttrib(document, "device", text(record->printer.name).c_str());
        xml.addAttrib(document, "pagesizeref", text(pageSizeRef).c_str());
        // The billing element is only made when the document element was.
        billing = xml.addNode(activity, "billing", "");
    }
    if (billing) {
        xml.addAttrib(billing, "projectnumber", "");
        xml.addAttrib(billing, "phasenumber", "");
        xml.addAttrib(billing, "billcodename", "");
        xml.addAttrib(billing, "medianame", text(v.mediaType).c_str());
        xml.addAttrib(billing, "notes", "");
    }
    // A document lacking either child is dropped; the caller frees the returned text.
    char* text = (document && billing) ? xml.toString() : nullptr;
    xml.close();
    return text;
}

namespace {

std::string activityPath(int jobId, const char* suffix) {
    return std::string(QUORIX_ACTIVITIES_FOLDER) + "activity_" + std::to_string(jobId) + suffix;
}

}  // namespace

bool IPPPrinterManager::saveActivityFile(int jobId, char* text) {
    if (!writeActivityDraft(jobId, text)) return false;
    // errno is restored after the unlink so the caller logs the rename's failure, not the
    // cleanup's.
    if (publishActivityDraft(jobId)) return true;
    int savedErrno = errno;
    unlink(activityPath(jobId, ".partial").c_str());
    errno = savedErrno;
    return false;
}

bool IPPPrinterManager::writeActivityDraft(int jobId, const char* text) {
    // Written under a name without ".xml" and renamed into place once whole,
    // so that the uploader never takes a half-written document.
    std::string partial = activityPath(jobId, ".partial");
    // A draft left by an earlier attempt is removed first, or the O_EXCL open below would fail;
    // O_NOFOLLOW refuses a symbolic link at the draft name.
    unlink(partial.c_str());
    int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = writeAll(fd, text, strlen(text));
    // The first failure's errno is kept through fsync, close and unlink.
    int savedErrno = errno;
    if (ok && fsync(fd) != 0) {
        ok = false;
        savedErrno = errno;
    }
    if (close(fd) != 0 && ok) {
        ok = false;
        savedErrno = errno;
    }
    if (!ok) {
        unlink(partial.c_str());
        errno = savedErrno;
    }
    return ok;
}

bool IPPPrinterManager::publishActivityDraft(int jobId) {
    std::string draft = activityPath(jobId, ".partial");
    // RENAME_NOREPLACE never overwrites a document already there: with activity_7.xml present, job
    // 7's draft becomes activity_7_2.xml, then activity_7_3.xml, and so on. Any error other than
    // EEXIST ends the loop.
    for (int n = 1;; ++n) {
        std::string name = n == 1 ? activityPath(jobId, ".xml") : activityPath(jobId, ("_" + std::to_string(n) + ".xml").c_str());
        if (renameat2(AT_FDCWD, draft.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (errno != EEXIST) return false;
    }
}

void IPPPrinterManager::discardActivityDraft(int jobId) { unlink(activityPath(jobId, ".partial").c_str()); }

int IPPPrinterManager::postActivity(char* text) {
    HttpClient client(serverAddress, serverPort);
    // A failed post gives -1; otherwise 0 only when the reply contains both "reply " and
    // "\"success\"".
    if (client.post("/QuorixWebservices/QuorixWebServicesExt.dll?AddQuorixActivity", text) != 0) return -1;
    const std::string& reply = client.response;
    return reply.find("reply ") != std::string::npos && reply.find("\"success\"") != std::string::npos ? 0 : -1;
}
