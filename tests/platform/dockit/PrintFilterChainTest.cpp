// The filter chain runs on a job's data confined as the document kit's
// interpreter is: a stand-in for cupsfilter reports how it was started.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "PrintFilterChain.h"
#include "SchedulerTempFolder.h"
#include "Sandbox.h"

using namespace qxtest;

namespace {

// The output of a run as "key value" lines; arguments under "arg".
std::multimap<std::string, std::string> run(const std::string& program) {
    writeFile("/tmp/chain-document.ps", "%!PS-Adobe-3.0\n%%Pages: 1\n");
    writeFile("/tmp/chain-driver.ppd", "*PPD-Adobe: \"4.3\"\n");
    int document = open("/tmp/chain-document.ps", O_RDONLY | O_CLOEXEC);
    int ppd = open("/tmp/chain-driver.ppd", O_RDONLY | O_CLOEXEC);
    quorix::FilterChainRequest request;
    request.program = program;
    request.documentFd = document;
    request.ppdFd = ppd;
    request.options = {{"number-up", "4"}, {"page-ranges", "2-5"}};
    int output = quorix::PrintFilterChain::run(request);
    close(document);
    close(ppd);
    std::multimap<std::string, std::string> lines;
    if (output < 0) return lines;
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(output, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
    close(output);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        size_t space = line.find(' ');
        lines.emplace(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
    }
    return lines;
}

TEST(PrintFilterChainTest, RunsConfinedLikeTheDocumentKit) {
    QX_REQUIRE_SANDBOX();
    ASSERT_EQ(geteuid(), 0u);
    // A copy every account may run, as a filter chain installed by the system is.
    const std::string program = "/tmp/filter_chain_standin";
    ASSERT_TRUE(writeFile(program, readFile(FILTER_CHAIN_STANDIN_PATH)));
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);

    auto report = run(program);
    ASSERT_FALSE(report.empty());
    auto value = [&](const char* key) {
        auto found = report.find(key);
        return found == report.end() ? std::string("?") : found->second;
    };
    EXPECT_NE(value("uid"), "0");
    EXPECT_NE(value("gid"), "0");
    EXPECT_EQ(value("nonewprivs"), "1");
    EXPECT_EQ(value("tmpdir").rfind("/tmp/quorix-kit-", 0), 0u) << value("tmpdir");
    EXPECT_EQ(value("tmpwritable"), "1");
    // The document arrives as a sealed copy: readable, never writable.
    EXPECT_EQ(value("document"), "%!PS-Adobe-3.0 %%Pages: 1 ");
    EXPECT_EQ(value("documentwritable"), "0");
    std::vector<std::string> args;
    for (auto range = report.equal_range("arg"); range.first != range.second; ++range.first)
        args.push_back(range.first->second);
    const std::vector<std::string> expected = {"-p", "/dev/fd/201", "-m", "application/vnd.cups-pdf", "-o",
                                               "number-up=4", "-o", "page-ranges=2-5", "/dev/fd/200"};
    EXPECT_EQ(args, expected);
    // The private folder is gone after the run.
    EXPECT_FALSE(fileExists(value("tmpdir")));
}

}  // namespace

namespace {

std::vector<std::string> filtersFor(const std::string& ppdPath, const std::string& program = "/usr/sbin/cupsfilter") {
    int ppd = open(ppdPath.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(ppd, 0) << ppdPath;
    if (ppd < 0) return {};
    std::vector<std::string> filters = quorix::PrintFilterChain::filtersFor(ppd, "application/postscript", program);
    close(ppd);
    return filters;
}

// Which interpreter a queue puts PostScript through, as the print system
// lists the filters for its PPD; a listing that fails or says something
// else names none.
TEST(PrintFilterChainTest, ListsTheFiltersAQueueRunsOnPostScript) {
    QX_REQUIRE_SANDBOX();
    ASSERT_EQ(geteuid(), 0u);
    // A PCL-XL driver and a PDF printer: the scheduler's own interpreter
    // turns PostScript into PDF first.
    const std::vector<std::string> pxl = {"gstopdf", "pdftopdf", "gstopxl"};
    EXPECT_EQ(filtersFor("/usr/share/ppd/cupsfilters/pxlcolor.ppd"), pxl);
    const std::vector<std::string> pdf = {"gstopdf", "pdftopdf"};
    EXPECT_EQ(filtersFor("/usr/share/ppd/cupsfilters/HP-Color_LaserJet_CM3530_MFP-PDF.ppd"), pdf);
    // A PostScript printer gets the PostScript itself.
    CommandResult made = runCommand({"ppdc", "-d", "/tmp/sample-ppds", "/usr/share/cups/drv/sample.drv"});
    ASSERT_EQ(made.exitStatus, 0) << made.output;
    const std::vector<std::string> postScript = filtersFor("/tmp/sample-ppds/generic.ppd");
    ASSERT_FALSE(postScript.empty());
    EXPECT_EQ(postScript.front(), "pstops");

    // A listing that fails (whatever it printed first), or prints anything
    // but filter names.
    EXPECT_TRUE(filtersFor("/usr/share/ppd/cupsfilters/pxlcolor.ppd", "/bin/false").empty());
    ASSERT_TRUE(writeFile("/tmp/failing-listing", "#!/bin/sh\necho gstopdf\nexit 1\n"));
    ASSERT_EQ(chmod("/tmp/failing-listing", 0755), 0);
    EXPECT_TRUE(filtersFor("/usr/share/ppd/cupsfilters/pxlcolor.ppd", "/tmp/failing-listing").empty());
    ASSERT_TRUE(writeFile("/tmp/odd-listing", "#!/bin/sh\necho gstopdf\necho 'not a filter'\n"));
    ASSERT_EQ(chmod("/tmp/odd-listing", 0755), 0);
    EXPECT_TRUE(filtersFor("/usr/share/ppd/cupsfilters/pxlcolor.ppd", "/tmp/odd-listing").empty());
    const std::string standIn = "/tmp/filter_chain_standin";
    ASSERT_TRUE(writeFile(standIn, readFile(FILTER_CHAIN_STANDIN_PATH)));
    ASSERT_EQ(chmod(standIn.c_str(), 0755), 0);
    EXPECT_TRUE(filtersFor("/usr/share/ppd/cupsfilters/pxlcolor.ppd", standIn).empty());

    const std::vector<std::string> args = {"cupsfilter", "-p", "/dev/fd/201", "-m", "printer/queue", "-e",
                                           "--list-filters", "-i", "application/postscript", "/dev/null"};
    EXPECT_EQ(quorix::PrintFilterChain::listingArguments("cupsfilter", "application/postscript"), args);
}

}  // namespace

namespace {

// The scheduler's temporary folder, which every run on a job's data sees
// as its own, as cups-files.conf sets it.
TEST(SchedulerTempFolder, IsReadFromTheSchedulersSettings) {
    const struct {
        const char* settings;
        const char* folder;
    } cases[] = {
        {"", "/var/spool/cups/tmp"},
        {"TempDir /var/tmp/cups\n", "/var/tmp/cups"},
        {"# TempDir /elsewhere\nSystemGroup root lpadmin\n", "/var/spool/cups/tmp"},
        {"RequestRoot /srv/spool/\n", "/srv/spool/tmp"},
        {"RequestRoot /srv/spool\nTempDir /srv/scratch/\n", "/srv/scratch"},
        // The scheduler takes the last; a folder it would not take counts
        // as none.
        {"TempDir /first\nTempDir /second\n", "/second"},
        {"TempDir relative/tmp\n", "/var/spool/cups/tmp"},
        {"TempDir /var/spool/../../etc\n", "/var/spool/cups/tmp"},
    };
    for (const auto& c : cases) EXPECT_EQ(quorix::schedulerTempFolderFrom(c.settings), c.folder) << c.settings;
}

}  // namespace
