// Plays a bus interface with devices behind it and runs a program against
// it, for end-to-end runs of the real utility and for trying it by hand:
//
//   vorlenz-sim [--device ADDR]... [--speed ADDR=SPEED]... -- PROGRAM [ARGS...]
//
// Without --device, one device answers at address 0.  The program inherits
// the simulator's testbed and umockdev's preload; vorlenz-sim loads the
// preload into itself first when it was started without it.  Exits with
// the program's status.
#include "bus_firmware.h"
#include "sim_bus.h"

#include <glib-unix.h>
#include <glib.h>
#include <umockdev.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const PRELOAD = "libumockdev-preload.so.0";

int usage()
{
    std::fprintf(stderr, "usage: vorlenz-sim [--device ADDR]... [--speed ADDR=SPEED]... -- PROGRAM [ARGS...]\n");
    return 2;
}

bool parse_byte(const char* text, unsigned char& out)
{
    char* end = nullptr;
    long v = std::strtol(text, &end, 0);
    if (!end || end == text || (*end && *end != '=') || v < 0 || v > 255)
        return false;
    out = static_cast<unsigned char>(v);
    return true;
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
    std::vector<unsigned char> devices;
    std::vector<std::pair<unsigned char, unsigned char>> speeds;
    int cmd = -1;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--")) {
            cmd = i + 1;
            break;
        }
        unsigned char a, s;
        if (!std::strcmp(argv[i], "--device") && i + 1 < argc) {
            if (!parse_byte(argv[++i], a))
                return usage();
            devices.push_back(a);
        } else if (!std::strcmp(argv[i], "--speed") && i + 1 < argc) {
            const char* arg = argv[++i];
            const char* eq = std::strchr(arg, '=');
            if (!eq || !parse_byte(arg, a) || !parse_byte(eq + 1, s))
                return usage();
            speeds.emplace_back(a, s);
        } else {
            return usage();
        }
    }
    if (cmd < 0 || cmd >= argc)
        return usage();
    ensure_preloaded(argv);
    if (devices.empty())
        devices.push_back(0);

    sim::SimBus bus;
    sim::BusFirmware fw(bus.add_interface());
    for (unsigned char a : devices) {
        sim::DeviceModel model;
        char text[32];
        std::snprintf(text, sizeof text, "Vorlenz Device %u", a);
        model.description = sim::Bytes(text);
        std::snprintf(text, sizeof text, "VD-%06u", 100 + a);
        model.serial = sim::Bytes(text);
        fw.add_device(a, model);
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
    // The testbed goes only after the program: a host left on a destroyed
    // testbed blocks for ever.
    g_main_loop_run(run.loop);
    g_source_remove(term);
    g_source_remove(intr);
    g_main_loop_unref(run.loop);

    std::vector<sim::Exchange> transcript = fw.interface().transcript();
    std::fprintf(stderr, "vorlenz-sim: %zu exchanges\n", transcript.size());
    for (const std::string& line : sim::bus_log(transcript))
        std::fprintf(stderr, "vorlenz-sim:   %s\n", line.c_str());
    if (WIFEXITED(run.status))
        return WEXITSTATUS(run.status);
    return 128 + (WIFSIGNALED(run.status) ? WTERMSIG(run.status) : 0);
}
