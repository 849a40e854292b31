// The window test harness: a simulated bus built before the window, the
// window as main() shows it, and what a user would see of its widgets.
#ifndef VORLENZ_GUI_UTIL_H
#define VORLENZ_GUI_UTIL_H

#include "bus_firmware.h"
#include "gui_probe.h"
#include "sim_bus.h"
#include "test_util.h"

#include <gtkmm/button.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/filechooserdialog.h>
#include <gtkmm/messagedialog.h>
#include <gtkmm/widget.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace Glib {
// Label texts in failure messages, as text.
inline void PrintTo(const ustring& text, std::ostream* os)
{
    *os << '"' << text.raw() << '"';
}
} // namespace Glib

// The entries of a text combo box, in order.
std::vector<std::string> entries(Gtk::ComboBoxText& combo);

// Every message dialog among the toplevel windows, in the toolkit's order.
std::vector<Gtk::MessageDialog*> message_dialogs();
// The primary text of a message dialog.
std::string dialog_text(Gtk::MessageDialog& dialog);

// Every file chooser among the toplevel windows, in the toolkit's order.
std::vector<Gtk::FileChooserDialog*> file_choosers();

// `window` is still a toplevel: nothing has deleted it.
bool is_toplevel(const Gtk::Window* window);

// Waits until an answered dialog or chooser has gone as its handler lets it
// go: hidden by the handler, deleted afterwards by the main loop, never
// inside the handler (the toolkit may still be using it there).  False (and
// a test failure) where it was deleted before the main loop ran or is still
// there at the hang guard.
bool wait_disposed(const Gtk::Window* answered);

// Gives `dialog` the answer `response` and waits until it has gone
// (wait_disposed).
bool answer(Gtk::Dialog& dialog, int response);

// Picks `path` in the chooser as a user would, waits until the chooser has
// it selected, answers Open and waits until the chooser's handler has taken
// the answer and the chooser has gone (wait_disposed).  False (and a test
// failure) where the chooser never selects the file or never answers.
bool choose_file(Gtk::FileChooserDialog& chooser, const std::string& path);

// A click as the user makes it: only on a button that is on the screen and
// can be reached (a test failure otherwise, and no click).
void click(Gtk::Button& button);

// The next exchange on `bus` that carries `command` hangs in its reply
// until the interface's release(); with `every`, each one does until the
// flag returned is cleared.
std::shared_ptr<std::atomic<bool>> hang_in(sim::BusFirmware& bus, const sim::Bytes& command, bool every = false);

// The one exchange that carries a one-byte child command to `addr`.
sim::Bytes chunk(unsigned char addr, unsigned char opcode);

// A label text that no procedure shows.
extern const char* const UNSET;

// Each test builds its bus first, then the window (which identifies whatever
// the discovery finds while it is built).
class WindowTest : public testing::Test {
protected:
    WindowTest();
    ~WindowTest() override;

    // An interface with the default firmware; `usb_port` and `tty` place it.
    sim::BusFirmware& add_interface(const std::string& usb_port = "1-1", const std::string& tty = "ttyACM0");

    // Constructs the window and shows it with all its children, as main() does.
    void open_window();

    // No request of the window's port runs: it holds the interface's
    // terminal open while an exchange runs, and between two exchanges of a
    // chain the next step waits in the main loop, ready to run.
    bool port_idle();
    // Runs the main loop until every chain under way has ended.
    bool settle();

    // The interface answers every command late, so that a request stays in
    // flight until the main loop runs; and on time again.
    static void answer_late(sim::BusFirmware& fw);
    static void answer_at_once(sim::BusFirmware& fw);

    // Moves `addr` as the user does and waits for the identification.
    void select_address(int value);

    // Exchanges seen on an interface since it was last cleared.
    std::vector<std::string> log(sim::BusFirmware& fw);

    sim::SimBus bus;
    std::vector<std::unique_ptr<sim::BusFirmware>> interfaces;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowProbe> w;
};

#endif
