/*
 * Provides the document kit's test helpers. A TestFolder makes a private directory with mkdtemp,
 * writes files into it, turns PostScript into PDF by running Ghostscript, and removes the
 * directory with rm -rf when it is destroyed. psDocument builds PostScript text. pdfOfPages fixes
 * an object layout and passes it to pdfDocument, which works out each object's byte offset for the
 * cross-reference table. childrenOf and processWithArgument scan the /proc entries whose names
 * start with a nonzero digit.
 */
#include "KitTestFiles.h"

#include "ChildProcess.h"

#include <cstdio>
#include <dirent.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace kittest {

TestFolder::TestFolder() {
    // The pattern must be a writable array because mkdtemp replaces the XXXXXX in place.
    char pattern[] = "/tmp/dockit-test-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
}

TestFolder::~TestFolder() {
    // The outcome of run is ignored, so a failed removal goes unreported.
    quorix::ChildProcess rm({"/bin/rm", "-rf", path_}, {});
    rm.run();
}

std::string TestFolder::write(const std::string& name, const std::string& bytes) const {
    std::string full = path_ + "/" + name;
    std::ofstream out(full, std::ios::binary);
    out << bytes;
    return full;
}

std::string TestFolder::toPdf(const std::string& psPath, const std::string& pdfName) const {
    std::string pdf = path_ + "/" + pdfName;
    // The child gets only PATH in its environment, and -dSAFER limits what the PostScript may do
    // to files.
    quorix::ChildProcess gs({"/usr/bin/gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                             "-sOutputFile=" + pdf, psPath},
                            {"PATH=/usr/bin:/bin"});
    quorix::ChildOutcome outcome = gs.run();
    struct stat st;
    // A result needs all three: the child started, it exited with 0, and the output file exists.
    // Anything else gives the empty string.
    if (!outcome.started || outcome.exitCode != 0 || ::stat(pdf.c_str(), &st) != 0) return "";
    return pdf;
}

std::string psDocument(const std::vector<std::string>& pages, double width, double height,
                       const std::string& header, const std::string& setup) {
    std::ostringstream ps;
    ps << "%!PS-Adobe-3.0\n"
       << "%%Pages: " << pages.size() << "\n"
       << header << "%%EndComments\n"
       << "%%BeginSetup\n"
       << "<< /PageSize [" << width << " " << height << "] >> setpagedevice\n"
       << setup << "\n%%EndSetup\n";
    for (std::size_t i = 0; i < pages.size(); ++i) {
        // The page label and the ordinal are both i + 1. Each page first shows "Page N" at 72,72,
        // then runs its own body.
        ps << "%%Page: " << i + 1 << " " << i + 1 << "\n"
           << "/Helvetica findfont 12 scalefont setfont 0 setgray 72 72 moveto (Page " << i + 1
           << ") show\n"
           << pages[i] << "\nshowpage\n";
    }
    ps << "%%Trailer\n%%EOF\n";
    return ps.str();
}

std::string pdfDocument(const std::vector<std::string>& objects) {
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // The offset is taken before appending, so it is the byte position of "N 0 obj". The first
        // object sits at 9, the length of "%PDF-1.4\n".
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    std::size_t xref = pdf.size();
    // The subsection starts at object 0 and counts objects + 1, because entry 0 is the free-list
    // head with generation 65535.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        char line[32];
        // Each entry is exactly 20 bytes: ten-digit offset, five-digit generation, "n" and
        // newline. For example, offset 9 gives "0000000009 00000 n \n".
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

std::string pdfOfPages(const std::vector<std::pair<double, double>>& sizes, const std::string& content,
                       const std::string& pageType) {
    std::string kids;
    // Objects 1 to 3 are the catalog, the page tree and the content stream, so page i is object 4
    // + i. Two sizes give the kids "4 0 R 5 0 R ".
    for (std::size_t i = 0; i < sizes.size(); ++i) kids += std::to_string(4 + i) + " 0 R ";
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(sizes.size()) + " >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
    };
    for (const auto& size : sizes) {
        std::ostringstream page;
        // Every page object points at the same content stream, object 3.
        page << "<< /Type " << pageType << " /Parent 2 0 R /MediaBox [0 0 " << size.first << " " << size.second
             << "] /Contents 3 0 R >>";
        objects.push_back(page.str());
    }
    return pdfDocument(objects);
}

namespace {

// A /proc file read through its stream: a process that just ended gives
// the text read so far (a raw read through the stream's buffer would throw).
std::string readProcText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::vector<pid_t> childrenOf(pid_t parent, const std::string& name) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    while (dirent* e = proc ? ::readdir(proc) : nullptr) {
        // This skips entries such as "self"; process ids never start with 0.
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        std::string stat = readProcText(std::string("/proc/") + e->d_name + "/stat");
        // rfind finds the last ')', so a command name that itself holds parentheses stays whole.
        // After it come the state and then the parent pid.
        std::size_t open = stat.find('('), close = stat.rfind(')');
        // A process that ended before its stat file was read gives no parentheses and is skipped.
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && stat.substr(open + 1, close - open - 1) == name) found.push_back(std::atoi(e->d_name));
    }
    if (proc) ::closedir(proc);
    return found;
}

bool processWithArgument(const std::string& word) {
    bool found = false;
    DIR* proc = ::opendir("/proc");
    while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        // The arguments in cmdline are separated by NUL bytes. Once found is set it stays true,
        // though the scan still goes through every entry.
        std::istringstream in(readProcText(std::string("/proc/") + entry->d_name + "/cmdline"));
        std::string argument;
        while (std::getline(in, argument, '\0')) found = found || argument == word;
    }
    if (proc) ::closedir(proc);
    return found;
}

}  // namespace kittest
