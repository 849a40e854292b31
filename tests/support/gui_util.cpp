#include "gui_util.h"

#include <glib.h>
#include <gtk/gtk.h>
#include <gtkmm/window.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>

const char* const UNSET = "(unset)";

std::vector<std::string> entries(Gtk::ComboBoxText& combo)
{
    std::vector<std::string> out;
    GtkTreeModel* model = gtk_combo_box_get_model(GTK_COMBO_BOX(combo.gobj()));
    GtkTreeIter it;
    for (gboolean ok = gtk_tree_model_get_iter_first(model, &it); ok; ok = gtk_tree_model_iter_next(model, &it)) {
        gchar* text = nullptr;
        gtk_tree_model_get(model, &it, 0, &text, -1);
        out.push_back(text ? text : "");
        g_free(text);
    }
    return out;
}

std::vector<Gtk::MessageDialog*> message_dialogs()
{
    std::vector<Gtk::MessageDialog*> out;
    for (Gtk::Window* win : Gtk::Window::list_toplevels())
        if (auto* dialog = dynamic_cast<Gtk::MessageDialog*>(win))
            out.push_back(dialog);
    return out;
}

std::string dialog_text(Gtk::MessageDialog& dialog)
{
    gchar* text = nullptr;
    g_object_get(dialog.gobj(), "text", &text, nullptr);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

namespace {

std::string link_target(const std::string& path)
{
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0)
        return std::string();
    return std::string(target, static_cast<std::size_t>(n));
}

// Descriptors of this process open on the terminal behind an interface's
// node: the window's port holds one exactly while a request runs.
int open_on(const std::string& tty)
{
    if (tty.empty())
        return 0;
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        if (link_target(std::string("/proc/self/fd/") + entry->d_name) == tty)
            ++count;
    }
    closedir(dir);
    return count;
}

std::string terminal_of(sim::SimInterface& iface)
{
    const char* root = std::getenv("UMOCKDEV_DIR");
    if (!root)
        return std::string();
    return link_target(std::string(root) + iface.node());
}

} // namespace

WindowTest::WindowTest() = default;

WindowTest::~WindowTest()
{
    // The window's port goes before the testbed that serves it.
    w.reset();
    window.reset();
}

sim::BusFirmware& WindowTest::add_interface(const std::string& usb_port, const std::string& tty)
{
    sim::InterfaceOptions options;
    options.usb_port = usb_port;
    options.tty = tty;
    interfaces.push_back(std::make_unique<sim::BusFirmware>(bus.add_interface(options)));
    return *interfaces.back();
}

void WindowTest::open_window()
{
    window = std::make_unique<MainWindow>();
    window->show_all();
    w = std::make_unique<MainWindowProbe>(*window);
}

bool WindowTest::port_idle()
{
    for (auto& fw : interfaces) {
        if (!fw->interface().plugged())
            continue;
        if (open_on(terminal_of(fw->interface())) > 0)
            return false;
    }
    return true;
}

bool WindowTest::settle()
{
    return run_until([this] { return port_idle(); });
}

void WindowTest::answer_late(sim::BusFirmware& fw)
{
    // Nothing at the fall of DTR: the port's first read comes back empty and
    // it waits on the main loop, however soon the reply then follows.
    sim::Faults faults;
    faults.pieces = {0};
    faults.piece_gap_ms = 200;
    fw.interface().set_faults(faults);
}

void WindowTest::answer_at_once(sim::BusFirmware& fw)
{
    fw.interface().set_faults(sim::Faults());
}

void WindowTest::select_address(int value)
{
    w->addr().set_value(value);
    ASSERT_TRUE(settle());
}

std::vector<std::string> WindowTest::log(sim::BusFirmware& fw)
{
    return sim::bus_log(fw.interface().transcript());
}
