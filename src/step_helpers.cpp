/*
 * read_reply folds the port's outcome getter and a length check into one catch, so a failed
 * exchange and a wrong-sized reply both give false; text_or builds label text on it, and the rest
 * are flag tests and widget toggles with no state.
 */
#include "step_helpers.h"

#include "bus_commands.h"

#include <glib.h>

#include <stdexcept>

namespace steps {

Size device_identify()
{
    return Size::at_least(bus::DEVICE_IDENTIFY_MIN);
}

void require_size(bool right)
{
    if (!right)
        throw std::runtime_error("Incorrect Size");
}

bool read_reply(Port& port, Getter get, std::string& reply, Size size)
{
    try {
        // If only the size check throws, `reply` keeps the rejected reply.
        reply = (port.*get)();
        require_size(size.fits(reply));
    } catch (...) {
        return false;
    }
    return true;
}

Glib::ustring hardware_text(const std::string& reply)
{
    // With no zero byte, find gives npos and substr keeps the whole reply.
    std::string shown = reply.substr(0, reply.find('\0'));
    if (g_utf8_validate(shown.data(), static_cast<gssize>(shown.size()), nullptr))
        return Glib::ustring(shown);
    // The copy g_utf8_make_valid allocates is freed once the ustring holds its own.
    gchar* valid = g_utf8_make_valid(shown.data(), static_cast<gssize>(shown.size()));
    Glib::ustring text(valid);
    g_free(valid);
    return text;
}

Glib::ustring text_or(Port& port, Getter get, const char* fallback, bool* ok)
{
    std::string reply;
    bool got = read_reply(port, get, reply);
    if (ok)
        *ok = got;
    return got ? hardware_text(reply) : Glib::ustring(fallback);
}

bool left_behind(unsigned char address, const Gtk::SpinButton& addr, bool programming_all)
{
    return programming_all || address != addr.get_value_as_int();
}

void close_address_row(Gtk::Widget& new_addr_label, Gtk::Widget& new_addr_box, Gtk::Widget& change_addr)
{
    new_addr_label.hide();
    new_addr_box.hide();
    change_addr.show();
}

bool interface_gone(bool have_device, bool is_bus)
{
    return !(have_device && is_bus);
}

bool bus_left(bool have_device, bool is_bus, const Gtk::ComboBoxText& port)
{
    return interface_gone(have_device, is_bus) && !port.get_active_text().empty();
}

} // namespace steps
