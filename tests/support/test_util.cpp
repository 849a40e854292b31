/*
 * Test helpers: one drives the default GLib main context until a condition holds or a hang guard
 * runs out, others build byte strings, compare them with a hex diff, and count open descriptors
 * through /proc/self/fd.
 */
#include "test_util.h"

#include <dirent.h>
#include <glib.h>

#include <cstdio>

bool run_until(const std::function<bool()>& done, double guard_s)
{
    // g_get_monotonic_time counts microseconds, so a guard of 240 s puts the deadline 240000000 µs
    // ahead.
    const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(guard_s * 1e6);
    // A tick so that an iteration never sleeps past the guard.
    guint tick = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = true;
    while (!done()) {
        if (g_get_monotonic_time() > deadline) {
            ADD_FAILURE() << "hang guard: condition not met within " << guard_s << " s";
            ok = false;
            break;
        }
        // This call blocks until some source is ready, and the 50 ms tick wakes it so the deadline
        // is checked again.
        g_main_context_iteration(nullptr, TRUE);
    }
    // The tick is removed on both exits, a met condition or a passed guard, so it never outlives
    // the call.
    g_source_remove(tick);
    return ok;
}

std::string hex(const std::string& bytes)
{
    std::string out;
    char b[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // b holds at most a space, two digits and the NUL; the unsigned char cast makes byte 0xFF
        // print as FF rather than a sign-extended value.
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", static_cast<unsigned char>(bytes[i]));
        out += b;
    }
    return out;
}

std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out += static_cast<char>(v);
    return out;
}

testing::AssertionResult same_bytes(const std::string& expected, const std::string& actual)
{
    if (expected == actual)
        return testing::AssertionSuccess();
    // at ends at the first differing byte, or at the shorter length when one string is a prefix of
    // the other.
    std::size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at])
        ++at;
    return testing::AssertionFailure() << "bytes differ at offset " << at << "\n  expected (" << expected.size()
                                       << "): " << hex(expected) << "\n  actual   (" << actual.size()
                                       << "): " << hex(actual);
}

int count_open_fds()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    // The "." and ".." entries are skipped, as is any name starting with a dot.
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    // opendir holds a descriptor of its own that appears in the listing, so it is taken off the
    // count.
    return n - 1; // the directory's own descriptor
}
