/*
 * Helpers for the document kit tests. A TestFolder makes a fresh directory under /tmp when it is
 * built and removes it with rm -rf through ChildProcess when it is destroyed. write and toPdf put
 * files into that directory. psDocument builds multi-page PostScript that toPdf can turn into PDF
 * with Ghostscript.
 */
#include "KitTestFiles.h"

#include "ChildProcess.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace kittest {

TestFolder::TestFolder() {
    // mkdtemp fills in the XXXXXX in place, so the pattern must be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/dockit-test-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
}

TestFolder::~TestFolder() {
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
    quorix::ChildProcess gs({"/usr/bin/gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                             "-sOutputFile=" + pdf, psPath},
                            {"PATH=/usr/bin:/bin"});
    quorix::ChildOutcome outcome = gs.run();
    struct stat st;
    // An empty string means no PDF: gs did not start, exited non-zero or left no output file.
    if (!outcome.started || outcome.exitCode != 0 || ::stat(pdf.c_str(), &st) != 0) return "";
    return pdf;
}

std::string psDocument(const std::vector<std::string>& pages, double width, double height,
                       const std::string& header, const std::string& setup) {
    std::ostringstream ps;
    // The header text is placed just before %%EndComments, so it must end with its own line break.
    ps << "%!PS-Adobe-3.0\n"
       << "%%Pages: " << pages.size() << "\n"
       << header << "%%EndComments\n"
       << "%%BeginSetup\n"
       << "<< /PageSize [" << width << " " << height << "] >> setpagedevice\n"
       << setup << "\n%%EndSetup\n";
    for (std::size_t i = 0; i < pages.size(); ++i) {
        ps << "%%Page: " << i + 1 << " " << i + 1 << "\n"
           << "/Helvetica findfont 12 scalefont setfont 0 setgray 72 72 moveto (Page " << i + 1
           << ") show\n"
           << pages[i] << "\nshowpage\n";
    }
    ps << "%%Trailer\n%%EOF\n";
    return ps.str();
}

}  // namespace kittest
