// The command link against a minimal blocking host doing the same system
// calls on the same simulated interface, in the same run: what the simulator
// itself costs per intercepted call is the same for both, so the ratio is
// the link's own overhead.
//
// Run under the simulator's preload:
//   tests/run-under-sim build/normal/tests/libumockdev_fixups.so build/normal/bench/link [N]
#include "port.h"
#include "host_loop.h"
#include "sim_bus.h"

#include <glibmm/init.h>
#include <glibmm/main.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

double thread_cpu_s()
{
    rusage u;
    getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figures {
    double wall_s = 0;
    double cpu_s = 0;
    unsigned failures = 0;
};

// N requests back to back, each issued by the previous one's callback.
Figures run_port(const std::string& node, unsigned n, bool child, const std::string& payload)
{
    Port port;
    port.set_port(node);
    Figures f;
    unsigned left = n;
    Glib::RefPtr<Glib::MainLoop> loop = Glib::MainLoop::create();
    std::function<void()> next;
    next = [&] {
        if (left == 0) {
            loop->quit();
            return;
        }
        --left;
        if (child)
            port.send_child(1, payload, [&] {
                try {
                    port.get_child_response();
                } catch (...) {
                    ++f.failures;
                }
                next();
            });
        else
            port.send_command(payload, [&] {
                try {
                    port.get_response();
                } catch (...) {
                    ++f.failures;
                }
                next();
            });
    };
    double t0 = now_s(), c0 = thread_cpu_s();
    Glib::signal_idle().connect_once([&] { next(); });
    loop->run();
    f.wall_s = now_s() - t0;
    f.cpu_s = thread_cpu_s() - c0;
    return f;
}

Figures run_blocking(const std::string& node, unsigned n, const std::vector<std::string>& exchanges)
{
    Figures f;
    std::string reply;
    double t0 = now_s(), c0 = thread_cpu_s();
    for (unsigned i = 0; i < n; ++i)
        for (const std::string& cmd : exchanges)
            if (!blocking_exchange(node, cmd, reply))
                ++f.failures;
    f.wall_s = now_s() - t0;
    f.cpu_s = thread_cpu_s() - c0;
    return f;
}

void report(const char* what, unsigned n, unsigned exchanges_each, const Figures& link, const Figures& loop)
{
    const double per_link = link.wall_s / n * 1e3;
    const double per_loop = loop.wall_s / n * 1e3;
    std::printf("%s: %u requests of %u exchange(s)\n", what, n, exchanges_each);
    std::printf("  link          %8.3f ms wall per request, %.3f ms CPU per request (main thread)\n", per_link,
                link.cpu_s / n * 1e3);
    std::printf("  blocking loop %8.3f ms wall per request, %.3f ms CPU per request\n", per_loop,
                loop.cpu_s / n * 1e3);
    std::printf("  ratio link/loop %.4f\n", per_link / per_loop);
    std::printf("  link CPU per exchange %.3f ms; the pause is 20 ms per exchange, %u ms per request\n",
                link.cpu_s / (n * exchanges_each) * 1e3, 20 * exchanges_each);
    if (link.failures || loop.failures)
        std::printf("  FAILURES: link %u, loop %u\n", link.failures, loop.failures);
}

} // namespace

int main(int argc, char** argv)
{
    Glib::init();
    const unsigned n = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 100;

    sim::SimBus bus;
    sim::SimInterface iface = bus.add_interface();
    const std::string reply6("\x42\x55\x53\x00\x01\x02", 6);
    iface.set_command_rule([reply6](const sim::Bytes&) { return sim::Reply{reply6, false}; });
    sim::SimDevice dev = iface.add_device(1);
    dev.set_rule([](const sim::Bytes&) { return std::string("\x00\x80", 2); });
    dev.set_busy_polls(0);

    // Plain: a 1-byte command, a 6-byte reply ready at once.
    const std::string cmd(1, '\x00');
    // Child: write data with 128 bytes to address 1, 130 bytes in the tunnel:
    // two chunks and one poll.
    std::string write_data(1, '\x08');
    for (int i = 0; i < 128; ++i)
        write_data += static_cast<char>(i);
    const std::string tunnel = std::string(1, '\x01') + write_data;
    const std::vector<std::string> three = {std::string(1, '\x0A') + tunnel.substr(0, 127),
                                            std::string(1, '\x09') + tunnel.substr(127), std::string(1, '\x0C')};

    // Halves in the order A B B A, so a drift of the machine's speed falls on both.
    auto add = [](Figures& sum, const Figures& f) {
        sum.wall_s += f.wall_s;
        sum.cpu_s += f.cpu_s;
        sum.failures += f.failures;
    };
    Figures loop_plain, link_plain, loop_child, link_child;
    const unsigned half = n / 2 ? n / 2 : 1;
    add(loop_plain, run_blocking(iface.node(), half, {cmd}));
    add(link_plain, run_port(iface.node(), half, false, cmd));
    add(link_plain, run_port(iface.node(), half, false, cmd));
    add(loop_plain, run_blocking(iface.node(), half, {cmd}));
    report("plain exchange", 2 * half, 1, link_plain, loop_plain);

    add(loop_child, run_blocking(iface.node(), half, three));
    add(link_child, run_port(iface.node(), half, true, write_data));
    add(link_child, run_port(iface.node(), half, true, write_data));
    add(loop_child, run_blocking(iface.node(), half, three));
    report("child write data (130 bytes in the tunnel)", 2 * half, 3, link_child, loop_child);
    return 0;
}
