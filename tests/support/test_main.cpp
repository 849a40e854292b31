#include <glibmm/init.h>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    Glib::init();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
