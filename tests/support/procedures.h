// The window's procedures as a user runs them (clicks, the chooser, the
// dialogs), one entry each, and what each of their ends must leave in the
// window.  The hostile bus and the unplug-at-every-step tests drive them;
// adding a procedure is one entry in ProcedureTest::procedures().
#ifndef VORLENZ_PROCEDURES_H
#define VORLENZ_PROCEDURES_H

#include "fw_image.h"
#include "gui_util.h"
#include "hostile.h"

#include <giomm/volumemonitor.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Small images for the upgrades, their sections drawn from a seed; the
// device's and the interface's carry the same sections.
struct UpgradeImages {
    explicit UpgradeImages(uint64_t seed);
    std::vector<FwSection> sections;
    unsigned total() const;

    FwImageDir dir;
    std::string device;        // fits any description
    std::string device_strict; // fits "Vorlenz Device..."
    std::string iface;         // fits any description
    std::string iface_strict;  // fits "Vorlenz Bus Interface..."
    std::string broken;        // not an image
};

// One run of a procedure: the user's choices, and what was seen while it ran.
struct ProcedureRun {
    std::string procedure;
    int addr_before = 0;
    // The user's choices; set before the start, they are taken as they are.
    int target = -1; // the address typed in
    std::string image;
    // What the chosen file leads to, as the window's state at the click says.
    enum class Expect { Nothing, Download, Mismatch, Invalid };
    Expect expect = Expect::Nothing;
    bool cancelled = false;        // the address change's row closed with Cancel
    bool interface_loader = false; // the download goes to the interface itself
    bool replugged = false;        // the user unplugged the interface and plugged it back
    // While it runs, the user does something else this many times (moves
    // the address, clicks an arrow, opens the address row, a second OK, ...).
    unsigned interjections = 0;
    bool interjected = false;
    bool bar_seen = false;
    bool over_the_top = false;     // a bar or the byte count went past the image
    std::vector<std::string> dialogs;
    std::vector<sim::Exchange> transcript;
};

class ProcedureTest;

struct Procedure {
    std::string name;
    // The user's action; false where its control is not there to use.
    std::function<bool(ProcedureTest&, ProcedureRun&)> start;
    // The window once the procedure has ended and its dialogs are answered.
    std::function<void(ProcedureTest&, const ProcedureRun&)> check;
};

// Descriptors that the default main context polls: one per watch.
int main_loop_watches();
// This process's descriptors and what they are, one a line.
std::string open_fds_listing();

class ProcedureTest : public WindowTest {
public:
    static const std::vector<Procedure>& procedures();
    static const Procedure& procedure(const std::string& name);

protected:
    // The bus every run starts from: a device at 0, one in its loader at 1,
    // one that fits no strict image at 2, one left at another speed at 3.
    void build_bus(uint64_t image_seed);
    // Puts the bus back as build_bus made it (devices moved or left in
    // their loaders come back), without a replug.
    void restore_bus();
    // Descriptor and watch counts of the idle window, to compare against.
    void take_baselines();

    // Starts the procedure, drives the window until it has ended, answers
    // its dialogs and checks the end.  False where it could not start.
    bool run(const Procedure& p, ProcedureRun& r);
    // Runs the main loop until the window is idle.  With `patience` set the
    // user unplugs a silent interface (no exchange for that many turns of
    // the loop, or a procedure past `max_exchanges`) and plugs it back.
    bool drive(ProcedureRun& r);
    // The user pulls the interface out, waits for the port list to follow,
    // and plugs it back (a power cycle: its own loader is left); its
    // identification is under way on return.
    void replug(ProcedureRun* r);
    bool wait_for_ports(const std::vector<std::string>& want);
    // One of the things a user may do while a procedure runs, picked from
    // the controls usable now; false where none is.
    bool interject();

    // A control the user can use: shown and sensitive with its parents.
    static bool usable(Gtk::Widget& widget);
    // Opens the chooser with `button` and picks `path` in it.
    bool choose_with(Gtk::Button& button, const std::string& path);
    // Whether the image at `path` fits `label`'s text, as the window tests it.
    bool fits(const std::string& path, Gtk::Label& label);

    // What every idle window shows, whatever ended last.
    void expect_idle_window();
    // No dialog, chooser, descriptor or watch left over.
    void expect_nothing_left();
    // Every write data command carried bytes of one section from an offset
    // inside it, as many as a chunk takes there.
    void expect_writes_within_sections(const ProcedureRun& r);
    // A working identification: the interface and the device at 0 as built.
    void expect_working_identification();

    sim::BusFirmware* fw = nullptr;
    std::unique_ptr<UpgradeImages> images;
    sim::Prng user{1};
    // A self-upgrade leaves the bus section locked until the next identification.
    bool bus_locked = false;
    // The address row has been open since the device's upgrade button last
    // followed the identification.
    bool row_left_behind = false;
    // The interface's exchanges so far (for the user's patience).
    std::function<unsigned long()> exchange_count;
    unsigned patience = 0;
    unsigned long max_exchanges = 0;
    unsigned long replugs = 0;

    int fds_baseline = -1;
    int watches_baseline = -1;
    Glib::RefPtr<Gio::VolumeMonitor> volumes;
};

#endif
