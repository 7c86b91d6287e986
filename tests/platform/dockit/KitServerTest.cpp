// The kit server: documents measured through it as through an interpreter
// of their own, every run sealed off (its descendants, its temporary
// folder, its time limit), and a server that dies taking its run with it
// and is started again.
#include "DocumentKitSandbox.h"
#include "KitServer.h"
#include "KitTestFiles.h"
#include "psi_pagecount.h"
#include "Sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using kittest::childrenOf;
using kittest::processWithArgument;
using kittest::TestFolder;
using quorix::ChildOutcome;
using quorix::KitServerRun;
using quorix::KitServers;

namespace {

using Clock = std::chrono::steady_clock;

using qxtest::waitFor;

struct Figures {
    int rc = -1;
    int pages = 0, colorPages = 0, copies = 0, duplex = 0, manualFeed = 0;
    double width = 0, height = 0;
    double box[4] = {0, 0, 0, 0};
    std::string paper;
    std::vector<std::string> comments;
    std::vector<std::string> printed;  // what the document printed (diagnostics)

    bool operator==(const Figures& o) const {
        return rc == o.rc && pages == o.pages && colorPages == o.colorPages && copies == o.copies &&
               duplex == o.duplex && manualFeed == o.manualFeed && width == o.width && height == o.height &&
               std::equal(box, box + 4, o.box) && paper == o.paper && comments == o.comments && printed == o.printed;
    }
};

std::ostream& operator<<(std::ostream& out, const Figures& f) {
    out << "rc " << f.rc << ", " << f.pages << " pages, " << f.colorPages << " colour, " << f.copies << " copies, duplex "
        << f.duplex << ", manual " << f.manualFeed << ", " << f.width << "x" << f.height << " " << f.paper << ", box "
        << f.box[0] << " " << f.box[1] << " " << f.box[2] << " " << f.box[3] << ", " << f.comments.size()
        << " comments, printed:";
    for (const std::string& line : f.printed) out << "\n  " << line;
    return out;
}

Figures measure(const std::string& file, bool colour,
                const std::function<void(const std::string&)>& diagnostics = nullptr) {
    // Every line it printed, also passed on to `diagnostics`.
    std::vector<char> path(file.begin(), file.end());
    path.push_back('\0');
    struct Lines {
        std::string line;
        const std::function<void(const std::string&)>* sink;
    } lines{"", &diagnostics};
    psi_output_callback callback = [](int, void* context, int ch) {
        auto* l = static_cast<Lines*>(context);
        if (ch == '\n' || ch < 0) {
            if (*l->sink && !l->line.empty()) (*l->sink)(l->line);
            l->line.clear();
        } else {
            l->line.push_back(static_cast<char>(ch));
        }
        return 0;
    };
    psi_pagecount_result r;
    Figures f;
    std::function<void(const std::string&)> collect = [&](const std::string& line) {
        f.printed.push_back(line);
        if (diagnostics) diagnostics(line);
    };
    lines.sink = &collect;
    f.rc = colour ? psi_pagecount_ex(path.data(), &r, nullptr, callback, &lines)
                  : psi_pagecount_nocolor_ex(path.data(), &r, nullptr, callback, &lines);
    if (f.rc != 0) return f;
    f.pages = r.pages;
    f.colorPages = r.colorPages;
    f.copies = r.copies;
    f.duplex = r.duplex;
    f.manualFeed = r.manualFeed;
    f.width = r.pageWidthPt;
    f.height = r.pageHeightPt;
    std::copy(r.box, r.box + 4, f.box);
    f.paper = r.paperName;
    for (int i = 0; i < r.dscCount; ++i)
        f.comments.push_back(std::string(psi_pagecount_GetNthKey(&r, i)) + "=" + psi_pagecount_GetNthValue(&r, i));
    psi_pagecount_Discard(&r);
    return f;
}

class KitServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "runs are confined in namespaces of their own by root";
        KitServers::useProgram(KIT_SERVER_PATH);
        ASSERT_TRUE(KitServers::available());
    }
    void TearDown() override {
        KitServers::useProgram("");
        psi_pagecount_SetTimeLimit(0);
    }
    TestFolder folder;
};

const std::string kRed = "1 0 0 setrgbcolor 100 300 200 200 rectfill showpage\n";
const std::string kGrey = "0.5 setgray 100 300 200 200 rectfill showpage\n";
// What a document can find out about the interpreter it runs in.
const std::string kLook =
    "%!PS\n/t { exch print ( ) print stopped { (failed) = } if } def\n"
    "(memory) { vmstatus 3 { =print ( ) print } repeat () = } t\n"
    "(execution stack) { countexecstack array execstack { type =print ( ) print } forall () = } t\n"
    "(dictionary stack) { countdictstack array dictstack { length =print ( ) print } forall () = } t\n"
    "(environment) { (TMPDIR) getenv { print } { (none) print } ifelse () = } t\n"
    "(page device) { currentpagedevice { exch =print ( ) print == } forall } t\n"
    "(user parameters) { currentuserparams { exch =print ( ) print == } forall } t\n"
    "(system parameters) { currentsystemparams { exch =print ( ) print == } forall } t\n"
    "(a file of the system) { (/etc/passwd) (r) file pop } t\n"
    "(temporary file) { null (w) .tempfile closefile length = } t\n"
    "(fonts) { 0 (*) { pop 1 add } 256 string /Font resourceforall = } t\n"
    "(userdict) { userdict length = } t (globaldict) { globaldict length = } t\n"
    "showpage\n";

// A document measured through a server and by an interpreter executed for
// it, in colour and for its pages only: one case per document, side by side.
struct KitDocument {
    const char* name;
    std::function<std::string(TestFolder&)> write;
};
void PrintTo(const KitDocument& document, std::ostream* out) { *out << document.name; }

class KitServerDocument : public KitServer, public ::testing::WithParamInterface<KitDocument> {};

TEST_P(KitServerDocument, MeasuresAsTheInterpreterStartedForTheDocument) {
    const std::string path = GetParam().write(folder);
    std::vector<pid_t> before = childrenOf(::getpid(), "quorixkit");
    for (bool colour : {true, false}) {
        SCOPED_TRACE(colour ? "colour" : "pages only");
        KitServers::useProgram("");
        const Figures executed = measure(path, colour);
        KitServers::useProgram(KIT_SERVER_PATH);
        const Figures served = measure(path, colour);
        EXPECT_EQ(served, executed);
    }
    // It was measured through a server of this process.
    EXPECT_GT(childrenOf(::getpid(), "quorixkit").size(), before.size());
}

INSTANTIATE_TEST_SUITE_P(
    Documents, KitServerDocument,
    ::testing::Values(
        KitDocument{"PostScriptOneRedPageOfThree",
                    [](TestFolder& f) {
                        return f.write("mixed.ps", kittest::psDocument({kGrey, kRed, kGrey}, 595, 842, "%%Title: (mixed)"));
                    }},
        KitDocument{"PostScriptAskingForCopiesDuplexAndManualFeed",
                    [](TestFolder& f) {
                        return f.write("requests.ps",
                                       "%!PS\n<< /NumCopies 3 /Duplex true /ManualFeed true /PageSize [842 1191] >> "
                                       "setpagedevice " + kRed + kGrey);
                    }},
        KitDocument{"PostScriptThatEndsInAnErrorAfterAPage",
                    [](TestFolder& f) { return f.write("error.ps", "%!PS\n" + kRed + "nosuchname\n"); }},
        KitDocument{"PostScriptThatQuitsAfterAPage",
                    [](TestFolder& f) { return f.write("quit.ps", "%!PS\n" + kRed + "quit\n" + kRed); }},
        KitDocument{"PostScriptWithoutAPage", [](TestFolder& f) { return f.write("blank.ps", "%!PS\n"); }},
        KitDocument{"PostScriptThatLooksAtTheInterpreter", [](TestFolder& f) { return f.write("look.ps", kLook); }},
        KitDocument{"PDFOfThreeLetterPages",
                    [](TestFolder& f) {
                        return f.toPdf(f.write("source.ps", kittest::psDocument({kRed, kGrey, kRed}, 612, 792)),
                                       "letter.pdf");
                    }},
        KitDocument{"PDFWithPagesOfTwoSizes",
                    [](TestFolder& f) {
                        return f.write("sizes.pdf", kittest::pdfOfPages({{595, 842}, {842, 1191}, {842, 1191}},
                                                                        "0 0 1 rg 10 10 50 50 re f"));
                    }}),
    [](const ::testing::TestParamInfo<KitDocument>& info) { return info.param.name; });

// A document that asks for a temporary file finds it in the scheduler's
// temporary folder, as in the scheduler's own filters, whether it runs in
// an interpreter of its own or through the server; the scheduler's folder
// itself (closed to other accounts, as CUPS keeps it) stays untouched.
TEST_F(KitServer, ADocumentFindsTheSchedulersTemporaryFolder) {
    ASSERT_EQ(::mkdir("/var/spool/cups/tmp", 01770), 0);
    ASSERT_EQ(::chmod("/var/spool/cups", 0710), 0);
    const std::string document = folder.write(
        "tempfile.ps", "%!PS\n/colour null (w) .tempfile closefile (/var/spool/cups/tmp/gs_) anchorsearch "
                       "{ pop pop [1 0 0] } { pop [0.5 0.5 0.5] } ifelse def\n"
                       "3 { colour aload pop setrgbcolor 100 300 200 200 rectfill showpage } repeat\n");
    for (const char* server : {"", KIT_SERVER_PATH}) {
        SCOPED_TRACE(server[0] ? "served" : "executed");
        KitServers::useProgram(server);
        const Figures f = measure(document, true);
        EXPECT_EQ(f.rc, 0);
        EXPECT_EQ(f.pages, 3);
        EXPECT_EQ(f.colorPages, 3);
        DIR* left = ::opendir("/var/spool/cups/tmp");
        ASSERT_NE(left, nullptr);
        std::vector<std::string> names;
        while (dirent* entry = ::readdir(left))
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        ::closedir(left);
        EXPECT_TRUE(names.empty()) << names.front();
    }
}

// A server program that ends at once, before its interpreter is ready: the
// document is measured by an interpreter executed for it.
TEST_F(KitServer, WithoutAServerTheInterpreterIsExecuted) {
    KitServers::useProgram("/bin/false");
    const Figures f = measure(folder.write("two.ps", "%!PS\nshowpage 0 0 1 setrgbcolor 0 0 9 9 rectfill showpage\n"), true);
    EXPECT_EQ(f.rc, 0);
    EXPECT_EQ(f.pages, 2);
    EXPECT_EQ(f.colorPages, 1);
}

TEST_F(KitServer, RunOverItsTimeLimitIsKilled) {
    psi_pagecount_SetTimeLimit(1);
    const std::string spin = folder.write("spin.ps", "%!PS\n{ } loop showpage\n");
    const auto started = Clock::now();
    EXPECT_EQ(measure(spin, true).rc, 4);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
    ASSERT_FALSE(childrenOf(::getpid(), "quorixkit").empty()) << "the run did not go through a server";
    // The server goes on serving.
    psi_pagecount_SetTimeLimit(0);
    EXPECT_EQ(measure(folder.write("one.ps", "%!PS\nshowpage\n"), true).pages, 1);
}

// A run its time limit cuts short counts the pages it printed in time, as
// an executed interpreter's does.
TEST_F(KitServer, RunOutOfTimeCountsThePagesItPrintedInTime) {
    std::string text = "%!PS\n";
    for (int i = 0; i < 10; ++i) text += "1 0 0 setrgbcolor 100 300 200 200 rectfill showpage\n";
    const std::string spin = folder.write("spin.ps", text + "{ } loop\n");
    // Ample time for ten simple pages, even on a busy machine.
    psi_pagecount_SetTimeLimit(5);
    const Figures served = measure(spin, true);
    EXPECT_EQ(served.rc, 0);
    EXPECT_EQ(served.pages, 10);
    EXPECT_EQ(served.colorPages, 10);
    EXPECT_FALSE(childrenOf(::getpid(), "quorixkit").empty()) << "the run did not go through a server";
}

TEST_F(KitServer, ServerKilledMidRunFailsTheMeasurementAndIsStartedAgain) {
    // Two pages, then it spins: measured on their own, the pages printed
    // before the end would count.
    const std::string spin =
        folder.write("spin.ps", "%!PS\n1 0 0 setrgbcolor 0 0 100 100 rectfill showpage showpage "
                                "(\\nspinning\\n) print flush { } loop\n");
    std::atomic<bool> spinning{false};
    auto measured = std::async(std::launch::async, [&] {
        return measure(spin, true, [&](const std::string& line) {
            if (line == "spinning") spinning = true;
        });
    });
    ASSERT_TRUE(waitFor([&] { return spinning.load(); }, 60)) << "the document never spun";
    std::vector<pid_t> servers = childrenOf(::getpid(), "quorixkit");
    ASSERT_EQ(servers.size(), 1u);
    ASSERT_EQ(::kill(servers[0], SIGKILL), 0);
    ASSERT_EQ(measured.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const Figures lost = measured.get();
    EXPECT_NE(lost.rc, 0) << lost;

    const Figures next = measure(folder.write("two.ps", "%!PS\nshowpage 0 0 1 setrgbcolor 0 0 9 9 rectfill showpage\n"), true);
    EXPECT_EQ(next.rc, 0);
    EXPECT_EQ(next.pages, 2);
    EXPECT_EQ(next.colorPages, 1);
    std::vector<pid_t> now = childrenOf(::getpid(), "quorixkit");
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], servers[0]);
}

bool hasEnded(int pidFd) {
    pollfd gone{pidFd, POLLIN, 0};
    return ::poll(&gone, 1, 0) > 0;
}

// The measuring process dies mid-run: its server and the run die with it.
TEST_F(KitServer, ServerAndRunDieWithTheMeasuringProcess) {
    // Orphans come to this process, which can then watch them.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    const std::string spin = folder.write("spin.ps", "%!PS\n{ } loop\n");
    pid_t kit = ::fork();
    ASSERT_GE(kit, 0);
    if (kit == 0) {
        psi_pagecount_SetTimeLimit(600);
        measure(spin, false);
        ::_exit(0);
    }
    pid_t server = -1, run = -1;
    ASSERT_TRUE(waitFor([&] {
        std::vector<pid_t> servers = childrenOf(kit, "quorixkit");
        if (servers.empty()) return false;
        server = servers[0];
        std::vector<pid_t> runs = childrenOf(server, "quorixkit");
        run = runs.empty() ? -1 : runs[0];
        return run > 0;
    }, 60)) << "the kit never ran the document through a server";
    const int serverFd = static_cast<int>(::syscall(SYS_pidfd_open, server, 0));
    const int runFd = static_cast<int>(::syscall(SYS_pidfd_open, run, 0));
    ASSERT_GE(serverFd, 0);
    ASSERT_GE(runFd, 0);
    ::kill(kit, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(kit, &status, 0), kit);
    const bool ended = waitFor([&] { return hasEnded(serverFd) && hasEnded(runFd); }, 20);
    if (!ended) {
        ::kill(run, SIGKILL);
        ::kill(server, SIGKILL);
    }
    // Both come to this process to be reaped.
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
    ::close(serverFd);
    ::close(runFd);
    EXPECT_TRUE(ended) << "the server or its run outlived the measuring process";
}

// Each run writes into its temporary folder and waits until the test has
// seen both runs' files, each in a folder of its own; then it prints a
// colour page if it can see the other run's file, a blank one otherwise.
TEST_F(KitServer, RunsAtOnceCannotSeeEachOthersTemporaryFolder) {
    const char* const helpers =
        "/tmpdir { null (w) .tempfile closefile dup length 1 sub -1 0 "
        "{ 2 copy get 47 eq { 0 exch getinterval exit } { pop } ifelse } for } def\n"
        "/cat { exch dup length 2 index length add string dup dup 4 2 roll copy length 4 -1 roll putinterval } def\n";
    auto document = [&](const std::string& mine, const std::string& theirs) {
        return std::string("%!PS\n") + helpers + "/dir tmpdir def dir (/" + mine + ") cat (w) file closefile\n"
               "realtime 60000 add { dir (/go) cat status { pop pop pop pop exit } if dup realtime lt { exit } if } loop pop\n"
               "dir (/" + theirs + ") cat status { pop pop pop pop 1 0 0 setrgbcolor 0 0 99 99 rectfill } if showpage\n";
    };
    const std::string a = folder.write("a.ps", document("mark-a", "mark-b"));
    const std::string b = folder.write("b.ps", document("mark-b", "mark-a"));
    // The runs' folders as the test sees them, by the file each holds.
    auto folderHolding = [](const std::string& name) {
        std::string found;
        DIR* tmp = ::opendir("/tmp");
        while (dirent* e = tmp ? ::readdir(tmp) : nullptr)
            if (std::strncmp(e->d_name, "quorix-kit-", 11) == 0) {
                std::string inner = std::string("/tmp/") + e->d_name + "/tmp";
                if (::access((inner + "/" + name).c_str(), F_OK) == 0) found = inner;
            }
        if (tmp) ::closedir(tmp);
        return found;
    };
    // A first run starts the server, so that both runs go through it.
    ASSERT_EQ(measure(folder.write("one.ps", "%!PS\nshowpage\n"), true).rc, 0);
    auto runA = std::async(std::launch::async, [&] { return measure(a, true); });
    auto runB = std::async(std::launch::async, [&] { return measure(b, true); });
    std::string folderA, folderB;
    bool both = waitFor([&] {
        folderA = folderHolding("mark-a");
        folderB = folderHolding("mark-b");
        return !folderA.empty() && !folderB.empty();
    }, 60);
    for (const std::string& f : {folderA, folderB})
        if (!f.empty()) std::ofstream(f + "/go") << "go";
    EXPECT_TRUE(both) << "both runs never wrote their files";
    EXPECT_NE(folderA, folderB);
    const Figures figuresA = runA.get(), figuresB = runB.get();
    EXPECT_EQ(figuresA.rc, 0);
    EXPECT_EQ(figuresB.rc, 0);
    EXPECT_EQ(figuresA.pages, 1);
    EXPECT_EQ(figuresB.pages, 1);
    EXPECT_EQ(figuresA.colorPages, 0) << "run a saw run b's file";
    EXPECT_EQ(figuresB.colorPages, 0) << "run b saw run a's file";
}

// A run that leaves a process behind in a session of its own (the server
// here runs without the safe mode, so that a run can start a process): the
// process is gone once the run is over, whether it ends by itself or is
// killed at its time limit.
TEST_F(KitServer, NothingARunStartsOutlivesIt) {
    for (bool hangs : {false, true}) {
        SCOPED_TRACE(hangs ? "killed at the time limit" : "ends by itself");
        quorix::RunFolder runFolder(quorix::kitIdentity());
        ASSERT_TRUE(runFolder.ready());
        const std::string word = "3000." + std::to_string(::getpid()) + (hangs ? "1" : "0");
        const std::string escape = "setsid /bin/sh -c ': > $TMPDIR/started; exec /bin/sleep " + word +
                                   "' </dev/null >/dev/null 2>&1 & while [ ! -e $TMPDIR/started ]; do /bin/sleep 0.01; done";
        std::vector<std::string> statements = {"(%pipe%" + escape + ") (w) file closefile"};
        if (hangs) statements.push_back("{ } loop");
        KitServerRun run({"/usr/bin/gs", "-q", "-dNOSAFER", "-dBATCH", "-dNOPAUSE", "-dNODISPLAY"}, statements,
                         runFolder.tempPath());
        const std::string document = folder.write("empty.ps", "%!PS\n");
        int fd = ::open(document.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        run.setDocument(fd);
        run.setTimeLimit(std::chrono::milliseconds(hangs ? 3000 : 60000));
        run.setIdentity(quorix::kitIdentity().uid, quorix::kitIdentity().gid);
        ChildOutcome outcome;
        ASSERT_TRUE(run.run(outcome));
        ::close(fd);
        EXPECT_TRUE(outcome.started);
        EXPECT_TRUE(outcome.sealed);
        EXPECT_EQ(outcome.timedOut, hangs);
        EXPECT_EQ(::access((runFolder.tempPath() + "/started").c_str(), F_OK), 0) << "the run left nothing behind";
        EXPECT_FALSE(processWithArgument(word));
    }
}

}  // namespace
