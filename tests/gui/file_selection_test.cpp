// The firmware file chooser of the three upgrade buttons and the error dialogs.
#include "fw_image.h"
#include "gui_util.h"

#include <gtkmm/filefilter.h>

namespace {

class FileSelectionTest : public WindowTest {};

TEST_F(FileSelectionTest, AnUnusableFileIsReportedOnce)
{
    add_interface();
    open_window();
    ASSERT_TRUE(settle());
    FwImageDir dir;
    std::string path = dir.write("short.fw", std::string("Vorlenz"));
    w->program_dev().clicked();
    std::vector<Gtk::FileChooserDialog*> choosers = file_choosers();
    ASSERT_EQ(1u, choosers.size());
    EXPECT_EQ("Select Firmware", choosers[0]->get_title());
    ASSERT_TRUE(choose_file(*choosers[0], path));
    EXPECT_TRUE(file_choosers().empty());
    std::vector<Gtk::MessageDialog*> dialogs = message_dialogs();
    ASSERT_EQ(1u, dialogs.size());
    EXPECT_EQ("Not a valid firmware upgrade", dialog_text(*dialogs[0]));
    dialogs[0]->response(Gtk::RESPONSE_OK);
    EXPECT_TRUE(message_dialogs().empty());
}

} // namespace
