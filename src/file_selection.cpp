/*
 * Holds the dialog steps that the three upgrades share. Its chooser and error dialogs are heap
 * windows whose answers reach bound handlers. dispose marks a window with an object data flag,
 * hides it, and deletes it from an idle, so a later answer from the same window is refused.
 * load_chosen reads the chosen file before disposing of the chooser and only then decides whether
 * to load it. fits and mismatch then check the loaded image against a label, and release the image
 * when it does not fit.
 */
#include "file_selection.h"

#include <glibmm/main.h>
#include <gtkmm/filefilter.h>
#include <gtkmm/stock.h>
#include <libintl.h>

namespace upgrade {

namespace {

// Object data key for the flag that dispose sets on a window it has already taken.
const char* const DISPOSING = "vorlenz-disposing";

} // namespace

void open_chooser(Gtk::Window& parent, const ChooserHandler& handler)
{
    Gtk::FileFilter* filter = Gtk::manage(new Gtk::FileFilter());
    filter->set_name(gettext("Vorlenz Firmware"));
    filter->add_pattern("*.fw");
    Gtk::FileChooserDialog* dialog =
        new Gtk::FileChooserDialog(parent, gettext("Select Firmware"), Gtk::FILE_CHOOSER_ACTION_OPEN);
    dialog->add_button(Gtk::Stock::CANCEL, Gtk::RESPONSE_CANCEL);
    dialog->add_button(Gtk::Stock::OPEN, Gtk::RESPONSE_OK);
    dialog->add_filter(*filter);
    // sigc::bind adds the dialog as the handler's second argument, so the handler gets the
    // response and the chooser it came from.
    dialog->signal_response().connect(sigc::bind(handler, dialog));
    dialog->show_all();
}

void raise_error(Gtk::Window& parent, const Glib::ustring& text, const DialogHandler& handler)
{
    Gtk::MessageDialog* dialog =
        new Gtk::MessageDialog(parent, text, false, Gtk::MESSAGE_ERROR, Gtk::BUTTONS_OK, true);
    dialog->show_all();
    dialog->signal_response().connect(sigc::bind(handler, dialog));
}

bool dispose(Gtk::Window& window)
{
    GObject* object = G_OBJECT(window.gobj());
    // A set flag means an earlier answer already queued this window's deletion, so a second one
    // must not queue another.
    if (g_object_get_data(object, DISPOSING))
        return false;
    g_object_set_data(object, DISPOSING, GINT_TO_POINTER(1));
    window.hide();
    // Bound to nothing that can die first: the idle runs whatever became of
    // the main window meanwhile.
    Gtk::Window* doomed = &window;
    // connect_once drops the slot after its single run.
    Glib::signal_idle().connect_once([doomed] { delete doomed; });
    return true;
}

bool running(const Gtk::Widget& self_bar, const Gtk::Widget& dev_bar, const Gtk::Widget& all_bar,
             bool programming_all)
{
    // programming_all covers the moments of a run over the whole bus when none of the bars shows.
    return self_bar.get_visible() || dev_bar.get_visible() || all_bar.get_visible() || programming_all;
}

FWFile* load_chosen(int response, Gtk::FileChooserDialog* dialog, bool refused, Gtk::Window& parent,
                    const DialogHandler& on_error)
{
    Glib::RefPtr<Gio::File> file;
    // The file is read before dispose, which only hides the chooser until the idle runs; a null
    // dialog leaves file empty, so null is returned.
    if (dialog) {
        file = dialog->get_file();
        if (!dispose(*dialog))
            return nullptr;
    }
    // A chooser left open while an upgrade started must not disturb it.
    if (response != Gtk::RESPONSE_OK || !file || refused)
        return nullptr;
    FWFile* fw_file = nullptr;
    // Any exception from loading counts as an invalid file; the caller owns a returned image.
    try {
        fw_file = new FWFile(file);
    } catch (...) {
        raise_error(parent, gettext("Not a valid firmware upgrade"), on_error);
        return nullptr;
    }
    return fw_file;
}

bool fits(FWFile& file, const Gtk::Label& label)
{
    return file.match(label.get_text().raw());
}

void mismatch(FWFile* file, Gtk::Window& parent, const DialogHandler& handler)
{
    // The image is the caller's until here; it is deleted before the error dialog opens.
    delete file;
    raise_error(parent, gettext("Firmware upgrade doesn't match device"), handler);
}

} // namespace upgrade
