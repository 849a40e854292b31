// Upgrade All: one image into every bus device that it fits.  The walk moves
// `addr` over 0..255 (the address after 255 is 256, in 32 bits, and ends the
// run), probes each address with the identification's commands and, where
// the description fits, runs the device upgrade there.
//
//   program_all_2   no bus interface: nothing; the interface being identified: "doesn't match";
//                   lock the window (an identification under way is left) -> program_all_3 (0)
//   program_all_3   address > 255, or the bus interface left: the normal end, addr 0 -> identification
//                   bars, addr  -> dev identify (00)           -> program_all_4
//   program_all_4               -> dev description (01)        -> program_all_10 | failed: program_all_5
//   program_all_5               -> speed query (06 a)          -> program_all_6
//   program_all_6   not 0       ->                                program_all_7  | speed 0 or failed: no device
//   program_all_7               -> speed command (07 a 00)     -> program_all_8
//   program_all_8               -> dev identify (00)           -> program_all_9  | failed: no device
//   program_all_9               -> dev description (01)        -> program_all_10 | failed: no device
//   program_all_10              -> dev serial number (02)      -> program_all_11
//   program_all_11  fits, in its loader ->                        program_dev_2b
//                   fits        -> dev enter loader (05)       -> program_dev_2a
//                   no description, no fit, or the bus interface left: no device
//   no device: "No Device" shown   ->                             program_all_3 (a + 1)
//
// The device upgrade's success end goes on with program_all_3 (a + 1); its
// failure end ends the run with "Upgrade Failed".
#include "main_window.h"

#include "bus_commands.h"
#include "file_selection.h"
#include "step_helpers.h"

#include <libintl.h>

#include <string>

namespace {

const uint32_t LAST_ADDRESS = 255;

// 32 bits wide, so that 255 is followed by 256 and not by 0.
uint32_t next_address(unsigned char address)
{
    return static_cast<uint32_t>(address) + 1;
}

// Nothing to upgrade at this address.
void show_no_device(Gtk::Label& serial, Gtk::Label& desc, bool& have_description)
{
    serial.set_text(gettext("No Device"));
    desc.set_text(gettext("No Device"));
    have_description = false;
}

} // namespace

void MainWindow::program_all_2(int response, Gtk::FileChooserDialog* dialog)
{
    // The chooser may have been opened while a bus interface was selected
    // that has gone since, or been identified as something else; or the
    // interface is being identified still, and whether there is a bus is not
    // known yet.
    bool identifying = interface_identifications > 0;
    bool refused = upgrade::running(program_self_progress, program_dev_progress, program_all_progress,
                                    programming_all) ||
                   (!identifying && !(have_device && is_bus));
    FWFile* file =
        upgrade::load_chosen(response, dialog, refused, *this, sigc::mem_fun(*this, &MainWindow::program_dev_12));
    if (!file)
        return;
    if (identifying) {
        upgrade::mismatch(file, *this, sigc::mem_fun(*this, &MainWindow::program_dev_12));
        return;
    }
    program_all_progress.set_fraction(0.0);
    program_dev_progress.set_fraction(0.0);
    program_self.set_sensitive(false);
    change_addr.set_sensitive(false);
    addr_right.set_sensitive(false);
    addr_left.set_sensitive(false);
    addr.set_sensitive(false);
    port.set_sensitive(false);
    // A chooser opened before the address row was: the walk moves `addr`
    // itself, and nothing of the row may move it meanwhile.
    steps::close_address_row(new_addr_label, new_addr_box, change_addr);
    // Every probed address shows here, also after an identification that
    // greyed the rows.
    serial_label.set_sensitive(true);
    desc_label.set_sensitive(true);
    serial.set_sensitive(true);
    desc.set_sensitive(true);
    program_dev.hide();
    program_all.hide();
    program_dev_progress.show();
    program_all_progress.show();
    scanning_right = false;
    scanning_left = false;
    total_length = 0;
    retry_count = 0;
    // A device identification or a scan under way ends here: the walk's
    // first request ends its request, and its steps drop what comes back.
    programming_all = true;
    program_all_3(0, file);
}

// Nothing of the run may reach another bus that the selector moved to.  With
// no port left at all, every request fails at once and the walk ends its
// addresses as usual.
void MainWindow::program_all_3(uint32_t address, FWFile* file)
{
    if (address > LAST_ADDRESS || steps::bus_left(have_device, is_bus, port)) {
        programming_all = false;
        delete file;
        change_addr.set_sensitive(false);
        program_self.set_sensitive(true);
        addr.set_sensitive(true);
        port.set_sensitive(true);
        program_dev_progress.hide();
        program_all_progress.hide();
        program_dev.show();
        program_all.show();
        // From 255 to 0 the value changes, and the identification at 0 sets
        // the arrows and the section up; after an interface that left, the
        // new interface identification does.
        addr.set_value(0);
        return;
    }
    program_all_progress.set_fraction(static_cast<double>(address) / 255.0);
    program_dev_progress.set_fraction(0.0);
    addr_changed_conn.block();
    addr.set_value(address);
    addr_changed_conn.unblock();
    unsigned char bus_address = static_cast<unsigned char>(address);
    port_dev.send_child(bus_address, bus::command(bus::device::IDENTIFY),
                        sigc::bind(sigc::mem_fun(*this, &MainWindow::program_all_4), bus_address, file));
}

// The probe.  Its steps take the address bound into them: `addr` shows the
// same one, and nothing else moves it while the run goes on.

void MainWindow::program_all_4(unsigned char address, FWFile* file)
{
    std::string reply;
    if (!steps::read_reply(port_dev, &Port::get_child_response, reply, steps::device_identify())) {
        program_all_5(address, file);
        return;
    }
    in_download_mode = bus::is_loader_type(reply);
    port_dev.send_child(address, bus::command(bus::device::DESCRIPTION),
                        sigc::bind(sigc::mem_fun(*this, &MainWindow::program_all_10), address, file));
}

// Nothing answered: a device left at another speed answers again once the
// interface talks to it at the default speed.
void MainWindow::program_all_5(unsigned char address, FWFile* file)
{
    port_dev.send_command(bus::speed_query(address),
                          sigc::bind(sigc::mem_fun(*this, &MainWindow::program_all_6), address, file));
}

void MainWindow::program_all_6(unsigned char address, FWFile* file)
{
    std::string reply;
    if (!steps::read_reply(port_dev, &Port::get_response, reply, steps::Size::exactly(bus::SPEED_REPLY_LENGTH)) ||
        reply[0] == 0) {
        show_no_device(serial, desc, have_description);
        program_all_3(next_address(address), file);
        return;
    }
    program_all_7(address, file);
}

void MainWindow::program_all_7(unsigned char address, FWFile* file)
{
    port_dev.send_command(bus::speed_command(address, 0),
                          sigc::bind(sigc::mem_fun(*this, &MainWindow::program_all_8), address, file));
}

void MainWindow::program_all_8(unsigned char address, FWFile* file)
{
    std::string reply;
    if (!steps::read_reply(port_dev, &Port::get_response, reply, steps::Size::empty())) {
        show_no_device(serial, desc, have_description);
        program_all_3(next_address(address), file);
        return;
    }
    port_dev.send_child(address, bus::command(bus::device::IDENTIFY),
                        sigc::bind(sigc::mem_fun(*this, &MainWindow::program_all_9), address, file));
}

void MainWindow::program_all_9(unsigned char address, FWFile* file)
{
    std::string reply;
    if (!steps::read_reply(port_dev, &Port::get_child_response, reply, steps::device_identify())) {
        show_no_device(serial, desc, have_description);
        program_all_3(next_address(address), file);
        return;
    }
    in_download_mode = bus::is_loader_type(reply);
    port_dev.send_child(address, bus::command(bus::device::DESCRIPTION),
                        sigc::bind(sigc::mem_fun(*this, &MainWindow::program_all_10), address, file));
}

void MainWindow::program_all_10(unsigned char address, FWFile* file)
{
    desc.set_text(steps::text_or(port_dev, &Port::get_child_response, gettext("No Description"), &have_description));
    port_dev.send_child(address, bus::command(bus::device::SERIAL),
                        sigc::bind(sigc::mem_fun(*this, &MainWindow::program_all_11), address, file));
}

// The match needs only the description: a device that cannot tell its
// serial number is upgraded all the same.
void MainWindow::program_all_11(unsigned char address, FWFile* file)
{
    serial.set_text(steps::text_or(port_dev, &Port::get_child_response, gettext("No Serial Nr")));
    if (!have_description || !upgrade::fits(*file, desc) || steps::bus_left(have_device, is_bus, port)) {
        show_no_device(serial, desc, have_description);
        program_all_3(next_address(address), file);
        return;
    }
    // Every device's download counts its bytes and retries from 0.
    program_dev_progress.set_fraction(0.0);
    total_length = 0;
    retry_count = 0;
    if (in_download_mode) {
        program_dev_2b(file);
        return;
    }
    port_dev.send_child(address, bus::command(bus::device::ENTER_LOADER),
                        sigc::bind(sigc::mem_fun(*this, &MainWindow::program_dev_2a), file));
}
