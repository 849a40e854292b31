// Identification: the interface on the selected port, the bus device at the
// address that `addr` shows, and the scans.
//
//   port_changed    -> identify (00)           -> port_changed_2
//   port_changed_2  -> description (01)        -> port_changed_3  | failed: port_changed_5
//   port_changed_3  -> serial number (02)      -> port_changed_4
//   port_changed_4  ->                            port_changed_5
//   port_changed_5  sets the window up, then addr_changed
//
//   addr_changed    -> dev identify (00)       -> addr_changed_2  | no bus: addr_changed_5
//   addr_changed_2  -> dev description (01)    -> addr_changed_3  | failed: addr_changed_2a
//   addr_changed_2a -> speed query (06 a)      -> addr_changed_2b
//   addr_changed_2b ->                            addr_changed_2c | speed 0 or failed: addr_changed_5
//   addr_changed_2c -> speed command (07 a 00) -> addr_changed_2d
//   addr_changed_2d -> dev identify (00)       -> addr_changed_2e | failed: addr_changed_5
//   addr_changed_2e -> dev description (01)    -> addr_changed_3  | failed: addr_changed_5
//   addr_changed_3  -> dev serial number (02)  -> addr_changed_4
//   addr_changed_4  ->                            addr_changed_5
//   addr_changed_5  sets the section up; a scan goes on with scan_left_2 / scan_right_2
//
//   scan_left, scan_right -> scan_left_2 / scan_right_2 -> dev identify (00) -> addr_changed_2
#include "main_window.h"

#include "bus_commands.h"
#include "step_helpers.h"

#include <libintl.h>

#include <string>

// Interface identification.  From here to its last step a change of `addr`
// starts nothing; the last step starts the one device identification.

void MainWindow::port_changed()
{
    port_dev.set_port(port.get_active_text().raw());
    have_device = false;
    addr_changed_conn.block();
    ++interface_identifications;
    port_dev.send_command(bus::command(bus::iface::IDENTIFY), sigc::mem_fun(*this, &MainWindow::port_changed_2));
}

void MainWindow::port_changed_2()
{
    std::string reply;
    if (!steps::read_reply(port_dev, &Port::get_response, reply)) {
        port_changed_5();
        return;
    }
    have_device = true;
    is_bus = bus::is_bus_type(reply);
    port_dev.send_command(bus::command(bus::iface::DESCRIPTION), sigc::mem_fun(*this, &MainWindow::port_changed_3));
}

void MainWindow::port_changed_3()
{
    cid_desc.set_text(steps::text_or(port_dev, &Port::get_response, gettext("No Description")));
    port_dev.send_command(bus::command(bus::iface::SERIAL), sigc::mem_fun(*this, &MainWindow::port_changed_4));
}

void MainWindow::port_changed_4()
{
    cid_serial.set_text(steps::text_or(port_dev, &Port::get_response, gettext("No Serial Number")));
    port_changed_5();
}

void MainWindow::port_changed_5()
{
    --interface_identifications;
    steps::close_address_row(new_addr_label, new_addr_box, change_addr);
    addr.set_sensitive(true);
    port.set_sensitive(true);
    program_all.set_sensitive(have_device && is_bus);
    frame.set_sensitive(have_device && is_bus);
    program_self.set_sensitive(have_device);
    cid_table.set_sensitive(have_device);
    if (!have_device) {
        cid_desc.set_text(gettext("No Device"));
        cid_serial.set_text(gettext("No Device"));
        have_child = false;
        is_bus = false;
    }
    addr.set_value(0);
    addr_changed_conn.unblock();
    addr_changed();
}

// Bus device identification.  Every step first checks that its address is
// still the one `addr` shows: the outcome of a request for an address that
// the user or a scan has left is dropped without a trace, and so is that of
// one an Upgrade All run has ended by taking the window over.

void MainWindow::addr_changed()
{
    int value = addr.get_value_as_int();
    unsigned char address = static_cast<unsigned char>(value);
    scanning_right = false;
    scanning_left = false;
    addr_left.set_sensitive(value > 0);
    addr_right.set_sensitive(value <= 254);
    have_child = false;
    if (!have_device || !is_bus) {
        addr_changed_5(address);
        return;
    }
    port_dev.send_child(address, bus::command(bus::device::IDENTIFY),
                        sigc::bind(sigc::mem_fun(*this, &MainWindow::addr_changed_2), address));
}

void MainWindow::addr_changed_2(unsigned char address)
{
    if (steps::left_behind(address, addr, programming_all))
        return;
    std::string reply;
    if (!steps::read_reply(port_dev, &Port::get_child_response, reply, steps::device_identify())) {
        addr_changed_2a(address);
        return;
    }
    have_child = true;
    in_download_mode = bus::is_loader_type(reply);
    port_dev.send_child(address, bus::command(bus::device::DESCRIPTION),
                        sigc::bind(sigc::mem_fun(*this, &MainWindow::addr_changed_3), address));
}

// Nothing answered: a device left at another speed answers again once the
// interface talks to it at the default speed.
void MainWindow::addr_changed_2a(unsigned char address)
{
    if (steps::left_behind(address, addr, programming_all))
        return;
    port_dev.send_command(bus::speed_query(address),
                          sigc::bind(sigc::mem_fun(*this, &MainWindow::addr_changed_2b), address));
}

void MainWindow::addr_changed_2b(unsigned char address)
{
    if (steps::left_behind(address, addr, programming_all))
        return;
    std::string reply;
    if (!steps::read_reply(port_dev, &Port::get_response, reply, steps::Size::exactly(bus::SPEED_REPLY_LENGTH))) {
        addr_changed_5(address);
        return;
    }
    if (reply[0] != 0)
        addr_changed_2c(address);
    else
        addr_changed_5(address);
}

void MainWindow::addr_changed_2c(unsigned char address)
{
    if (steps::left_behind(address, addr, programming_all))
        return;
    port_dev.send_command(bus::speed_command(address, 0),
                          sigc::bind(sigc::mem_fun(*this, &MainWindow::addr_changed_2d), address));
}

void MainWindow::addr_changed_2d(unsigned char address)
{
    if (steps::left_behind(address, addr, programming_all))
        return;
    std::string reply;
    if (!steps::read_reply(port_dev, &Port::get_response, reply, steps::Size::empty())) {
        addr_changed_5(address);
        return;
    }
    port_dev.send_child(address, bus::command(bus::device::IDENTIFY),
                        sigc::bind(sigc::mem_fun(*this, &MainWindow::addr_changed_2e), address));
}

void MainWindow::addr_changed_2e(unsigned char address)
{
    if (steps::left_behind(address, addr, programming_all))
        return;
    std::string reply;
    if (!steps::read_reply(port_dev, &Port::get_child_response, reply, steps::device_identify())) {
        addr_changed_5(address);
        return;
    }
    have_child = true;
    in_download_mode = bus::is_loader_type(reply);
    port_dev.send_child(address, bus::command(bus::device::DESCRIPTION),
                        sigc::bind(sigc::mem_fun(*this, &MainWindow::addr_changed_3), address));
}

void MainWindow::addr_changed_3(unsigned char address)
{
    if (steps::left_behind(address, addr, programming_all))
        return;
    desc.set_text(steps::text_or(port_dev, &Port::get_child_response, gettext("No Description"), &have_description));
    port_dev.send_child(address, bus::command(bus::device::SERIAL),
                        sigc::bind(sigc::mem_fun(*this, &MainWindow::addr_changed_4), address));
}

void MainWindow::addr_changed_4(unsigned char address)
{
    if (steps::left_behind(address, addr, programming_all))
        return;
    serial.set_text(steps::text_or(port_dev, &Port::get_child_response, gettext("No Serial Nr")));
    addr_changed_5(address);
}

void MainWindow::addr_changed_5(unsigned char address)
{
    if (steps::left_behind(address, addr, programming_all))
        return;
    serial_label.set_sensitive(have_child);
    program_dev.set_sensitive(have_child);
    change_addr.set_sensitive(have_child);
    desc_label.set_sensitive(have_child);
    serial.set_sensitive(have_child);
    desc.set_sensitive(have_child);
    if (!have_child) {
        desc.set_text(gettext("No Device"));
        serial.set_text(gettext("No Device"));
        if (scanning_right)
            scan_right_2();
        else if (scanning_left)
            scan_left_2();
    } else {
        scanning_right = false;
        scanning_left = false;
    }
}

// The arrows.  A click on the running scan's arrow is ignored; one on the
// other arrow turns the scan once the probe in flight has ended.

void MainWindow::scan_left()
{
    if (scanning_left)
        return;
    if (scanning_right) {
        scanning_left = true;
        scanning_right = false;
        return;
    }
    scan_left_2();
}

void MainWindow::scan_right()
{
    if (scanning_right)
        return;
    if (scanning_left) {
        scanning_right = true;
        scanning_left = false;
        return;
    }
    scan_right_2();
}

// One scan step: `addr` moves without starting an identification of its own,
// and the probe goes on as the chain's second step.

void MainWindow::scan_left_2()
{
    if (!have_device || !is_bus) {
        scanning_right = false;
        scanning_left = false;
        return;
    }
    int value = addr.get_value_as_int();
    if (value == 0) {
        scanning_right = false;
        scanning_left = false;
        return;
    }
    int next = value - 1;
    addr_left.set_sensitive(next != 0);
    addr_right.set_sensitive(next != 255);
    scanning_left = true;
    scanning_right = false;
    addr_changed_conn.block();
    addr.set_value(next);
    addr_changed_conn.unblock();
    have_child = false;
    unsigned char address = static_cast<unsigned char>(next);
    port_dev.send_child(address, bus::command(bus::device::IDENTIFY),
                        sigc::bind(sigc::mem_fun(*this, &MainWindow::addr_changed_2), address));
}

void MainWindow::scan_right_2()
{
    if (!have_device || !is_bus) {
        scanning_right = false;
        scanning_left = false;
        return;
    }
    int value = addr.get_value_as_int();
    if (value == 255) {
        scanning_right = false;
        scanning_left = false;
        return;
    }
    int next = value + 1;
    addr_left.set_sensitive(next != 0);
    addr_right.set_sensitive(next != 255);
    scanning_right = true;
    scanning_left = false;
    addr_changed_conn.block();
    addr.set_value(next);
    addr_changed_conn.unblock();
    have_child = false;
    unsigned char address = static_cast<unsigned char>(next);
    port_dev.send_child(address, bus::command(bus::device::IDENTIFY),
                        sigc::bind(sigc::mem_fun(*this, &MainWindow::addr_changed_2), address));
}
