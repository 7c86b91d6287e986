// quorixfilter: one of CUPS's filters, run with the environment the print
// scheduler gives its filters.
//
// cupsfilter hands its filters an environment of its own making, without
// the scheduler's temporary folder (TMPDIR), so a document interpreted in
// a filter could tell cupsfilter's run from the scheduler's by the names
// of its temporary files. The filter chain (PrintFilterChain) therefore
// runs cupsfilter with a filter folder of its own in which every filter's
// name leads here: this program finds the name it was started as, reads
// the settings file "environment" (lines NAME=VALUE) in the folder above
// that filter folder, sets those variables over the ones it was given and
// executes the real filter, CUPS_SERVERBIN/filter/<name>, with the same
// arguments. It runs with the chain's identity and confinement; it has no
// privileges and holds no state. Single-threaded.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/auxv.h>
#include <unistd.h>

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "ERROR: quorixfilter: %s\n", what);
    return 1;
}

std::string folderOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

bool plainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

int main(int, char** argv) {
    // The path we were executed by, the filter's name in the chain's folder.
    const char* started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    if (!started) return fail("no program path");
    const std::string path = started;
    const std::string name = path.substr(path.rfind('/') + 1);
    if (!plainName(name)) return fail("no filter name");

    std::ifstream settings(folderOf(folderOf(path)) + "/environment");
    if (!settings) return fail("no environment settings");
    std::string line;
    while (std::getline(settings, line)) {
        const std::size_t equals = line.find('=');
        if (equals == 0 || equals == std::string::npos) continue;
        if (::setenv(line.substr(0, equals).c_str(), line.c_str() + equals + 1, 1) != 0) return fail("setenv");
    }
    const char* serverBin = std::getenv("CUPS_SERVERBIN");
    if (!serverBin || serverBin[0] != '/') return fail("no CUPS_SERVERBIN");
    const std::string filter = std::string(serverBin) + "/filter/" + name;
    ::execv(filter.c_str(), argv);
    std::fprintf(stderr, "ERROR: quorixfilter: %s: %s\n", filter.c_str(), std::strerror(errno));
    return 1;
}
