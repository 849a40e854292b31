// Firmware file selection, shared by the three upgrades, and the device upgrade.
//
//   program_dev_1, program_self_1, program_all_1: open a chooser whose answer
//   goes to program_dev_2, program_self_2 or program_all_2; each of those
//   first loads the chosen image (or raises "Not a valid firmware upgrade").
//   program_dev_12, program_self_12: an error dialog's answer closes it.
//
// The device upgrade, at the address that `addr` shows (insensitive while it runs):
//   program_dev_2  match, lock  -> enter loader (05)      -> program_dev_2a | in its loader: program_dev_2b
//                  (the link in use, no description, no fit: "doesn't match")
//   program_dev_2a              ->                           program_dev_2b | reply not empty: program_dev_11
//   program_dev_2b              -> identify (00)          -> program_dev_2c
//   program_dev_2c  "DNLD"      -> loader speed (04 m)    -> program_dev_2d
//   program_dev_2d              -> iface speed (07 a m)   -> program_dev_3
//   program_dev_3               -> begin download (09)    -> program_dev_4
//   program_dev_4   100 ms      ->                           program_dev_7 (first section)
//   program_dev_7   per section -> set address (06 A)     -> program_dev_5  | no section left: program_dev_8
//   program_dev_5   status 0    -> write data (08 D..)    -> program_dev_6  | 1: program_dev_7 again
//   program_dev_6   count       -> write data (08 D..)    -> program_dev_6  | section done: program_dev_7 (next)
//   program_dev_8               -> set address 0          -> program_dev_9
//   program_dev_9   not 1       -> end download (0A)      -> program_dev_10 | 1: program_dev_8 again
//   program_dev_10  the success end (within Upgrade All: program_all_3 with the next address)
//   program_dev_11  the failure end, also of Upgrade All: "Upgrade Failed"
#include "main_window.h"

#include "bus_commands.h"
#include "download.h"
#include "file_selection.h"
#include "step_helpers.h"

#include <glib.h>
#include <libintl.h>

#include <initializer_list>
#include <iterator>

namespace {

// The bus address of the device being upgraded.
unsigned char bus_address(const Gtk::SpinButton& addr)
{
    return static_cast<unsigned char>(addr.get_value_as_int());
}

// A loader returns to its normal firmware in its own time after end
// download: the pause before the device is identified again.
const gulong BACK_TO_NORMAL_PAUSE_US = 100000;

// What both ends give back of the controls the start locked: the arrows as
// the address allows, the rest sensitive.
void unlock_controls(const Gtk::SpinButton& addr, Gtk::Widget& addr_left, Gtk::Widget& addr_right,
                     std::initializer_list<Gtk::Widget*> locked)
{
    int value = addr.get_value_as_int();
    addr_right.set_sensitive(value < 255);
    addr_left.set_sensitive(value > 0);
    for (Gtk::Widget* widget : locked)
        widget->set_sensitive(true);
}

} // namespace

void MainWindow::program_dev_1()
{
    upgrade::open_chooser(*this, sigc::mem_fun(*this, &MainWindow::program_dev_2));
}

void MainWindow::program_self_1()
{
    upgrade::open_chooser(*this, sigc::mem_fun(*this, &MainWindow::program_self_2));
}

void MainWindow::program_all_1()
{
    upgrade::open_chooser(*this, sigc::mem_fun(*this, &MainWindow::program_all_2));
}

void MainWindow::program_dev_2(int response, Gtk::FileChooserDialog* dialog)
{
    bool busy = upgrade::running(program_self_progress, program_dev_progress, program_all_progress,
                                 programming_all);
    FWFile* file =
        upgrade::load_chosen(response, dialog, busy, *this, sigc::mem_fun(*this, &MainWindow::program_dev_12));
    if (!file)
        return;
    // While anything else uses the link (an identification, a scan, an
    // address change), `desc` may still show what was there before: the
    // device at `addr` is not known yet, or is moving.
    if (port_dev.busy() || !have_description || !upgrade::fits(*file, desc)) {
        upgrade::mismatch(file, *this, sigc::mem_fun(*this, &MainWindow::program_dev_12));
        return;
    }
    program_dev_progress.set_fraction(0.0);
    program_self.set_sensitive(false);
    program_all.set_sensitive(false);
    change_addr.set_sensitive(false);
    addr_right.set_sensitive(false);
    addr_left.set_sensitive(false);
    addr.set_sensitive(false);
    port.set_sensitive(false);
    // An identification that ended while the address row was open can have
    // let the upgrade start with the row up: nothing of it may reach the
    // download.
    steps::close_address_row(new_addr_label, new_addr_box, change_addr);
    program_dev.hide();
    program_dev_progress.show();
    scanning_right = false;
    scanning_left = false;
    total_length = 0;
    retry_count = 0;
    if (in_download_mode) {
        program_dev_2b(file);
        return;
    }
    port_dev.send_child(bus_address(addr), bus::command(bus::device::ENTER_LOADER),
                        sigc::bind(sigc::mem_fun(*this, &MainWindow::program_dev_2a), file));
}

void MainWindow::program_dev_2a(FWFile* file)
{
    std::string reply;
    if (!steps::read_reply(port_dev, &Port::get_child_response, reply, steps::Size::empty())) {
        program_dev_11(file);
        return;
    }
    program_dev_2b(file);
}

void MainWindow::program_dev_2b(FWFile* file)
{
    port_dev.send_child(bus_address(addr), bus::command(bus::device::IDENTIFY),
                        sigc::bind(sigc::mem_fun(*this, &MainWindow::program_dev_2c), file));
}

void MainWindow::program_dev_2c(FWFile* file)
{
    std::string reply;
    if (!steps::read_reply(port_dev, &Port::get_child_response, reply, steps::device_identify()) ||
        !bus::is_loader_type(reply)) {
        program_dev_11(file);
        return;
    }
    unsigned char speed = bus::speed_from_mask(bus::speed_mask(reply));
    port_dev.send_child(bus_address(addr), bus::loader_speed(speed),
                        sigc::bind(sigc::mem_fun(*this, &MainWindow::program_dev_2d), file, speed));
}

void MainWindow::program_dev_2d(FWFile* file, unsigned char speed)
{
    std::string reply;
    if (!steps::read_reply(port_dev, &Port::get_child_response, reply, steps::Size::empty())) {
        program_dev_11(file);
        return;
    }
    // The interface talks to the loader at the speed the loader now uses.
    port_dev.send_command(bus::speed_command(bus_address(addr), speed),
                          sigc::bind(sigc::mem_fun(*this, &MainWindow::program_dev_3), file));
}

void MainWindow::program_dev_3(FWFile* file)
{
    std::string reply;
    if (!steps::read_reply(port_dev, &Port::get_response, reply, steps::Size::empty())) {
        program_dev_11(file);
        return;
    }
    port_dev.send_child(bus_address(addr), bus::command(bus::loader::BEGIN_DOWNLOAD),
                        sigc::bind(sigc::mem_fun(*this, &MainWindow::program_dev_4), file));
}

void MainWindow::program_dev_4(FWFile* file)
{
    std::string reply;
    if (!steps::read_reply(port_dev, &Port::get_child_response, reply, steps::Size::exactly(1))) {
        program_dev_11(file);
        return;
    }
    g_usleep(download::LOADER_PAUSE_US);
    program_dev_7(file, file->begin());
}

void MainWindow::program_dev_7(FWFile* file, FWFile::iterator iter)
{
    if (iter == file->end()) {
        program_dev_8(file);
        return;
    }
    port_dev.send_child(bus_address(addr), download::set_address(*iter),
                        sigc::bind(sigc::mem_fun(*this, &MainWindow::program_dev_5), file, iter));
}

void MainWindow::program_dev_5(FWFile* file, FWFile::iterator iter)
{
    std::string reply;
    if (!steps::read_reply(port_dev, &Port::get_child_response, reply,
                           steps::Size::exactly(bus::ADDRESS_STATUS_LENGTH))) {
        program_dev_11(file);
        return;
    }
    unsigned char status = static_cast<unsigned char>(reply[0]);
    if (status == bus::loader::ADDRESS_NOT_READY) {
        program_dev_7(file, iter);
        return;
    }
    if (status != bus::loader::ADDRESS_READY) {
        program_dev_11(file);
        return;
    }
    if (download::chunk_length(iter->get_length(), 0) == 0) {
        program_dev_7(file, std::next(iter));
        return;
    }
    port_dev.send_child(bus_address(addr), download::write_data(*iter, 0),
                        sigc::bind(sigc::mem_fun(*this, &MainWindow::program_dev_6), file, iter, 0u));
}

void MainWindow::program_dev_6(FWFile* file, FWFile::iterator iter, unsigned int index)
{
    std::string reply;
    unsigned int count = 0;
    if (!steps::read_reply(port_dev, &Port::get_child_response, reply,
                           steps::Size::exactly(bus::WRITE_COUNT_LENGTH)) ||
        !download::read_write_count(reply, *iter, index, count)) {
        // A failed exchange, or a count above what was sent: the same chunk
        // again while the budget lasts.  Not once the interface has gone:
        // the link now names whatever the selector moved to.
        if (retry_count > 3 || steps::interface_gone(have_device, is_bus)) {
            program_dev_11(file);
            return;
        }
        ++retry_count;
        count = 0;
    }
    total_length += count;
    program_dev_progress.set_fraction(download::progress(total_length, file->get_total_length()));
    unsigned int offset = index + count;
    if (download::chunk_length(iter->get_length(), offset) == 0) {
        program_dev_7(file, std::next(iter));
        return;
    }
    port_dev.send_child(bus_address(addr), download::write_data(*iter, offset),
                        sigc::bind(sigc::mem_fun(*this, &MainWindow::program_dev_6), file, iter, offset));
}

void MainWindow::program_dev_8(FWFile* file)
{
    port_dev.send_child(bus_address(addr), download::final_set_address(),
                        sigc::bind(sigc::mem_fun(*this, &MainWindow::program_dev_9), file));
}

void MainWindow::program_dev_9(FWFile* file)
{
    std::string reply;
    if (!steps::read_reply(port_dev, &Port::get_child_response, reply,
                           steps::Size::exactly(bus::ADDRESS_STATUS_LENGTH))) {
        program_dev_11(file);
        return;
    }
    if (static_cast<unsigned char>(reply[0]) == bus::loader::ADDRESS_NOT_READY) {
        program_dev_8(file);
        return;
    }
    port_dev.send_child(bus_address(addr), bus::command(bus::loader::END_DOWNLOAD),
                        sigc::bind(sigc::mem_fun(*this, &MainWindow::program_dev_10), file));
}

void MainWindow::program_dev_10(FWFile* file)
{
    std::string reply;
    if (!steps::read_reply(port_dev, &Port::get_child_response, reply)) {
        program_dev_11(file);
        return;
    }
    if (programming_all) {
        program_all_3(static_cast<uint32_t>(bus_address(addr)) + 1, file);
        return;
    }
    delete file;
    g_usleep(BACK_TO_NORMAL_PAUSE_US);
    program_dev_progress.hide();
    program_dev.show();
    unlock_controls(addr, addr_left, addr_right, {&program_self, &program_all, &change_addr, &addr, &port});
    addr_changed();
}

void MainWindow::program_dev_11(FWFile* file)
{
    program_self_progress.hide();
    program_self.show();
    port.set_sensitive(true);
    delete file;
    program_dev_progress.hide();
    program_all_progress.hide();
    program_dev.show();
    program_all.show();
    programming_all = false;
    unlock_controls(addr, addr_left, addr_right, {&program_self, &program_all, &change_addr, &addr, &port});
    addr_changed();
    upgrade::raise_error(*this, gettext("Upgrade Failed"), sigc::mem_fun(*this, &MainWindow::program_dev_12));
}

void MainWindow::program_dev_12(int, Gtk::MessageDialog* dialog)
{
    if (dialog)
        upgrade::dispose(*dialog);
}

void MainWindow::program_self_12(int response, Gtk::MessageDialog* dialog)
{
    program_dev_12(response, dialog);
}
