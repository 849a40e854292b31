// Address change: the edit row that takes the place of `change_addr`, and the
// change address command to the device at the address that `addr` shows.
//
//   begin_new_addr   opens the row; `addr`, its arrows, the port and the upgrades locked
//   cancel_new_addr  closes the row and unlocks them; a command under way goes on
//   set_new_addr     -> dev change address (03 n) -> set_new_addr_2(n)
//   set_new_addr_2   a reply (any): `addr` to n, the row closed as by cancel_new_addr,
//                    then addr_changed (the device at n) | failed: the row closed, nothing
//                    else (and nothing at all where an upgrade has taken the window over)
#include "main_window.h"

#include "bus_commands.h"
#include "file_selection.h"
#include "step_helpers.h"

#include <string>

void MainWindow::begin_new_addr()
{
    new_addr.set_value(addr.get_value_as_int());
    // show_all passes over a widget with the mark; the mark has done its part
    // at the window's first show_all.
    new_addr_box.set_no_show_all(false);
    program_self.set_sensitive(false);
    program_dev.set_sensitive(false);
    program_all.set_sensitive(false);
    addr_right.set_sensitive(false);
    addr_left.set_sensitive(false);
    addr.set_sensitive(false);
    port.set_sensitive(false);
    new_addr_box.show_all();
    new_addr_label.show();
    change_addr.hide();
}

void MainWindow::cancel_new_addr()
{
    int value = addr.get_value_as_int();
    addr_right.set_sensitive(value <= 254);
    addr_left.set_sensitive(value > 0);
    program_self.set_sensitive(true);
    program_all.set_sensitive(true);
    program_dev.set_sensitive(true);
    addr.set_sensitive(true);
    port.set_sensitive(true);
    steps::close_address_row(new_addr_label, new_addr_box, change_addr);
}

// The row stays open and usable while the command runs.  The address it
// carries is bound into the callback: the device is where the command sent
// it, whatever `new_addr` shows by the time the reply is in.
void MainWindow::set_new_addr()
{
    unsigned char address = static_cast<unsigned char>(addr.get_value_as_int());
    unsigned char new_address = static_cast<unsigned char>(new_addr.get_value_as_int());
    port_dev.send_child(address, bus::change_address(new_address),
                        sigc::bind(sigc::mem_fun(*this, &MainWindow::set_new_addr_2), new_address));
}

// Any reply means the device took the address; its content means nothing.
void MainWindow::set_new_addr_2(unsigned char new_address)
{
    std::string reply;
    bool moved = steps::read_reply(port_dev, &Port::get_child_response, reply);
    if (moved) {
        addr_changed_conn.block();
        addr.set_value(new_address);
        addr_changed_conn.unblock();
    } else if (upgrade::running(program_self_progress, program_dev_progress, program_all_progress,
                                programming_all)) {
        // An upgrade's first request ended the command: the controls are
        // the upgrade's until it ends, and unlocking `addr` or the port now
        // would let the user break into the download.
        return;
    }
    cancel_new_addr();
    if (moved)
        addr_changed();
}
