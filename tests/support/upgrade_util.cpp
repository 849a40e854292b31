/*
 * Support for the upgrade tests: closing a window through a synthesized delete event, a pre-order
 * dump of every widget's visible state, and a fixture that drives one device upgrade. put_device
 * places a simulated device and gets it identified. upgrade then clicks the button, confirms an
 * image in the chooser and waits for the end, splitting the bus transcript where the progress bar
 * hid into the download and what followed. The expect_ checks compare that Run, the window and the
 * simulated loader memory with what the run should have left.
 */
#include "upgrade_util.h"

#include <gtk/gtk.h>

#include <cstdint>
#include <sstream>

void close_window(Gtk::Window& window)
{
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    // The window is referenced because gdk_event_free drops the event's window reference.
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window.gobj()))));
    event->any.send_event = TRUE;
    // The event is dispatched synchronously, through the same delete-event handling that a close
    // button press reaches.
    gtk_main_do_event(event);
    gdk_event_free(event);
}

namespace {

// gtk_container_forall also visits internal children, so composite widgets show their parts;
// booleans print as 0 or 1.
void add_state(GtkWidget* widget, gpointer out_p)
{
    Log& out = *static_cast<Log*>(out_p);
    std::ostringstream line;
    line << G_OBJECT_TYPE_NAME(widget) << " shown " << gtk_widget_get_visible(widget) << " sensitive "
         << gtk_widget_get_sensitive(widget);
    if (GTK_IS_LABEL(widget))
        line << " text \"" << gtk_label_get_text(GTK_LABEL(widget)) << '"';
    if (GTK_IS_ENTRY(widget))
        line << " entry \"" << gtk_entry_get_text(GTK_ENTRY(widget)) << '"';
    if (GTK_IS_PROGRESS_BAR(widget))
        line << " fraction " << gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(widget));
    // The line is added before the children are walked, so each widget comes before its subtree.
    out.push_back(line.str());
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), add_state, out_p);
}

} // namespace

Log widget_states(Gtk::Window& window)
{
    Log out;
    add_state(GTK_WIDGET(window.gobj()), &out);
    return out;
}

Log dialog_texts()
{
    Log out;
    for (Gtk::MessageDialog* dialog : message_dialogs())
        out.push_back(dialog_text(*dialog));
    return out;
}

// fw is a reference member, so it can only be bound here, to the interface that add_interface
// returns.
UpgradeTest::UpgradeTest() : fw(add_interface()) {}

void UpgradeTest::put_device(unsigned char address, const sim::DeviceModel& model)
{
    fw.set_speed(address, 0);
    fw.add_device(address, model);
    // When addr already shows this address, addr_changed is called directly so the new model is
    // identified, and settle must succeed before the test goes on.
    if (w->addr().get_value_as_int() != address) {
        select_address(address);
    } else {
        w->addr_changed();
        ASSERT_TRUE(settle());
    }
}

UpgradeTest::Run UpgradeTest::upgrade(const std::vector<FwSection>& sections,
                                      const std::vector<std::string>& patterns)
{
    Run run;
    // The counter gives each run its own file: image0.fw, then image1.fw.
    const std::string path = dir.write("image" + std::to_string(images++) + ".fw", patterns, sections);
    // No chooser may be left from earlier, so the one found after the click belongs to this run.
    EXPECT_TRUE(file_choosers().empty());
    // The transcript is cleared so that its indexes count from this run's first exchange.
    fw.interface().clear_transcript();
    // Both ends hide the bar before anything else goes out on the bus.
    std::size_t end = SIZE_MAX;
    // end records how many exchanges the transcript held when the bar hid; SIZE_MAX means it never
    // hid.
    sigc::connection on_end =
        w->program_dev_progress().signal_hide().connect([&] { end = fw.interface().transcript().size(); });
    sigc::connection on_fraction = w->program_dev_progress().property_fraction().signal_changed().connect([&] {
        Log now = log(fw);
        run.progress.push_back(
            Progress{w->program_dev_progress().get_fraction(), w->total_length(), now.empty() ? "" : now.back()});
    });
    // Both handlers are connected before the click so that the bar's first setting is recorded.
    w->program_dev().clicked();
    std::vector<Gtk::FileChooserDialog*> choosers = file_choosers();
    EXPECT_EQ(1u, choosers.size());
    // The wait happens only if exactly one chooser appeared and the file was chosen; otherwise
    // whatever happened so far is returned.
    if (choosers.size() == 1 && choose_file(*choosers[0], path)) {
        EXPECT_TRUE(run_until([&] { return w->program_dev().get_visible() && port_idle(); }));
    }
    // The handlers capture run and end by reference and must be gone before these locals are.
    on_end.disconnect();
    on_fraction.disconnect();
    std::vector<sim::Exchange> transcript = fw.interface().transcript();
    // A bar that never hid puts the whole transcript in download: with 12 exchanges and a hide at
    // 9, download gets 9 and after gets 3.
    if (end > transcript.size())
        end = transcript.size();
    run.download = sim::bus_log(std::vector<sim::Exchange>(transcript.begin(), transcript.begin() + end));
    run.after = sim::bus_log(std::vector<sim::Exchange>(transcript.begin() + end, transcript.end()));
    run.dialogs = dialog_texts();
    return run;
}

void UpgradeTest::expect_restored()
{
    for (Gtk::Widget* shown : std::vector<Gtk::Widget*>{&w->program_dev(), &w->program_self(), &w->program_all()})
        EXPECT_TRUE(shown->get_visible()) << G_OBJECT_TYPE_NAME(shown->gobj());
    EXPECT_FALSE(w->program_dev_progress().get_visible());
    EXPECT_FALSE(w->program_self_progress().get_visible());
    EXPECT_FALSE(w->program_all_progress().get_visible());
    EXPECT_TRUE(w->program_self().get_sensitive());
    EXPECT_TRUE(w->program_all().get_sensitive());
    EXPECT_TRUE(w->addr().get_sensitive());
    EXPECT_TRUE(w->port().get_sensitive());
    const int address = w->addr().get_value_as_int();
    // An arrow is sensitive only while the address can move its way: at 0 the left one is off, and
    // at 255 the right one is.
    EXPECT_EQ(address > 0, w->addr_left().get_sensitive());
    EXPECT_EQ(address < 255, w->addr_right().get_sensitive());
    // What the identification after the end found decides these.
    EXPECT_EQ(w->have_child(), w->change_addr().get_sensitive());
    EXPECT_EQ(w->have_child(), w->program_dev().get_sensitive());
    EXPECT_FALSE(w->programming_all());
    EXPECT_FALSE(w->scanning_left());
    EXPECT_FALSE(w->scanning_right());
}

void UpgradeTest::expect_progress(const Run& run, unsigned int image_length, bool every_reply)
{
    // The bar keeps its fraction as a percentage: what it gives back may
    // differ from what it was given in the last bit.
    ASSERT_FALSE(run.progress.empty()) << "the start sets the bar";
    // The first entry is the start setting the bar to zero, so later checks begin at index 1.
    EXPECT_EQ(0.0, run.progress[0].fraction);
    std::size_t writes = 0;
    for (const std::string& line : run.download)
        if (line.find(": 08") != std::string::npos)
            ++writes;
    // Every write data reply sets the bar, a failed one too, except the one
    // that ends the upgrade.
    const bool ended_on_write =
        !run.dialogs.empty() && !run.download.empty() && run.download.back().find(": 08") != std::string::npos;
    if (every_reply) {
        EXPECT_EQ(writes - (ended_on_write ? 1 : 0), run.progress.size() - 1);
    } else {
        // At most the retry budget besides the replies seen.
        EXPECT_LE(run.progress.size() - 1, writes + 4);
    }
    double last = 0.0;
    for (std::size_t i = 1; i < run.progress.size(); ++i) {
        const Progress& p = run.progress[i];
        SCOPED_TRACE("bar set for the " + std::to_string(i) + ". time, after " + p.after);
        if (every_reply) {
            EXPECT_NE(std::string::npos, p.after.find(": 08")) << "set only after a write data reply";
        }
        EXPECT_GE(p.fraction, last);
        EXPECT_LE(p.fraction, 1.0);
        // The fraction must equal count over size, e.g. 256 of 1024 bytes gives 0.25.
        EXPECT_DOUBLE_EQ(static_cast<double>(p.total_length) / static_cast<double>(image_length), p.fraction);
        last = p.fraction;
    }
    EXPECT_EQ(last, w->program_dev_progress().get_fraction()) << "nothing else moves the bar";
    // An empty image is kept from dividing by zero; its bar must stay at 0.
    if (image_length > 0) {
        EXPECT_DOUBLE_EQ(static_cast<double>(w->total_length()) / static_cast<double>(image_length), last);
    } else {
        EXPECT_EQ(0.0, last);
    }
    EXPECT_LE(w->total_length(), image_length);
}

void UpgradeTest::expect_written(unsigned char address, const std::vector<FwSection>& sections)
{
    sim::LoaderMemory memory = fw.memory(address);
    for (const FwSection& s : sections) {
        // An empty optional fails the assertion, reported as a section not fully written.
        std::optional<std::string> held = memory.read(s.address, s.data.size());
        ASSERT_TRUE(held.has_value()) << "section at " << s.address << " not all written";
        EXPECT_BYTES(s.data, *held);
    }
}

void UpgradeTest::answer_dialogs()
{
    for (Gtk::MessageDialog* dialog : message_dialogs())
        answer(*dialog, Gtk::RESPONSE_OK);
}
