// The device upgrade: the download into the loader of the device at `addr`.
#include "fw_image.h"
#include "gui_util.h"

namespace {

class DeviceUpgradeTest : public WindowTest {};

TEST_F(DeviceUpgradeTest, TheImageEndsUpInTheDevice)
{
    sim::BusFirmware& fw = add_interface();
    fw.add_device(0);
    open_window();
    ASSERT_TRUE(settle());
    FwImageDir dir;
    std::vector<FwSection> sections = {{0x1000, std::string(300, 'a')}, {0x102, "xyz"}};
    std::string path = dir.write("dev.fw", {"Vorlenz Device"}, sections);
    w->program_dev().clicked();
    ASSERT_EQ(1u, file_choosers().size());
    ASSERT_TRUE(choose_file(*file_choosers()[0], path));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(message_dialogs().empty());
    sim::LoaderMemory memory = fw.memory(0);
    for (const FwSection& s : sections)
        EXPECT_EQ(std::optional<std::string>(s.data), memory.read(s.address, s.data.size()));
    EXPECT_EQ(303u, memory.size());
    EXPECT_FALSE(fw.in_loader(0));
    EXPECT_TRUE(w->program_dev().get_visible());
    EXPECT_EQ("Vorlenz Device", w->desc().get_text());
}

} // namespace
