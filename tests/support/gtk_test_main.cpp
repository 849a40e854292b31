#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <gtkmm/main.h>

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

// The toolkit keeps the file chooser's settings and the recently used files
// in the user's directories, and reads them back in the next process: each
// test process gets directories of its own, so no test starts from what an
// earlier one (or the user) left there.
class PrivateUserDirs {
public:
    PrivateUserDirs()
    {
        std::string templ = std::string(g_get_tmp_dir()) + "/vorlenz-gui-XXXXXX";
        if (!g_mkdtemp(&templ[0]))
            return;
        dir = templ;
        // Made beforehand: the toolkit warns when it cannot store the
        // recently used files, and leaks a little making the settings' folder.
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            const std::string path = dir + "/" + name;
            g_mkdir_with_parents((path + "/gtk-2.0").c_str(), 0700);
            g_setenv(name, path.c_str(), TRUE);
        }
    }
    ~PrivateUserDirs()
    {
        if (!dir.empty())
            nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }

private:
    std::string dir;
};

} // namespace

// One Gtk::Main for the whole process, as the utility has.
int main(int argc, char** argv)
{
    PrivateUserDirs dirs;
    Gtk::Main kit(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
