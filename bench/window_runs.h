// What the upgrade benches share: a run of the window started from a file
// chooser's answer and timed to the moment a widget of its end is shown, and
// the replay of the run's exchanges by the minimal blocking host loop, with
// the run's pauses in their places.
#ifndef VORLENZ_BENCH_WINDOW_RUNS_H
#define VORLENZ_BENCH_WINDOW_RUNS_H

#include "../tests/support/fw_image.h"
#include "bus_firmware.h"
#include "host_loop.h"
#include "sim_bus.h"

#include <glib.h>
#include <glibmm/main.h>
#include <gtkmm/button.h>
#include <gtkmm/filechooserdialog.h>
#include <gtkmm/window.h>
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace bench {

inline void run_until(const std::function<bool()>& done)
{
    Glib::RefPtr<Glib::MainContext> ctx = Glib::MainContext::get_default();
    while (!done())
        ctx->iteration(true);
}

// Whatever the main loop has ready (redraws, a queued step) runs now.
inline void drain()
{
    Glib::RefPtr<Glib::MainContext> ctx = Glib::MainContext::get_default();
    while (ctx->pending())
        ctx->iteration(false);
}

// Whether the window's port has a request under way: while an exchange runs
// it holds the interface's node open with an exclusive flock (the
// simulator's own descriptors hold none), and between two exchanges of a
// chain the next step waits in the main loop, ready to run.
inline bool port_idle()
{
    bool locked = false;
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(fds)) {
            if (entry->d_name[0] == '.')
                continue;
            const std::string fd = entry->d_name;
            char target[256];
            ssize_t n = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
            if (n <= 0 || std::string(target, static_cast<std::size_t>(n)).rfind("/dev/pts/", 0) != 0)
                continue;
            std::ifstream info("/proc/self/fdinfo/" + fd);
            std::string line;
            while (std::getline(info, line))
                if (line.rfind("lock:", 0) == 0 && line.find("FLOCK") != std::string::npos)
                    locked = true;
        }
        closedir(fds);
    }
    return !locked && !Glib::MainContext::get_default()->pending();
}

// A "Vm...:" figure of /proc/self/status, in KiB.
inline long vm_kib(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

// Hands freed heap back, sets the peak (VmHWM) down to what is resident now
// (clear_refs 5), and gives that: the base a run's peak is read against.
inline long reset_peak()
{
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    return vm_kib("VmRSS");
}

struct Run {
    double chooser_s = 0; // from Open to the chooser's answer
    double wall_s = 0;    // from that answer to the end
    std::vector<sim::Exchange> exchanges;
    std::vector<sim::ChildTransaction> children;
    long base_kib = 0; // resident at the start
    long peak_kib = 0; // VmHWM at the end
    std::vector<sim::Event> events;
    int64_t t0_us = 0, t_end_us = 0;
};

inline Gtk::FileChooserDialog* open_chooser()
{
    for (Gtk::Window* win : Gtk::Window::list_toplevels())
        if (auto* chooser = dynamic_cast<Gtk::FileChooserDialog*>(win))
            return chooser;
    return nullptr;
}

// Clicks `button`, picks `path` in the chooser it opens and answers Open, as
// a user does; times from the chooser's answer to the moment `end` is shown.
// The exchanges are those the interface saw until then.
inline Run window_run(Gtk::Button& button, Gtk::Widget& end, const std::string& path, sim::SimInterface& iface)
{
    button.clicked();
    Gtk::FileChooserDialog* chooser = nullptr;
    run_until([&] { return (chooser = open_chooser()) != nullptr; });
    // The chooser reads the folder in the background; the file is selected
    // once its row is there.
    chooser->set_filename(path);
    run_until([&] {
        Glib::RefPtr<Gio::File> file = chooser->get_file();
        return file && file->get_path() == path;
    });
    drain();
    iface.clear_transcript();

    Run run;
    // After Open the chooser may check the location on its own and answer
    // later (it did so, by about 250 ms, while the toolkit had no settings
    // folder): the run starts when its answer reaches the window.  This
    // handler runs before the window's, and only for the answer that goes
    // through.
    int64_t t_response = 0;
    chooser->signal_response().connect(
        [&](int) {
            if (t_response == 0)
                t_response = sim::now_us();
        },
        false);
    int64_t t_end = 0;
    sigc::connection shown = end.signal_show().connect([&] {
        if (t_end == 0) {
            t_end = sim::now_us();
            run.peak_kib = vm_kib("VmHWM");
        }
    });
    run.base_kib = reset_peak();
    const int64_t t_open = sim::now_us();
    chooser->response(Gtk::RESPONSE_OK);
    run_until([&] { return t_end != 0; });
    shown.disconnect();
    const int64_t t0 = t_response;
    run.chooser_s = static_cast<double>(t0 - t_open) / 1e6;
    run.wall_s = static_cast<double>(t_end - t0) / 1e6;
    run.t0_us = t0;
    run.t_end_us = t_end;
    for (const sim::Exchange& x : iface.transcript())
        if (x.t_dtr_up < t_end)
            run.exchanges.push_back(x);
    for (const sim::ChildTransaction& c : iface.children())
        if (!c.chunks.empty() && c.chunks.front().t_dtr_up < t_end)
            run.children.push_back(c);
    for (const sim::Event& e : iface.events())
        if (e.t < t_end)
            run.events.push_back(e);
    return run;
}

// The index in `run.exchanges` of the last exchange of each child
// transaction whose command is `command`.
inline std::set<std::size_t> after_child(const Run& run, const std::string& command)
{
    std::set<std::size_t> at;
    for (const sim::ChildTransaction& c : run.children) {
        if (c.command != command)
            continue;
        int64_t last = 0;
        for (const sim::Exchange& x : c.chunks)
            last = std::max(last, x.t_dtr_up);
        for (const sim::Exchange& x : c.polls)
            last = std::max(last, x.t_dtr_up);
        for (std::size_t i = 0; i < run.exchanges.size(); ++i)
            if (run.exchanges[i].t_dtr_up == last)
                at.insert(i);
    }
    return at;
}

// The index in `run.exchanges` of each plain exchange whose command is
// `command`.
inline std::set<std::size_t> after_plain(const Run& run, const std::string& command)
{
    std::set<std::size_t> at;
    for (std::size_t i = 0; i < run.exchanges.size(); ++i)
        if (run.exchanges[i].command == command)
            at.insert(i);
    return at;
}

struct Replay {
    double wall_s = 0;
    unsigned failures = 0;    // exchanges whose outcome differs from the window's
    unsigned differences = 0; // replies that differ from the window's
    long base_kib = 0;
    long peak_kib = 0;
    std::vector<sim::Event> events;
    int64_t t0_us = 0, t_end_us = 0;
};

// The window run's commands, one blocking exchange each, and a 100 ms pause
// after the exchanges in `pause_after` (and at the end where `pause_at_end`).
inline Replay replay(const std::string& node, const Run& run, const std::set<std::size_t>& pause_after,
                     bool pause_at_end, sim::SimInterface& iface)
{
    const gulong PAUSE_US = 100000;
    iface.clear_transcript();
    Replay r;
    std::string reply;
    r.base_kib = reset_peak();
    r.t0_us = sim::now_us();
    const double t0 = now_s();
    for (std::size_t i = 0; i < run.exchanges.size(); ++i) {
        const sim::Exchange& x = run.exchanges[i];
        bool ok = blocking_exchange(node, x.command, reply);
        if (ok == x.ri)
            ++r.failures;
        if (reply != x.reply)
            ++r.differences;
        if (pause_after.count(i))
            g_usleep(PAUSE_US);
    }
    if (pause_at_end)
        g_usleep(PAUSE_US);
    r.wall_s = now_s() - t0;
    r.t_end_us = sim::now_us();
    r.peak_kib = vm_kib("VmHWM");
    r.events = iface.events();
    return r;
}

// `count` sections of `length` bytes of noise, 64 KiB apart.
inline std::vector<FwSection> image_sections(unsigned count, unsigned length)
{
    std::vector<FwSection> sections;
    uint32_t x = 0x2545F491;
    for (unsigned s = 0; s < count; ++s) {
        std::string data(length, '\0');
        for (char& c : data) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        sections.push_back({0x08000000ull + s * 0x10000ull, data});
    }
    return sections;
}

inline std::size_t data_bytes(const std::vector<FwSection>& sections)
{
    std::size_t n = 0;
    for (const FwSection& s : sections)
        n += s.data.size();
    return n;
}

// The loader holds every section at its address.
inline bool holds(const sim::LoaderMemory& memory, const std::vector<FwSection>& sections)
{
    for (const FwSection& s : sections)
        if (memory.read(s.address, s.data.size()) != std::optional<std::string>(s.data))
            return false;
    return true;
}

// Where a run's time goes, from the line changes the host made (the
// simulator sees those at once, in its ioctl handler): DTR up to down (the
// write and the 20 ms), DTR down to the last modem status reading of the
// exchange (the reply read), and from there to the next DTR rise (closing,
// the callbacks, redraws, opening and preparing the port again); gaps of
// more than 50 ms there are the pauses, counted apart.
struct Profile {
    unsigned exchanges = 0;
    unsigned modem_reads = 0;
    unsigned slow_reads = 0; // reply reads of more than 5 ms
    double write_s = 0;
    double read_s = 0;
    double between_s = 0;
    unsigned pauses = 0;
    double pause_s = 0;
    double start_s = 0; // from the start to the first DTR rise
    double end_s = 0;   // from the last modem status reading to the end
    unsigned runs = 0;

    void add(const std::vector<sim::Event>& events, int64_t t0, int64_t t_end)
    {
        int64_t up = -1, down = -1, last_read = -1;
        ++runs;
        auto close_exchange = [&] {
            if (down >= 0 && last_read >= 0) {
                read_s += static_cast<double>(last_read - down) / 1e6;
                if (last_read - down > 5000)
                    ++slow_reads;
            }
        };
        for (const sim::Event& e : events) {
            switch (e.kind) {
            case sim::Event::DtrUp:
                if (up < 0)
                    start_s += static_cast<double>(e.t - t0) / 1e6;
                close_exchange();
                if (last_read >= 0) {
                    const double gap = static_cast<double>(e.t - last_read) / 1e6;
                    if (gap > 0.05) {
                        ++pauses;
                        pause_s += gap;
                    } else {
                        between_s += gap;
                    }
                }
                up = e.t;
                down = last_read = -1;
                break;
            case sim::Event::DtrDown:
                if (up >= 0) {
                    write_s += static_cast<double>(e.t - up) / 1e6;
                    ++exchanges;
                }
                down = e.t;
                break;
            case sim::Event::ModemRead:
                if (down >= 0) {
                    last_read = e.t;
                    ++modem_reads;
                }
                break;
            default:
                break;
            }
        }
        close_exchange();
        if (last_read >= 0)
            end_s += static_cast<double>(t_end - last_read) / 1e6;
    }

    void print(const char* who) const
    {
        const double n = exchanges ? exchanges : 1;
        std::printf("    %-13s per exchange: DTR up %.3f ms, reply read %.3f ms (%.2f modem readings, %u reads over "
                    "5 ms in all), between exchanges %.3f ms; %u gaps over 50 ms, %.3f s in all; per run: %.3f s "
                    "before the first exchange, %.3f s after the last\n",
                    who, write_s / n * 1e3, read_s / n * 1e3, modem_reads / n, slow_reads, between_s / n * 1e3,
                    pauses, pause_s, start_s / (runs ? runs : 1), end_s / (runs ? runs : 1));
    }
};

// The window's runs and the loop's replays of one kind, summed.
struct Totals {
    double window_s = 0;
    double loop_s = 0;
    std::vector<double> window_runs_s;
    double chooser_s = 0;
    std::vector<double> loop_runs_s;
    std::size_t exchanges = 0;
    std::size_t children = 0;
    unsigned failures = 0;
    unsigned differences = 0;
    unsigned wrong_start = 0; // runs that found the simulator not as the first run did
    unsigned wrong_end = 0;   // window runs that left the loaders' memories wrong
    std::vector<long> window_peak_kib; // peak over the resident size at the start, per window run
    long loop_peak_kib = 0;            // the most of any replay
    long window_hwm_kib = 0;           // VmHWM, the most of any window run
    Profile window_profile;
    Profile loop_profile;

    void add_window(const Run& r)
    {
        window_s += r.wall_s;
        window_runs_s.push_back(r.wall_s);
        chooser_s += r.chooser_s;
        exchanges += r.exchanges.size();
        children += r.children.size();
        window_peak_kib.push_back(r.peak_kib - r.base_kib);
        window_hwm_kib = std::max(window_hwm_kib, r.peak_kib);
        window_profile.add(r.events, r.t0_us, r.t_end_us);
    }
    void add_loop(const Replay& r)
    {
        loop_s += r.wall_s;
        loop_runs_s.push_back(r.wall_s);
        failures += r.failures;
        differences += r.differences;
        loop_peak_kib = std::max(loop_peak_kib, r.peak_kib - r.base_kib);
        loop_profile.add(r.events, r.t0_us, r.t_end_us);
    }
};

inline void print_list(const char* label, const std::vector<double>& runs_s)
{
    std::printf("    %s", label);
    for (double s : runs_s)
        std::printf(" %.3f", s);
    std::printf(" s\n");
}

// `per_run`: what one window run is timed over; `pauses`: what the loop
// adds to the exchanges.
inline void print(const char* what, const Totals& t, const char* per_run, const char* pauses)
{
    const std::size_t runs = t.window_runs_s.size();
    std::printf("%s: %zu window runs, %zu replays\n", what, runs, t.loop_runs_s.size());
    std::printf("  window        %8.3f s per run (%s), %zu exchanges on the line per run", t.window_s / runs, per_run,
                t.exchanges / runs);
    if (t.children)
        std::printf(" (%zu child transactions)", t.children / runs);
    std::printf(", %.3f ms per exchange\n", t.window_s / t.exchanges * 1e3);
    std::printf("  blocking loop %8.3f s per run for the same exchanges and %s\n",
                t.loop_s / t.loop_runs_s.size(), pauses);
    std::printf("    (before it, the chooser took %.3f ms on average from Open to its answer)\n",
                t.chooser_s / runs * 1e3);
    print_list("window runs:", t.window_runs_s);
    print_list("loop runs:  ", t.loop_runs_s);
    std::printf("  ratio window/loop %.4f\n", t.window_s / t.loop_s);
    std::printf("  where the time goes (from the line changes the simulator saw):\n");
    t.window_profile.print("window");
    t.loop_profile.print("blocking loop");
    if (t.failures || t.differences)
        std::printf("  REPLAY DIFFERS: %u exchanges failed where the window's did not (or the reverse), %u replies "
                    "differ\n",
                    t.failures, t.differences);
    else
        std::printf("  every replayed exchange got the reply the window got\n");
    if (t.wrong_start)
        std::printf("  WRONG START: %u runs found a loader running at their start\n", t.wrong_start);
    if (t.wrong_end)
        std::printf("  NOT WRITTEN: after %u window runs the loaders' memories were not as the image\n", t.wrong_end);
}

inline void print_memory(const Totals& t, std::size_t image_bytes, std::size_t file_bytes)
{
    const double image_kib = static_cast<double>(image_bytes) / 1024.0;
    std::printf("  peak resident memory (VmHWM of /proc/self/status, set back to VmRSS through clear_refs at the "
                "Open, read at the end); image %.0f KiB of data, file %zu bytes:\n",
                image_kib, file_bytes);
    std::printf("    process peak %ld KiB = %.1f x the image\n", t.window_hwm_kib,
                static_cast<double>(t.window_hwm_kib) / image_kib);
    std::printf("    peak over the resident size at the Open, per window run (the first also fills the simulated "
                "loaders' memories, a map node per byte, in this process):");
    for (long k : t.window_peak_kib)
        std::printf(" %ld KiB (%.2f x)", k, static_cast<double>(k) / image_kib);
    std::printf("\n    the same around a replay by the loop (the simulator's own growth in this process): at most "
                "%ld KiB (%.2f x)\n",
                t.loop_peak_kib, static_cast<double>(t.loop_peak_kib) / image_kib);
}

} // namespace bench

#endif
