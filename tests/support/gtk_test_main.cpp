#include <gtest/gtest.h>
#include <gtkmm/main.h>

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// One Gtk::Main for the whole process, as the utility has.  The file chooser
// keeps its settings (location mode, startup folder) and the recent files in
// the user's directories, where any earlier run may have changed them: each
// test process gets its own, so that a chooser starts the same every time.
int main(int argc, char** argv)
{
    std::string home = std::string(g_get_tmp_dir()) + "/vorlenz-gtk-XXXXXX";
    if (!g_mkdtemp(&home[0]))
        return EXIT_FAILURE;
    g_setenv("XDG_CONFIG_HOME", home.c_str(), TRUE);
    g_setenv("XDG_DATA_HOME", home.c_str(), TRUE);
    Gtk::Main kit(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return status;
}
