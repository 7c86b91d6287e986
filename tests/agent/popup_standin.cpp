// Stands in for the billing popup application in the tests: installed as
// the bundle's executable, it waits until it is killed.
//
// A test can tell each start what to do instead through the file
// /tmp/popup-standin-starts (writable by the console user): every start
// takes its first line and leaves the rest for the next ones. A number is
// a lifetime in milliseconds (0: end at once); "handover" hands the process
// over to another program (as a launcher starting the real application
// does), so that neither its command line nor its program file shows the
// bundle any more; "rename" starts it again under another command line
// (the program file stays the bundle's). No file, or no line left: wait
// until killed.
//
// Once it runs its main (the loader done, its descriptors closed) and has
// read its start, it calls itself "standin-main" (its /proc/<pid>/comm):
// the handshake for tests that look at the process as the program left it.
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

const char kStarts[] = "/tmp/popup-standin-starts";

// The first line of the file, removed from it; empty when there is none.
std::string takeFirstLine() {
    int fd = open(kStarts, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    size_t end = text.find('\n');
    std::string first = text.substr(0, end);
    std::string rest = end == std::string::npos ? "" : text.substr(end + 1);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, rest.data(), rest.size(), 0) != static_cast<ssize_t>(rest.size())) {
        // The next start sees what is left.
    }
    close(fd);
    return first;
}

}  // namespace

int main() {
    std::string start = takeFirstLine();
    prctl(PR_SET_NAME, "standin-main");
    if (start == "rename") {
        execl("/proc/self/exe", "renamed-popup", static_cast<char*>(nullptr));
        return 127;
    }
    if (start == "handover") {
        execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        return 127;
    }
    if (!start.empty()) {
        usleep(static_cast<useconds_t>(atol(start.c_str())) * 1000);
        return 0;
    }
    for (;;) pause();
}
