// Tracking latency and footprint: the time from a job's completion in CUPS
// to its activity document on disk, the idle daemon's CPU use, and its
// memory over many jobs. Runs inside a test sandbox with a private CUPS
// scheduler (see the run_tracking_bench target).
//
//   tracking_bench [latency-jobs] [memory-jobs]
//   tracking_bench throughput JOBS raw|ppd [WORKERS]
//   tracking_bench mixed [JOBS] [LOGLEVEL] [JOBS_PER_SECOND]
//
// Goals: latency median <= 3 s and worst <= 12 s, also for the next job
// after a crafted PDF full of object-stream markers (which the document kit
// refuses and page counting must get through quickly); no CPU while idle;
// memory flat (resident size after all jobs within 10% + 2 MiB of that after
// the first batch). Exits 1 when a goal is missed.
//
// Throughput: JOBS small jobs submitted as fast as the scheduler takes them
// on one queue, without a driver (raw) or with the Generic PostScript
// driver (ppd). Reports CUPS's jobs per second (from the first submission
// to the last completion), the tracker's documents per second (to the last
// document), their ratio, and the latency from each job's completion to its
// document: median, p99 and max. Completions and documents are seen by
// polling every 100 ms. Also the tracker's own CPU time per document (its
// kit runs not included) and the load average, which the ratio depends on.
// Goals: ratio >= 0.8, p99 < 10 s, every job written exactly once.
// QX_CUPS_MAX_JOBS=50 in the environment runs it against a scheduler that
// keeps only 50 jobs (CUPS's MaxJobs; the stock value is 500): CUPS then
// purges most jobs long before they are written.
//
// Mixed: whether every job is billed once when CUPS is full. JOBS (default
// 2000) small jobs over three tracked queues: a raw one, a Generic
// PostScript one, and a stopped one holding a backlog of MaxJobs - 10 jobs
// (QX_CUPS_MAX_JOBS, 100 when unset), so that CUPS purges each finished job
// as the next one arrives. The backlog is released halfway, filled again and
// released at the end; a few of its jobs are cancelled while they wait, so
// they never print. Counts the jobs CUPS completed (its error log), the
// documents per job (activity_<id>.xml, or a second name activity_<id>_<n>.xml),
// the completed jobs without one (lost), and the jobs with two documents or
// two "job: " lines (doubled). A lost job no line of the log names is lost
// silently; at LOGLEVEL 3 (the default) every line is one of level 3 or
// less. JOBS_PER_SECOND paces the submissions (0, the default: as fast as
// CUPS takes them). Exits 1 when a job is doubled, lost silently, or billed
// without having printed.
#include <cups/cups.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CupsScheduler.h"
#include "Preferences.h"
#include "Sandbox.h"

using namespace qxtest;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kActivities = "/Applications/Quorix/QuorixBillingPopup.app/Contents/Resources/Activities/";

std::string activityPath(int jobId) { return kActivities + "activity_" + std::to_string(jobId) + ".xml"; }

long cpuTicks(int pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    long utime = 0, stime = 0;
    // Fields after the name: state(3) ... utime(14) stime(15).
    sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime);
    return utime + stime;
}

// The machine's load over the last minute.
std::string loadAverage() {
    std::string text = readFile("/proc/loadavg");
    return text.substr(0, text.find(' '));
}

long residentKiB(int pid) {
    std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

bool completed(int jobId) {
    CommandResult r = runCommand({"lpstat", "-h", "localhost:631", "-W", "completed", "-o", "Q1"});
    return r.output.find("Q1-" + std::to_string(jobId) + " ") != std::string::npos;
}

// Seconds from the job's completion in CUPS to its activity document, -1
// when none came within the wait.
double documentLatency(int jobId, double wait) {
    waitFor([&] { return completed(jobId); }, 30);
    Clock::time_point done = Clock::now();
    if (!waitFor([&] { return fileExists(activityPath(jobId)); }, wait)) return -1;
    return std::chrono::duration<double>(Clock::now() - done).count();
}

// The job ids of the published activity documents.
std::set<int> documentIds() {
    std::set<int> ids;
    DIR* dir = opendir(kActivities.c_str());
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
        int id = 0, end = 0;
        if (sscanf(entry->d_name, "activity_%d%n", &id, &end) == 1 && strcmp(entry->d_name + end, ".xml") == 0)
            ids.insert(id);
    }
    if (dir) closedir(dir);
    return ids;
}

// The ids of the jobs CUPS has not finished yet (pending, held, processing).
std::set<int> activeJobIds(http_t* http) {
    cups_job_t* jobs = nullptr;
    int count = cupsGetJobs2(http, &jobs, nullptr, 0, CUPS_WHICHJOBS_ACTIVE);
    std::set<int> ids;
    for (int i = 0; i < count; ++i) ids.insert(jobs[i].id);
    if (jobs) cupsFreeJobs(count, jobs);
    return ids;
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

int throughput(int jobCount, const std::string& kind, const char* workers) {
    const std::string queue = kind == "ppd" ? "P1" : "Q1";
    makeDirs("/Applications/Quorix");
    writeFile("/Applications/Quorix/QuorixTrackingConfig.xml",
              "<?xml version=\"1.0\"?>\n<DEVICELIST><DEVICEINFO><NAME>\\\\sbx-host\\" + queue +
                  "</NAME><ID>1</ID><ISTRACKING>1</ISTRACKING></DEVICEINFO></DEVICELIST>\n");
    Preferences().setValue(QUORIX_SECTION, "serveraddress", "");
    if (workers) Preferences().setValue(QUORIX_SECTION, "measurementworkers", workers);
    writeFile("/tmp/doc.ps", "%!PS-Adobe-3.0\n%%Pages: 1\n%%EndComments\n%%Page: 1 1\n"
                             "1 0 0 setrgbcolor 100 100 100 100 rectfill showpage\n%%EOF\n");
    if (!CupsScheduler::start({kind == "ppd" ? queue + ":ps" : queue})) return 2;
    runCommand({programPath("quorixtracking")});
    if (!waitForSyslog("first read lastJobId", 20)) {
        fprintf(stderr, "quorixtracking did not start\n");
        return 2;
    }
    int pid = pidFromFile("/tmp/quorixtracking.lock");
    const long ticksAtStart = cpuTicks(pid);
    const std::string loadAtStart = loadAverage();

    // Completions and documents, each stamped when first seen.
    std::map<int, Clock::time_point> submitted, completedAt, documentAt;
    std::atomic<bool> submitting{true};
    std::mutex seenMutex;
    std::thread watcher([&] {
        http_t* http = httpConnect2("localhost", 631, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000, nullptr);
        Clock::time_point progress = Clock::now();
        for (;;) {
            // Only jobs submitted before the question can be judged by its answer.
            Clock::time_point asked = Clock::now();
            std::set<int> active = activeJobIds(http);
            std::set<int> documents = documentIds();
            Clock::time_point now = Clock::now();
            bool done;
            {
                std::lock_guard<std::mutex> lock(seenMutex);
                for (const auto& job : submitted) {
                    if (job.second < asked && !active.count(job.first) && !completedAt.count(job.first))
                        completedAt[job.first] = now;
                    if (documents.count(job.first) && !documentAt.count(job.first)) {
                        documentAt[job.first] = now;
                        progress = now;
                    }
                }
                done = !submitting && documentAt.size() == submitted.size();
                // Jobs without a document a minute after the last one came are lost.
                if (!submitting && secondsBetween(progress, now) > 60) done = true;
            }
            if (done) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        httpClose(http);
    });

    http_t* http = httpConnect2("localhost", 631, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000, nullptr);
    for (int i = 0; i < jobCount; ++i) {
        Clock::time_point at = Clock::now();
        int id = cupsPrintFile2(http, queue.c_str(), "/tmp/doc.ps", "bench", 0, nullptr);
        if (id <= 0) {
            fprintf(stderr, "submission %d failed: %s\n", i, cupsLastErrorString());
            --i;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        std::lock_guard<std::mutex> lock(seenMutex);
        submitted[id] = at;
    }
    httpClose(http);
    submitting = false;
    watcher.join();
    const long trackerTicks = cpuTicks(pid) - ticksAtStart;
    const std::string loadAtEnd = loadAverage();
    kill(pid, SIGTERM);
    stopProcess(pid, SIGKILL, 0);

    Clock::time_point start = submitted.begin()->second;
    for (const auto& job : submitted) start = std::min(start, job.second);
    Clock::time_point lastCompleted = start, lastDocument = start;
    std::vector<double> latencies;
    for (const auto& job : completedAt) lastCompleted = std::max(lastCompleted, job.second);
    for (const auto& job : documentAt) {
        lastDocument = std::max(lastDocument, job.second);
        auto done = completedAt.find(job.first);
        if (done != completedAt.end()) latencies.push_back(std::max(0.0, secondsBetween(done->second, job.second)));
    }
    int lost = static_cast<int>(submitted.size() - documentAt.size());
    int twice = 0;
    std::map<int, int> written;
    for (const auto& line : syslogLines()) {
        size_t at = line.find("job: ");
        if (at != std::string::npos) ++written[atoi(line.c_str() + at + 5)];
    }
    for (const auto& job : written) twice += job.second > 1 && submitted.count(job.first);
    double cupsRate = completedAt.size() / std::max(1e-3, secondsBetween(start, lastCompleted));
    double trackerRate = documentAt.size() / std::max(1e-3, secondsBetween(start, lastDocument));
    double ratio = trackerRate / cupsRate;
    double p99 = percentile(latencies, 0.99);
    printf("%s queue, %d jobs: CUPS %.2f jobs/s, tracker %.2f documents/s, ratio %.2f; "
           "latency median %.2f s, p99 %.2f s, max %.2f s; lost %d, written twice %d\n",
           kind.c_str(), jobCount, cupsRate, trackerRate, ratio, percentile(latencies, 0.5), p99,
           percentile(latencies, 1.0), lost, twice);
    // The interpreter runs of the kit, children of the kit server, are
    // not in the daemon's CPU time: their share is the bulk of a
    // document's cost, and on a busy machine the ratio falls with the load.
    printf("tracker's own CPU per document %.1f ms (kit runs not included); load average %s at start, %s at end\n",
           documentAt.empty() ? 0.0 : 1000.0 * trackerTicks / sysconf(_SC_CLK_TCK) / documentAt.size(),
           loadAtStart.c_str(), loadAtEnd.c_str());
    CupsScheduler::stop();
    bool ok = ratio >= 0.8 && p99 < 10 && lost == 0 && twice == 0;
    printf("%s\n", ok ? "all goals met" : "a goal was missed");
    return ok ? 0 : 1;
}

// Documents per job id, under its own name or a second one
// (activity_<id>_<n>.xml); secondNames counts the latter.
std::map<int, int> documentsPerJob(int* secondNames) {
    std::map<int, int> count;
    *secondNames = 0;
    DIR* dir = opendir(kActivities.c_str());
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
        int id = 0, end = 0, n = 0, more = 0;
        if (sscanf(entry->d_name, "activity_%d%n", &id, &end) != 1) continue;
        const char* rest = entry->d_name + end;
        if (strcmp(rest, ".xml") == 0) {
            ++count[id];
        } else if (sscanf(rest, "_%d%n", &n, &more) == 1 && strcmp(rest + more, ".xml") == 0) {
            ++count[id];
            ++*secondNames;
        }
    }
    if (dir) closedir(dir);
    return count;
}

// The jobs CUPS's error log names with the given end ("Job completed.").
std::set<int> jobsLogged(const std::string& end) {
    std::set<int> ids;
    std::string log = readFile("/run/cupsd-sbx/log/error_log");
    for (size_t at = log.find("[Job "); at != std::string::npos; at = log.find("[Job ", at + 1)) {
        size_t close = log.find("] ", at);
        if (close != std::string::npos && log.compare(close + 2, end.size(), end) == 0)
            ids.insert(atoi(log.c_str() + at + 5));
    }
    return ids;
}

bool cupsCommand(const std::vector<std::string>& argv) {
    std::vector<std::string> full = argv;
    full.insert(full.begin() + 1, {"-h", "localhost:631"});
    return runCommand(full).exitStatus == 0;
}

int activeJobCount(http_t* http, const char* queue) {
    cups_job_t* jobs = nullptr;
    int count = cupsGetJobs2(http, &jobs, queue, 0, CUPS_WHICHJOBS_ACTIVE);
    if (jobs) cupsFreeJobs(count, jobs);
    return std::max(count, 0);
}

int mixed(int jobCount, const std::string& logLevel, double jobsPerSecond) {
    if (!getenv("QX_CUPS_MAX_JOBS")) setenv("QX_CUPS_MAX_JOBS", "100", 1);
    const int maxJobs = atoi(getenv("QX_CUPS_MAX_JOBS"));
    // Two fills of the backlog, the rest over the printing queues.
    const int backlog = std::max(1, std::min(maxJobs - 10, jobCount / 4));
    const int cancelledPerFill = std::max(1, backlog / 20);
    const int printing = std::max(0, jobCount - 2 * backlog);
    makeDirs("/Applications/Quorix");
    std::string devices;
    for (const char* queue : {"Q1", "P1", "B1"})
        devices += std::string("<DEVICEINFO><NAME>\\\\sbx-host\\") + queue + "</NAME><ID>" + queue +
                   "</ID><ISTRACKING>1</ISTRACKING></DEVICEINFO>";
    writeFile("/Applications/Quorix/QuorixTrackingConfig.xml",
              "<?xml version=\"1.0\"?>\n<DEVICELIST>" + devices + "</DEVICELIST>\n");
    Preferences().setValue(QUORIX_SECTION, "serveraddress", "");
    Preferences().setValue(QUORIX_SECTION, "trackloglevel", logLevel.c_str());
    writeFile("/tmp/doc.ps", "%!PS-Adobe-3.0\n%%Pages: 1\n%%EndComments\n%%Page: 1 1\n"
                             "1 0 0 setrgbcolor 100 100 100 100 rectfill showpage\n%%EOF\n");
    if (!CupsScheduler::start({"Q1", "P1:ps", "B1"})) return 2;
    runCommand({programPath("quorixtracking")});
    if (!waitForSyslog("first read lastJobId", 20)) {
        fprintf(stderr, "quorixtracking did not start\n");
        return 2;
    }
    int pid = pidFromFile("/tmp/quorixtracking.lock");
    const std::string loadAtStart = loadAverage();
    const Clock::time_point start = Clock::now();

    http_t* http = httpConnect2("localhost", 631, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000, nullptr);
    std::map<std::string, int> perQueue;
    std::set<int> submitted, neverPrinted;
    int refused = 0;
    // Submits one job, again while CUPS is full; the job id, 0 when CUPS
    // refused it for a minute.
    auto submit = [&](const std::string& queue) {
        if (jobsPerSecond > 0)
            std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>(submitted.size() / jobsPerSecond)));
        Clock::time_point firstTry = Clock::now();
        for (;;) {
            int id = cupsPrintFile2(http, queue.c_str(), "/tmp/doc.ps", "bench", 0, nullptr);
            if (id > 0) {
                submitted.insert(id);
                ++perQueue[queue];
                return id;
            }
            ++refused;
            if (secondsBetween(firstTry, Clock::now()) > 60) {
                fprintf(stderr, "CUPS refused a job on %s for a minute: %s\n", queue.c_str(), cupsLastErrorString());
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    };
    int printed = 0;
    auto printOn = [&](int count) {
        for (int i = 0; i < count && printed < printing; ++i, ++printed)
            if (!submit(printed % 4 == 3 ? "P1" : "Q1")) return false;
        return true;
    };
    // The backlog waits on the stopped queue; a few of it are cancelled
    // there and never print.
    auto fillBacklog = [&] {
        if (!cupsCommand({"cupsdisable", "B1"})) return false;
        std::vector<int> waiting;
        for (int i = 0; i < backlog; ++i) {
            int id = submit("B1");
            if (!id) return false;
            waiting.push_back(id);
        }
        for (int i = 0; i < cancelledPerFill; ++i) {
            int id = waiting[static_cast<size_t>(i) * waiting.size() / cancelledPerFill];
            if (cupsCommand({"cancel", std::to_string(id)})) neverPrinted.insert(id);
        }
        return true;
    };
    bool ok = fillBacklog() && printOn(printing / 2) && cupsCommand({"cupsenable", "B1"}) && printOn(printing / 4) &&
              waitFor([&] { return activeJobCount(http, "B1") == 0; }, 300) && fillBacklog() && printOn(printing) &&
              cupsCommand({"cupsenable", "B1"});
    if (!ok) fprintf(stderr, "the backlog could not be filled or released\n");
    const double submitSeconds = secondsBetween(start, Clock::now());
    waitFor([&] { return activeJobCount(http, nullptr) == 0; }, 900);
    const double cupsSeconds = secondsBetween(start, Clock::now());
    httpClose(http);

    // Documents until every completed job has one, or none came for a minute.
    std::set<int> completed;
    for (int id : jobsLogged("Job completed.")) completed.insert(id);
    size_t documents = 0;
    Clock::time_point progress = Clock::now();
    for (;;) {
        int secondNames = 0;
        std::map<int, int> perJob = documentsPerJob(&secondNames);
        size_t now = 0;
        for (const auto& job : perJob) now += job.second;
        if (now != documents) progress = Clock::now();
        documents = now;
        size_t written = 0;
        for (int id : completed) written += perJob.count(id);
        if (written == completed.size() || secondsBetween(progress, Clock::now()) > 60) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const double documentSeconds = secondsBetween(start, progress);
    const std::string loadAtEnd = loadAverage();
    if (!stopProcess(pid, SIGTERM, 30)) stopProcess(pid, SIGKILL, 5);

    int secondNames = 0;
    std::map<int, int> perJob = documentsPerJob(&secondNames);
    std::map<int, int> writtenLines;
    std::vector<std::string> lines = syslogLines();
    for (const auto& line : lines) {
        size_t at = line.find("job: ");
        if (at != std::string::npos) ++writtenLines[atoi(line.c_str() + at + 5)];
    }
    auto named = [&](int id) {
        const std::string needle = "job " + std::to_string(id) + " ";
        for (const auto& line : lines)
            if (line.find(needle) != std::string::npos) return true;
        return false;
    };
    int documentCount = 0, completedSubmitted = 0, lost = 0, silent = 0, doubled = 0, billedUnprinted = 0;
    std::string silentIds, doubledIds, unprintedIds;
    for (const auto& job : perJob) documentCount += job.second;
    for (int id : submitted) {
        const int documentsOfJob = perJob.count(id) ? perJob[id] : 0;
        if (completed.count(id)) {
            ++completedSubmitted;
            if (documentsOfJob == 0) {
                ++lost;
                if (!named(id)) {
                    ++silent;
                    silentIds += " " + std::to_string(id);
                }
            }
        }
        if (documentsOfJob > 1 || writtenLines[id] > 1) {
            ++doubled;
            doubledIds += " " + std::to_string(id);
        }
        if (neverPrinted.count(id) && documentsOfJob > 0) {
            ++billedUnprinted;
            unprintedIds += " " + std::to_string(id);
        }
    }
    const int endedOtherwise = static_cast<int>(submitted.size() - completedSubmitted - neverPrinted.size());
    printf("mixed, MaxJobs %d, backlog %d on a stopped queue (twice), log level %s: submitted %zu (raw %d, ppd %d, "
           "backlog %d) at %.1f jobs/s, refused while full %d\n",
           maxJobs, backlog, logLevel.c_str(), submitted.size(), perQueue["Q1"], perQueue["P1"], perQueue["B1"],
           submitted.size() / std::max(1e-3, submitSeconds), refused);
    printf("CUPS completed %d, cancelled while waiting %zu, ended otherwise %d; submitting %.0f s, CUPS done at %.0f s, "
           "last document at %.0f s\n",
           completedSubmitted, neverPrinted.size(), endedOtherwise, submitSeconds, cupsSeconds, documentSeconds);
    printf("documents %d (second names %d); lost %d, of which silent %d%s; doubled %d%s; billed without printing %d%s\n",
           documentCount, secondNames, lost, silent, silentIds.empty() ? "" : (" (" + silentIds.substr(1) + ")").c_str(),
           doubled, doubledIds.empty() ? "" : (" (" + doubledIds.substr(1) + ")").c_str(), billedUnprinted,
           unprintedIds.empty() ? "" : (" (" + unprintedIds.substr(1) + ")").c_str());
    if (logLevel != "3") printf("(log level %s: a line of any level naming a lost job counts)\n", logLevel.c_str());
    printf("load average %s at start, %s at end\n", loadAtStart.c_str(), loadAtEnd.c_str());
    CupsScheduler::stop();
    const bool met = ok && doubled == 0 && silent == 0 && billedUnprinted == 0;
    printf("%s\n", met ? "every job once" : "a goal was missed");
    return met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc > 3 && std::string(argv[1]) == "throughput") {
        if (!inSandbox()) return 2;
        return throughput(atoi(argv[2]), argv[3], argc > 4 ? argv[4] : nullptr);
    }
    if (argc > 1 && std::string(argv[1]) == "mixed") {
        if (!inSandbox()) return 2;
        return mixed(argc > 2 ? atoi(argv[2]) : 2000, argc > 3 ? argv[3] : "3", argc > 4 ? atof(argv[4]) : 0);
    }
    int latencyJobs = argc > 1 ? atoi(argv[1]) : 50;
    int memoryJobs = argc > 2 ? atoi(argv[2]) : 1000;
    if (!inSandbox()) {
        fprintf(stderr, "tracking_bench: run it inside the test sandbox (target run_tracking_bench)\n");
        return 2;
    }
    makeDirs("/Applications/Quorix");
    writeFile("/Applications/Quorix/QuorixTrackingConfig.xml",
              "<?xml version=\"1.0\"?>\n<DEVICELIST><DEVICEINFO><NAME>\\\\sbx-host\\Q1</NAME><ID>1</ID>"
              "<ISTRACKING>1</ISTRACKING></DEVICEINFO></DEVICELIST>\n");
    Preferences().setValue(QUORIX_SECTION, "serveraddress", "");
    writeFile("/tmp/doc.ps", "%!PS-Adobe-3.0\n%%Pages: 1\n%%EndComments\n%%Page: 1 1\n"
                             "1 0 0 setrgbcolor 100 100 100 100 rectfill showpage\n%%EOF\n");
    if (!CupsScheduler::start({"Q1"})) return 2;
    runCommand({programPath("quorixtracking")});
    int pid = 0;
    waitFor([&] { return (pid = pidFromFile("/tmp/quorixtracking.lock")) > 0; }, 10);
    if (!waitForSyslog("first read lastJobId", 20)) {
        fprintf(stderr, "quorixtracking did not start\n");
        return 2;
    }

    // Latency, one job at a time.
    std::vector<double> latencies;
    for (int i = 0; i < latencyJobs; ++i) {
        int id = CupsScheduler::submit("Q1", {"/tmp/doc.ps"});
        double latency = documentLatency(id, 60);
        if (latency < 0) {
            fprintf(stderr, "job %d got no activity document\n", id);
            return 1;
        }
        latencies.push_back(latency);
    }
    std::sort(latencies.begin(), latencies.end());
    double median = latencies[latencies.size() / 2];
    double worst = latencies.back();
    printf("latency over %d jobs: median %.2f s, worst %.2f s\n", latencyJobs, median, worst);

    // Idle: no CPU while nothing happens.
    sleep(2);
    long before = cpuTicks(pid);
    sleep(10);
    long idleTicks = cpuTicks(pid) - before;
    printf("idle CPU over 10 s: %ld ticks (%ld per second)\n", idleTicks, sysconf(_SC_CLK_TCK));

    // A crafted PDF of 8 MiB of object-stream markers, then an honest job:
    // the honest job's document must not wait on the crafted one.
    std::string crafted = "%PDF-1.5\n1 0 obj<</Type/Page>>endobj\n";
    while (crafted.size() < (8u << 20)) crafted += "/ObjStm";
    writeFile("/tmp/crafted.pdf", crafted + "stream\n");
    int craftedId = CupsScheduler::submit("Q1", {"/tmp/crafted.pdf"});
    waitFor([&] { return completed(craftedId); }, 30);
    sleep(2);  // the daemon copies the newest job's data files at its next pass
    int honestId = CupsScheduler::submit("Q1", {"/tmp/doc.ps"});
    double afterCrafted = documentLatency(honestId, 300);
    // The crafted job's own document, counted by the fallback: 1 page.
    std::string craftedPages = readFile(activityPath(craftedId));
    size_t at = craftedPages.find(" pages=\"");
    craftedPages = at == std::string::npos ? "none" : craftedPages.substr(at + 8, craftedPages.find('"', at + 8) - at - 8);
    printf("next job after a crafted object-stream file: %.2f s (the crafted job's pages: %s)\n", afterCrafted,
           craftedPages.c_str());

    // Memory over many jobs, in batches.
    const int batch = 50;
    long firstRss = -1;
    int lastId = 0;
    for (int sent = 0; sent < memoryJobs; sent += batch) {
        for (int i = 0; i < batch; ++i) lastId = CupsScheduler::submit("Q1", {"/tmp/doc.ps"});
        if (!waitFor([&] { return fileExists(activityPath(lastId)); }, 300)) {
            fprintf(stderr, "batch ending with job %d was not written\n", lastId);
            return 1;
        }
        runCommand({"find", kActivities, "-name", "activity_*.xml", "-delete"});
        long rss = residentKiB(pid);
        if (firstRss < 0) firstRss = rss;
        printf("after %d jobs: resident %ld KiB\n", sent + batch, rss);
    }
    long lastRss = residentKiB(pid);
    kill(pid, SIGTERM);
    CupsScheduler::stop();

    bool ok = median <= 3.0 && worst <= 12.0 && afterCrafted >= 0 && afterCrafted <= 12.0 && idleTicks <= 2 &&
              lastRss <= firstRss + firstRss / 10 + 2048;
    printf("%s\n", ok ? "all goals met" : "a goal was missed");
    return ok ? 0 : 1;
}
