#include "gui_util.h"

#include <glib.h>
#include <gtk/gtk.h>
#include <gtkmm/window.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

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

std::vector<Gtk::FileChooserDialog*> file_choosers()
{
    std::vector<Gtk::FileChooserDialog*> out;
    for (Gtk::Window* win : Gtk::Window::list_toplevels())
        if (auto* chooser = dynamic_cast<Gtk::FileChooserDialog*>(win))
            out.push_back(chooser);
    return out;
}

bool choose_file(Gtk::FileChooserDialog& chooser, const std::string& path)
{
    // The chooser loads the folder in the background; the file is selected
    // once its row is there.
    chooser.set_filename(path);
    bool selected = run_until([&] {
        Glib::RefPtr<Gio::File> file = chooser.get_file();
        return file && file->get_path() == path;
    });
    EXPECT_TRUE(selected) << "the chooser never selected " << path;
    if (!selected)
        return false;
    // Where the chooser holds the name in its location entry, it checks the
    // file in the background first and answers Open once that is done.
    chooser.response(Gtk::RESPONSE_OK);
    bool answered = wait_disposed(&chooser);
    EXPECT_TRUE(answered) << "the chooser never answered Open for " << path;
    return answered;
}

void click(Gtk::Button& button)
{
    if (!button.get_mapped() || !button.is_sensitive()) {
        ADD_FAILURE() << "a click on " << button.get_label() << " that the user cannot make";
        return;
    }
    button.clicked();
}

std::shared_ptr<std::atomic<bool>> hang_in(sim::BusFirmware& bus, const sim::Bytes& command, bool every)
{
    auto armed = std::make_shared<std::atomic<bool>>(true);
    sim::Faults faults;
    faults.hold_on = [command, armed, every](const sim::Bytes& c) {
        if (c != command || !*armed)
            return false;
        if (!every)
            *armed = false;
        return true;
    };
    bus.interface().set_faults(faults);
    return armed;
}

sim::Bytes chunk(unsigned char addr, unsigned char opcode)
{
    return bytes({0x0B, addr, opcode});
}

bool is_toplevel(const Gtk::Window* window)
{
    for (Gtk::Window* win : Gtk::Window::list_toplevels())
        if (win == window)
            return true;
    return false;
}

bool wait_disposed(const Gtk::Window* answered)
{
    // Hidden and still there between two turns of the loop: the handler left
    // the deletion to the loop.
    bool seen_hidden = false;
    bool gone = run_until([&] {
        if (!is_toplevel(answered))
            return true;
        seen_hidden = seen_hidden || !answered->get_visible();
        return false;
    });
    EXPECT_TRUE(gone) << "an answered dialog or chooser is still there";
    EXPECT_TRUE(seen_hidden) << "an answered dialog or chooser was deleted before the main loop ran";
    return gone && seen_hidden;
}

bool answer(Gtk::Dialog& dialog, int response)
{
    dialog.response(response);
    return wait_disposed(&dialog);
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

// Whether this process holds a terminal locked: the window's port takes an
// exclusive flock on the interface's node for as long as it has it open (the
// simulator's own descriptors on the terminal hold no lock).
bool port_open()
{
    bool open = false;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return false;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        if (link_target(std::string("/proc/self/fd/") + entry->d_name).rfind("/dev/pts/", 0) != 0)
            continue;
        std::ifstream info(std::string("/proc/self/fdinfo/") + entry->d_name);
        std::string line;
        while (std::getline(info, line))
            if (line.rfind("lock:", 0) == 0 && line.find("FLOCK") != std::string::npos)
                open = true;
    }
    closedir(dir);
    return open;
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
    // A callback of the port can wait in the main loop for its turn, with
    // the port closed: the loop must have nothing to run either.
    return !port_open() && !g_main_context_pending(nullptr);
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

// gtkmm 2.4 leaks a few bytes of qdata when a managed child (the arrows, the
// adjustments) is finalized as its window goes; the program never destroys
// its window, the tests destroy one per test.  The toolkit's libraries have
// no frame pointers: only the slow unwinder sees gtkmm's frame.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:Gtk::Object::disconnect_cpp_wrapper\n";
}

extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}
