// Stands in for the print system's filter chain: reports how it was started
// (identity, privileges, temporary folder, arguments) and what it can do with
// the document it was handed, as the print-ready output on standard output.
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    std::string document = argc > 1 ? argv[argc - 1] : "";
    char head[64] = {0};
    int fd = open(document.c_str(), O_RDONLY);
    ssize_t got = fd >= 0 ? read(fd, head, sizeof head - 1) : -1;
    if (fd >= 0) close(fd);
    if (got < 0) head[0] = '\0';
    for (char* p = head; *p; ++p)
        if (*p == '\n') *p = ' ';
    int writeFd = open(document.c_str(), O_WRONLY);
    bool writable = writeFd >= 0 && write(writeFd, "x", 1) == 1;
    if (writeFd >= 0) close(writeFd);
    const char* tmp = getenv("TMPDIR");
    std::string probe = std::string(tmp ? tmp : "/nonexistent") + "/probe";
    int scratch = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    std::printf("uid %d\ngid %d\nnonewprivs %d\ntmpdir %s\ntmpwritable %d\ndocument %s\ndocumentwritable %d\n",
                static_cast<int>(getuid()), static_cast<int>(getgid()), prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0),
                tmp ? tmp : "", scratch >= 0 ? 1 : 0, head, writable ? 1 : 0);
    for (int i = 1; i < argc; ++i) std::printf("arg %s\n", argv[i]);
    return 0;
}
