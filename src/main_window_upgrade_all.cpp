// Upgrade All.
#include "main_window.h"

#include "file_selection.h"

void MainWindow::program_all_2(int response, Gtk::FileChooserDialog* dialog)
{
    bool busy = upgrade::running(program_self_progress, program_dev_progress, program_all_progress,
                                 programming_all);
    FWFile* file =
        upgrade::load_chosen(response, dialog, busy, *this, sigc::mem_fun(*this, &MainWindow::program_dev_12));
    if (!file)
        return;
    delete file;
}

// The walk goes on at `address`; for now a run ends at once.
void MainWindow::program_all_3(uint32_t, FWFile* file)
{
    delete file;
    programming_all = false;
}
