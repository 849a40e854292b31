/*
 * Runs the window's procedures the way a simulated user would and checks what each end leaves.
 * build_bus makes the interface and the seeded images and calls restore_bus; take_baselines needs
 * both, and it records the idle descriptor and watch counts that expect_nothing_left compares
 * against. run calls a procedure's start, turns the main loop through drive, which may interject
 * random clicks or replug a silent interface, answers the dialogs, then calls the procedure's
 * check and the shared end checks. The user Prng picks addresses, images and interjections, so a
 * given seed replays a run.
 */
#include "procedures.h"

#include "fw_file.h"

#include <giomm/volumemonitor.h>

#include <glib.h>

#include <algorithm>
#include <stdexcept>

namespace {

const char* const NO_DEVICE = "No Device";
const char* const UPGRADE_FAILED = "Upgrade Failed";
const char* const NOT_VALID = "Not a valid firmware upgrade";
const char* const MISMATCH = "Firmware upgrade doesn't match device";

// Far beyond any procedure's length; only a hang gets there.
const gint64 HANG_GUARD_US = 600 * G_USEC_PER_SEC;

// Does nothing and stays installed; drive adds it every 50 ms so the blocking
// g_main_context_iteration returns at least that often, and the hang guard and patience counters
// are checked even when nothing else wakes the loop.
gboolean keep_awake(gpointer)
{
    return G_SOURCE_CONTINUE;
}

// Address 1 starts in its loader, 2 carries a description other than the one the strict images
// name, and 3 has its own serial; 0 and any other address keep DeviceModel's defaults.
sim::DeviceModel device_at(unsigned char addr)
{
    sim::DeviceModel model;
    switch (addr) {
    case 1:
        model.in_loader = true;
        model.serial = sim::Bytes("VD-000002");
        break;
    case 2:
        model.description = sim::Bytes("Other Device");
        model.serial = sim::Bytes("OD-000003");
        break;
    case 3:
        model.serial = sim::Bytes("VD-000004");
        break;
    default:
        break;
    }
    return model;
}

const unsigned char DEVICES = 4;
const unsigned char SLOW_DEVICE = 3; // the interface holds another speed for it
const unsigned char SLOW_SPEED = 5;

// The user types an address near the devices.
int pick_address(sim::Prng& user, int not_this)
{
    // Redraws until the value differs from not_this, so -1 accepts the first draw, and the current
    // address is never picked again.
    int target;
    do
        target = static_cast<int>(user.below(6));
    while (target == not_this);
    return target;
}

// Which image a user picks for an upgrade: mostly one that fits anything.
std::string pick_image(sim::Prng& user, const std::string& any, const std::string& strict,
                       const std::string& broken)
{
    // A k under 7 gives any, 7 and 8 give strict, and anything from 9 up gives broken.
    const unsigned k = user.below(10);
    return k < 7 ? any : k < 9 ? strict : broken;
}

} // namespace

// ---------------------------------------------------------------- images

UpgradeImages::UpgradeImages(uint64_t seed)
{
    sim::Prng r(seed);
    // Edge lengths: empty and tiny sections, and sizes just around the 128-byte chunk that
    // expect_writes_within_sections checks, and around twice that.
    static const unsigned lengths[] = {0, 1, 2, 126, 127, 128, 129, 255, 256, 257};
    const unsigned n = r.between(1, 3);
    for (unsigned i = 0; i < n; ++i) {
        const unsigned k = r.below(12);
        // Draws of 10 and 11 fall outside the table and take a random length instead.
        const unsigned length = k < 10 ? lengths[k] : r.between(3, 300);
        // Each section's address is 0x1000 times its position plus the draw from below(0x100),
        // e.g. the second section starts at 0x2000 plus that draw.
        sections.push_back({0x1000ull * (i + 1) + r.below(0x100), r.bytes(length)});
    }
    // All four real images carry the same sections and differ only in the description they match;
    // broken.fw is written from a plain string instead of sections.
    device = dir.write("device.fw", {".*"}, sections);
    device_strict = dir.write("device-strict.fw", {"Vorlenz Device"}, sections);
    iface = dir.write("interface.fw", {".*"}, sections);
    iface_strict = dir.write("interface-strict.fw", {"Vorlenz Bus Interface"}, sections);
    broken = dir.write("broken.fw", std::string("Vorlenz"));
}

unsigned UpgradeImages::total() const
{
    // The sum of every section's data size; drive marks a run over the top when the window's byte
    // count passes it.
    unsigned n = 0;
    for (const FwSection& s : sections)
        n += static_cast<unsigned>(s.data.size());
    return n;
}

std::string open_fds_listing()
{
    std::string out;
    // Gives an empty listing where /proc/self/fd cannot be opened; each entry becomes "name ->
    // target", with "?" where the link cannot be read.
    GDir* dir = g_dir_open("/proc/self/fd", 0, nullptr);
    if (!dir)
        return out;
    while (const char* name = g_dir_read_name(dir)) {
        const std::string path = std::string("/proc/self/fd/") + name;
        gchar* target = g_file_read_link(path.c_str(), nullptr);
        out += std::string(name) + " -> " + (target ? target : "?") + "\n";
        g_free(target);
    }
    g_dir_close(dir);
    return out;
}

int main_loop_watches()
{
    GMainContext* ctx = g_main_context_default();
    // g_main_context_query needs the context's owner; returns -1 where the context cannot be
    // acquired, and a baseline of -1 turns the watch check off.
    if (!g_main_context_acquire(ctx))
        return -1;
    // Every source's descriptors, whatever its priority.
    GPollFD fds[256];
    gint timeout = 0;
    // G_MAXINT as the priority lets every source's descriptors in; the count returned is the
    // number needed, even past the 256 slots filled.
    const gint n = g_main_context_query(ctx, G_MAXINT, &timeout, fds, 256);
    g_main_context_release(ctx);
    return n;
}

// ---------------------------------------------------------------- the harness

void ProcedureTest::build_bus(uint64_t image_seed)
{
    fw = &add_interface();
    images = std::make_unique<UpgradeImages>(image_seed);
    // restore_bus also resets the interface, so the first run starts from the same bus as every
    // restore.
    restore_bus();
}

void ProcedureTest::restore_bus()
{
    // Every one of the 256 addresses loses any other speed, and addresses from DEVICES up lose any
    // device an address change may have moved there.
    for (unsigned a = 0; a < 256; ++a) {
        fw->set_speed(static_cast<unsigned char>(a), 0);
        if (a >= DEVICES && fw->device(static_cast<unsigned char>(a)))
            fw->remove_device(static_cast<unsigned char>(a));
    }
    // Adding each of 0 to 3 again is what brings back devices moved away or left in their loader.
    for (unsigned char a = 0; a < DEVICES; ++a)
        fw->add_device(a, device_at(a));
    // Comes after the loop, so the speed cleared above comes back for device 3 alone.
    fw->set_speed(SLOW_DEVICE, SLOW_SPEED);
    fw->set_interface(sim::InterfaceModel());
    fw->reset_interface();
}

void ProcedureTest::take_baselines()
{
    // An ASSERT failure returns from here early and leaves both baselines at -1, which turns their
    // comparisons off in expect_nothing_left.
    ASSERT_TRUE(settle());
    // The chooser once opened and cancelled: the toolkit keeps its one file
    // monitor (an inotify descriptor) for the rest of the process.  Its
    // volume monitor watches the mount table while anyone holds it, and a
    // closed chooser lets it go some time later: held here, it stays.
    volumes = Gio::VolumeMonitor::get();
    ASSERT_TRUE(usable(w->program_self()));
    w->program_self().clicked();
    std::vector<Gtk::FileChooserDialog*> choosers = file_choosers();
    ASSERT_EQ(choosers.size(), 1u);
    choosers[0]->set_filename(images->broken);
    // Cancel waits until the chooser itself reports the broken file, so the chooser has gone as
    // far as a real pick before the counts are taken.
    ASSERT_TRUE(run_until([&] {
        Glib::RefPtr<Gio::File> file = choosers[0]->get_file();
        return file && file->get_path() == images->broken;
    }));
    ASSERT_TRUE(answer(*choosers[0], Gtk::RESPONSE_CANCEL));
    ASSERT_TRUE(file_choosers().empty());
    // Counts are taken only once the interface sees the port closed, so a port the window still
    // holds is not taken for idle.
    ASSERT_TRUE(run_until([&] { return fw->interface().open_fds() == 0; }));
    fds_baseline = count_open_fds();
    watches_baseline = main_loop_watches();
}

bool ProcedureTest::usable(Gtk::Widget& widget)
{
    return widget.get_mapped() && widget.is_sensitive();
}

bool ProcedureTest::choose_with(Gtk::Button& button, const std::string& path)
{
    button.clicked();
    std::vector<Gtk::FileChooserDialog*> choosers = file_choosers();
    // None means the click opened nothing, and two or more mean one was left from an earlier run;
    // both fail before picking.
    if (choosers.size() != 1) {
        ADD_FAILURE() << "choosers open after the click: " << choosers.size();
        return false;
    }
    return choose_file(*choosers[0], path);
}

bool ProcedureTest::fits(const std::string& path, Gtk::Label& label)
{
    // Makes the same FWFile check the window makes, against the label's text at the moment of the
    // click.
    FWFile file(Gio::File::create_for_path(path));
    return file.match(label.get_text().raw());
}

bool ProcedureTest::wait_for_ports(const std::vector<std::string>& want)
{
    // Also waits for port_idle, so a list that already matches while a procedure still runs is not
    // enough.
    return run_until([&] { return entries(w->port()) == want && port_idle(); }, 120.0);
}

void ProcedureTest::replug(ProcedureRun* r)
{
    sim::SimInterface iface = fw->interface();
    iface.unplug();
    ++replugs;
    if (r)
        r->replugged = true;
    // The list must empty before the plug, or the stale entry would satisfy the wait below at
    // once.
    EXPECT_TRUE(wait_for_ports({})) << "the port list keeps an interface that has gone";
    fw->reset_interface();
    iface.plug();
    // Its identification runs from here (and may unplug it again).
    const std::vector<std::string> listed = {iface.node()};
    EXPECT_TRUE(run_until([&] { return entries(w->port()) == listed || !iface.plugged(); }, 120.0))
        << "the port list misses the interface plugged back";
    // The identification the plug starts ends the lock a self-upgrade left.
    bus_locked = false;
}

bool ProcedureTest::drive(ProcedureRun& r)
{
    guint tick = g_timeout_add(50, keep_awake, nullptr);
    const gint64 deadline = g_get_monotonic_time() + HANG_GUARD_US;
    // exchange_count is only called with patience set, so it may stay empty when patience is zero.
    unsigned long last = patience ? exchange_count() : 0;
    unsigned long budget_from = last;
    unsigned quiet = 0;
    // Zero means no interjection is scheduled; the countdown is then never reached.
    unsigned next_interjection = r.interjections ? user.between(1, 30) : 0;
    bool ok = true;
    while (!port_idle()) {
        if (g_get_monotonic_time() > deadline) {
            ADD_FAILURE() << r.procedure << ": hang guard, the window never came to rest";
            ok = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
        for (Gtk::ProgressBar* bar :
             {&w->program_self_progress(), &w->program_dev_progress(), &w->program_all_progress()}) {
            if (bar->get_visible())
                r.bar_seen = true;
            if (bar->get_fraction() > 1.0)
                r.over_the_top = true;
        }
        // e.g. sections of 128 and 129 bytes make 257, so a byte count of 258 is flagged.
        if (w->total_length() > images->total())
            r.over_the_top = true;
        // Noted here because expect_idle_window lets program_dev disagree with the device only
        // after the row has been open.
        if (w->new_addr_box().get_visible())
            row_left_behind = true;
        // Counted in turns of the loop, so that a seed replays.
        if (r.interjections && --next_interjection == 0) {
            // interject() comes first so it still runs when r.interjected is already true.
            r.interjected = interject() || r.interjected;
            --r.interjections;
            next_interjection = user.between(1, 30);
        }
        if (!patience)
            continue;
        const unsigned long n = exchange_count();
        if (n != last) {
            last = n;
            quiet = 0;
        } else {
            ++quiet;
        }
        // The user gives up on an interface that has stopped answering, or
        // on a procedure that goes on for ever, as a user would: the plug.
        if (quiet > patience || n - budget_from > max_exchanges) {
            replug(&r);
            last = budget_from = exchange_count();
            quiet = 0;
        }
    }
    g_source_remove(tick);
    return ok;
}

bool ProcedureTest::interject()
{
    // A modal dialog takes every click until it is answered.
    if (!message_dialogs().empty())
        return false;
    std::vector<std::function<void()>> actions;
    MainWindowProbe& p = *w;
    if (usable(p.addr()))
        actions.push_back([&] { p.addr().set_value(pick_address(user, p.addr().get_value_as_int())); });
    for (Gtk::Button* button :
         {&p.addr_left(), &p.addr_right(), &p.change_addr(), &p.new_addr_ok(), &p.new_addr_cancel()}) {
        if (usable(*button))
            actions.push_back([button] { button->clicked(); });
    }
    if (usable(p.new_addr()))
        actions.push_back([&] { p.new_addr().set_value(pick_address(user, -1)); });
    if (actions.empty())
        return false;
    // Exactly one of the usable actions runs, picked by index from the user Prng.
    actions[user.below(static_cast<unsigned>(actions.size()))]();
    if (p.new_addr_box().get_visible())
        row_left_behind = true;
    return true;
}

bool ProcedureTest::run(const Procedure& p, ProcedureRun& r)
{
    r.procedure = p.name;
    // Taken before start, with the transcript cleared, so the check sees only this run's starting
    // address and exchanges.
    r.addr_before = w->addr().get_value_as_int();
    fw->interface().clear_transcript();
    // Returns false where the control is unusable or the chooser did not open; nothing is driven
    // or checked then.
    if (!p.start(*this, r))
        return false;
    drive(r);
    // A user who opened the address row on the way closes it.
    if (r.interjected && usable(w->new_addr_cancel())) {
        // Set before Cancel, since closing the row may leave program_dev out of step with the
        // device.
        row_left_behind = true;
        w->new_addr_cancel().clicked();
        drive(r);
    }
    // Texts are kept in the order message_dialogs gives them, and check_dialogs compares the whole
    // list.
    for (Gtk::MessageDialog* dialog : message_dialogs()) {
        r.dialogs.push_back(dialog_text(*dialog));
        answer(*dialog, Gtk::RESPONSE_OK);
    }
    r.transcript = fw->interface().transcript();
    {
        // Every failure in this block names the procedure; the procedure's own check runs before
        // the shared ones.
        SCOPED_TRACE(p.name);
        p.check(*this, r);
        EXPECT_FALSE(r.over_the_top) << "a progress bar or the byte count went past the image";
        expect_writes_within_sections(r);
        expect_nothing_left();
    }
    return true;
}

// ---------------------------------------------------------------- what ends leave

void ProcedureTest::expect_idle_window()
{
    MainWindowProbe& p = *w;
    EXPECT_FALSE(p.programming_all());
    EXPECT_FALSE(p.scanning_left());
    EXPECT_FALSE(p.scanning_right());
    // Every bar hidden, every upgrade button back.
    EXPECT_TRUE(p.program_self().get_visible());
    EXPECT_TRUE(p.program_dev().get_visible());
    EXPECT_TRUE(p.program_all().get_visible());
    EXPECT_FALSE(p.program_self_progress().get_visible());
    EXPECT_FALSE(p.program_dev_progress().get_visible());
    EXPECT_FALSE(p.program_all_progress().get_visible());
    // The address edit row closed.
    EXPECT_FALSE(p.new_addr_label().get_visible());
    EXPECT_FALSE(p.new_addr_box().get_visible());
    EXPECT_TRUE(p.change_addr().get_visible());
    EXPECT_TRUE(p.port().get_sensitive());
    EXPECT_TRUE(p.addr().get_sensitive());
    // The interface section follows the identification.
    EXPECT_EQ(p.program_self().get_sensitive(), p.have_device());
    EXPECT_EQ(p.cid_table().get_sensitive(), p.have_device());
    if (!p.have_device()) {
        EXPECT_EQ(p.cid_desc().get_text(), NO_DEVICE);
        EXPECT_EQ(p.cid_serial().get_text(), NO_DEVICE);
        EXPECT_FALSE(p.is_bus());
    }
    // A self-upgrade's lock keeps the bus frame and Upgrade All insensitive even with a bus
    // identified.
    const bool bus = p.have_device() && p.is_bus() && !bus_locked;
    EXPECT_EQ(p.frame().get_sensitive(), bus);
    EXPECT_EQ(p.program_all().get_sensitive(), bus);
    // The device section follows the last identification at `addr`.
    const int a = p.addr().get_value_as_int();
    // e.g. at address 0 the left arrow is insensitive and the right one sensitive; at 255 it is
    // the other way round.
    EXPECT_EQ(p.addr_left().get_sensitive(), a > 0) << "address " << a;
    EXPECT_EQ(p.addr_right().get_sensitive(), a < 255) << "address " << a;
    const bool child = p.have_child();
    const std::vector<std::pair<Gtk::Widget*, const char*>> section = {
        {&p.desc_label(), "desc_label"}, {&p.desc(), "desc"},     {&p.serial_label(), "serial_label"},
        {&p.serial(), "serial"},         {&p.change_addr(), "change_addr"}};
    for (const auto& widget : section)
        EXPECT_EQ(widget.first->get_sensitive(), child) << widget.second << " at address " << a;
    // Leaving the address row makes the device's upgrade button sensitive
    // whatever an identification that ran while it was open found; the
    // next identification sets it again.
    if (p.program_dev().get_sensitive() == child)
        row_left_behind = false;
    else
        EXPECT_TRUE(row_left_behind && !child) << "program_dev at address " << a;
    if (!child) {
        EXPECT_EQ(p.desc().get_text(), NO_DEVICE);
        EXPECT_EQ(p.serial().get_text(), NO_DEVICE);
    }
}

void ProcedureTest::expect_nothing_left()
{
    EXPECT_TRUE(message_dialogs().empty()) << "a dialog is still up after its answer";
    EXPECT_TRUE(file_choosers().empty()) << "a chooser is still open";
    // This is waited for, since the window may close the port some time after the last dialog.
    EXPECT_TRUE(run_until([&] { return fw->interface().open_fds() == 0; }, 20.0))
        << "the interface still sees the port open";
    if (fds_baseline >= 0) {
        EXPECT_TRUE(run_until([&] { return count_open_fds() == fds_baseline; }, 20.0))
            << "descriptors open: " << count_open_fds() << ", when idle before: " << fds_baseline << "\n"
            << open_fds_listing();
    }
    if (watches_baseline >= 0) {
        EXPECT_EQ(main_loop_watches(), watches_baseline) << "a watch is left in the main loop";
    }
}

void ProcedureTest::expect_writes_within_sections(const ProcedureRun& r)
{
    for (const sim::Exchange& x : r.transcript) {
        const std::string& c = x.command;
        std::string data;
        bool whole = true;
        // Only byte 0 is looked at here, and the data is the rest; whole stays true, so each such
        // write must fill its chunk.
        if (r.interface_loader) {
            // The interface's own loader: write data is a plain command.
            if (c.size() < 1 || c[0] != 0x08)
                continue;
            data = c.substr(1);
        } else {
            // The first chunk of a write data command to a device: 0B holds
            // all of it, 0A its first 125 data bytes.
            if (c.size() < 3 || (c[0] != 0x0A && c[0] != 0x0B) || c[2] != 0x08)
                continue;
            data = c.substr(3);
            whole = c[0] == 0x0B;
        }
        bool found = false;
        for (const FwSection& s : images->sections) {
            // Tries every offset of every section; empty data never enters the loop, so an empty
            // write fails.
            for (std::size_t o = 0; !found && o + data.size() <= s.data.size() && !data.empty(); ++o) {
                if (s.data.compare(o, data.size(), data) != 0)
                    continue;
                // n is what a chunk of at most 128 bytes takes from o to the section's end: a
                // whole write must equal it, and a first part must be shorter. E.g. a 129-byte
                // section at offset 0 gives n = 128, so a 0B of 128 bytes or an 0A carrying its
                // first 125 passes.
                const std::size_t n = std::min<std::size_t>(128, s.data.size() - o);
                found = whole ? n == data.size() : n > data.size();
            }
        }
        EXPECT_TRUE(found) << "write data of " << data.size() << " bytes that no section holds there: "
                           << hex(c.substr(0, 24)) << "...";
    }
}

void ProcedureTest::expect_working_identification()
{
    EXPECT_TRUE(w->have_device());
    EXPECT_TRUE(w->is_bus());
    EXPECT_EQ(w->cid_desc().get_text(), "Vorlenz Bus Interface");
    EXPECT_EQ(w->cid_serial().get_text(), "VBI-000001");
    EXPECT_EQ(w->addr().get_value_as_int(), 0);
    EXPECT_TRUE(w->have_child());
    EXPECT_EQ(w->desc().get_text(), "Vorlenz Device");
    EXPECT_EQ(w->serial().get_text(), "VD-000001");
}

// ---------------------------------------------------------------- the procedures

namespace {

// The dialogs a run raised, and whether it sent anything, as its file says.
void check_dialogs(const ProcedureRun& r)
{
    using V = std::vector<std::string>;
    // Nothing, the default, is kept by every procedure whose start does not set expect, and then
    // only the absence of dialogs is checked.
    switch (r.expect) {
    case ProcedureRun::Expect::Invalid:
        EXPECT_EQ(r.dialogs, V{NOT_VALID});
        EXPECT_TRUE(r.transcript.empty()) << "an unusable file sent something";
        break;
    case ProcedureRun::Expect::Mismatch:
        EXPECT_EQ(r.dialogs, V{MISMATCH});
        EXPECT_TRUE(r.transcript.empty()) << "a mismatching image sent something";
        break;
    case ProcedureRun::Expect::Download:
        // One end: the failure end's dialog, or none at all.
        EXPECT_TRUE(r.dialogs.empty() || r.dialogs == V{UPGRADE_FAILED}) << testing::PrintToString(r.dialogs);
        EXPECT_FALSE(r.transcript.empty()) << "a download that sent nothing";
        break;
    case ProcedureRun::Expect::Nothing:
        EXPECT_TRUE(r.dialogs.empty()) << testing::PrintToString(r.dialogs);
        break;
    }
}

} // namespace

const std::vector<Procedure>& ProcedureTest::procedures()
{
    // Built once, on the first call; procedure() looks entries up in it by name.
    static const std::vector<Procedure> list = {
        {"identification",
         // The user plugs the interface in.
         [](ProcedureTest& t, ProcedureRun&) {
             // nullptr keeps r.replugged false, so this plug alone still allows the address check
             // below.
             t.replug(nullptr);
             return true;
         },
         [](ProcedureTest& t, const ProcedureRun& r) {
             check_dialogs(r);
             EXPECT_EQ(entries(t.w->port()), std::vector<std::string>{t.fw->interface().node()});
             t.expect_idle_window();
             if (!r.replugged && !r.interjected) {
                 EXPECT_EQ(t.w->addr().get_value_as_int(), 0);
             }
         }},
        {"device identification",
         [](ProcedureTest& t, ProcedureRun& r) {
             if (!usable(t.w->addr()))
                 return false;
             // A target is drawn only when none was set before the start, and it is drawn away
             // from the current address.
             if (r.target < 0)
                 r.target = pick_address(t.user, t.w->addr().get_value_as_int());
             t.w->addr().set_value(r.target);
             return true;
         },
         [](ProcedureTest& t, const ProcedureRun& r) {
             check_dialogs(r);
             t.expect_idle_window();
             if (!r.replugged && !r.interjected) {
                 EXPECT_EQ(t.w->addr().get_value_as_int(), r.target);
             }
         }},
        {"scan right",
         [](ProcedureTest& t, ProcedureRun&) {
             if (!usable(t.w->addr_right()))
                 return false;
             t.w->addr_right().clicked();
             return true;
         },
         [](ProcedureTest& t, const ProcedureRun& r) {
             check_dialogs(r);
             t.expect_idle_window();
             if (!r.replugged && !r.interjected) {
                 const int a = t.w->addr().get_value_as_int();
                 EXPECT_GT(a, r.addr_before);
                 // A scan stops at a device or at the end.
                 EXPECT_TRUE(t.w->have_child() || a == 255) << "stopped at " << a;
             }
         }},
        {"scan left",
         [](ProcedureTest& t, ProcedureRun&) {
             if (!usable(t.w->addr_left()))
                 return false;
             t.w->addr_left().clicked();
             return true;
         },
         [](ProcedureTest& t, const ProcedureRun& r) {
             check_dialogs(r);
             t.expect_idle_window();
             if (!r.replugged && !r.interjected) {
                 const int a = t.w->addr().get_value_as_int();
                 EXPECT_LT(a, r.addr_before);
                 EXPECT_TRUE(t.w->have_child() || a == 0) << "stopped at " << a;
             }
         }},
        {"device upgrade",
         [](ProcedureTest& t, ProcedureRun& r) {
             if (!usable(t.w->program_dev()))
                 return false;
             if (r.image.empty())
                 r.image = pick_image(t.user, t.images->device, t.images->device_strict, t.images->broken);
             // The expectation follows the window at the click: a device with no description
             // counts as a mismatch, whatever the image.
             if (r.image == t.images->broken)
                 r.expect = ProcedureRun::Expect::Invalid;
             else if (!t.w->have_description() || !t.fits(r.image, t.w->desc()))
                 r.expect = ProcedureRun::Expect::Mismatch;
             else
                 r.expect = ProcedureRun::Expect::Download;
             return t.choose_with(t.w->program_dev(), r.image);
         },
         [](ProcedureTest& t, const ProcedureRun& r) {
             check_dialogs(r);
             t.expect_idle_window();
             // The address must stay put only on a download; the other ends are checked through
             // check_dialogs alone.
             if (!r.replugged && !r.interjected && r.expect == ProcedureRun::Expect::Download) {
                 EXPECT_EQ(t.w->addr().get_value_as_int(), r.addr_before);
             }
         }},
        {"self-upgrade",
         [](ProcedureTest& t, ProcedureRun& r) {
             if (!usable(t.w->program_self()))
                 return false;
             if (r.image.empty())
                 r.image = pick_image(t.user, t.images->iface, t.images->iface_strict, t.images->broken);
             if (r.image == t.images->broken)
                 r.expect = ProcedureRun::Expect::Invalid;
             else if (!t.fits(r.image, t.w->cid_desc()))
                 r.expect = ProcedureRun::Expect::Mismatch;
             else
                 r.expect = ProcedureRun::Expect::Download;
             // Makes expect_writes_within_sections read the writes in the interface loader's
             // one-byte form.
             r.interface_loader = true;
             return t.choose_with(t.w->program_self(), r.image);
         },
         [](ProcedureTest& t, const ProcedureRun& r) {
             check_dialogs(r);
             // Either end leaves the bus section and Upgrade All locked until
             // the interface is identified again.
             if (r.expect == ProcedureRun::Expect::Download && !r.replugged)
                 t.bus_locked = true;
             t.expect_idle_window();
         }},
        {"address change",
         [](ProcedureTest& t, ProcedureRun& r) {
             if (!usable(t.w->change_addr()))
                 return false;
             // A preset target also means no Cancel: only a drawn target can be cancelled.
             const bool chosen = r.target >= 0;
             t.w->change_addr().clicked();
             // The row is open, the rest of the section locked.
             EXPECT_TRUE(t.w->new_addr_box().get_visible());
             EXPECT_FALSE(t.w->change_addr().get_visible());
             EXPECT_FALSE(t.w->addr().get_sensitive());
             EXPECT_FALSE(t.w->port().get_sensitive());
             EXPECT_FALSE(t.w->program_dev().get_sensitive());
             if (!chosen)
                 r.target = pick_address(t.user, -1);
             t.w->new_addr().set_value(r.target);
             // Cancels on a draw of 0 from below(10), and only for a drawn target.
             if (!chosen && t.user.below(10) == 0) {
                 r.cancelled = true;
                 t.w->new_addr_cancel().clicked();
             } else {
                 t.w->new_addr_ok().clicked();
             }
             return true;
         },
         [](ProcedureTest& t, const ProcedureRun& r) {
             check_dialogs(r);
             t.expect_idle_window();
             if (!r.replugged && !r.interjected) {
                 const int a = t.w->addr().get_value_as_int();
                 if (r.cancelled) {
                     EXPECT_EQ(a, r.addr_before);
                     EXPECT_TRUE(r.transcript.empty()) << "Cancel sent something";
                 } else {
                     // Moved on success, where it was on failure.
                     EXPECT_TRUE(a == r.addr_before || a == r.target) << a;
                 }
             }
         }},
        {"Upgrade All",
         [](ProcedureTest& t, ProcedureRun& r) {
             if (!usable(t.w->program_all()))
                 return false;
             if (r.image.empty())
                 r.image = pick_image(t.user, t.images->device, t.images->device_strict, t.images->broken);
             // Upgrade All has no mismatch case: any image but the broken one is expected to
             // download.
             r.expect = r.image == t.images->broken ? ProcedureRun::Expect::Invalid : ProcedureRun::Expect::Download;
             return t.choose_with(t.w->program_all(), r.image);
         },
         [](ProcedureTest& t, const ProcedureRun& r) {
             check_dialogs(r);
             t.expect_idle_window();
             // The normal end: the walk over, the device at 0 identified.
             if (!r.replugged && !r.interjected && r.expect == ProcedureRun::Expect::Download &&
                 r.dialogs.empty()) {
                 EXPECT_EQ(t.w->addr().get_value_as_int(), 0);
             }
         }},
    };
    return list;
}

const Procedure& ProcedureTest::procedure(const std::string& name)
{
    for (const Procedure& p : procedures())
        if (p.name == name)
            return p;
    throw std::invalid_argument("no procedure " + name);
}
