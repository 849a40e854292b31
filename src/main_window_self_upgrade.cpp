// The interface's own upgrade: the device upgrade's download, sent to the
// interface as plain commands once its loader runs.  No bus address, no
// identify or speed steps, no retry, and no identification afterwards.
//
//   program_self_2   match, lock  -> enter loader (05)     -> program_self_3
//                    (the link in use, or no fit: "doesn't match")
//   program_self_3                -> begin download (09)   -> program_self_4
//   program_self_4   100 ms       ->                          program_self_7 (first section)
//   program_self_7   per section  -> set address (06 A)    -> program_self_5  | no section left: program_self_8
//   program_self_5   status 0     -> write data (08 D..)   -> program_self_6  | 1: program_self_7 again
//   program_self_6   count        -> write data (08 D..)   -> program_self_6  | section done: program_self_7 (next)
//   program_self_8                -> set address 0         -> program_self_9
//   program_self_9   not 1        -> end download (0A)     -> program_self_10 | 1: program_self_8 again
//   program_self_10  the success end
//   program_self_11  the failure end of every step: "Upgrade Failed"
#include "main_window.h"

#include "bus_commands.h"
#include "download.h"
#include "file_selection.h"
#include "step_helpers.h"

#include <glib.h>
#include <libintl.h>

#include <iterator>

void MainWindow::program_self_2(int response, Gtk::FileChooserDialog* dialog)
{
    bool busy = upgrade::running(program_self_progress, program_dev_progress, program_all_progress,
                                 programming_all);
    FWFile* file =
        upgrade::load_chosen(response, dialog, busy, *this, sigc::mem_fun(*this, &MainWindow::program_self_12));
    if (!file)
        return;
    // Whatever the label shows is matched, a failure text included; but
    // only once nothing else uses the link: an identification of the
    // interface may be on its way to another label, and one of a device
    // would go on beside the download.
    if (port_dev.busy() || !upgrade::fits(*file, cid_desc)) {
        upgrade::mismatch(file, *this, sigc::mem_fun(*this, &MainWindow::program_self_12));
        return;
    }
    program_self_progress.set_fraction(0.0);
    program_all.set_sensitive(false);
    frame.set_sensitive(false);
    port.set_sensitive(false);
    program_self.hide();
    program_self_progress.show();
    scanning_right = false;
    scanning_left = false;
    total_length = 0;
    port_dev.send_command(bus::command(bus::iface::ENTER_LOADER),
                          sigc::bind(sigc::mem_fun(*this, &MainWindow::program_self_3), file));
}

// From here on the interface's loader answers: 06 and 08 to 0A are its
// download commands, no longer the speed query and the tunnel.
void MainWindow::program_self_3(FWFile* file)
{
    std::string reply;
    if (!steps::read_reply(port_dev, &Port::get_response, reply)) {
        program_self_11(file);
        return;
    }
    port_dev.send_command(bus::command(bus::loader::BEGIN_DOWNLOAD),
                          sigc::bind(sigc::mem_fun(*this, &MainWindow::program_self_4), file));
}

void MainWindow::program_self_4(FWFile* file)
{
    std::string reply;
    if (!steps::read_reply(port_dev, &Port::get_response, reply)) {
        program_self_11(file);
        return;
    }
    g_usleep(download::LOADER_PAUSE_US);
    program_self_7(file, file->begin());
}

void MainWindow::program_self_7(FWFile* file, FWFile::iterator iter)
{
    if (iter == file->end()) {
        program_self_8(file);
        return;
    }
    port_dev.send_command(download::set_address(*iter),
                          sigc::bind(sigc::mem_fun(*this, &MainWindow::program_self_5), file, iter));
}

void MainWindow::program_self_5(FWFile* file, FWFile::iterator iter)
{
    std::string reply;
    if (!steps::read_reply(port_dev, &Port::get_response, reply, steps::Size::exactly(bus::ADDRESS_STATUS_LENGTH))) {
        program_self_11(file);
        return;
    }
    unsigned char status = static_cast<unsigned char>(reply[0]);
    if (status == bus::loader::ADDRESS_NOT_READY) {
        program_self_7(file, iter);
        return;
    }
    if (status != bus::loader::ADDRESS_READY) {
        program_self_11(file);
        return;
    }
    if (download::chunk_length(iter->get_length(), 0) == 0) {
        program_self_7(file, std::next(iter));
        return;
    }
    port_dev.send_command(download::write_data(*iter, 0),
                          sigc::bind(sigc::mem_fun(*this, &MainWindow::program_self_6), file, iter, 0u));
}

void MainWindow::program_self_6(FWFile* file, FWFile::iterator iter, unsigned int index)
{
    std::string reply;
    unsigned int count = 0;
    // A count above what was sent is as broken as a failed exchange, and
    // here nothing is retried.
    if (!steps::read_reply(port_dev, &Port::get_response, reply, steps::Size::exactly(bus::WRITE_COUNT_LENGTH)) ||
        !download::read_write_count(reply, *iter, index, count)) {
        program_self_11(file);
        return;
    }
    total_length += count;
    program_self_progress.set_fraction(download::progress(total_length, file->get_total_length()));
    unsigned int offset = index + count;
    if (download::chunk_length(iter->get_length(), offset) == 0) {
        program_self_7(file, std::next(iter));
        return;
    }
    port_dev.send_command(download::write_data(*iter, offset),
                          sigc::bind(sigc::mem_fun(*this, &MainWindow::program_self_6), file, iter, offset));
}

void MainWindow::program_self_8(FWFile* file)
{
    port_dev.send_command(download::final_set_address(),
                          sigc::bind(sigc::mem_fun(*this, &MainWindow::program_self_9), file));
}

// After the last section any status but "not ready" lets the download end.
void MainWindow::program_self_9(FWFile* file)
{
    std::string reply;
    if (!steps::read_reply(port_dev, &Port::get_response, reply, steps::Size::exactly(bus::ADDRESS_STATUS_LENGTH))) {
        program_self_11(file);
        return;
    }
    if (static_cast<unsigned char>(reply[0]) == bus::loader::ADDRESS_NOT_READY) {
        program_self_8(file);
        return;
    }
    port_dev.send_command(bus::command(bus::loader::END_DOWNLOAD),
                          sigc::bind(sigc::mem_fun(*this, &MainWindow::program_self_10), file));
}

// The interface now runs whatever its loader starts: the labels and the bus
// section wait for its next identification.
void MainWindow::program_self_10(FWFile* file)
{
    std::string reply;
    if (!steps::read_reply(port_dev, &Port::get_response, reply)) {
        program_self_11(file);
        return;
    }
    program_self_progress.hide();
    program_self.show();
    port.set_sensitive(true);
    delete file;
}

void MainWindow::program_self_11(FWFile* file)
{
    program_self_progress.hide();
    program_self.show();
    port.set_sensitive(true);
    delete file;
    upgrade::raise_error(*this, gettext("Upgrade Failed"), sigc::mem_fun(*this, &MainWindow::program_self_12));
}
