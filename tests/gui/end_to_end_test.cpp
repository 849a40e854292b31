// The real program: started against a simulated interface and read through
// the accessibility bus, and started where the discovery cannot work.
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Gives the directory of the running test binary by reading the /proc/self/exe link, or "." when
// the link cannot be read; the simulator and the program are found relative to it.
std::string exe_dir()
{
    char self[4096];
    // readlink writes no terminating zero, so the path is built from the returned length n, not
    // from the buffer alone.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return ".";
    std::string path(self, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/'));
}

// The directory of this source file as __FILE__ names it at compile time; the end-to-end script is
// found beside it.
std::string source_dir()
{
    std::string here(__FILE__);
    return here.substr(0, here.rfind('/'));
}

struct Result {
    int status = -1;
    std::string out, err;
};

// Runs args synchronously with env and captures both output streams; if the spawn itself fails,
// status stays -1 and err holds the spawn error's message instead of the child's output.
Result run(const std::vector<std::string>& args, gchar** env)
{
    // The pointers borrow from args, which must outlive the spawn; the list ends with a null
    // entry.
    std::vector<gchar*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<gchar*>(a.c_str()));
    argv.push_back(nullptr);
    Result r;
    gchar* out = nullptr;
    gchar* err = nullptr;
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, argv.data(), env, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &r.status,
                      &error)) {
        r.err = error->message;
        g_error_free(error);
        return r;
    }
    r.out = out ? out : "";
    r.err = err ? err : "";
    g_free(out);
    g_free(err);
    return r;
}

// Splits on newlines: a trailing newline adds no empty last line, and empty text gives no lines.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

bool has_line(const std::vector<std::string>& all, const std::string& line)
{
    for (const std::string& l : all)
        if (l == line)
            return true;
    return false;
}

// The script gets the simulator, the program, an output directory and the four texts expected; its
// standard output is checked for one title= or label= line per text shown.
TEST(EndToEnd, TheWindowShowsTheInterfaceAndTheDeviceAtAddressZero)
{
    const std::string build = exe_dir();
    const std::string sim = build + "/vorlenz-sim";
    const std::string prog = build + "/../vorlenz";
    ASSERT_EQ(access(sim.c_str(), X_OK), 0) << sim;
    ASSERT_EQ(access(prog.c_str(), X_OK), 0) << prog;
    const std::string out_dir = build + "/e2e";

    gchar** env = g_get_environ();
    Result r = run({source_dir() + "/../e2e/run-e2e", sim, prog, out_dir, "Vorlenz Bus Interface", "VBI-000001",
                    "Vorlenz Device 0", "VD-000100"},
                   env);
    g_strfreev(env);

    std::vector<std::string> seen = lines(r.out);
    // True only when the script exited normally with status 0.
    EXPECT_TRUE(g_spawn_check_wait_status(r.status, nullptr)) << r.out << r.err;
    EXPECT_TRUE(has_line(seen, "title=Vorlenz Utility Program")) << r.out;
    for (const char* text : {"Port:", "Description:", "Serial Nr:", "Vorlenz Bus Interface", "VBI-000001",
                             "Vorlenz Device 0", "VD-000100"})
        EXPECT_TRUE(has_line(seen, std::string("label=") + text)) << text << "\n" << r.out;
    // The address edit row stays hidden.
    EXPECT_FALSE(has_line(seen, "label=Address:")) << r.out;
    // A missing screenshot reads nothing and leaves the eight bytes zero, so the comparison with
    // the PNG signature fails.
    std::ifstream shot(out_dir + "/vorlenz-window.png", std::ios::binary);
    char magic[8] = {};
    shot.read(magic, sizeof magic);
    EXPECT_EQ(std::string(magic, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << "no screenshot";
}

TEST(EndToEnd, WithoutTheDeviceListTheProgramSaysWhyAndEnds)
{
    // A testbed whose /sys cannot be read: the first enumeration fails.
    gchar* bed = g_dir_make_tmp("vorlenz-nosys-XXXXXX", nullptr);
    ASSERT_NE(bed, nullptr);
    std::string sys = std::string(bed) + "/sys";
    // A zero-length regular file named sys, not a directory.
    ASSERT_TRUE(g_file_set_contents(sys.c_str(), "", 0, nullptr));
    gchar** env = g_get_environ();
    env = g_environ_setenv(env, "UMOCKDEV_DIR", bed, TRUE);
    Result r = run({exe_dir() + "/../vorlenz"}, env);
    g_strfreev(env);
    // Removed before any assertion below, so a failure leaves no testbed behind.
    g_unlink(sys.c_str());
    g_rmdir(bed);
    g_free(bed);

    // One line on standard error giving the reason, exit status 1, nothing on standard output.
    ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
    EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.err;
    std::vector<std::string> err = lines(r.err);
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_NE(err[0].find("cannot list the bus interfaces"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
}

} // namespace
