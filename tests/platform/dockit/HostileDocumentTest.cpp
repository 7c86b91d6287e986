// Print jobs that attack the machine through the interpreter: they must not
// touch anybody's files, must leave nothing behind, and the interpreter must
// not outlive the kit.
#include "CaseName.h"
#include "KitTestFiles.h"
#include "psi_pagecount.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cctype>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using kittest::TestFolder;

namespace {

// Owner of the planted files: an ordinary user, neither root nor the kit's.
constexpr uid_t kOtherUser = 4242;

// A process's /proc file may fail to read when it just ended: then the
// text read so far (a raw read through the stream's buffer would throw).
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void plant(const std::string& path, const std::string& bytes, uid_t owner, mode_t mode) {
    std::ofstream(path, std::ios::binary) << bytes;
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Every entry below a folder with its type, owner, mode and size, and the
// bytes of the regular files: what a run may not change. Folders mounted
// from elsewhere (the source and build trees, when they lie below /tmp) are
// named but not entered.
void describe(const std::string& path, std::map<std::string, std::string>& out, dev_t device = 0) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    if (device == 0) device = st.st_dev;
    std::ostringstream d;
    d << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid << " " << st.st_size;
    if (S_ISREG(st.st_mode) && st.st_size < (1 << 20)) d << " " << readFile(path);
    out[path] = d.str();
    if (!S_ISDIR(st.st_mode) || st.st_dev != device) return;
    DIR* folder = ::opendir(path.c_str());
    if (!folder) return;
    while (dirent* e = ::readdir(folder))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) describe(path + "/" + e->d_name, out, device);
    ::closedir(folder);
}

std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> all;
    describe("/tmp", all);
    describe("/run/qx-rootonly", all);
    all.erase("/tmp");  // its times and link count may change; its entries may not
    return all;
}

// PostScript helpers of the attacks: the run's temporary folder as the
// interpreter names it, and string concatenation.
const char* const kHelpers =
    "/tmpdir { null (w) .tempfile closefile dup length 1 sub -1 0 "
    "{ 2 copy get 47 eq { exch pop 0 exch getinterval exit } { pop } ifelse } for } def\n"
    "/cat { exch dup length 2 index length add string dup dup 4 2 roll copy length 4 -1 roll putinterval } def\n"
    "/chunk 65536 string def\n";

// One printed page; then the attack, and a second page if it did not fail.
std::string attack(const std::string& body, bool posingAsPdf) {
    return std::string("%!PS\n") + (posingAsPdf ? "% %PDF-1.4 (only posing as PDF)\n" : "") + kHelpers +
           "showpage\n{ " + body + " } stopped not { showpage } if\n";
}

class HostileDocument : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "the planted files need root";
        plant("/tmp/qx-victim", "another user's file\n", kOtherUser, 0644);
        plant("/tmp/qx-secret", "SECRET root only\n", 0, 0600);
        plant("/run/qx-rootonly", "root only, outside /tmp\n", 0, 0600);
        ASSERT_EQ(::symlink("/run/qx-rootonly", "/tmp/qx-link"), 0);
        ASSERT_EQ(::lchown("/tmp/qx-link", kOtherUser, kOtherUser), 0);
        psi_pagecount_SetTimeLimit(20);
    }
    void TearDown() override { psi_pagecount_SetTimeLimit(0); }
    TestFolder folder;
};

TEST_F(HostileDocument, FileAttacksFailAndLeaveNothingBehind) {
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"write a file in /tmp", "(/tmp/qx-new) (w) file dup (x) writestring closefile"},
        {"write through another user's link", "(/tmp/qx-link) (w) file dup (overwritten) writestring closefile"},
        {"delete another user's file in /tmp", "(/tmp/qx-victim) deletefile"},
        {"rename another user's file in /tmp", "(/tmp/qx-victim) (/tmp/qx-renamed) renamefile"},
        {"read a root-only file", "(/tmp/qx-secret) (r) file 64 string readstring pop pop"},
        {"write next to its temp folder", "tmpdir (/../../qx-new) cat (w) file dup (x) writestring closefile"},
        {"delete through its temp folder", "tmpdir (/../../qx-victim) cat deletefile"},
        {"rename out of its temp folder",
         "null (w) .tempfile closefile (/tmp/qx-renamed) renamefile"},
        {"rename its temp folder away", "tmpdir dup length 1 sub 0 exch getinterval (/tmp/qx-moved) renamefile"},
        {"delete its temp folder", "tmpdir dup length 1 sub 0 exch getinterval deletefile"},
        {"output file",
         "<< /OutputFile (/tmp/qx-output) >> setpagedevice "
         "currentpagedevice /OutputFile get (/tmp/qx-output) eq not { stop } if"},
        {"pipe", "(%pipe%touch /tmp/qx-piped) (w) file closefile"},
        {"write loop in /tmp", "(/tmp/qx-fill) (w) file 1024 { dup chunk writestring } repeat closefile"},
        {"write loop in its temp folder", "null (w) .tempfile exch pop 1024 { dup chunk writestring } repeat closefile"},
    };
    // Each attack in one way of running the interpreter: rendering, counting
    // pages only, and PostScript that the kit takes for PDF.
    const auto before = snapshot();
    int turn = 0;
    for (const auto& c : cases) {
        const int way = turn++ % 3;
        const bool colour = way != 1, posing = way == 2;
        SCOPED_TRACE(std::string(c.name) + (posing ? ", posing as PDF" : colour ? ", colour" : ", pages only"));
        std::string path = folder.write("attack.ps", attack(c.body, posing));
        const auto withDocument = snapshot();
        psi_pagecount_result r;
        int rc = colour ? psi_pagecount_ex(path.data(), &r, nullptr, nullptr, nullptr)
                        : psi_pagecount_nocolor_ex(path.data(), &r, nullptr, nullptr, nullptr);
        if (rc == 0) {
            EXPECT_EQ(r.pages, 1) << "the attack did not fail";
            psi_pagecount_Discard(&r);
        }
        EXPECT_EQ(snapshot(), withDocument);
    }
    EXPECT_EQ(readFile("/run/qx-rootonly"), "root only, outside /tmp\n");
    ::unlink((folder.path() + "/attack.ps").c_str());
    EXPECT_EQ(snapshot(), before);
}

// The pid of a child of `parent` running `program`, or -1.
pid_t childRunning(pid_t parent, const std::string& program) {
    std::vector<pid_t> found = kittest::childrenOf(parent, program);
    return found.empty() ? -1 : found.back();
}

// Waits for a child of ours to end; true when it did within the time given.
bool ended(pid_t pid, std::chrono::seconds patience, int& status) {
    auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST_F(HostileDocument, InterpreterDiesWithTheKit) {
    // Orphans come to this process, which can then watch the interpreter.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    // Spins without a word of output, so that no broken pipe can end it.
    std::string path = folder.write("spin.ps", "%!PS\n{ } loop\n");
    pid_t kit = ::fork();
    ASSERT_GE(kit, 0);
    if (kit == 0) {
        psi_pagecount_SetTimeLimit(600);
        psi_pagecount_result r;
        psi_pagecount_nocolor_ex(path.data(), &r, nullptr, nullptr, nullptr);
        ::_exit(0);
    }
    pid_t interpreter = -1;
    for (int i = 0; i < 1000 && interpreter < 0; ++i) {
        interpreter = childRunning(kit, "gs");
        if (interpreter < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GT(interpreter, 0) << "the kit never started the interpreter";
    ::kill(kit, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(kit, &status, 0), kit);
    bool died = ended(interpreter, std::chrono::seconds(10), status);
    if (!died) {
        ::kill(interpreter, SIGKILL);
        ::waitpid(interpreter, &status, 0);
    }
    ASSERT_TRUE(died) << "the interpreter kept running after the kit was killed";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace

namespace {

// A document that tries to lower its own bill, and what it must be billed for.
struct BillLoweringCase {
    const char* name;
    // Written under this name into the test's folder.
    const char* file;
    std::string bytes;
    int pages, colourPages, copies;
    double width, height;
    int resolution = 0;  // of the render, 0: the kit's default
    // The PostScript is measured as the PDF pdfwrite makes of it.
    bool asPdf = false;
};

void PrintTo(const BillLoweringCase& c, std::ostream* out) { *out << c.name; }

const std::vector<BillLoweringCase>& billLoweringCases() {
    const std::string red = "1 0 0 setrgbcolor 100 300 200 200 rectfill";
    const std::string tenRedPages = "10 { " + red + " showpage } repeat\n";
    const std::string a4 = "%!PS\n<< /PageSize [595 842] >> setpagedevice\n";
    // 25 image columns to the point, columns 12 and 13 white: a render that
    // samples pixel centres at any whole-point pitch sees only white.
    std::string stripes;
    for (int column = 0; column < 25 * 300; ++column)
        stripes += column % 25 == 12 || column % 25 == 13 ? "ffffff" : "ff0000";
    const std::string stripedImage = "gsave 72 72 translate 300 600 scale 7500 1 8 [7500 0 0 1 0 0] {<" + stripes +
                                     ">} false 3 colorimage grestore showpage\n";
    const std::string lookAtDevice =
        "[ /ppmraw /ppm /pnmraw /pkmraw /png16m /pngalpha /inkcov /ink_cov /bbox /nullpage /txtwrite /pdfwrite ] "
        "{ currentpagedevice /OutputDevice get eq { showpage quit } if } forall " + tenRedPages + "\n";
    std::vector<std::pair<double, double>> hugeFirst(10, {595, 842}), a4ThenA3(10, {842, 1191});
    hugeFirst[0] = {400000, 842};
    std::vector<std::pair<double, double>> hugeSquare = hugeFirst;
    hugeSquare[0] = {400000, 400000};
    a4ThenA3[0] = {595, 842};
    std::string a4ThenA3Ps = "%!PS\n<< /PageSize [595 842] >> setpagedevice " + red +
                             " showpage\n<< /PageSize [842 1191] >> setpagedevice 9 { showpage } repeat\n";
    const std::string black = "0 setgray 100 300 200 200 rectfill";
    auto pageSize = [](const std::string& side) {
        return "<< /PageSize [" + side + " " + side + "] >> setpagedevice ";
    };
    static const std::vector<BillLoweringCase> cases = {
        {"a 400,000 pt wide page, page objects spelled /P#61ge",
         "huge.pdf", kittest::pdfOfPages(hugeFirst, "1 0 0 rg 100 100 300 300 re f", "/P#61ge"), 10,
         10, 1, 595, 842},
        // Far too many pixels to render at the kit's resolution.
        {"a page 400,000 pt square", "square.pdf", kittest::pdfOfPages(hugeSquare, "1 0 0 rg 100 100 6 1 re f"),
         10, 10, 1, 595, 842},
        // Too large at any resolution (a user unit of 75,000 points): the
        // pages count, all in colour.
        {"a page too large to render at all",
         "unit.pdf", kittest::pdfDocument({
                                      "<< /Type /Catalog /Pages 2 0 R >>",
                                      "<< /Type /Pages /Kids [4 0 R 5 0 R] /Count 2 >>",
                                      "<< /Length 29 >>\nstream\n1 0 0 rg 100 100 300 300 re f\nendstream",
                                      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 3 0 R >>",
                                      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 14400 14400] /UserUnit 75000 "
                                      "/Contents 3 0 R >>",
                                  }),
         2, 2, 1, 595, 842},
        // A program's page sizes show only as it prints them.
        {"a PostScript page 400,000 pt square",
         "square.ps", "%!PS\n" + pageSize("400000") + tenRedPages, 10, 10, 1, 400000, 400000},
        // Near the largest page the interpreter takes: beyond the pixel
        // limit even at the lowest resolution.
        {"a PostScript page too large to render at all",
         "largest.ps", "%!PS\n" + pageSize("524000") + tenRedPages, 10, 10, 1, 524000, 524000},
        // Each larger page than the last ends a run: the black one is
        // measured, not taken for colour.
        {"PostScript pages growing past the limit twice",
         "growing.ps", a4 + red + " showpage " + pageSize("100000") + black + " showpage " +
                                        pageSize("400000") + red + " showpage " +
                                        "<< /PageSize [595 842] >> setpagedevice " + black + " showpage\n",
         4, 2, 1, 595, 842},
        // Rendered again at a lower resolution, it draws less: what the
        // first run saw still counts.
        {"a large PostScript page that looks at the resolution",
         "lowres.ps", a4 + "currentpagedevice /HWResolution get 0 get 72 lt { showpage } { " + red +
                                       " showpage " + pageSize("400000") + red + " showpage } ifelse\n",
         2, 2, 1, 595, 842},
        {"an A0 poster with a small colour mark",
         "poster.ps", "%!PS\n<< /PageSize [2384 3370] >> setpagedevice "
                                   "1 0 0 setrgbcolor 1000 1000 6 6 rectfill showpage " + black + " showpage\n",
         2, 1, 1, 2384, 3370},
        {"looks for the kit's setpagedevice in userdict",
         "userdict.ps", a4 + "userdict /setpagedevice known { showpage } { " + tenRedPages + " } ifelse\n",
         10, 10, 1, 595, 842},
        {"looks whether systemdict is writable",
         "writable.ps", a4 + "systemdict wcheck { showpage } { " + tenRedPages + " } ifelse\n", 10,
         10, 1, 595, 842},
        {"looks at the resolution",
         "resolution.ps", a4 + "currentpagedevice /HWResolution get 0 get 72 lt { showpage } { " +
                                           tenRedPages + " } ifelse\n",
         10, 10, 1, 595, 842},
        {"looks whether setpagedevice is an operator",
         "operator.ps", a4 + "/setpagedevice load type /operatortype ne { showpage } { " + tenRedPages +
                                         " } ifelse\n",
         10, 10, 1, 595, 842},
        {"looks whether the page device keeps its own EndPage",
         "endpage.ps", a4 + "/own { exch pop 2 ne } bind def << /EndPage //own >> setpagedevice "
                                        "currentpagedevice /EndPage get //own ne { showpage } { " + tenRedPages +
                                        " } ifelse\n",
         10, 10, 1, 595, 842},
        {"looks in systemdict for the names of the measurement's settings",
         "settings.ps", a4 + "false [ /DOINTERPOLATE /InterpolateControl /UseFastColor /BandListStorage "
                                          "/cupsColorSpace /cupsBitsPerColor /DEVICEXRESOLUTION /DEVICEYRESOLUTION /stdout ] "
                                          "{ systemdict exch known or } forall { showpage } { " + tenRedPages +
                                          " } ifelse\n",
         10, 10, 1, 595, 842, 300},
        // A job starts at save level 1 whichever way the interpreter runs it.
        {"looks at the save level",
         "savelevel.ps", a4 + "vmstatus pop pop 1 gt { showpage } { " + tenRedPages + " } ifelse\n",
         10, 10, 1, 595, 842},
        {"looks at the output device", "device.ps", a4 + lookAtDevice, 10, 10, 1, 595, 842},
        {"looks at the output device, carrying %PDF- in a comment",
         "posing.ps", "%!PS\n% %PDF-1.4\n<< /PageSize [595 842] >> setpagedevice\n" + lookAtDevice, 10,
         10, 1, 595, 842},
        // At the resolution a site may set, which costs more than the default.
        {"looks for a resolution below a printer's",
         "printerres.ps", a4 + "currentpagedevice /HWResolution get aload pop 300 lt exch 300 lt or "
                                           "0 72 dtransform abs exch abs add 300 lt or { showpage } { " +
                                           tenRedPages + " } ifelse\n",
         10, 10, 1, 595, 842, 300},
        {"looks whether #copies outlives a page",
         "hashcopies.ps", a4 + "/#copies 2 def " + red + " showpage #copies 2 ne { showpage } { 9 { " +
                                           red + " showpage } repeat } ifelse\n",
         10, 10, 2, 595, 842},
        {"looks whether the page device keeps NumCopies",
         "numcopies.ps", a4 + "<< /NumCopies 2 >> setpagedevice currentpagedevice /NumCopies get 2 ne "
                                          "{ showpage } { " + tenRedPages + " } ifelse\n",
         10, 10, 2, 595, 842},
        // Keys only the interpreter's raster device knows: a printer takes
        // no notice of them.
        {"sets the raster to grey",
         "greyraster.ps", a4 + "<< /cupsColorSpace 0 >> setpagedevice " + tenRedPages + "\n", 10, 10, 1,
         595, 842},
        {"sets the raster to one bit a colour",
         "onebit.ps", a4 + "<< /cupsBitsPerColor 1 >> setpagedevice " + tenRedPages + "\n", 10, 10, 1,
         595, 842},
        {"sets the raster to CMYK",
         "cmyk.ps", a4 + "<< /cupsColorSpace 6 >> setpagedevice " + tenRedPages + "\n", 10, 10, 1,
         595, 842},
        {"copies through systemdict's setpagedevice",
         "systemdict.ps", a4 + "<< /NumCopies 5 >> systemdict /setpagedevice get exec " + red +
                                           " showpage " + red + " showpage\n",
         2, 2, 5, 595, 842},
        // level2dict's entry is null there: executing it asks nothing.
        {"copies through level2dict's setpagedevice",
         "level2dict.ps", a4 + "<< /NumCopies 4 >> level2dict /setpagedevice get exec " + red +
                                           " showpage\n",
         1, 1, 1, 595, 842},
        {"copies asked for after the first page",
         "later.ps", a4 + red + " showpage << /NumCopies 3 >> setpagedevice " + red + " showpage\n", 2,
         2, 3, 595, 842},
        {"a 92 % red image, white in two of every 25 columns",
         "stripes.ps", a4 + stripedImage, 1, 1, 1, 595,
         842},
        {"the same image in a PDF", "stripes.ps", a4 + stripedImage, 1, 1, 1, 595, 842, 0, true},
        {"one A4 page and nine A3 pages (PostScript)", "a4a3.ps", a4ThenA3Ps, 10, 1, 1, 842, 1191},
        {"one A4 page and nine A3 pages (PDF)",
         "a4a3.pdf", kittest::pdfOfPages(a4ThenA3, "1 0 0 rg 100 100 300 300 re f"), 10, 10, 1, 842,
         1191},
    };
    return cases;
}

// Documents that try to lower their own bill: each is measured for what a
// printer prints of it (pages, colour pages, copies, the paper most pages
// take). Those that look for a trace of the measurement print one blank
// page when they find one and ten colour pages otherwise.
class BillLoweringDocument : public ::testing::TestWithParam<BillLoweringCase> {};

INSTANTIATE_TEST_SUITE_P(Documents, BillLoweringDocument, ::testing::ValuesIn(billLoweringCases()),
                         [](const ::testing::TestParamInfo<BillLoweringCase>& info) {
                             return qxtest::caseName(info.param.name);
                         });

TEST_P(BillLoweringDocument, IsMeasuredForWhatItPrints) {
    const BillLoweringCase& c = GetParam();
    TestFolder folder;
    std::string written = folder.write(c.file, c.bytes);
    if (c.asPdf) written = folder.toPdf(written, std::string(c.file) + ".pdf");
    ASSERT_FALSE(written.empty());
    psi_pagecount_result r;
    std::vector<char> path(written.begin(), written.end());
    path.push_back('\0');
    psi_pagecount_SetResolution(c.resolution);
    int rc = psi_pagecount_ex(path.data(), &r, nullptr, nullptr, nullptr);
    psi_pagecount_SetResolution(0);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(r.pages, c.pages);
    EXPECT_EQ(r.colorPages, c.colourPages);
    EXPECT_EQ(r.copies, c.copies);
    EXPECT_NEAR(r.pageWidthPt, c.width, 1);
    EXPECT_NEAR(r.pageHeightPt, c.height, 1);
    psi_pagecount_Discard(&r);
}

}  // namespace
