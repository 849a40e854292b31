// What the upgrade tests share: answering a chooser and closing a window as a
// user does, the window's state as a user sees it, and one device upgrade
// driven from the "Upgrade Device" button with a record of what the window
// and the bus did until it ended.
#ifndef VORLENZ_UPGRADE_UTIL_H
#define VORLENZ_UPGRADE_UTIL_H

#include "fw_image.h"
#include "gui_util.h"

#include <gtkmm/filechooserdialog.h>
#include <gtkmm/window.h>

#include <string>
#include <vector>

using Log = std::vector<std::string>;

// What the window manager sends when the close button of `window` is pressed.
void close_window(Gtk::Window& window);

// Every widget in the window's tree, internal ones included, one line each:
// its type, whether it is shown and sensitive, and its text or fraction.
Log widget_states(Gtk::Window& window);

// The texts of the message dialogs that are up.
Log dialog_texts();

// The device upgrade of the device at `addr`, as a user starts it.
class UpgradeTest : public WindowTest {
protected:
    // When the bar was set: its fraction, the window's count, and the last
    // command on the bus by then.
    struct Progress {
        double fraction;
        unsigned int total_length;
        std::string after;
    };
    struct Run {
        Log download;                // from the chooser's Open to the end
        Log after;                   // from the end on: the identification
        std::vector<Progress> progress;
        Log dialogs;                 // message dialogs up once all has settled
    };

    UpgradeTest();

    // The bus device at `address` replaced by one of `model`, `addr` moved
    // there and the device identified.
    void put_device(unsigned char address, const sim::DeviceModel& model);
    // Confirms an image of `sections` in a new chooser of "Upgrade Device" and
    // waits until the upgrade has ended and the identification after it too.
    Run upgrade(const std::vector<FwSection>& sections,
                const std::vector<std::string>& patterns = {"Vorlenz Device"});

    // The window as both ends leave it, once the identification that they
    // start has run.
    void expect_restored();
    // The bar rose step by step, each step after a write data reply, and
    // stands where the count over the image's size puts it.  `every_reply`:
    // each write data reply in the transcript set it, and nothing else did
    // (a write data exchange that failed before it reached the interface is
    // retried and sets the bar too, but leaves no trace on the bus).
    void expect_progress(const Run& run, unsigned int image_length, bool every_reply = true);
    // The device's loader holds every section.
    void expect_written(unsigned char address, const std::vector<FwSection>& sections);
    // Answers every message dialog with OK and waits until they have gone.
    void answer_dialogs();

    sim::BusFirmware& fw;
    FwImageDir dir;
    unsigned images = 0;
};

#endif
