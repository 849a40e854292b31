// The interface's own upgrade.
#include "main_window.h"

#include "file_selection.h"

void MainWindow::program_self_2(int response, Gtk::FileChooserDialog* dialog)
{
    bool busy = upgrade::running(program_self_progress, program_dev_progress, program_all_progress,
                                 programming_all);
    FWFile* file =
        upgrade::load_chosen(response, dialog, busy, *this, sigc::mem_fun(*this, &MainWindow::program_self_12));
    if (!file)
        return;
    delete file;
}
