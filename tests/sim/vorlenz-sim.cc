// Plays a bus interface with devices behind it and runs a program against
// it, for end-to-end runs of the real utility and for trying it by hand:
//
//   vorlenz-sim [OPTION]... -- PROGRAM [ARGS...]
//
//   --device A             a device answers at bus address A ("Vorlenz Device A",
//                          serial "VD-000<100+A>"); so does every address that
//                          the options below name; without any, one at 0
//   --description A=TEXT   its description, in either firmware
//   --serial A=TEXT        its serial number
//   --in-loader A          it runs its download loader from the start
//   --loader-speeds A=MASK the speed mask its loader's identify reply gives
//   --fail-writes A=N      its loader fails its first N write data commands
//   --hold A=N             its loader takes N data bytes in all, then answers
//                          "nothing taken" until the simulator gets SIGUSR1
//   --speed A=S            the speed the interface holds for A at first
//   --dump PATH            at the end, every exchange and what each loader
//                          stored, as lines (see write_dump)
//
// The program inherits the simulator's testbed and umockdev's preload;
// vorlenz-sim loads the preload into itself first when it was started
// without it.  Exits with the program's status.
#include "bus_firmware.h"
#include "sim_bus.h"

#include <glib-unix.h>
#include <glib.h>
#include <umockdev.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const PRELOAD = "libumockdev-preload.so.0";

int usage()
{
    std::fprintf(stderr,
                 "usage: vorlenz-sim [--device A]... [--description A=TEXT] [--serial A=TEXT] [--in-loader A]\n"
                 "                   [--loader-speeds A=MASK] [--fail-writes A=N] [--hold A=N] [--speed A=S]\n"
                 "                   [--dump PATH] -- PROGRAM [ARGS...]\n");
    return 2;
}

bool parse_number(const char* text, unsigned long max, unsigned long& out, const char** rest = nullptr)
{
    char* end = nullptr;
    if (*text == '-')
        return false;
    unsigned long v = std::strtoul(text, &end, 0);
    if (!end || end == text || v > max)
        return false;
    if (rest)
        *rest = end;
    else if (*end)
        return false;
    out = v;
    return true;
}

// "A=VALUE": a bus address and what follows the '='.
bool parse_pair(const char* text, unsigned char& addr, std::string& value)
{
    unsigned long a;
    const char* rest;
    if (!parse_number(text, 255, a, &rest) || *rest != '=')
        return false;
    addr = static_cast<unsigned char>(a);
    value = rest + 1;
    return true;
}

bool parse_address(const char* text, unsigned char& addr)
{
    unsigned long a;
    if (!parse_number(text, 255, a))
        return false;
    addr = static_cast<unsigned char>(a);
    return true;
}

// What the options ask of one device.
struct DeviceSetup {
    sim::DeviceModel model;
    std::optional<std::string> description, serial;
    unsigned fail_writes = 0;
    long hold = -1; // bytes taken before the hold; -1: none
};

// SIGUSR1 ends every hold.  Read by the loaders on umockdev's worker thread.
std::atomic<bool> released{false};
// While a loader holds, each reply comes in two pieces 100 ms apart: the
// utility then waits in its main loop, where it answers the accessibility
// bus, instead of running exchange after exchange that end at once.
sim::SimInterface* line = nullptr;

sim::Faults holding_line()
{
    sim::Faults slow;
    slow.pieces = {1};
    slow.piece_gap_ms = 100;
    return slow;
}

gboolean release_holds(gpointer)
{
    released = true;
    if (line)
        line->set_faults(sim::Faults());
    return G_SOURCE_CONTINUE;
}

// The loader's answer to its write data commands: a failure for the first
// `fail_writes` of them, then the whole count, except that during a hold it
// takes no more than `hold` bytes in all.  The first "nothing taken" is
// announced on standard error: the window has then shown what was taken.
void set_write_rule(sim::DeviceModel& model, unsigned char addr, unsigned fail_writes, long hold)
{
    if (fail_writes == 0 && hold < 0)
        return;
    struct Count {
        unsigned long taken = 0;
        bool announced = false;
    };
    auto count = std::make_shared<Count>();
    model.loader.write_count = [addr, fail_writes, hold, count](unsigned n, const sim::Bytes& data) -> sim::Answer {
        if (n < fail_writes)
            return std::nullopt;
        unsigned long take = data.size();
        if (hold >= 0 && !released) {
            const unsigned long limit = static_cast<unsigned long>(hold);
            take = std::min(take, limit - std::min(count->taken, limit));
            if (take == 0 && !count->announced) {
                // Rules may call the interface they run in.
                if (line)
                    line->set_faults(holding_line());
                std::fprintf(stderr, "vorlenz-sim: device %02X holds its download at %lu bytes\n", addr,
                             count->taken);
                count->announced = true;
            }
        }
        count->taken += take;
        return sim::count_reply(static_cast<unsigned>(take));
    };
}

// Bytes in hex, with `gap` between them.
std::string hex(const std::string& bytes, const char* gap = "")
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += gap;
        out += digits[c >> 4];
        out += digits[c & 0x0F];
    }
    return out;
}

// One "memory OWNER ADDRESS BYTES" line per run of consecutive stored bytes,
// the address as 16 hex digits, the bytes in hex.
void write_memory(std::FILE* out, const char* owner, const sim::LoaderMemory& memory)
{
    auto it = memory.bytes.begin();
    while (it != memory.bytes.end()) {
        const uint64_t start = it->first;
        std::string run;
        uint64_t next = start;
        for (; it != memory.bytes.end() && it->first == next; ++it, ++next)
            run += static_cast<char>(it->second);
        std::fprintf(out, "memory %s %016llX %s\n", owner, static_cast<unsigned long long>(start), hex(run).c_str());
    }
}

// The dump the end-to-end checks read, one record a line:
//   exchange LINE                  the bus log (sim::bus_log), in order
//   raw COMMAND -> REPLY [RI]      every exchange as it went, tunnel polls
//                                  included: the interface's own loader
//                                  takes 08..0A, which the bus log reads
//                                  as tunnel chunks
//   device AA normal|loader SERIAL each device at the address it now has
//   interface normal|loader
//   memory AA|interface ADDRESS HEX what that loader stored
bool write_dump(const std::string& path, sim::BusFirmware& fw, const std::vector<sim::Exchange>& transcript)
{
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (!out)
        return false;
    for (const std::string& line : sim::bus_log(transcript))
        std::fprintf(out, "exchange %s\n", line.c_str());
    for (const sim::Exchange& x : transcript)
        std::fprintf(out, "raw %s -> %s%s\n", hex(x.command, " ").c_str(), hex(x.reply, " ").c_str(),
                     x.ri ? " RI" : "");
    for (unsigned a = 0; a < 256; ++a) {
        const unsigned char addr = static_cast<unsigned char>(a);
        std::optional<sim::DeviceModel> model = fw.device(addr);
        if (!model)
            continue;
        char owner[4];
        std::snprintf(owner, sizeof owner, "%02X", a);
        std::fprintf(out, "device %s %s %s\n", owner, fw.in_loader(addr) ? "loader" : "normal",
                     model->serial ? model->serial->c_str() : "");
        write_memory(out, owner, fw.memory(addr));
    }
    std::fprintf(out, "interface %s\n", fw.interface_in_loader() ? "loader" : "normal");
    write_memory(out, "interface", fw.interface_memory());
    return std::fclose(out) == 0;
}

// The testbed's owner must itself run under the preload (uevents and the
// node's handlers live in this process).
void ensure_preloaded(char** argv)
{
    const char* current = std::getenv("LD_PRELOAD");
    if (current && std::strstr(current, "libumockdev-preload"))
        return;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return;
    self[n] = '\0';
    std::string dir(self);
    dir.erase(dir.rfind('/'));
    // Our fix for umockdev's failed-open leak goes first when it is there.
    std::string fixups = dir + "/libumockdev_fixups.so";
    std::string preload = access(fixups.c_str(), R_OK) == 0 ? fixups + ":" + PRELOAD : PRELOAD;
    if (current && *current)
        preload += std::string(":") + current;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asan_options = "verify_asan_link_order=0";
    if (asan && *asan)
        asan_options += std::string(":") + asan;
    setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
    execv(self, argv);
    std::perror("vorlenz-sim: exec");
}

struct Run {
    GMainLoop* loop = nullptr;
    GPid child = 0;
    int status = -1;
};

gboolean forward_signal(gpointer data)
{
    Run* run = static_cast<Run*>(data);
    if (run->child > 0)
        kill(run->child, SIGTERM);
    return G_SOURCE_CONTINUE;
}

void child_exited(GPid pid, gint status, gpointer data)
{
    Run* run = static_cast<Run*>(data);
    run->status = status;
    run->child = 0;
    g_spawn_close_pid(pid);
    g_main_loop_quit(run->loop);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<unsigned char> order; // devices in the order given
    std::map<unsigned char, DeviceSetup> devices;
    // A device named by any option answers.
    auto device = [&](unsigned char a) -> DeviceSetup& {
        if (!devices.count(a))
            order.push_back(a);
        return devices[a];
    };
    std::vector<std::pair<unsigned char, unsigned char>> speeds;
    std::string dump;
    int cmd = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "--") {
            cmd = i + 1;
            break;
        }
        if (i + 1 >= argc)
            return usage();
        const char* arg = argv[++i];
        unsigned char a;
        std::string value;
        unsigned long n;
        if (opt == "--dump") {
            dump = arg;
        } else if (opt == "--device" || opt == "--in-loader") {
            if (!parse_address(arg, a))
                return usage();
            device(a).model.in_loader |= opt == "--in-loader";
        } else if (!parse_pair(arg, a, value)) {
            return usage();
        } else if (opt == "--description") {
            device(a).description = value;
        } else if (opt == "--serial") {
            device(a).serial = value;
        } else if (opt == "--loader-speeds" && parse_number(value.c_str(), 0xFFFF, n)) {
            device(a).model.loader.identify = sim::identify_reply("DNLD", static_cast<uint16_t>(n));
        } else if (opt == "--fail-writes" && parse_number(value.c_str(), 0xFFFFFFFFul, n)) {
            device(a).fail_writes = static_cast<unsigned>(n);
        } else if (opt == "--hold" && parse_number(value.c_str(), 0x7FFFFFFFul, n)) {
            device(a).hold = static_cast<long>(n);
        } else if (opt == "--speed" && parse_number(value.c_str(), 255, n)) {
            speeds.emplace_back(a, static_cast<unsigned char>(n));
        } else {
            return usage();
        }
    }
    if (cmd < 0 || cmd >= argc)
        return usage();
    if (devices.empty())
        device(0);
    ensure_preloaded(argv);

    sim::SimBus bus;
    sim::BusFirmware fw(bus.add_interface());
    line = &fw.interface();
    for (unsigned char a : order) {
        DeviceSetup& d = devices[a];
        char text[32];
        std::snprintf(text, sizeof text, "Vorlenz Device %u", a);
        d.model.description = sim::Bytes(d.description.value_or(text));
        std::snprintf(text, sizeof text, "VD-%06u", 100 + a);
        d.model.serial = sim::Bytes(d.serial.value_or(text));
        set_write_rule(d.model, a, d.fail_writes, d.hold);
        fw.add_device(a, d.model);
    }
    for (auto& s : speeds)
        fw.set_speed(s.first, s.second);

    gchar* root = umockdev_testbed_get_root_dir(bus.testbed());
    gchar** env = g_get_environ();
    env = g_environ_setenv(env, "UMOCKDEV_DIR", root, TRUE);
    g_free(root);

    Run run;
    run.loop = g_main_loop_new(nullptr, FALSE);
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv + cmd, env,
                       static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH |
                                                G_SPAWN_CHILD_INHERITS_STDIN),
                       nullptr, nullptr, &run.child, &error)) {
        std::fprintf(stderr, "vorlenz-sim: %s\n", error->message);
        g_error_free(error);
        g_strfreev(env);
        g_main_loop_unref(run.loop);
        return 2;
    }
    g_strfreev(env);
    g_child_watch_add(run.child, child_exited, &run);
    guint term = g_unix_signal_add(SIGTERM, forward_signal, &run);
    guint intr = g_unix_signal_add(SIGINT, forward_signal, &run);
    guint usr1 = g_unix_signal_add(SIGUSR1, release_holds, nullptr);
    // The testbed goes only after the program: a host left on a destroyed
    // testbed blocks for ever.
    g_main_loop_run(run.loop);
    g_source_remove(term);
    g_source_remove(intr);
    g_source_remove(usr1);
    line = nullptr;
    g_main_loop_unref(run.loop);

    std::vector<sim::Exchange> transcript = fw.interface().transcript();
    std::fprintf(stderr, "vorlenz-sim: %zu exchanges\n", transcript.size());
    for (const std::string& line : sim::bus_log(transcript))
        std::fprintf(stderr, "vorlenz-sim:   %s\n", line.c_str());
    if (!dump.empty() && !write_dump(dump, fw, transcript))
        std::fprintf(stderr, "vorlenz-sim: cannot write %s\n", dump.c_str());
    if (WIFEXITED(run.status))
        return WEXITSTATUS(run.status);
    return 128 + (WIFSIGNALED(run.status) ? WTERMSIG(run.status) : 0);
}
