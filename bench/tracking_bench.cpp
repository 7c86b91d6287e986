// Tracking latency and footprint: the time from a job's completion in CUPS
// to its activity document on disk, the idle daemon's CPU use, and its
// memory over many jobs. Runs inside a test sandbox with a private CUPS
// scheduler (see the run_tracking_bench target).
//
//   tracking_bench [latency-jobs] [memory-jobs]
//
// Goals: latency median <= 3 s and worst <= 12 s, also for the next job
// after a crafted PDF full of object-stream markers (which the document kit
// refuses and page counting must get through quickly); no CPU while idle;
// memory flat (resident size after all jobs within 10% + 2 MiB of that after
// the first batch). Exits 1 when a goal is missed.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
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

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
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
