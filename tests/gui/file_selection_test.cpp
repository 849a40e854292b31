// The firmware file chooser of the three upgrade buttons, the common head of
// their answers, and the error dialogs.
#include "upgrade_util.h"

#include <atk/atk.h>
#include <gtk/gtk.h>
#include <gtkmm/button.h>
#include <gtkmm/buttonbox.h>
#include <gtkmm/filefilter.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>

namespace {

using sim::Bytes;

// Screen readers and automation tools press a button through its
// accessible's "click" action, which the toolkit's accessibility module
// provides: it is loaded as the toolkit starts, before main.  A warning of
// the object system is how a button used after its window went shows, so
// warnings end this process as criticals do.
[[maybe_unused]] const bool ACCESSIBLE = [] {
    g_setenv("GTK_MODULES", "gail", TRUE);
    GLogLevelFlags fatal = g_log_set_always_fatal(G_LOG_LEVEL_ERROR);
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(fatal | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL));
    return true;
}();

// Upgrade All walks the whole bus, slowly under the sanitizers.
const double WALK_GUARD_S = 300.0;

const std::vector<FwSection> XYZ = {{0x102, "xyz"}};
const char* const NOT_VALID = "Not a valid firmware upgrade";
const char* const MISMATCH = "Firmware upgrade doesn't match device";

struct Button {
    const char* name;
    std::function<Gtk::Button&(MainWindowProbe&)> widget;
};

const Button BUTTONS[] = {
    {"program_dev", [](MainWindowProbe& p) -> Gtk::Button& { return p.program_dev(); }},
    {"program_self", [](MainWindowProbe& p) -> Gtk::Button& { return p.program_self(); }},
    {"program_all", [](MainWindowProbe& p) -> Gtk::Button& { return p.program_all(); }},
};

int count(const Log& log, const std::string& line)
{
    return static_cast<int>(std::count(log.begin(), log.end(), line));
}

// Presses `button` as a screen reader does: the toolkit queues the press and
// the release for an idle of the main loop, and goes on using the button
// after its click has run.
void click_accessibly(Gtk::Widget& button)
{
    AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(button.gobj()));
    ASSERT_TRUE(ATK_IS_ACTION(accessible)) << "no actions on the button: the accessibility module is not loaded";
    AtkAction* action = ATK_ACTION(accessible);
    for (int i = 0; i < atk_action_get_n_actions(action); ++i)
        if (std::string(atk_action_get_name(action, i)) == "click") {
            ASSERT_TRUE(atk_action_do_action(action, i));
            return;
        }
    FAIL() << "the button has no click action";
}

// The button of `dialog` that answers `response`.
Gtk::Button* answer_button(Gtk::Dialog& dialog, int response)
{
    Gtk::Button* found = nullptr;
    for (Gtk::Widget* child : dialog.get_action_area()->get_children())
        if (dialog.get_response_for_widget(*child) == response) {
            EXPECT_EQ(nullptr, found) << "two buttons answer " << response;
            found = dynamic_cast<Gtk::Button*>(child);
        }
    EXPECT_NE(nullptr, found) << "no button answers " << response;
    return found;
}

class FileSelectionTest : public UpgradeTest {
protected:
    void SetUp() override
    {
        fw.add_device(0);
        open_window();
        ASSERT_TRUE(settle());
        ASSERT_TRUE(w->have_description());
        fw.interface().clear_transcript();
    }

    // Clicks `button` and gives the chooser that the click opened.
    Gtk::FileChooserDialog* open_chooser(Gtk::Button& button)
    {
        std::vector<Gtk::FileChooserDialog*> before = file_choosers();
        button.clicked();
        Gtk::FileChooserDialog* opened = nullptr;
        for (Gtk::FileChooserDialog* chooser : file_choosers())
            if (std::find(before.begin(), before.end(), chooser) == before.end()) {
                EXPECT_EQ(nullptr, opened) << "one click, one chooser";
                opened = chooser;
            }
        EXPECT_NE(nullptr, opened);
        return opened;
    }

    // Waits until the chooser has the file selected.
    bool select(Gtk::FileChooserDialog& chooser, const std::string& path)
    {
        chooser.set_filename(path);
        return run_until([&] {
            Glib::RefPtr<Gio::File> file = chooser.get_file();
            return file && file->get_path() == path;
        });
    }

    // Nothing of the window changed and nothing went over the bus.
    void expect_unchanged(const Log& before)
    {
        ASSERT_TRUE(settle());
        EXPECT_EQ(before, widget_states(*window));
        EXPECT_EQ(Log(), log(fw));
    }

    // The one dialog up: an error with `text`, modal over the main window,
    // taking every input, with one OK button.
    Gtk::MessageDialog* expect_error(const std::string& text)
    {
        std::vector<Gtk::MessageDialog*> dialogs = message_dialogs();
        EXPECT_EQ(1u, dialogs.size());
        if (dialogs.size() != 1)
            return nullptr;
        Gtk::MessageDialog* dialog = dialogs[0];
        EXPECT_EQ(text, dialog_text(*dialog));
        EXPECT_EQ(Gtk::MESSAGE_ERROR, dialog->property_message_type().get_value());
        EXPECT_FALSE(dialog->property_use_markup().get_value());
        EXPECT_TRUE(dialog->get_modal());
        EXPECT_EQ(window.get(), dialog->get_transient_for());
        EXPECT_EQ(GTK_WIDGET(dialog->gobj()), gtk_grab_get_current()) << "the dialog takes the input";
        std::vector<Gtk::Widget*> buttons = dialog->get_action_area()->get_children();
        EXPECT_EQ(1u, buttons.size());
        if (buttons.size() == 1) {
            EXPECT_EQ(Gtk::RESPONSE_OK, dialog->get_response_for_widget(*buttons[0]));
        }
        return dialog;
    }

    // Answers the dialog by its OK button or by its close button; either way
    // it goes and nothing else happens.
    void dismiss(Gtk::MessageDialog* dialog, bool by_close_button)
    {
        ASSERT_NE(nullptr, dialog);
        const Log before = widget_states(*window);
        if (by_close_button)
            close_window(*dialog);
        else
            dialog->response(Gtk::RESPONSE_OK);
        EXPECT_EQ(nullptr, gtk_grab_get_current()) << "the answered dialog still takes the input";
        EXPECT_TRUE(wait_disposed(dialog));
        EXPECT_TRUE(message_dialogs().empty());
        expect_unchanged(before);
    }
};

TEST_F(FileSelectionTest, TheChooserOfEachButton)
{
    std::vector<Gtk::FileChooserDialog*> open;
    for (const Button& b : BUTTONS) {
        SCOPED_TRACE(b.name);
        Gtk::FileChooserDialog* chooser = open_chooser(b.widget(*w));
        ASSERT_NE(nullptr, chooser);
        open.push_back(chooser);
        EXPECT_EQ("Select Firmware", chooser->get_title());
        EXPECT_EQ(Gtk::FILE_CHOOSER_ACTION_OPEN, chooser->Gtk::FileChooser::get_action());
        EXPECT_FALSE(chooser->get_modal());
        EXPECT_EQ(nullptr, gtk_grab_get_current()) << "the main window takes input";
        EXPECT_EQ(window.get(), chooser->get_transient_for());
        EXPECT_TRUE(chooser->get_visible());
        EXPECT_FALSE(chooser->get_select_multiple());
        EXPECT_FALSE(chooser->get_file()) << "no file chosen beforehand";

        std::vector<Gtk::FileFilter*> filters = chooser->list_filters();
        ASSERT_EQ(1u, filters.size());
        EXPECT_EQ(filters[0], chooser->get_filter());
        EXPECT_EQ("Vorlenz Firmware", filters[0]->get_name());
        // One name pattern: the filter looks at names only, and only "*.fw" passes.
        GtkFileFilter* filter = filters[0]->gobj();
        EXPECT_EQ(GTK_FILE_FILTER_DISPLAY_NAME, gtk_file_filter_get_needed(filter));
        for (const char* name : {"upgrade.fw", ".fw", "a.b.fw", "upgrade.fwx", "upgrade.bin", "fw", "upgrade.fw.1"}) {
            GtkFileFilterInfo info = {};
            info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
            info.display_name = name;
            const std::string n(name);
            const bool fw_name = n.size() >= 3 && n.compare(n.size() - 3, 3, ".fw") == 0;
            EXPECT_EQ(fw_name, gtk_file_filter_filter(filter, &info) != FALSE) << name;
        }

        // Cancel, then Open, as they stand in the chooser from left to right.
        std::vector<Gtk::Widget*> buttons = chooser->get_action_area()->get_children();
        ASSERT_EQ(2u, buttons.size());
        ASSERT_TRUE(run_until([&] {
            return buttons[0]->get_allocation().get_width() > 1 && buttons[1]->get_allocation().get_width() > 1;
        }));
        std::sort(buttons.begin(), buttons.end(), [](Gtk::Widget* a, Gtk::Widget* b) {
            return a->get_allocation().get_x() < b->get_allocation().get_x();
        });
        const char* const stock[] = {"gtk-cancel", "gtk-open"};
        const int responses[] = {Gtk::RESPONSE_CANCEL, Gtk::RESPONSE_OK};
        for (std::size_t i = 0; i < 2; ++i) {
            Gtk::Button* button = dynamic_cast<Gtk::Button*>(buttons[i]);
            ASSERT_NE(nullptr, button);
            EXPECT_TRUE(button->get_use_stock());
            EXPECT_EQ(stock[i], button->get_label());
            EXPECT_EQ(responses[i], chooser->get_response_for_widget(*button));
        }
    }
    EXPECT_EQ(3u, file_choosers().size());

    // The main window goes on working with the choosers open.
    fw.add_device(5, sim::device_model(sim::identify_reply("APP1", 0), Bytes("Five"), Bytes("5")));
    select_address(5);
    EXPECT_EQ((Log{"dev 05: 00", "dev 05: 01", "dev 05: 02"}), log(fw));
    EXPECT_EQ("Five", w->desc().get_text());
    Gtk::FileChooserDialog* another = open_chooser(w->program_dev());
    ASSERT_NE(nullptr, another);
    open.push_back(another);
    EXPECT_EQ(4u, file_choosers().size());

    for (Gtk::FileChooserDialog* chooser : open)
        EXPECT_TRUE(answer(*chooser, Gtk::RESPONSE_CANCEL));
    EXPECT_TRUE(file_choosers().empty());
    EXPECT_TRUE(message_dialogs().empty());
}

// Any answer but Open ends the procedure where it is: the chooser goes and
// nothing is loaded, so neither a broken file's error nor a good file's
// upgrade follows.
TEST_F(FileSelectionTest, CancelAndClosingEndQuietly)
{
    const std::string broken = dir.write("broken.fw", std::string("Vorlenz"));
    const std::string good = dir.write("good.fw", {"Vorlenz Device", "Vorlenz Bus Interface"}, XYZ);
    struct Answer {
        const char* name;
        std::function<void(Gtk::FileChooserDialog&)> give;
    };
    const Answer answers[] = {
        {"Cancel", [](Gtk::FileChooserDialog& c) { c.response(Gtk::RESPONSE_CANCEL); }},
        {"the close button", [](Gtk::FileChooserDialog& c) { close_window(c); }},
        {"another response", [](Gtk::FileChooserDialog& c) { c.response(Gtk::RESPONSE_CLOSE); }},
    };
    for (const Button& b : BUTTONS)
        for (const Answer& a : answers)
            for (const std::string& path : {broken, good}) {
                SCOPED_TRACE(std::string(b.name) + ", " + a.name + ", " + path);
                const Log before = widget_states(*window);
                Gtk::FileChooserDialog* chooser = open_chooser(b.widget(*w));
                ASSERT_NE(nullptr, chooser);
                ASSERT_TRUE(select(*chooser, path));
                a.give(*chooser);
                EXPECT_TRUE(wait_disposed(chooser));
                EXPECT_TRUE(message_dialogs().empty());
                expect_unchanged(before);
            }
}

TEST_F(FileSelectionTest, AnUnusableFileIsReportedOnce)
{
    const std::string good = fw_image({"Vorlenz Device"}, XYZ);
    std::string wrong_magic = good;
    wrong_magic[17] = '2';
    struct File {
        const char* name;
        std::string contents;
    };
    const File files[] = {
        {"empty", ""},
        {"cut inside the magic", good.substr(0, 10)},
        {"cut after the magic", fw_magic()},
        {"one byte short", good.substr(0, good.size() - 1)},
        {"wrong magic", wrong_magic},
        {"a byte after the last section", good + "x"},
        {"a section longer than the file", fw_magic() + fw_be32(0) + fw_be32(1) + fw_be64(0) + fw_be32(100) + "abc"},
        {"a pattern that does not compile", fw_image({"Vorlenz ("}, XYZ)},
        {"a zero byte in a pattern", fw_image({std::string("Vorlenz\0", 8)}, XYZ)},
    };
    std::vector<std::string> paths;
    for (const File& f : files)
        paths.push_back(dir.write(std::string(f.name) + ".fw", f.contents));
    // A file that cannot be read at all, even by root: a link to itself.
    const std::string loop = dir.path() + "/a link to itself.fw";
    ASSERT_EQ(0, symlink(loop.c_str(), loop.c_str()));
    paths.push_back(loop);

    bool by_close_button = false;
    for (const Button& b : BUTTONS)
        for (const std::string& path : paths) {
            SCOPED_TRACE(std::string(b.name) + ", " + path);
            const Log before = widget_states(*window);
            Gtk::FileChooserDialog* chooser = open_chooser(b.widget(*w));
            ASSERT_NE(nullptr, chooser);
            ASSERT_TRUE(choose_file(*chooser, path));
            Gtk::MessageDialog* dialog = expect_error(NOT_VALID);
            expect_unchanged(before);
            dismiss(dialog, by_close_button);
            by_close_button = !by_close_button;
        }
}

// The image must fit the description the device reported; the mismatch
// is reported before anything changes or goes out.
TEST_F(FileSelectionTest, AnImageThatDoesNotFitTheDevice)
{
    struct Case {
        const char* name;
        sim::Answer description;
        std::vector<std::string> patterns;
        bool by_close_button;
    };
    const Case cases[] = {
        {"no description known, an image for the label's text", std::nullopt, {"No Description"}, false},
        {"no description known, an image for any device", std::nullopt, {""}, true},
        {"another description", Bytes("Vorlenz Device"), {"Other Device"}, false},
        {"the pattern matches only further on", Bytes("Vorlenz Device"), {"Device"}, true},
        {"an image for the interface", Bytes("Vorlenz Device"), {"Vorlenz Bus Interface"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::DeviceModel model;
        model.description = c.description;
        put_device(0, model);
        EXPECT_EQ(c.description.has_value(), w->have_description());
        fw.interface().clear_transcript();
        const Log before = widget_states(*window);
        Run run = upgrade(XYZ, c.patterns);
        EXPECT_EQ(Log(), run.download);
        EXPECT_TRUE(run.progress.empty()) << "the start never came";
        Gtk::MessageDialog* dialog = expect_error(MISMATCH);
        expect_unchanged(before);
        dismiss(dialog, c.by_close_button);
    }
}

// A chooser left open while an upgrade runs is refused as Cancel is: it goes,
// and the upgrade runs on undisturbed.
TEST_F(FileSelectionTest, AnOpenWhileAnUpgradeRunsIsRefused)
{
    auto hold = std::make_shared<std::atomic<bool>>(true);
    sim::DeviceModel model;
    model.loader.address_status = [hold](unsigned, uint64_t) {
        return sim::Answer(sim::status_reply(hold->load() ? 1 : 0));
    };
    put_device(0, model);
    fw.interface().clear_transcript();
    const std::string first = dir.write("first.fw", {"Vorlenz Device"}, XYZ);
    const std::string second = dir.write("second.fw", {"Vorlenz Device", "Vorlenz Bus Interface"}, {{0x102, "abc"}});
    const std::string broken = dir.write("broken.fw", std::string("Vorlenz"));

    Gtk::FileChooserDialog* upgrade = open_chooser(w->program_dev());
    Gtk::FileChooserDialog* dev = open_chooser(w->program_dev());
    Gtk::FileChooserDialog* self = open_chooser(w->program_self());
    Gtk::FileChooserDialog* all = open_chooser(w->program_all());
    ASSERT_TRUE(upgrade && dev && self && all);
    ASSERT_TRUE(choose_file(*upgrade, first));
    ASSERT_TRUE(run_until([&] { return count(log(fw), "dev 00: 06 00 00 00 00 00 00 01 02") >= 2; }));

    struct Late {
        const char* name;
        Gtk::FileChooserDialog* chooser;
        std::string path; // a broken file: any load would show its error
    };
    const Late late[] = {{"device upgrade", dev, second}, {"self-upgrade", self, broken}, {"Upgrade All", all, broken}};
    for (const Late& l : late) {
        SCOPED_TRACE(l.name);
        const Log before = widget_states(*window);
        ASSERT_TRUE(choose_file(*l.chooser, l.path));
        EXPECT_TRUE(message_dialogs().empty());
        EXPECT_EQ(before, widget_states(*window));
        EXPECT_TRUE(w->program_dev_progress().get_visible());
    }

    *hold = false;
    ASSERT_TRUE(run_until([&] { return w->program_dev().get_visible() && port_idle(); }));
    EXPECT_TRUE(message_dialogs().empty());
    const Log wire = log(fw);
    EXPECT_EQ(1, count(wire, "dev 00: 05")) << "one download";
    EXPECT_EQ(1, count(wire, "dev 00: 08 78 79 7A"));
    EXPECT_EQ(0, count(wire, "dev 00: 08 61 62 63"));
    expect_written(0, XYZ);
    expect_restored();
}

// So is one that comes while Upgrade All runs its walk.
TEST_F(FileSelectionTest, AnOpenDuringUpgradeAllIsRefused)
{
    auto hold = std::make_shared<std::atomic<bool>>(true);
    sim::DeviceModel model;
    model.loader.address_status = [hold](unsigned, uint64_t) {
        return sim::Answer(sim::status_reply(hold->load() ? 1 : 0));
    };
    put_device(0, model);
    fw.interface().clear_transcript();
    const std::string image = dir.write("all.fw", {"Vorlenz Device"}, XYZ);
    const std::string other = dir.write("other.fw", {"Vorlenz Device"}, {{0x102, "abc"}});
    Gtk::FileChooserDialog* dev = open_chooser(w->program_dev());
    Gtk::FileChooserDialog* all = open_chooser(w->program_all());
    ASSERT_TRUE(dev && all);
    ASSERT_TRUE(choose_file(*all, image));
    ASSERT_TRUE(run_until([&] { return count(log(fw), "dev 00: 06 00 00 00 00 00 00 01 02") >= 2; }));
    ASSERT_TRUE(w->programming_all());

    const Log before = widget_states(*window);
    ASSERT_TRUE(choose_file(*dev, other));
    EXPECT_TRUE(message_dialogs().empty());
    EXPECT_EQ(before, widget_states(*window));

    *hold = false;
    ASSERT_TRUE(run_until([&] { return !w->programming_all() && port_idle(); }, WALK_GUARD_S));
    EXPECT_TRUE(message_dialogs().empty());
    EXPECT_EQ(1, count(log(fw), "dev 00: 05"));
    EXPECT_EQ(0, count(log(fw), "dev 00: 08 61 62 63"));
    expect_written(0, XYZ);
}

// The toolkit's chooser answers Open only with a file; the handlers take an
// Open without one as Cancel.
TEST_F(FileSelectionTest, AnOpenWithoutAFileIsCancel)
{
    using Handler = std::function<void(MainWindowProbe&, int, Gtk::FileChooserDialog*)>;
    const Handler handlers[] = {
        [](MainWindowProbe& p, int r, Gtk::FileChooserDialog* d) { p.program_dev_2(r, d); },
        [](MainWindowProbe& p, int r, Gtk::FileChooserDialog* d) { p.program_self_2(r, d); },
        [](MainWindowProbe& p, int r, Gtk::FileChooserDialog* d) { p.program_all_2(r, d); },
    };
    for (std::size_t i = 0; i < std::size(BUTTONS); ++i) {
        SCOPED_TRACE(BUTTONS[i].name);
        const Log before = widget_states(*window);
        Gtk::FileChooserDialog* chooser = open_chooser(BUTTONS[i].widget(*w));
        ASSERT_NE(nullptr, chooser);
        chooser->response(Gtk::RESPONSE_OK);
        ASSERT_TRUE(settle());
        EXPECT_TRUE(is_toplevel(chooser)) << "the toolkit keeps the chooser up";

        handlers[i](*w, Gtk::RESPONSE_OK, chooser);
        EXPECT_TRUE(wait_disposed(chooser));
        EXPECT_TRUE(message_dialogs().empty());
        expect_unchanged(before);

        // And with no chooser at all.
        handlers[i](*w, Gtk::RESPONSE_OK, nullptr);
        EXPECT_TRUE(message_dialogs().empty());
        expect_unchanged(before);
    }
}

// Two choosers open at once: each answer runs its own copy of the procedure
// with its own file.
TEST_F(FileSelectionTest, TwoChoosersAtOnce)
{
    const std::vector<FwSection> a = {{0x100, "AAAA"}};
    const std::vector<FwSection> b = {{0x100, "BBBB"}};
    const std::string path_a = dir.write("a.fw", {"Vorlenz Device"}, a);
    const std::string path_b = dir.write("b.fw", {"Vorlenz Device"}, b);
    const std::string broken = dir.write("broken.fw", std::string());
    Gtk::FileChooserDialog* first = open_chooser(w->program_dev());
    Gtk::FileChooserDialog* second = open_chooser(w->program_dev());
    Gtk::FileChooserDialog* self = open_chooser(w->program_self());
    ASSERT_TRUE(first && second && self);
    ASSERT_NE(first, second);

    ASSERT_TRUE(choose_file(*second, path_b));
    ASSERT_TRUE(run_until([&] { return w->program_dev().get_visible() && port_idle(); }));
    EXPECT_TRUE(message_dialogs().empty());
    expect_written(0, b);
    EXPECT_EQ(1, count(log(fw), "dev 00: 05"));
    EXPECT_TRUE(is_toplevel(first));
    fw.interface().clear_transcript();

    // The self-upgrade's chooser reports its own broken file.
    ASSERT_TRUE(choose_file(*self, broken));
    dismiss(expect_error(NOT_VALID), false);
    EXPECT_TRUE(is_toplevel(first));

    ASSERT_TRUE(choose_file(*first, path_a));
    ASSERT_TRUE(run_until([&] { return w->program_dev().get_visible() && port_idle(); }));
    EXPECT_TRUE(message_dialogs().empty());
    expect_written(0, a);
    EXPECT_EQ(1, count(log(fw), "dev 00: 05")) << "the second download";
    EXPECT_TRUE(file_choosers().empty());
}

// The window goes, as it does when the program ends, with a chooser and a
// dialog open and a chooser and a dialog answered whose deletion the main
// loop has not run yet: those two are deleted all the same, the open ones
// stay as they are.
TEST_F(FileSelectionTest, TheWindowGoesBeforeThePendingDeletions)
{
    const std::string broken = dir.write("broken.fw", std::string("Vorlenz"));
    Gtk::FileChooserDialog* open = open_chooser(w->program_dev());
    ASSERT_NE(nullptr, open);
    for (Gtk::Button* button : {&w->program_self(), &w->program_all()}) {
        Gtk::FileChooserDialog* chooser = open_chooser(*button);
        ASSERT_NE(nullptr, chooser);
        ASSERT_TRUE(choose_file(*chooser, broken));
    }
    std::vector<Gtk::MessageDialog*> dialogs = message_dialogs();
    ASSERT_EQ(2u, dialogs.size());
    Gtk::FileChooserDialog* cancelled = open_chooser(w->program_dev());
    ASSERT_NE(nullptr, cancelled);
    ASSERT_TRUE(select(*cancelled, broken));

    cancelled->response(Gtk::RESPONSE_CANCEL);
    dialogs[1]->response(Gtk::RESPONSE_OK);
    w.reset();
    window.reset();
    const std::vector<Gtk::Window*> pending = {cancelled, dialogs[1]};
    for (Gtk::Window* answered : pending) {
        EXPECT_TRUE(is_toplevel(answered) && !answered->get_visible());
    }
    EXPECT_TRUE(run_until([&] { return !is_toplevel(pending[0]) && !is_toplevel(pending[1]); }));
    EXPECT_TRUE(is_toplevel(open) && open->get_visible());
    EXPECT_TRUE(is_toplevel(dialogs[0]) && dialogs[0]->get_visible());
    // Their handlers went with the window; the process would end here.
    delete open;
    delete dialogs[0];
}

// The window manager's close can arrive for a dialog or chooser already
// answered, hidden but not yet deleted: the toolkit still delivers it, and
// the second answer changes nothing.
TEST_F(FileSelectionTest, AClosingAfterTheAnswerChangesNothing)
{
    const std::string broken = dir.write("broken.fw", std::string("Vorlenz"));
    const Log before = widget_states(*window);
    Gtk::FileChooserDialog* chooser = open_chooser(w->program_dev());
    ASSERT_NE(nullptr, chooser);
    ASSERT_TRUE(select(*chooser, broken));
    chooser->response(Gtk::RESPONSE_CANCEL);
    close_window(*chooser);
    EXPECT_TRUE(wait_disposed(chooser));
    EXPECT_TRUE(message_dialogs().empty());
    expect_unchanged(before);

    chooser = open_chooser(w->program_self());
    ASSERT_NE(nullptr, chooser);
    ASSERT_TRUE(choose_file(*chooser, broken));
    Gtk::MessageDialog* dialog = expect_error(NOT_VALID);
    ASSERT_NE(nullptr, dialog);
    dialog->response(Gtk::RESPONSE_OK);
    close_window(*dialog);
    EXPECT_TRUE(wait_disposed(dialog));
    EXPECT_TRUE(message_dialogs().empty());
    expect_unchanged(before);
}

// Every answer that a screen reader or an automation tool gives through the
// button's click action ends as the same answer given with the pointer; the
// toolkit goes on using the button after the handler has run, so a chooser
// or dialog deleted inside its handler shows here as a warning.
class AccessibleAnswerTest : public FileSelectionTest {
protected:
    // Every loader refuses the first section's load address.
    void fail_downloads()
    {
        const auto refuse = [](unsigned, uint64_t) { return sim::Answer(sim::status_reply(2)); };
        sim::DeviceModel device;
        device.loader.address_status = refuse;
        put_device(0, device);
        sim::InterfaceModel iface;
        iface.loader.address_status = refuse;
        fw.set_interface(iface);
        fw.interface().clear_transcript();
    }
};

const Button& DEVICE_UPGRADE = BUTTONS[0];
const Button& SELF_UPGRADE = BUTTONS[1];
const Button& UPGRADE_ALL = BUTTONS[2];
const char* const UPGRADE_FAILED = "Upgrade Failed";
const char* const NOT_AN_IMAGE = "Vorlenz";
// Fits the device at 0 and the interface.
const std::vector<std::string> FITS_BOTH = {"Vorlenz Device", "Vorlenz Bus Interface"};

// A message dialog's OK.
struct DialogCase {
    const char* name;
    const Button* upgrade;
    std::string file;     // what the chosen file holds
    bool fail_downloads;  // the download fails at its first section
    const char* message;
};

void PrintTo(const DialogCase& c, std::ostream* out)
{
    *out << c.name;
}

class AccessibleDialogTest : public AccessibleAnswerTest, public testing::WithParamInterface<DialogCase> {};

TEST_P(AccessibleDialogTest, OkTakesTheDialogAwayAndNothingElse)
{
    const DialogCase& c = GetParam();
    if (c.fail_downloads)
        fail_downloads();
    Gtk::FileChooserDialog* chooser = open_chooser(c.upgrade->widget(*w));
    ASSERT_NE(nullptr, chooser);
    ASSERT_TRUE(choose_file(*chooser, dir.write("picked.fw", c.file)));
    ASSERT_TRUE(settle());
    Gtk::MessageDialog* dialog = expect_error(c.message);
    ASSERT_NE(nullptr, dialog);
    Gtk::Button* ok = answer_button(*dialog, Gtk::RESPONSE_OK);
    ASSERT_NE(nullptr, ok);
    const Log before = widget_states(*window);
    fw.interface().clear_transcript();

    click_accessibly(*ok);
    EXPECT_TRUE(wait_disposed(dialog));
    EXPECT_TRUE(message_dialogs().empty());
    EXPECT_EQ(nullptr, gtk_grab_get_current());
    expect_unchanged(before);
}

// The device upgrade's and Upgrade All's dialogs go to program_dev_12, the
// self-upgrade's to program_self_12.
INSTANTIATE_TEST_SUITE_P(
    Messages, AccessibleDialogTest,
    testing::Values(
        DialogCase{"DeviceUpgradeNotAnImage", &DEVICE_UPGRADE, NOT_AN_IMAGE, false, NOT_VALID},
        DialogCase{"DeviceUpgradeMismatch", &DEVICE_UPGRADE, fw_image({"Other Device"}, XYZ), false, MISMATCH},
        DialogCase{"DeviceUpgradeFailed", &DEVICE_UPGRADE, fw_image(FITS_BOTH, XYZ), true, UPGRADE_FAILED},
        DialogCase{"UpgradeAllNotAnImage", &UPGRADE_ALL, NOT_AN_IMAGE, false, NOT_VALID},
        DialogCase{"UpgradeAllFailed", &UPGRADE_ALL, fw_image(FITS_BOTH, XYZ), true, UPGRADE_FAILED},
        DialogCase{"SelfUpgradeNotAnImage", &SELF_UPGRADE, NOT_AN_IMAGE, false, NOT_VALID},
        DialogCase{"SelfUpgradeMismatch", &SELF_UPGRADE, fw_image({"Vorlenz Device"}, XYZ), false, MISMATCH},
        DialogCase{"SelfUpgradeFailed", &SELF_UPGRADE, fw_image(FITS_BOTH, XYZ), true, UPGRADE_FAILED}),
    [](const testing::TestParamInfo<DialogCase>& info) { return std::string(info.param.name); });

// The chooser's Cancel or Open.
struct ChooserCase {
    const char* name;
    const Button* upgrade;
    int response;  // the button pressed
    bool image;    // the file selected fits (else it is not an image at all)
};

void PrintTo(const ChooserCase& c, std::ostream* out)
{
    *out << c.name;
}

class AccessibleChooserTest : public AccessibleAnswerTest, public testing::WithParamInterface<ChooserCase> {};

TEST_P(AccessibleChooserTest, TheAnswerIsTakenAsWithThePointer)
{
    const ChooserCase& c = GetParam();
    const std::string path =
        c.image ? dir.write("good.fw", FITS_BOTH, XYZ) : dir.write("broken.fw", std::string(NOT_AN_IMAGE));
    const Log before = widget_states(*window);
    Gtk::FileChooserDialog* chooser = open_chooser(c.upgrade->widget(*w));
    ASSERT_NE(nullptr, chooser);
    ASSERT_TRUE(select(*chooser, path));
    Gtk::Button* button = answer_button(*chooser, c.response);
    ASSERT_NE(nullptr, button);

    click_accessibly(*button);
    EXPECT_TRUE(wait_disposed(chooser));
    if (c.response != Gtk::RESPONSE_OK) {
        EXPECT_TRUE(message_dialogs().empty());
        expect_unchanged(before);
        return;
    }
    if (!c.image) {
        expect_unchanged(before);
        dismiss(expect_error(NOT_VALID), false);
        return;
    }
    // The procedure runs to its end.
    ASSERT_TRUE(run_until([&] { return !w->programming_all() && port_idle(); }, WALK_GUARD_S));
    EXPECT_TRUE(message_dialogs().empty());
    if (c.upgrade == &SELF_UPGRADE) {
        EXPECT_EQ(std::optional<Bytes>("xyz"), fw.interface_memory().read(0x102, 3));
    } else {
        expect_written(0, XYZ);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AccessibleChooserTest,
    testing::Values(ChooserCase{"DeviceUpgradeCancel", &DEVICE_UPGRADE, Gtk::RESPONSE_CANCEL, true},
                    ChooserCase{"DeviceUpgradeOpen", &DEVICE_UPGRADE, Gtk::RESPONSE_OK, true},
                    ChooserCase{"DeviceUpgradeOpenNotAnImage", &DEVICE_UPGRADE, Gtk::RESPONSE_OK, false},
                    ChooserCase{"SelfUpgradeCancel", &SELF_UPGRADE, Gtk::RESPONSE_CANCEL, true},
                    ChooserCase{"SelfUpgradeOpen", &SELF_UPGRADE, Gtk::RESPONSE_OK, true},
                    ChooserCase{"SelfUpgradeOpenNotAnImage", &SELF_UPGRADE, Gtk::RESPONSE_OK, false},
                    ChooserCase{"UpgradeAllCancel", &UPGRADE_ALL, Gtk::RESPONSE_CANCEL, true},
                    ChooserCase{"UpgradeAllOpen", &UPGRADE_ALL, Gtk::RESPONSE_OK, true},
                    ChooserCase{"UpgradeAllOpenNotAnImage", &UPGRADE_ALL, Gtk::RESPONSE_OK, false}),
    [](const testing::TestParamInfo<ChooserCase>& info) { return std::string(info.param.name); });

} // namespace
