// The utility's one window: the port selector, the interface section, and the
// bus device section with its address selector, address change and upgrades.
//
// Every procedure is a chain of steps: a step issues one request to the port
// as its very last action and names the next step as the request's callback,
// which may run before the request call returns.
#ifndef VORLENZ_MAIN_WINDOW_H
#define VORLENZ_MAIN_WINDOW_H

#include "device_list.h"
#include "port.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/frame.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/spinbutton.h>
#include <gtkmm/table.h>
#include <gtkmm/window.h>

class MainWindow : public Gtk::Window {
public:
    MainWindow();

private:
    // The window test harness; nothing else reaches inside.
    friend class MainWindowProbe;

    void update_ports();

    // Interface identification on the selected port.
    void port_changed();
    void port_changed_2();
    void port_changed_3();
    void port_changed_4();
    void port_changed_5();

    // Bus device identification at the address that `addr` shows, and the scan.
    void addr_changed();
    void addr_changed_2(unsigned char address);
    void addr_changed_2a(unsigned char address);
    void addr_changed_2b(unsigned char address);
    void addr_changed_2c(unsigned char address);
    void addr_changed_2d(unsigned char address);
    void addr_changed_2e(unsigned char address);
    void addr_changed_3(unsigned char address);
    void addr_changed_4(unsigned char address);
    void addr_changed_5(unsigned char address);
    void scan_left();
    void scan_right();
    void scan_left_2();
    void scan_right_2();

    DeviceList device_list;
    Port port_dev;

    Gtk::VBox vbox;
    Gtk::HBox port_box;
    Gtk::Label port_label;
    Gtk::ComboBoxText port;

    Gtk::Table cid_table;
    Gtk::Label cid_desc_label;
    Gtk::Label cid_desc;
    Gtk::Label cid_serial_label;
    Gtk::Label cid_serial;
    Gtk::Button program_self;
    Gtk::ProgressBar program_self_progress;

    Gtk::Frame frame;
    Gtk::HBox frame_label;
    Gtk::Button addr_left;
    Gtk::SpinButton addr;
    Gtk::Button addr_right;
    Gtk::Table table;
    Gtk::Label desc_label;
    Gtk::Label desc;
    Gtk::Label serial_label;
    Gtk::Label serial;
    Gtk::Button change_addr;
    Gtk::Label new_addr_label;
    Gtk::HBox new_addr_box;
    Gtk::SpinButton new_addr;
    Gtk::Button new_addr_ok;
    Gtk::Button new_addr_cancel;
    Gtk::HBox program_box;
    Gtk::Button program_dev;
    Gtk::ProgressBar program_dev_progress;
    Gtk::Button program_all;
    Gtk::ProgressBar program_all_progress;

    sigc::connection port_changed_conn;
    sigc::connection addr_changed_conn;

    unsigned int total_length;
    unsigned int retry_count;
    bool have_description;
    bool in_download_mode;
    bool programming_all;
    bool scanning_right;
    bool scanning_left;
    bool have_device;
    bool have_child;
    bool is_bus;
};

#endif
