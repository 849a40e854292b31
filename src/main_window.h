// The utility's one window: the port selector, the interface section, and the
// bus device section with its address selector, address change and upgrades.
//
// Every procedure is a chain of steps: a step issues one request to the port
// as its very last action and names the next step as the request's callback,
// which may run before the request call returns.
#ifndef VORLENZ_MAIN_WINDOW_H
#define VORLENZ_MAIN_WINDOW_H

#include "device_list.h"
#include "fw_file.h"
#include "port.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/filechooserdialog.h>
#include <gtkmm/frame.h>
#include <gtkmm/label.h>
#include <gtkmm/messagedialog.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/spinbutton.h>
#include <gtkmm/table.h>
#include <gtkmm/window.h>

#include <cstdint>

class MainWindow : public Gtk::Window {
public:
    MainWindow();

private:
    // The window test harness; nothing else reaches inside.
    friend class MainWindowProbe;

    // main_window.cpp: construction, layout and the port list.
    void update_ports();

    // main_window_identify.cpp: interface identification on the selected port.
    void port_changed();
    void port_changed_2();
    void port_changed_3();
    void port_changed_4();
    void port_changed_5();

    // main_window_identify.cpp: bus device identification at the address that
    // `addr` shows, and the scan.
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

    // main_window_address.cpp: address change.
    void begin_new_addr();
    void cancel_new_addr();
    void set_new_addr();
    void set_new_addr_2(unsigned char new_address);

    // main_window_upgrade.cpp: file selection, its dialogs, and the device upgrade.
    void program_dev_1();
    void program_self_1();
    void program_all_1();
    void program_dev_2(int response, Gtk::FileChooserDialog* dialog);
    void program_dev_2a(FWFile* file);
    void program_dev_2b(FWFile* file);
    void program_dev_2c(FWFile* file);
    void program_dev_2d(FWFile* file, unsigned char speed);
    void program_dev_3(FWFile* file);
    void program_dev_4(FWFile* file);
    void program_dev_5(FWFile* file, FWFile::iterator iter);
    void program_dev_6(FWFile* file, FWFile::iterator iter, unsigned int index);
    void program_dev_7(FWFile* file, FWFile::iterator iter);
    void program_dev_8(FWFile* file);
    void program_dev_9(FWFile* file);
    void program_dev_10(FWFile* file);
    void program_dev_11(FWFile* file);
    void program_dev_12(int response, Gtk::MessageDialog* dialog);
    void program_self_12(int response, Gtk::MessageDialog* dialog);

    // main_window_self_upgrade.cpp: the interface's own upgrade.
    void program_self_2(int response, Gtk::FileChooserDialog* dialog);
    void program_self_3(FWFile* file);
    void program_self_4(FWFile* file);
    void program_self_5(FWFile* file, FWFile::iterator iter);
    void program_self_6(FWFile* file, FWFile::iterator iter, unsigned int index);
    void program_self_7(FWFile* file, FWFile::iterator iter);
    void program_self_8(FWFile* file);
    void program_self_9(FWFile* file);
    void program_self_10(FWFile* file);
    void program_self_11(FWFile* file);

    // main_window_upgrade_all.cpp: Upgrade All.
    void program_all_2(int response, Gtk::FileChooserDialog* dialog);
    void program_all_3(uint32_t address, FWFile* file);
    void program_all_4(unsigned char address, FWFile* file);
    void program_all_5(unsigned char address, FWFile* file);
    void program_all_6(unsigned char address, FWFile* file);
    void program_all_7(unsigned char address, FWFile* file);
    void program_all_8(unsigned char address, FWFile* file);
    void program_all_9(unsigned char address, FWFile* file);
    void program_all_10(unsigned char address, FWFile* file);
    void program_all_11(unsigned char address, FWFile* file);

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
    // Interface identifications under way, from port_changed to their last
    // step.  A count: a new one ends the one before it, whose last step then
    // runs inside the new one's first request.
    unsigned int interface_identifications;
};

#endif
