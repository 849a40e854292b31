// The device upgrade of a 64 KiB image in four sections into a device whose
// loader accepts everything, by the window from the chooser's answer to its
// success end, against the same exchanges and the same two 100 ms pauses by
// the minimal blocking host loop on the same simulated interface in the
// same run; then the interface's self-upgrade of the same image against the
// loop doing the same plain exchanges and the same 100 ms pause.  The ratios
// are what the window and the command link add.  Also the peak resident
// memory during each upgrade, over the image's size.
//
// Run under the simulator's preload, on a display (a round takes about three
// minutes; raise VORLENZ_TEST_TIMEOUT, in seconds, for more than two rounds):
//   xvfb-run -a tests/run-under-sim build/normal/tests/libumockdev_fixups.so build/normal/bench/upgrade [ROUNDS] [--hidden]
#include "../tests/support/gui_probe.h"
#include "window_runs.h"

#include <gtkmm/main.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const unsigned char ADDRESS = 0;

} // namespace

int main(int argc, char** argv)
{
    const WindowBenchArgs args = window_bench_args(argc, argv);
    const unsigned rounds = args.rounds;
    const bool hidden = args.hidden;

    Gtk::Main kit(argc, argv);
    FwImageDir dir;
    const std::vector<FwSection> sections = bench::image_sections(4, 16 * 1024);
    const std::string contents = fw_image({"Vorlenz Device", "Vorlenz Bus Interface"}, sections);
    const std::string path = dir.write("bench.fw", contents);

    sim::SimBus bus;
    sim::BusFirmware fw(bus.add_interface());
    sim::DeviceModel device;
    // The loader runs at speed 3; everything else as the default loader:
    // every byte accepted, every address ready.
    device.loader.identify = sim::identify_reply("DNLD", 0x0004);
    fw.add_device(ADDRESS, device);
    sim::SimInterface& iface = fw.interface();
    const std::string node = iface.node();

    MainWindow window;
    // --hidden: without the redraws of the progress bar.
    if (!hidden)
        window.show_all();
    MainWindowProbe w(window);
    bench::run_until([&] { return w.is_bus() && w.have_description(); });

    // Every run starts with the device in its normal firmware and the
    // interface holding speed 0 for it, as the first did.
    bench::Totals dev;
    auto device_start = [&] {
        fw.set_speed(ADDRESS, 0);
        if (fw.in_loader(ADDRESS))
            ++dev.wrong_start;
    };
    auto device_upgrade = [&] {
        device_start();
        w.addr_changed();
        bench::run_until(bench::port_idle);
        bench::Run run = bench::window_run(w.program_dev(), w.program_dev(), path, iface);
        // The success end identifies the device again: the loop's turn
        // waits until that has ended.
        bench::run_until(bench::port_idle);
        if (!bench::holds(fw.memory(ADDRESS), sections))
            ++dev.wrong_end;
        dev.add_window(run);
        return run;
    };
    auto device_replay = [&](const bench::Run& run) {
        device_start();
        dev.add_loop(bench::replay(node, run, bench::after_child(run, std::string(1, '\x09')), true, iface));
    };

    // In the order A B B A, so that a drift of the machine's speed falls on both.
    for (unsigned r = 0; r < rounds; ++r) {
        bench::Run a = device_upgrade();
        device_replay(a);
        device_replay(a);
        device_upgrade();
    }

    // The self-upgrade leaves the bus device section insensitive until the
    // interface is identified again: it comes second.  Its runs start with
    // the interface in its normal firmware, as the device's end left it.
    bench::Totals self;
    auto self_start = [&] {
        if (fw.interface_in_loader())
            ++self.wrong_start;
    };
    auto self_upgrade = [&] {
        self_start();
        bench::run_until(bench::port_idle);
        bench::Run run = bench::window_run(w.program_self(), w.program_self(), path, iface);
        bench::run_until(bench::port_idle);
        if (!bench::holds(fw.interface_memory(), sections))
            ++self.wrong_end;
        self.add_window(run);
        return run;
    };
    auto self_replay = [&](const bench::Run& run) {
        self_start();
        self.add_loop(bench::replay(node, run, bench::after_plain(run, std::string(1, '\x09')), false, iface));
    };
    for (unsigned r = 0; r < rounds; ++r) {
        bench::Run a = self_upgrade();
        self_replay(a);
        self_replay(a);
        self_upgrade();
    }

    std::printf("64 KiB image in 4 sections of 16 KiB, a loader that accepts everything, window %s\n",
                hidden ? "hidden" : "shown");
    bench::print("device upgrade at address 0", dev, "the chooser's answer to the success end",
                 "the same two 100 ms pauses");
    bench::print_memory(dev, bench::data_bytes(sections), contents.size());
    bench::print("interface self-upgrade", self, "the chooser's answer to the success end",
                 "the same 100 ms pause");
    bench::print_memory(self, bench::data_bytes(sections), contents.size());
    // Out before the sanitizer's leak check at exit, which may abort.
    std::fflush(stdout);
    return 0;
}
