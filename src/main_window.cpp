#include "main_window.h"

#include <gtkmm/adjustment.h>
#include <gtkmm/arrow.h>
#include <gtkmm/sizegroup.h>
#include <gtkmm/stock.h>
#include <gtk/gtk.h>
#include <libintl.h>

#include <algorithm>
#include <list>
#include <string>

namespace {

Gtk::Adjustment* address_adjustment()
{
    return Gtk::manage(new Gtk::Adjustment(0.0, 0.0, 255.0, 1.0, 10.0, 0.0));
}

// Hardware texts come in any length.  Up to this many characters a label
// shows the whole text; beyond, it is cut at the end, since a label as wide
// as a text of thousands would stretch the window past what the X server can
// allocate.  Characters, not widths: the toolkit's max-width-chars bounds an
// average glyph width, which cuts 64 wide glyphs and shows 100 narrow ones.
const Glib::ustring::size_type WHOLE_CHARS = 64;

bool cut(const Glib::ustring& text)
{
    return text.bytes() > WHOLE_CHARS && text.size() > WHOLE_CHARS;
}

// Pango units of the label's text up to the bound, in the label's font now.
int bounded_width(Gtk::Label& label)
{
    Glib::RefPtr<Pango::Layout> layout = label.create_pango_layout(label.get_text().substr(0, WHOLE_CHARS));
    Pango::Rectangle ink, logical;
    layout->get_extents(ink, logical);
    return logical.get_width();
}

// An ellipsizing label asks for three characters; this one for its text up
// to the bound.  Every change of text or font asks again.
void request_bounded_width(Gtk::Requisition* requisition, Gtk::Label* label)
{
    int xpad = 0, ypad = 0;
    label->get_padding(xpad, ypad);
    requisition->width = 2 * xpad + PANGO_PIXELS_CEIL(bounded_width(*label));
}

// The toolkit ellipsizes only a text wider than the room the label has; a
// text beyond the bound is cut however much room the window gives it.  A
// layout narrower than the whole text always ellipsizes, also where the
// glyphs past the bound take no width.
void cut_beyond_bound(Gtk::Allocation& allocation, Gtk::Label* label)
{
    if (!cut(label->get_text()))
        return;
    Glib::RefPtr<Pango::Layout> layout = label->get_layout();
    layout->set_width(-1);
    Pango::Rectangle ink, whole;
    layout->get_extents(ink, whole);
    int xpad = 0, ypad = 0;
    label->get_padding(xpad, ypad);
    const int room = (allocation.get_width() - 2 * xpad) * PANGO_SCALE;
    layout->set_width(std::max(0, std::min({room, bounded_width(*label), whole.get_width() - 1})));
}

// A cut text is shown whole in the tooltip; a whole one has none.
void follow_text(Gtk::Label* label)
{
    const Glib::ustring text = label->get_text();
    if (cut(text))
        label->set_tooltip_text(text);
    else
        gtk_widget_set_tooltip_text(GTK_WIDGET(label->gobj()), nullptr);
}

void show_hardware_text(Gtk::Label& label)
{
    label.set_ellipsize(Pango::ELLIPSIZE_END);
    label.signal_size_request().connect(sigc::bind(sigc::ptr_fun(&request_bounded_width), &label));
    label.signal_size_allocate().connect(sigc::bind(sigc::ptr_fun(&cut_beyond_bound), &label));
    label.property_label().signal_changed().connect(sigc::bind(sigc::ptr_fun(&follow_text), &label));
    follow_text(&label);
}

} // namespace

MainWindow::MainWindow()
    : Glib::ObjectBase("MainWindow"),
      Gtk::Window(Gtk::WINDOW_TOPLEVEL),
      device_list(),
      port_dev(),
      vbox(false, 4),
      port_box(false, 4),
      port_label(gettext("Port:")),
      port(),
      cid_table(2, 2, false),
      cid_desc_label(gettext("Description:")),
      cid_desc(gettext("No Device")),
      cid_serial_label(gettext("Serial Nr:")),
      cid_serial(gettext("No Device")),
      program_self(gettext("Upgrade Device")),
      program_self_progress(),
      frame(),
      frame_label(false, 0),
      addr_left(),
      addr(*address_adjustment(), 0.0, 0),
      addr_right(),
      table(4, 2, false),
      desc_label(gettext("Description:")),
      desc(gettext("No Device")),
      serial_label(gettext("Serial Nr:")),
      serial(gettext("No Device")),
      change_addr(gettext("Change Address")),
      new_addr_label(gettext("Address:")),
      new_addr_box(false, 4),
      new_addr(*address_adjustment(), 0.0, 0),
      new_addr_ok(Gtk::Stock::OK),
      new_addr_cancel(Gtk::Stock::CANCEL),
      program_box(true, 4),
      program_dev(gettext("Upgrade Device")),
      program_dev_progress(),
      program_all(gettext("Upgrade All")),
      program_all_progress(),
      port_changed_conn(),
      addr_changed_conn(),
      total_length(0),
      retry_count(0),
      have_description(false),
      in_download_mode(false),
      programming_all(false),
      scanning_right(false),
      scanning_left(false),
      have_device(false),
      have_child(false),
      is_bus(false),
      interface_identifications(0)
{
    set_title(gettext("Vorlenz Utility Program"));
    set_border_width(4);
    add(vbox);

    vbox.pack_start(port_box, false, true, 0);
    vbox.pack_start(cid_table, false, true, 0);
    vbox.pack_start(program_self, false, true, 0);
    vbox.pack_start(program_self_progress, false, true, 0);
    vbox.pack_start(frame, false, true, 0);

    port_box.pack_start(port_label, false, true, 0);
    port_box.pack_start(port, true, true, 0);

    cid_table.set_row_spacings(4);
    cid_table.set_col_spacings(4);
    cid_desc_label.set_alignment(1.0, 0.5);
    cid_desc.set_alignment(0.0, 0.5);
    cid_serial_label.set_alignment(1.0, 0.5);
    cid_serial.set_alignment(0.0, 0.5);
    // The label keeps the whole text, which the upgrades match against.
    for (Gtk::Label* text : {&cid_desc, &cid_serial, &desc, &serial})
        show_hardware_text(*text);
    cid_table.attach(cid_desc_label, 0, 1, 0, 1, Gtk::FILL, Gtk::FILL, 0, 0);
    cid_table.attach(cid_desc, 1, 2, 0, 1, Gtk::EXPAND | Gtk::FILL, Gtk::FILL, 0, 0);
    cid_table.attach(cid_serial_label, 0, 1, 1, 2, Gtk::FILL, Gtk::FILL, 0, 0);
    cid_table.attach(cid_serial, 1, 2, 1, 2, Gtk::EXPAND | Gtk::FILL, Gtk::FILL, 0, 0);

    frame.set_label_widget(frame_label);
    frame.set_label_align(0.5, 0.5);
    frame.add(table);

    addr_left.add(*Gtk::manage(new Gtk::Arrow(Gtk::ARROW_LEFT, Gtk::SHADOW_NONE)));
    addr_left.set_relief(Gtk::RELIEF_NONE);
    addr_left.set_can_focus(false);
    addr_right.add(*Gtk::manage(new Gtk::Arrow(Gtk::ARROW_RIGHT, Gtk::SHADOW_NONE)));
    addr_right.set_relief(Gtk::RELIEF_NONE);
    addr_right.set_can_focus(false);
    frame_label.pack_start(addr_left, false, true, 0);
    frame_label.pack_start(addr, false, true, 0);
    frame_label.pack_start(addr_right, false, true, 0);

    table.set_row_spacings(4);
    table.set_col_spacings(4);
    table.set_border_width(4);
    desc_label.set_alignment(1.0, 0.5);
    desc.set_alignment(0.0, 0.5);
    serial_label.set_alignment(1.0, 0.5);
    serial.set_alignment(0.0, 0.5);
    new_addr_label.set_alignment(1.0, 0.5);
    table.attach(desc_label, 0, 1, 0, 1, Gtk::FILL, Gtk::FILL, 0, 0);
    table.attach(desc, 1, 2, 0, 1, Gtk::EXPAND | Gtk::FILL, Gtk::FILL, 0, 0);
    table.attach(serial_label, 0, 1, 1, 2, Gtk::FILL, Gtk::FILL, 0, 0);
    table.attach(serial, 1, 2, 1, 2, Gtk::EXPAND | Gtk::FILL, Gtk::FILL, 0, 0);
    // Row 2 holds either the button or the address edit row.
    table.attach(change_addr, 0, 2, 2, 3, Gtk::EXPAND | Gtk::FILL, Gtk::FILL, 0, 0);
    table.attach(new_addr_label, 0, 1, 2, 3, Gtk::FILL, Gtk::FILL, 0, 0);
    table.attach(new_addr_box, 1, 2, 2, 3, Gtk::EXPAND | Gtk::FILL, Gtk::FILL, 0, 0);
    table.attach(program_box, 0, 2, 3, 4, Gtk::EXPAND | Gtk::FILL, Gtk::FILL, 0, 0);

    new_addr_box.pack_start(new_addr, true, true, 0);
    new_addr_box.pack_start(new_addr_ok, false, true, 0);
    new_addr_box.pack_start(new_addr_cancel, false, true, 0);

    program_box.pack_start(program_dev, true, true, 0);
    program_box.pack_start(program_dev_progress, true, true, 0);
    program_box.pack_start(program_all, true, true, 0);
    program_box.pack_start(program_all_progress, true, true, 0);

    // Shown by the procedures, never by show_all.
    program_self_progress.set_no_show_all(true);
    program_dev_progress.set_no_show_all(true);
    program_all_progress.set_no_show_all(true);
    new_addr_label.set_no_show_all(true);
    new_addr_box.set_no_show_all(true);

    // A progress bar takes its button's height; change_addr that of the OK
    // and Cancel buttons that replace it.  The widgets hold the groups.
    Glib::RefPtr<Gtk::SizeGroup> vgroup = Gtk::SizeGroup::create(Gtk::SIZE_GROUP_VERTICAL);
    vgroup->add_widget(program_self_progress);
    vgroup->add_widget(program_dev_progress);
    vgroup->add_widget(program_self);
    vgroup->add_widget(program_dev);
    vgroup->add_widget(program_all);
    vgroup->add_widget(new_addr_ok);
    vgroup->add_widget(new_addr_cancel);
    vgroup->add_widget(change_addr);
    Glib::RefPtr<Gtk::SizeGroup> new_addr_hgroup = Gtk::SizeGroup::create(Gtk::SIZE_GROUP_HORIZONTAL);
    new_addr_hgroup->add_widget(new_addr_ok);
    new_addr_hgroup->add_widget(new_addr_cancel);

    device_list.devices_changed.connect(sigc::mem_fun(*this, &MainWindow::update_ports));
    port_changed_conn = port.signal_changed().connect(sigc::mem_fun(*this, &MainWindow::port_changed));
    program_self.signal_clicked().connect(sigc::mem_fun(*this, &MainWindow::program_self_1));
    addr_changed_conn = addr.signal_value_changed().connect(sigc::mem_fun(*this, &MainWindow::addr_changed));
    addr_left.signal_clicked().connect(sigc::mem_fun(*this, &MainWindow::scan_left));
    addr_right.signal_clicked().connect(sigc::mem_fun(*this, &MainWindow::scan_right));
    change_addr.signal_clicked().connect(sigc::mem_fun(*this, &MainWindow::begin_new_addr));
    new_addr_ok.signal_clicked().connect(sigc::mem_fun(*this, &MainWindow::set_new_addr));
    new_addr_cancel.signal_clicked().connect(sigc::mem_fun(*this, &MainWindow::cancel_new_addr));
    program_dev.signal_clicked().connect(sigc::mem_fun(*this, &MainWindow::program_dev_1));
    program_all.signal_clicked().connect(sigc::mem_fun(*this, &MainWindow::program_all_1));

    update_ports();
    port_changed();
    // With a bus interface known, the interface identification has already
    // identified the device at address 0 in its last step, or is still
    // waiting for its description or serial number and will: a request now
    // would end the one it waits for.
    if (!(have_device && is_bus))
        addr_changed();
}

void MainWindow::update_ports()
{
    port_changed_conn.block();
    Glib::ustring old_port = port.get_active_text();
    port.remove_all();
    std::list<std::string> ports = device_list.get_devices();
    if (!ports.empty()) {
        for (const std::string& name : ports)
            port.append(name);
        int active = 0;
        int index = 0;
        for (const std::string& name : ports) {
            if (name == old_port.raw()) {
                active = index;
                break;
            }
            ++index;
        }
        port.set_active(active);
    }
    port_changed_conn.unblock();
    if (port.get_active_text() != old_port)
        port_changed();
}
