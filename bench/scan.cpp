// A right scan from address 0 to 255 over an empty bus whose interface holds
// speed 0 for every address, by the window, against the same exchanges done
// by a minimal blocking host loop on the same simulated interface in the
// same run.  The ratio is what the window and the command link add.
//
// Run under the simulator's preload, on a display:
//   xvfb-run -a tests/run-under-sim build/normal/tests/libumockdev_fixups.so build/normal/bench/scan [ROUNDS] [--hidden]
#include "../tests/support/gui_probe.h"
#include "bus_firmware.h"
#include "host_loop.h"
#include "sim_bus.h"

#include <glibmm/main.h>
#include <gtkmm/main.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

void run_until(const std::function<bool()>& done)
{
    Glib::RefPtr<Glib::MainContext> ctx = Glib::MainContext::get_default();
    while (!done())
        ctx->iteration(true);
}

struct Scan {
    double wall_s = 0;
    std::vector<std::string> commands;
};

Scan scan(MainWindowProbe& w, sim::BusFirmware& fw)
{
    // Back to address 0 first; its identification ends by writing the label.
    w.serial().set_text("?");
    w.addr().set_value(0);
    if (w.addr().get_value_as_int() == 0 && w.serial().get_text() == "?")
        w.addr_changed();
    run_until([&] { return w.serial().get_text() != "?"; });
    fw.interface().clear_transcript();

    Scan s;
    double t0 = now_s();
    w.addr_right().clicked();
    run_until([&] { return !w.scanning_right() && w.addr().get_value_as_int() == 255; });
    s.wall_s = now_s() - t0;
    for (const sim::Exchange& x : fw.interface().transcript())
        s.commands.push_back(x.command);
    return s;
}

double replay(const std::string& node, const std::vector<std::string>& commands, unsigned& failures)
{
    std::string reply;
    double t0 = now_s();
    for (const std::string& cmd : commands)
        if (!blocking_exchange(node, cmd, reply))
            ++failures;
    return now_s() - t0;
}

} // namespace

int main(int argc, char** argv)
{
    Gtk::Main kit(argc, argv);
    const WindowBenchArgs args = window_bench_args(argc, argv);
    const unsigned rounds = args.rounds;
    const bool hidden = args.hidden;

    sim::SimBus bus;
    sim::BusFirmware fw(bus.add_interface());
    MainWindow window;
    // --hidden: without the redraw of each probed address.
    if (!hidden)
        window.show_all();
    MainWindowProbe w(window);
    run_until([&] { return w.is_bus(); });

    // In the order A B B A, so that a drift of the machine's speed falls on both.
    double window_s = 0, loop_s = 0;
    std::size_t exchanges = 0;
    unsigned failures = 0;
    for (unsigned r = 0; r < rounds; ++r) {
        Scan a = scan(w, fw);
        double l1 = replay(fw.interface().node(), a.commands, failures);
        double l2 = replay(fw.interface().node(), a.commands, failures);
        Scan b = scan(w, fw);
        window_s += a.wall_s + b.wall_s;
        loop_s += l1 + l2;
        exchanges += a.commands.size() + b.commands.size();
        if (a.commands != b.commands)
            std::printf("the two scans differ: %zu and %zu exchanges\n", a.commands.size(), b.commands.size());
    }
    const unsigned scans = 2 * rounds;
    std::printf("right scan 0 to 255, empty bus, speed 0 everywhere: %u scans, window %s\n", scans,
                hidden ? "hidden" : "shown");
    std::printf("  window        %8.3f s per scan, %zu exchanges per scan, %.3f ms per exchange\n",
                window_s / scans, exchanges / scans, window_s / exchanges * 1e3);
    std::printf("  blocking loop %8.3f s for the same exchanges, %.3f ms per exchange\n", loop_s / scans,
                loop_s / exchanges * 1e3);
    std::printf("  ratio window/loop %.4f\n", window_s / loop_s);
    if (failures)
        std::printf("  FAILURES: the loop saw %u failed exchanges\n", failures);
    return 0;
}
