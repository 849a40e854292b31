// What the window's procedures share between their steps: reading the reply
// of the request a step follows, the hardware texts the labels show, the
// test that drops the outcome of an address the user has left (or an
// identification that Upgrade All has taken over from), closing the
// address edit row, and the tests that stop a procedure whose bus interface
// has gone.
#ifndef VORLENZ_STEP_HELPERS_H
#define VORLENZ_STEP_HELPERS_H

#include "port.h"

#include <glibmm/ustring.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/spinbutton.h>

#include <string>

namespace steps {

// The reply length a step accepts.
class Size {
public:
    static Size any() { return Size(0, true); }
    static Size exactly(unsigned int n) { return Size(n, false); }
    static Size empty() { return Size(0, false); }
    static Size at_least(unsigned int n) { return Size(n, true); }

    bool fits(const std::string& reply) const { return open ? reply.size() >= n : reply.size() == n; }

private:
    Size(unsigned int n_, bool open_) : n(n_), open(open_) {}
    unsigned int n;
    bool open;
};

// A bus device's identify reply that counts: the device type and the speed
// mask at least.
Size device_identify();

// The internal error of a reply of the wrong length: "Incorrect Size".
void require_size(bool right);

typedef std::string (Port::*Getter)();

// Reads the outcome of the port's last request of the getter's kind, inside
// one catch-all: true with `reply` set when the exchange succeeded and its
// reply has a length that `size` accepts, false otherwise.
bool read_reply(Port& port, Getter get, std::string& reply, Size size = Size::any());

// What a label shows of a hardware text: up to its first zero byte, and a
// valid UTF-8 copy where the device sent something else.
Glib::ustring hardware_text(const std::string& reply);

// What a label shows for a text request: the reply as hardware text, or
// `fallback` when the request failed; `ok`, where given, tells which.
Glib::ustring text_or(Port& port, Getter get, const char* fallback, bool* ok = nullptr);

// A step for `address` runs after `addr` has moved on, or after an Upgrade
// All run has taken the window over: its outcome is dropped.
bool left_behind(unsigned char address, const Gtk::SpinButton& addr, bool programming_all);

// The address edit row gives its place back to "Change Address".
void close_address_row(Gtk::Widget& new_addr_label, Gtk::Widget& new_addr_box, Gtk::Widget& change_addr);

// The bus interface a procedure runs on has gone: a device change has
// restarted the interface identification, which sets the link to whatever
// the selector shows now, another interface or none.
bool interface_gone(bool have_device, bool is_bus);

// It has gone and the selector shows another one, which that identification
// is about to try.
bool bus_left(bool have_device, bool is_bus, const Gtk::ComboBoxText& port);

} // namespace steps

#endif
