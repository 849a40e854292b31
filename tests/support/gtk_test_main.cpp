#include <gtest/gtest.h>
#include <gtkmm/main.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

} // namespace

// One Gtk::Main for the whole process, as the utility has.
int main(int argc, char** argv)
{
    // The file chooser keeps its location mode and the recent files in the
    // user's directories, and a chooser left typing a location answers Open
    // from its entry: each test process gets directories of its own, so that
    // no earlier run, other process or desktop decides what a chooser does.
    std::string home = std::string(g_get_tmp_dir()) + "/vorlenz-gui-XXXXXX";
    if (!g_mkdtemp(&home[0]))
        return 1;
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        std::string dir = home + "/" + var;
        g_mkdir(dir.c_str(), 0700);
        g_setenv(var, dir.c_str(), TRUE);
    }
    int status;
    {
        Gtk::Main kit(argc, argv);
        testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
    }
    nftw(home.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return status;
}
