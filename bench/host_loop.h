// The minimal blocking host that the benches hold the utility against: the
// same system calls as the command link, with nothing around them.
#ifndef VORLENZ_BENCH_HOST_LOOP_H
#define VORLENZ_BENCH_HOST_LOOP_H

#include "sim_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

// The window benches' arguments: [ROUNDS] [--hidden].
struct WindowBenchArgs {
    unsigned rounds = 1;
    bool hidden = false; // the window is not shown: no redraws
};

inline WindowBenchArgs window_bench_args(int argc, char** argv)
{
    WindowBenchArgs args;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--hidden")
            args.hidden = true;
        else
            args.rounds = static_cast<unsigned>(std::atoi(argv[i]));
    }
    return args;
}

inline double now_s()
{
    return static_cast<double>(sim::now_us()) / 1e6;
}

// One exchange the way the link does it, blocking: open and lock, raw mode,
// purge, DTR up, write, 20 ms, DTR down, read while DSR is up, close.
inline bool blocking_exchange(const std::string& node, const std::string& cmd, std::string& reply)
{
    int fd = ::open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = flock(fd, LOCK_EX | LOCK_NB) == 0 && ioctl(fd, TIOCEXCL) == 0;
    termios t;
    ok = ok && tcgetattr(fd, &t) == 0;
    if (ok) {
        cfmakeraw(&t);
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        ok = tcsetattr(fd, TCSANOW, &t) == 0 && tcflush(fd, TCIOFLUSH) == 0;
    }
    int dtr = TIOCM_DTR;
    ok = ok && ioctl(fd, TIOCMBIS, &dtr) == 0;
    ok = ok && ::write(fd, cmd.data(), cmd.size()) == static_cast<ssize_t>(cmd.size());
    if (ok) {
        usleep(20000);
        ok = ioctl(fd, TIOCMBIC, &dtr) == 0;
    }
    reply.clear();
    while (ok) {
        char buf[64];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) {
            pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, 10);
            n = ::read(fd, buf, sizeof buf);
        }
        if (n < 0) {
            ok = false;
            break;
        }
        reply.append(buf, static_cast<std::size_t>(n));
        int bits = 0;
        if (ioctl(fd, TIOCMGET, &bits) < 0) {
            ok = false;
            break;
        }
        if (!(bits & TIOCM_DSR)) {
            ok = !(bits & TIOCM_RI);
            break;
        }
    }
    ioctl(fd, TIOCNXCL);
    ::close(fd);
    return ok;
}

#endif
