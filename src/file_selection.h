// The firmware file chooser and the error dialogs that the three upgrades
// share.  Chooser and dialogs are not modal for the chooser, modal for the
// dialogs, and never run a loop of their own: their answers come back
// through the handlers bound to them, which let them go (dispose).
#ifndef VORLENZ_FILE_SELECTION_H
#define VORLENZ_FILE_SELECTION_H

#include "fw_file.h"

#include <gtkmm/filechooserdialog.h>
#include <gtkmm/label.h>
#include <gtkmm/messagedialog.h>
#include <gtkmm/window.h>

namespace upgrade {

typedef sigc::slot<void, int, Gtk::FileChooserDialog*> ChooserHandler;
typedef sigc::slot<void, int, Gtk::MessageDialog*> DialogHandler;

// "Select Firmware", filtered to "*.fw"; its answer goes to `handler` with
// the chooser itself.
void open_chooser(Gtk::Window& parent, const ChooserHandler& handler);

// A modal error message with one OK button; any answer goes to `handler`.
void raise_error(Gtk::Window& parent, const Glib::ustring& text, const DialogHandler& handler);

// Takes an answered chooser or dialog away: hidden at once, deleted from an
// idle of the main loop.  The toolkit may go on using the answering button
// after the handler returns (the accessibility "click" action does), and the
// deletion must not depend on the main window living.  False where an
// earlier answer has already taken it: the window manager's close still
// reaches a window that has just been hidden.
bool dispose(Gtk::Window& window);

// An upgrade runs while one of its progress bars shows or a run over the
// whole bus is on.
bool running(const Gtk::Widget& self_bar, const Gtk::Widget& dev_bar, const Gtk::Widget& all_bar,
             bool programming_all);

// The common head of the chooser answers: takes the chooser away (dispose)
// and returns the chosen image, or null where the procedure ends here: any
// answer but Open, an Open without a file or while `refused` (an upgrade
// runs), a second answer of the same chooser, or a file that does not load
// ("Not a valid firmware upgrade" is raised).
FWFile* load_chosen(int response, Gtk::FileChooserDialog* dialog, bool refused, Gtk::Window& parent,
                    const DialogHandler& on_error);

// The image fits the description that `label` shows.
bool fits(FWFile& file, const Gtk::Label& label);

// The image does not fit: it is released and "Firmware upgrade doesn't match
// device" raised.
void mismatch(FWFile* file, Gtk::Window& parent, const DialogHandler& handler);

} // namespace upgrade

#endif
