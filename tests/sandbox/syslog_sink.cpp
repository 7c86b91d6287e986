// Stand-in for the system logger inside a test sandbox: binds a datagram
// socket at the given path (normally /dev/log) and appends every message it
// receives as one line to the given file. Ends on SIGTERM.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

static volatile sig_atomic_t gStop = 0;
static void onTerm(int) { gStop = 1; }

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: syslog_sink SOCKET FILE\n");
        return 2;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onTerm;  // no SA_RESTART: recv must return on SIGTERM
    sigaction(SIGTERM, &sa, nullptr);

    FILE* out = fopen(argv[2], "a");
    if (!out) { perror(argv[2]); return 1; }
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", argv[1]);
    unlink(argv[1]);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        perror("bind");
        return 1;
    }
    chmod(argv[1], 0666);
    char buf[8192];
    while (!gStop) {
        ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
        if (n <= 0) continue;
        while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\0')) --n;
        fwrite(buf, 1, static_cast<size_t>(n), out);
        fputc('\n', out);
        fflush(out);
    }
    fclose(out);
    return 0;
}
