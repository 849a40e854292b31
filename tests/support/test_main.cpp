#include <giomm/init.h>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    // Gio::init also sets up glibmm and maps GIO errors to Gio::Error.
    Gio::init();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
