// Upgrade All by the window, from the chooser's answer to the run's normal
// end, against the same exchanges and the same 100 ms pauses by the minimal
// blocking host loop on the same simulated interface in the same run: once
// over an empty bus whose interface holds speed 0 for every address (256 x
// identify and speed query), once over a bus with three matching devices
// (at 0, 127 and 255) and a 16 KiB image.  The ratios are what the window
// and the command link add.
//
// Run under the simulator's preload, on a display (a round takes about three
// and a half minutes; raise VORLENZ_TEST_TIMEOUT, in seconds, for more than
// two rounds):
//   xvfb-run -a tests/run-under-sim build/normal/tests/libumockdev_fixups.so build/normal/bench/upgrade_all [ROUNDS] [--hidden]
#include "../tests/support/gui_probe.h"
#include "window_runs.h"

#include <gtkmm/main.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const unsigned char DEVICES[] = {0, 127, 255};

} // namespace

int main(int argc, char** argv)
{
    const WindowBenchArgs args = window_bench_args(argc, argv);
    const unsigned rounds = args.rounds;
    const bool hidden = args.hidden;

    Gtk::Main kit(argc, argv);
    FwImageDir dir;
    const std::vector<FwSection> sections = bench::image_sections(1, 16 * 1024);
    const std::string path = dir.write("bench.fw", fw_image({"Vorlenz Device"}, sections));

    sim::SimBus bus;
    sim::BusFirmware fw(bus.add_interface());
    sim::SimInterface& iface = fw.interface();
    const std::string node = iface.node();

    MainWindow window;
    // --hidden: without the redraws of each probed address.
    if (!hidden)
        window.show_all();
    MainWindowProbe w(window);
    bench::run_until([&] { return w.is_bus() && bench::port_idle(); });

    // Every run starts from the same bus: each device in its normal
    // firmware, speed 0 held for every address.
    auto bus_start = [&](bench::Totals& t) {
        for (unsigned a = 0; a < 256; ++a)
            fw.set_speed(static_cast<unsigned char>(a), 0);
        for (unsigned char a : DEVICES)
            if (fw.in_loader(a))
                ++t.wrong_start;
    };
    // The normal end identifies address 0: the loop's turn waits until
    // that has ended.
    auto upgrade_all = [&](bench::Totals& t, bool devices) {
        bus_start(t);
        bench::Run run = bench::window_run(w.program_all(), w.program_all(), path, iface);
        bench::run_until(bench::port_idle);
        if (devices)
            for (unsigned char a : DEVICES)
                if (!bench::holds(fw.memory(a), sections))
                    ++t.wrong_end;
        t.add_window(run);
        return run;
    };
    auto all_replay = [&](bench::Totals& t, const bench::Run& run) {
        bus_start(t);
        t.add_loop(bench::replay(node, run, bench::after_child(run, std::string(1, '\x09')), false, iface));
    };
    // In the order A B B A, so that a drift of the machine's speed falls on both.
    auto measure = [&](bench::Totals& t, bool devices) {
        for (unsigned r = 0; r < rounds; ++r) {
            bench::Run a = upgrade_all(t, devices);
            all_replay(t, a);
            all_replay(t, a);
            upgrade_all(t, devices);
        }
    };

    bench::Totals empty;
    measure(empty, false);

    sim::DeviceModel device;
    // Each loader runs at speed 3 and accepts everything.
    device.loader.identify = sim::identify_reply("DNLD", 0x0004);
    for (unsigned char a : DEVICES)
        fw.add_device(a, device);
    w.addr_changed();
    bench::run_until(bench::port_idle);
    bench::Totals three;
    measure(three, true);

    std::printf("Upgrade All, window %s\n", hidden ? "hidden" : "shown");
    bench::print("empty bus, speed 0 everywhere, 16 KiB image", empty, "the chooser's answer to the normal end",
                 "no pause");
    bench::print("three matching devices at 0, 127 and 255, 16 KiB image in one section", three,
                 "the chooser's answer to the normal end", "the same three 100 ms pauses");
    // Out before the sanitizer's leak check at exit, which may abort.
    std::fflush(stdout);
    return 0;
}
