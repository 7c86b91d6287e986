// The attributes kept beside a job's spool copy are read only when they are
// the daemon's own file for that one job: anything else in the Temp folder
// must not bill in someone's name, nor bill a job twice.
#include <gtest/gtest.h>
#include <cups/cups.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "EngineTestSupport.h"

using namespace qxtest;
using namespace enginetest;

namespace {

const std::string kTemp = QUORIX_TEMP_FOLDER;
const std::string kActivities = "/Applications/Quorix/QuorixBillingPopup.app/Contents/Resources/Activities/";
// An id the fresh scheduler of the test never gave: CUPS does not know it.
const int kJob = 9000;

ipp_t* jobAttributes(int jobId, const char* user) {
    ipp_t* ipp = ippNew();
    ippAddInteger(ipp, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", jobId);
    ippAddString(ipp, IPP_TAG_JOB, IPP_TAG_URI, "job-uuid", nullptr,
                 ("urn:uuid:00000000-0000-0000-0000-" + std::to_string(100000000000LL + jobId)).c_str());
    ippAddString(ipp, IPP_TAG_JOB, IPP_TAG_NAME, "job-originating-user-name", nullptr, user);
    ippAddString(ipp, IPP_TAG_JOB, IPP_TAG_NAME, "job-name", nullptr, "kept report");
    ippAddInteger(ipp, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", IPP_JSTATE_COMPLETED);
    return ipp;
}

ssize_t writeToFd(void* context, ipp_uchar_t* buffer, size_t length) {
    return write(*static_cast<int*>(context), buffer, length);
}

// Writes attributes as the daemon keeps them (a whole IPP message).
bool writeKept(const std::string& path, ipp_t* ipp, mode_t mode) {
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0) return false;
    ippSetState(ipp, IPP_STATE_IDLE);
    bool ok = ippWriteIO(&fd, writeToFd, 1, nullptr, ipp) == IPP_STATE_DATA;
    close(fd);
    ippDelete(ipp);
    return ok && chmod(path.c_str(), mode) == 0;
}

int documentsOf(int jobId) {
    int n = 0;
    DIR* dir = opendir(kActivities.c_str());
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
        int id = 0, end = 0;
        if (sscanf(entry->d_name, "activity_%d%n", &id, &end) == 1 && id == jobId && strstr(entry->d_name, ".xml"))
            ++n;
    }
    if (dir) closedir(dir);
    return n;
}

std::string firstDocumentOf(int jobId) {
    return readFile(kActivities + "activity_" + std::to_string(jobId) + ".xml");
}

int processJob(int jobId) {
    activity_process_t record{};
    record.jobId = jobId;
    snprintf(record.jobUri, sizeof record.jobUri, "ipp://localhost:631/jobs/%d", jobId);
    snprintf(record.computerName, sizeof record.computerName, "sbx-host");
    snprintf(record.printer.name, sizeof record.printer.name, "\\\\sbx-host\\Q1");
    snprintf(record.printer.printerUri, sizeof record.printer.printerUri, "ipp://localhost:631/printers/Q1");
    IPPPrinterManager manager("", "");
    return manager.processCompletedJob(&record, nullptr);
}

struct PlantedCase {
    const char* what;
    std::function<void(const std::string& path)> plant;
    bool trusted;  // the kept user name may appear in the document
};

class KeptAttributesTest : public CupsSchedulerTest {
protected:
    void SetUp() override {
        CupsSchedulerTest::SetUp();
        ASSERT_TRUE(makeDirs(kTemp));
        ASSERT_TRUE(makeDirs(kActivities));
        Preferences prefs;
        prefs.setValue(QUORIX_SECTION, "disablecolordetection", "true");
    }
};

// CUPS forgot the job; its copy and kept attributes lie in the Temp folder.
// Only the daemon's own file for this job lends it its user, and the job is
// billed once; any other kept file is not trusted, and the job, which then
// names no owner, is named in the log as one that cannot be billed.
TEST_F(KeptAttributesTest, OnlyTheDaemonsOwnFileForThisJobIsRead) {
    const PlantedCase cases[] = {
        {"the daemon's own", [](const std::string& p) { ASSERT_TRUE(writeKept(p, jobAttributes(kJob, "alice"), 0600)); }, true},
        {"another user's", [](const std::string& p) {
             ASSERT_TRUE(writeKept(p, jobAttributes(kJob, "alice"), 0600));
             ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
         }, false},
        {"writable by all", [](const std::string& p) { ASSERT_TRUE(writeKept(p, jobAttributes(kJob, "alice"), 0666)); }, false},
        {"a link to another file", [](const std::string& p) {
             ASSERT_TRUE(writeKept("/tmp/elsewhere", jobAttributes(kJob, "alice"), 0600));
             ASSERT_EQ(symlink("/tmp/elsewhere", p.c_str()), 0);
         }, false},
        {"a hard link", [](const std::string& p) {
             ASSERT_TRUE(writeKept("/Applications/other", jobAttributes(kJob, "alice"), 0600));
             ASSERT_EQ(link("/Applications/other", p.c_str()), 0);
         }, false},
        {"another job's", [](const std::string& p) { ASSERT_TRUE(writeKept(p, jobAttributes(kJob + 1, "alice"), 0600)); }, false},
        {"two jobs in one", [](const std::string& p) {
             ipp_t* ipp = jobAttributes(kJob, "alice");
             ippAddSeparator(ipp);
             ippAddInteger(ipp, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", kJob);
             ippAddString(ipp, IPP_TAG_JOB, IPP_TAG_NAME, "job-originating-user-name", nullptr, "alice");
             ASSERT_TRUE(writeKept(p, ipp, 0600));
         }, false},
        {"garbage", [](const std::string& p) { ASSERT_TRUE(writeFile(p, std::string(5000, '\x02'))); }, false},
    };
    for (const PlantedCase& c : cases) {
        SCOPED_TRACE(c.what);
        runCommand({"sh", "-c", "rm -rf " + kActivities + "* " + kTemp + "* /tmp/elsewhere /Applications/other"});
        ASSERT_TRUE(writeFile(kTemp + "d09000-001", "%!PS-Adobe-3.0\n%%Pages: 1\n%%Page: 1 1\nshowpage\n%%EOF\n"));
        const std::string kept = IPPPrinterManager::keptAttributesPath(kJob);
        c.plant(kept);
        if (HasFatalFailure()) return;
        const std::string refusal = "job " + std::to_string(kJob) + " ";
        const auto refusals = [&] {
            int count = 0;
            for (const std::string& line : syslogLines())
                if (line.find(refusal) != std::string::npos && line.find("it cannot be billed") != std::string::npos)
                    ++count;
            return count;
        };
        const int refusedBefore = refusals();
        EXPECT_EQ(processJob(kJob), 0);
        if (!c.trusted) {
            // Without attributes it can trust, the copy names no owner and
            // no uuid: nothing a server could charge.
            EXPECT_EQ(documentsOf(kJob), 0);
            EXPECT_TRUE(waitFor([&] { return refusals() == refusedBefore + 1; }, 5));
            continue;
        }
        EXPECT_EQ(documentsOf(kJob), 1) << "the job's copy is billed once";
        std::string text = firstDocumentOf(kJob);
        EXPECT_NE(text.find("username=\"alice\""), std::string::npos) << text;
    }
}

}  // namespace
