// The window tests' one way into MainWindow: its widgets, its flags and its
// procedures' entry points, as the window's friend.
#ifndef VORLENZ_GUI_PROBE_H
#define VORLENZ_GUI_PROBE_H

#include "main_window.h"

// Exposes MainWindow's private widgets, flags, signal connections and handlers to tests, by
// reference to one window. It holds no state of its own and must not outlive that window.
class MainWindowProbe {
public:
    explicit MainWindowProbe(MainWindow& window) : w(window) {}

    MainWindow& window() { return w; }

    // Each accessor returns the window's own widget, so a test reads and drives the live widget
    // rather than a copy.
    Gtk::VBox& vbox() { return w.vbox; }
    Gtk::HBox& port_box() { return w.port_box; }
    Gtk::Label& port_label() { return w.port_label; }
    Gtk::ComboBoxText& port() { return w.port; }
    Gtk::Table& cid_table() { return w.cid_table; }
    Gtk::Label& cid_desc_label() { return w.cid_desc_label; }
    Gtk::Label& cid_desc() { return w.cid_desc; }
    Gtk::Label& cid_serial_label() { return w.cid_serial_label; }
    Gtk::Label& cid_serial() { return w.cid_serial; }
    Gtk::Button& program_self() { return w.program_self; }
    Gtk::ProgressBar& program_self_progress() { return w.program_self_progress; }
    Gtk::Frame& frame() { return w.frame; }
    Gtk::HBox& frame_label() { return w.frame_label; }
    Gtk::Button& addr_left() { return w.addr_left; }
    Gtk::SpinButton& addr() { return w.addr; }
    Gtk::Button& addr_right() { return w.addr_right; }
    Gtk::Table& table() { return w.table; }
    Gtk::Label& desc_label() { return w.desc_label; }
    Gtk::Label& desc() { return w.desc; }
    Gtk::Label& serial_label() { return w.serial_label; }
    Gtk::Label& serial() { return w.serial; }
    Gtk::Button& change_addr() { return w.change_addr; }
    Gtk::Label& new_addr_label() { return w.new_addr_label; }
    Gtk::HBox& new_addr_box() { return w.new_addr_box; }
    Gtk::SpinButton& new_addr() { return w.new_addr; }
    Gtk::Button& new_addr_ok() { return w.new_addr_ok; }
    Gtk::Button& new_addr_cancel() { return w.new_addr_cancel; }
    Gtk::HBox& program_box() { return w.program_box; }
    Gtk::Button& program_dev() { return w.program_dev; }
    Gtk::ProgressBar& program_dev_progress() { return w.program_dev_progress; }
    Gtk::Button& program_all() { return w.program_all; }
    Gtk::ProgressBar& program_all_progress() { return w.program_all_progress; }

    // Returned by reference so a test can block, unblock or disconnect the window's handlers for
    // port and address changes.
    sigc::connection& port_changed_conn() { return w.port_changed_conn; }
    sigc::connection& addr_changed_conn() { return w.addr_changed_conn; }

    // Each getter reads the window's flag or counter at the moment of the call.
    unsigned int total_length() const { return w.total_length; }
    unsigned int retry_count() const { return w.retry_count; }
    bool have_description() const { return w.have_description; }
    bool in_download_mode() const { return w.in_download_mode; }
    bool programming_all() const { return w.programming_all; }
    bool scanning_right() const { return w.scanning_right; }
    bool scanning_left() const { return w.scanning_left; }
    bool have_device() const { return w.have_device; }
    bool have_child() const { return w.have_child; }
    bool is_bus() const { return w.is_bus; }

    // These assign the field directly, without running any window procedure, so a test can put the
    // window in a state before calling one of the entry points below.
    void set_in_download_mode(bool on) { w.in_download_mode = on; }
    void set_have_description(bool on) { w.have_description = on; }
    void set_total_length(unsigned int n) { w.total_length = n; }
    void set_retry_count(unsigned int n) { w.retry_count = n; }

    // Calls the window's private procedures directly, with no widget change to trigger them.
    void update_ports() { w.update_ports(); }
    void port_changed() { w.port_changed(); }
    void addr_changed() { w.addr_changed(); }
    // A chooser's answer as its handler gets it, also one the toolkit would
    // not let through.
    void program_self_2(int response, Gtk::FileChooserDialog* dialog) { w.program_self_2(response, dialog); }
    // As with program_self_2, the response and dialog pointer are passed straight through, so a
    // test chooses both.
    void program_dev_2(int response, Gtk::FileChooserDialog* dialog) { w.program_dev_2(response, dialog); }
    void program_all_2(int response, Gtk::FileChooserDialog* dialog) { w.program_all_2(response, dialog); }

private:
    // A reference, so the probe cannot be reseated to another window, and it dangles if the window
    // is destroyed first.
    MainWindow& w;
};

#endif
