// Upgrade All.
#include "main_window.h"

// The walk goes on at `address`; for now a run ends at once.
void MainWindow::program_all_3(uint32_t, FWFile* file)
{
    delete file;
    programming_all = false;
}
