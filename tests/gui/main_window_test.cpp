// The window as it is built and first shown, and the port list on hot-plug.
#include "gui_util.h"
#include "step_helpers.h"

#include <gtk/gtk.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/stock.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <ostream>

namespace {

int count(const std::vector<std::string>& log, const std::string& line)
{
    return static_cast<int>(std::count(log.begin(), log.end(), line));
}

struct Cell {
    const char* name;
    Gtk::Widget& widget;
    guint left, right, top, bottom;
    GtkAttachOptions x, y;
};

void expect_cell(Gtk::Table& table, const Cell& c)
{
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.widget.get_parent(), &table);
    guint left, right, top, bottom, x, y, xpad, ypad;
    gtk_container_child_get(GTK_CONTAINER(table.gobj()), GTK_WIDGET(c.widget.gobj()), "left-attach", &left,
                            "right-attach", &right, "top-attach", &top, "bottom-attach", &bottom, "x-options",
                            &x, "y-options", &y, "x-padding", &xpad, "y-padding", &ypad, nullptr);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(right, c.right);
    EXPECT_EQ(top, c.top);
    EXPECT_EQ(bottom, c.bottom);
    EXPECT_EQ(x, static_cast<guint>(c.x));
    EXPECT_EQ(y, static_cast<guint>(c.y));
    EXPECT_EQ(xpad, 0u);
    EXPECT_EQ(ypad, 0u);
}

// The children of a box in packing order, each with expand and fill.
void expect_box(Gtk::Box& box, std::vector<Gtk::Widget*> children, bool expand, bool fill)
{
    std::vector<Gtk::Widget*> actual;
    for (Gtk::Widget* child : box.get_children())
        actual.push_back(child);
    EXPECT_EQ(actual, children);
    for (Gtk::Widget* child : children) {
        gboolean e, f;
        guint padding;
        gtk_container_child_get(GTK_CONTAINER(box.gobj()), GTK_WIDGET(child->gobj()), "expand", &e, "fill", &f,
                                "padding", &padding, nullptr);
        EXPECT_EQ(static_cast<bool>(e), expand);
        EXPECT_EQ(static_cast<bool>(f), fill);
        EXPECT_EQ(padding, 0u);
    }
}

void expect_address_range(Gtk::SpinButton& spin)
{
    Gtk::Adjustment* adj = spin.get_adjustment();
    EXPECT_EQ(adj->get_value(), 0.0);
    EXPECT_EQ(adj->get_lower(), 0.0);
    EXPECT_EQ(adj->get_upper(), 255.0);
    EXPECT_EQ(adj->get_step_increment(), 1.0);
    EXPECT_EQ(adj->get_page_increment(), 10.0);
    EXPECT_EQ(adj->get_page_size(), 0.0);
    EXPECT_EQ(spin.get_digits(), 0u);
    spin.set_value(300);
    EXPECT_EQ(spin.get_value_as_int(), 255);
    spin.set_value(-4);
    EXPECT_EQ(spin.get_value_as_int(), 0);
}

class StartupTest : public WindowTest {
protected:
    // The state in which the window is first shown, whatever is attached,
    // before an interface has answered.
    void expect_shown_without_bus()
    {
        EXPECT_TRUE(w->port().get_sensitive());
        EXPECT_TRUE(w->addr().get_sensitive());
        EXPECT_FALSE(w->program_self().get_sensitive());
        EXPECT_FALSE(w->cid_table().get_sensitive());
        EXPECT_FALSE(w->frame().get_sensitive());
        EXPECT_FALSE(w->program_all().get_sensitive());
        // The insensitive frame takes the address selector in its label along.
        EXPECT_FALSE(w->addr().is_sensitive());
        EXPECT_FALSE(w->addr_right().is_sensitive());
        EXPECT_EQ(w->cid_desc().get_text(), "No Device");
        EXPECT_EQ(w->cid_serial().get_text(), "No Device");
        EXPECT_EQ(w->desc().get_text(), "No Device");
        EXPECT_EQ(w->serial().get_text(), "No Device");
        EXPECT_EQ(w->addr().get_value_as_int(), 0);
        EXPECT_FALSE(w->addr_left().get_sensitive());
        EXPECT_TRUE(w->addr_right().get_sensitive());
        for (Gtk::Widget* widget : std::vector<Gtk::Widget*>{&w->desc_label(), &w->desc(), &w->serial_label(),
                                                            &w->serial(), &w->change_addr(), &w->program_dev()})
            EXPECT_FALSE(widget->get_sensitive()) << widget->get_name();
        expect_hidden_marks();
    }

    void expect_hidden_marks()
    {
        for (Gtk::Widget* widget :
             std::vector<Gtk::Widget*>{&w->program_self_progress(), &w->program_dev_progress(),
                                       &w->program_all_progress(), &w->new_addr_label(), &w->new_addr_box(),
                                       &w->new_addr(), &w->new_addr_ok(), &w->new_addr_cancel()})
            EXPECT_FALSE(widget->get_visible()) << G_OBJECT_TYPE_NAME(widget->gobj());
        EXPECT_TRUE(w->change_addr().get_visible());
        EXPECT_TRUE(w->program_self().get_visible());
        EXPECT_TRUE(w->program_dev().get_visible());
        EXPECT_TRUE(w->program_all().get_visible());
        EXPECT_TRUE(w->frame().get_visible());
    }
};

TEST_F(StartupTest, WithoutInterfaceOnlyThePortSelectorIsUsable)
{
    open_window();
    ASSERT_TRUE(settle());

    EXPECT_TRUE(entries(w->port()).empty());
    EXPECT_EQ(w->port().get_active_row_number(), -1);
    EXPECT_EQ(w->port().get_active_text(), "");
    EXPECT_FALSE(w->have_device());
    EXPECT_FALSE(w->is_bus());
    EXPECT_FALSE(w->have_child());
    expect_shown_without_bus();
}

TEST_F(StartupTest, TheFirstPortIsIdentifiedOnceToItsEnd)
{
    // 1-10 sorts before 1-7: the second interface plugged is the first listed.
    sim::BusFirmware& second = add_interface("1-7", "ttyACM0");
    sim::BusFirmware& first = add_interface("1-10", "ttyACM1");
    first.add_device(0);
    sim::InterfaceModel model;
    model.description = sim::Bytes("First Interface");
    model.serial = sim::Bytes("FI-1");
    first.set_interface(model);
    // Both start-up identifications go out while the window is built; the
    // interface's late answer keeps the first in flight when the second comes.
    answer_late(first);
    open_window();
    answer_at_once(first);
    ASSERT_TRUE(settle());

    EXPECT_EQ(entries(w->port()), (std::vector<std::string>{first.interface().node(), second.interface().node()}));
    EXPECT_EQ(w->port().get_active_row_number(), 0);
    // The first identify was ended by the second before its reply: that
    // identification went no further.
    EXPECT_EQ(log(first), (std::vector<std::string>{"00", "00", "01", "02", "dev 00: 00", "dev 00: 01",
                                                   "dev 00: 02"}));
    EXPECT_TRUE(log(second).empty());
    EXPECT_EQ(w->cid_desc().get_text(), "First Interface");
    EXPECT_EQ(w->cid_serial().get_text(), "FI-1");
    EXPECT_EQ(w->desc().get_text(), "Vorlenz Device");
    EXPECT_EQ(w->serial().get_text(), "VD-000001");
    EXPECT_TRUE(w->frame().get_sensitive());
    EXPECT_TRUE(w->program_all().get_sensitive());
    EXPECT_TRUE(w->program_self().get_sensitive());
    EXPECT_TRUE(w->cid_table().get_sensitive());
    EXPECT_TRUE(w->program_dev().get_sensitive());
    EXPECT_TRUE(w->change_addr().get_sensitive());
    EXPECT_FALSE(w->addr_left().get_sensitive());
    EXPECT_TRUE(w->addr_right().is_sensitive());
    expect_hidden_marks();
}

TEST_F(StartupTest, AnInterfaceThatAnswersAtOnceIsShownWhole)
{
    // Every start-up call may find the previous one's chain done already:
    // none of them may cost the interface its answers.
    sim::BusFirmware& fw = add_interface();
    fw.add_device(0);
    open_window();
    ASSERT_TRUE(settle());

    EXPECT_EQ(w->cid_desc().get_text(), "Vorlenz Bus Interface");
    EXPECT_EQ(w->cid_serial().get_text(), "VBI-000001");
    EXPECT_EQ(w->desc().get_text(), "Vorlenz Device");
    EXPECT_EQ(w->serial().get_text(), "VD-000001");
    EXPECT_TRUE(w->frame().get_sensitive());
    EXPECT_TRUE(w->program_dev().get_sensitive());
    // Whatever the start-up calls overlapped, the last word on the wire is
    // a whole device identification at address 0.
    std::vector<std::string> wire = log(fw);
    ASSERT_GE(wire.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(wire.end() - 3, wire.end()),
              (std::vector<std::string>{"dev 00: 00", "dev 00: 01", "dev 00: 02"}));
}

// An interface that answers at once, but for one reply that waits: the
// start-up calls must leave the identification running there alone.
struct PendingCase {
    const char* name;
    unsigned char pending; // the interface command whose reply waits
};

void PrintTo(const PendingCase& c, std::ostream* os)
{
    *os << c.name;
}

class StartupPendingTest : public StartupTest, public testing::WithParamInterface<PendingCase> {};

TEST_P(StartupPendingTest, TheWindowShowsWhatTheInterfaceSent)
{
    sim::BusFirmware& fw = add_interface();
    fw.add_device(0);
    sim::SimInterface* line = &fw.interface();
    const unsigned char pending = GetParam().pending;
    line->set_command_rule([line, pending](const sim::Bytes& cmd) {
        // Nothing at the fall of DTR for the pending reply: the port waits
        // on the main loop for it.  Every other reply is there at once.
        sim::Faults faults;
        if (cmd.size() == 1 && static_cast<unsigned char>(cmd[0]) == pending) {
            faults.pieces = {0};
            faults.piece_gap_ms = 200;
        }
        line->set_faults(faults);
        if (cmd == sim::Bytes(1, '\x00'))
            return sim::Reply{sim::Bytes("BUS\0", 4)};
        if (cmd == sim::Bytes(1, '\x01'))
            return sim::Reply{sim::Bytes("Pending Interface")};
        if (cmd == sim::Bytes(1, '\x02'))
            return sim::Reply{sim::Bytes("PI-000003")};
        return sim::Reply{sim::Bytes(), true};
    });
    open_window();
    ASSERT_TRUE(settle());

    EXPECT_EQ(w->cid_desc().get_text(), "Pending Interface");
    EXPECT_EQ(w->cid_serial().get_text(), "PI-000003");
    EXPECT_TRUE(w->have_device());
    EXPECT_TRUE(w->is_bus());
    EXPECT_TRUE(w->frame().get_sensitive());
    EXPECT_TRUE(w->cid_table().get_sensitive());
    EXPECT_EQ(w->desc().get_text(), "Vorlenz Device");
    EXPECT_EQ(w->serial().get_text(), "VD-000001");
    EXPECT_TRUE(w->program_dev().get_sensitive());
    EXPECT_FALSE(w->addr_changed_conn().blocked());
    std::vector<std::string> wire = log(fw);
    ASSERT_GE(wire.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(wire.end() - 6, wire.end()),
              (std::vector<std::string>{"00", "01", "02", "dev 00: 00", "dev 00: 01", "dev 00: 02"}));
}

INSTANTIATE_TEST_SUITE_P(Replies, StartupPendingTest,
                         testing::Values(PendingCase{"identify", 0x00}, PendingCase{"description", 0x01},
                                         PendingCase{"serial_number", 0x02}),
                         [](const testing::TestParamInfo<PendingCase>& p) { return std::string(p.param.name); });

TEST_F(StartupTest, AnInterfaceThatIsNoBusLeavesTheDeviceSectionOff)
{
    sim::BusFirmware& fw = add_interface();
    sim::InterfaceModel model;
    model.identify = sim::Bytes("PWR\0", 4);
    fw.set_interface(model);
    open_window();
    ASSERT_TRUE(settle());

    EXPECT_EQ(log(fw), (std::vector<std::string>{"00", "01", "02", "00", "01", "02"}));
    EXPECT_TRUE(w->have_device());
    EXPECT_FALSE(w->is_bus());
    EXPECT_TRUE(w->program_self().get_sensitive());
    EXPECT_FALSE(w->frame().get_sensitive());
    EXPECT_EQ(w->desc().get_text(), "No Device");
}

TEST_F(StartupTest, Layout)
{
    open_window();
    ASSERT_TRUE(settle());
    MainWindow& win = w->window();

    EXPECT_STREQ(G_OBJECT_TYPE_NAME(win.gobj()), "gtkmm__CustomObject_MainWindow");
    EXPECT_TRUE(g_type_is_a(G_OBJECT_TYPE(win.gobj()), GTK_TYPE_WINDOW));
    EXPECT_NE(G_OBJECT_TYPE(win.gobj()), GTK_TYPE_WINDOW);
    EXPECT_EQ(win.get_title(), "Vorlenz Utility Program");
    EXPECT_EQ(win.get_border_width(), 4u);
    EXPECT_EQ(win.get_child(), &w->vbox());

    EXPECT_EQ(w->vbox().get_spacing(), 4);
    EXPECT_FALSE(w->vbox().get_homogeneous());
    expect_box(w->vbox(), {&w->port_box(), &w->cid_table(), &w->program_self(), &w->program_self_progress(),
                           &w->frame()},
               false, true);
    EXPECT_EQ(w->port_box().get_spacing(), 4);
    std::vector<Gtk::Widget*> port_row;
    for (Gtk::Widget* child : w->port_box().get_children())
        port_row.push_back(child);
    EXPECT_EQ(port_row, (std::vector<Gtk::Widget*>{&w->port_label(), &w->port()}));

    EXPECT_EQ(w->frame().get_label_widget(), &w->frame_label());
    EXPECT_EQ(w->frame().get_child(), &w->table());
    EXPECT_EQ(w->frame().get_label(), "");
    // Centred along the top edge, its middle on the frame's line.
    float label_x = -1, label_y = -1;
    w->frame().get_label_align(label_x, label_y);
    EXPECT_EQ(label_x, 0.5f);
    EXPECT_EQ(label_y, 0.5f);
    EXPECT_EQ(w->frame_label().get_spacing(), 0);
    expect_box(w->frame_label(), {&w->addr_left(), &w->addr(), &w->addr_right()}, false, true);
    EXPECT_EQ(w->new_addr_box().get_spacing(), 4);
    std::vector<Gtk::Widget*> edit_row;
    for (Gtk::Widget* child : w->new_addr_box().get_children())
        edit_row.push_back(child);
    EXPECT_EQ(edit_row, (std::vector<Gtk::Widget*>{&w->new_addr(), &w->new_addr_ok(), &w->new_addr_cancel()}));
    EXPECT_TRUE(w->program_box().get_homogeneous());
    EXPECT_EQ(w->program_box().get_spacing(), 4);
    expect_box(w->program_box(), {&w->program_dev(), &w->program_dev_progress(), &w->program_all(),
                                  &w->program_all_progress()},
               true, true);

    const GtkAttachOptions fill = GTK_FILL;
    const GtkAttachOptions wide = static_cast<GtkAttachOptions>(GTK_EXPAND | GTK_FILL);
    for (const Cell& c : {Cell{"cid_desc_label", w->cid_desc_label(), 0, 1, 0, 1, fill, fill},
                          Cell{"cid_desc", w->cid_desc(), 1, 2, 0, 1, wide, fill},
                          Cell{"cid_serial_label", w->cid_serial_label(), 0, 1, 1, 2, fill, fill},
                          Cell{"cid_serial", w->cid_serial(), 1, 2, 1, 2, wide, fill}})
        expect_cell(w->cid_table(), c);
    for (const Cell& c : {Cell{"desc_label", w->desc_label(), 0, 1, 0, 1, fill, fill},
                          Cell{"desc", w->desc(), 1, 2, 0, 1, wide, fill},
                          Cell{"serial_label", w->serial_label(), 0, 1, 1, 2, fill, fill},
                          Cell{"serial", w->serial(), 1, 2, 1, 2, wide, fill},
                          Cell{"change_addr", w->change_addr(), 0, 2, 2, 3, wide, fill},
                          Cell{"new_addr_label", w->new_addr_label(), 0, 1, 2, 3, fill, fill},
                          Cell{"new_addr_box", w->new_addr_box(), 1, 2, 2, 3, wide, fill},
                          Cell{"program_box", w->program_box(), 0, 2, 3, 4, wide, fill}})
        expect_cell(w->table(), c);
    EXPECT_EQ(w->table().get_border_width(), 4u);
    EXPECT_EQ(w->cid_table().get_border_width(), 0u);
    for (Gtk::Table* t : {&w->table(), &w->cid_table()}) {
        EXPECT_EQ(t->get_default_row_spacing(), 4u);
        EXPECT_EQ(t->get_default_col_spacing(), 4u);
        EXPECT_FALSE(t->get_homogeneous());
    }

    struct Text {
        const char* name;
        Gtk::Label& label;
        const char* text;
        float xalign;
        // Hardware texts are cut at the end beyond 64 characters.
        Pango::EllipsizeMode ellipsize;
    };
    const Pango::EllipsizeMode whole = Pango::ELLIPSIZE_NONE;
    const Pango::EllipsizeMode cut = Pango::ELLIPSIZE_END;
    for (const Text& t : {Text{"port_label", w->port_label(), "Port:", 0.5f, whole},
                          Text{"cid_desc_label", w->cid_desc_label(), "Description:", 1.0f, whole},
                          Text{"cid_serial_label", w->cid_serial_label(), "Serial Nr:", 1.0f, whole},
                          Text{"cid_desc", w->cid_desc(), "No Device", 0.0f, cut},
                          Text{"cid_serial", w->cid_serial(), "No Device", 0.0f, cut},
                          Text{"desc_label", w->desc_label(), "Description:", 1.0f, whole},
                          Text{"serial_label", w->serial_label(), "Serial Nr:", 1.0f, whole},
                          Text{"new_addr_label", w->new_addr_label(), "Address:", 1.0f, whole},
                          Text{"desc", w->desc(), "No Device", 0.0f, cut},
                          Text{"serial", w->serial(), "No Device", 0.0f, cut}}) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(t.label.get_text(), t.text);
        float x, y;
        t.label.get_alignment(x, y);
        EXPECT_EQ(x, t.xalign);
        EXPECT_EQ(y, 0.5f);
        EXPECT_FALSE(t.label.get_use_underline());
        EXPECT_EQ(t.label.get_ellipsize(), t.ellipsize);
        EXPECT_FALSE(t.label.get_has_tooltip());
    }
    EXPECT_EQ(w->program_self().get_label(), "Upgrade Device");
    EXPECT_EQ(w->program_dev().get_label(), "Upgrade Device");
    EXPECT_EQ(w->program_all().get_label(), "Upgrade All");
    EXPECT_EQ(w->change_addr().get_label(), "Change Address");
    EXPECT_TRUE(w->new_addr_ok().get_use_stock());
    EXPECT_EQ(w->new_addr_ok().get_label(), "gtk-ok");
    EXPECT_TRUE(w->new_addr_cancel().get_use_stock());
    EXPECT_EQ(w->new_addr_cancel().get_label(), "gtk-cancel");

    for (Gtk::Button* arrow : {&w->addr_left(), &w->addr_right()}) {
        EXPECT_FALSE(arrow->get_can_focus());
        EXPECT_EQ(arrow->get_relief(), Gtk::RELIEF_NONE);
        EXPECT_EQ(arrow->get_label(), "");
        ASSERT_TRUE(GTK_IS_ARROW(gtk_bin_get_child(GTK_BIN(arrow->gobj()))));
    }
    GtkArrowType type;
    GtkShadowType shadow;
    g_object_get(gtk_bin_get_child(GTK_BIN(w->addr_left().gobj())), "arrow-type", &type, "shadow-type", &shadow,
                 nullptr);
    EXPECT_EQ(type, GTK_ARROW_LEFT);
    EXPECT_EQ(shadow, GTK_SHADOW_NONE);
    g_object_get(gtk_bin_get_child(GTK_BIN(w->addr_right().gobj())), "arrow-type", &type, "shadow-type", &shadow,
                 nullptr);
    EXPECT_EQ(type, GTK_ARROW_RIGHT);
    EXPECT_EQ(shadow, GTK_SHADOW_NONE);
    EXPECT_TRUE(w->addr().get_can_focus());
    EXPECT_TRUE(w->change_addr().get_can_focus());

    // Size groups: a progress bar in place of its button has its height.
    GtkRequisition button, bar;
    gtk_widget_size_request(GTK_WIDGET(w->program_self().gobj()), &button);
    gtk_widget_size_request(GTK_WIDGET(w->program_self_progress().gobj()), &bar);
    EXPECT_EQ(bar.height, button.height);
    gtk_widget_size_request(GTK_WIDGET(w->new_addr_ok().gobj()), &button);
    gtk_widget_size_request(GTK_WIDGET(w->new_addr_cancel().gobj()), &bar);
    EXPECT_EQ(bar.width, button.width);

    // Every member of a size group takes the size of its largest member: a
    // request beyond every natural size, made on one member after the
    // other, shows exactly who follows.
    struct Member {
        const char* name;
        Gtk::Widget* widget;
    };
    struct Group {
        const char* name;
        bool vertical;
        std::vector<Member> members, others;
    };
    const Group groups[] = {
        {"vgroup", true,
         {{"program_self_progress", &w->program_self_progress()}, {"program_dev_progress", &w->program_dev_progress()},
          {"program_self", &w->program_self()}, {"program_dev", &w->program_dev()},
          {"program_all", &w->program_all()}, {"new_addr_ok", &w->new_addr_ok()},
          {"new_addr_cancel", &w->new_addr_cancel()}, {"change_addr", &w->change_addr()}},
         {{"program_all_progress", &w->program_all_progress()}, {"addr", &w->addr()}, {"new_addr", &w->new_addr()},
          {"port", &w->port()}, {"addr_left", &w->addr_left()}}},
        {"new_addr_hgroup", false,
         {{"new_addr_ok", &w->new_addr_ok()}, {"new_addr_cancel", &w->new_addr_cancel()}},
         {{"change_addr", &w->change_addr()}, {"program_dev", &w->program_dev()}, {"program_all", &w->program_all()},
          {"program_self", &w->program_self()}, {"new_addr", &w->new_addr()}}},
    };
    const int forced = 997;
    auto size_of = [](const Member& m, bool vertical) {
        GtkRequisition r;
        gtk_widget_size_request(GTK_WIDGET(m.widget->gobj()), &r);
        return vertical ? r.height : r.width;
    };
    for (const Group& g : groups) {
        for (const Member& forcing : g.members) {
            SCOPED_TRACE(testing::Message() << g.name << ", forced on " << forcing.name);
            // A group sizes itself by its visible members only.
            const bool was_visible = forcing.widget->get_visible();
            forcing.widget->show();
            if (g.vertical)
                forcing.widget->set_size_request(-1, forced);
            else
                forcing.widget->set_size_request(forced, -1);
            for (const Member& m : g.members)
                EXPECT_EQ(size_of(m, g.vertical), forced) << m.name;
            for (const Member& o : g.others)
                EXPECT_NE(size_of(o, g.vertical), forced) << o.name;
            forcing.widget->set_size_request(-1, -1);
            if (!was_visible)
                forcing.widget->hide();
        }
    }

    // The address spin button (last, as it moves the address).
    expect_address_range(w->new_addr());
    expect_address_range(w->addr());
}

// Hardware texts at the four labels of both sections.  Up to 64 characters a
// label shows the whole text and the window is as wide as that takes; beyond,
// the label is cut at the end where 64 characters would end, with the whole
// text in its tooltip, and the window is no wider than at 64 (a label as wide
// as a long text is wider than the X server allows a window or pixmap to be).
// The label's text stays whole whatever it shows: the upgrades match their
// images against it.
const std::size_t WHOLE_CHARS = 64;

const char* const ELLIPSIS = "\xE2\x80\xA6";

// A long text in a failure message: its length and how it starts.
std::string brief(const std::string& text)
{
    return std::to_string(g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size()))) + " characters: \"" +
           Glib::ustring(text).substr(0, 16).raw() + (text.size() > 16 ? "...\"" : "\"");
}

#define EXPECT_SAME_TEXT(expected, actual)                                                       \
    EXPECT_TRUE(std::string(expected) == std::string(actual))                                  \
        << "expected " << brief(expected) << "\n  actual " << brief(actual)

// What the label's layout draws: the text of its runs, and an ellipsis where
// the layout put one.
std::string shown(Gtk::Label& label)
{
    PangoLayout* layout = label.get_layout()->gobj();
    const char* text = pango_layout_get_text(layout);
    std::string out;
    for (int i = 0; i < pango_layout_get_line_count(layout); ++i)
        for (GSList* r = pango_layout_get_line_readonly(layout, i)->runs; r; r = r->next) {
            const PangoItem* item = static_cast<PangoLayoutRun*>(r->data)->item;
            if (item->analysis.flags & PANGO_ANALYSIS_FLAG_IS_ELLIPSIS)
                out += ELLIPSIS;
            else
                out.append(text + item->offset, static_cast<std::size_t>(item->length));
        }
    return out;
}

// The width in pixels of `text` on one line in the label's font.
int text_width(Gtk::Label& label, const Glib::ustring& text)
{
    int width = 0, height = 0;
    label.create_pango_layout(text)->get_pixel_size(width, height);
    return width;
}

int requested_width(Gtk::Widget& widget)
{
    GtkRequisition r;
    gtk_widget_size_request(GTK_WIDGET(widget.gobj()), &r);
    return r.width;
}

Gtk::Label* find_label(Gtk::Widget& widget)
{
    if (auto* label = dynamic_cast<Gtk::Label*>(&widget))
        return label;
    if (auto* container = dynamic_cast<Gtk::Container*>(&widget))
        for (Gtk::Widget* child : container->get_children())
            if (Gtk::Label* label = find_label(*child))
                return label;
    return nullptr;
}

// The label of the tooltip on the screen, if one is up.
Gtk::Label* tooltip_label()
{
    for (Gtk::Window* win : Gtk::Window::list_toplevels())
        if (win->get_name() == "gtk-tooltip" && win->get_mapped())
            return find_label(*win);
    return nullptr;
}

// The pointer where the user moves it, in screen pixels.
void move_pointer(int x, int y)
{
    gdk_display_warp_pointer(gdk_display_get_default(), gdk_screen_get_default(), x, y);
}

// The pointer in the middle of `widget`.
void point_at(Gtk::Widget& widget)
{
    int x = 0, y = 0;
    widget.get_window()->get_origin(x, y);
    const Gtk::Allocation a = widget.get_allocation();
    move_pointer(x + a.get_x() + a.get_width() / 2, y + a.get_y() + a.get_height() / 2);
}

// The screen's far corner, where no window of the tests reaches.
void point_away()
{
    move_pointer(gdk_screen_get_width(gdk_screen_get_default()) - 1,
                 gdk_screen_get_height(gdk_screen_get_default()) - 1);
}

// What the toolkit warns of while this lives (a critical ends the process
// before it comes here).
class ToolkitWarnings {
public:
    ToolkitWarnings()
    {
        const GLogLevelFlags levels = static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL);
        for (const char* domain : {"Gdk", "Gtk", "Pango", "GLib-GObject"})
            handlers.push_back({domain, g_log_set_handler(domain, levels, &ToolkitWarnings::keep, this)});
    }
    ~ToolkitWarnings()
    {
        for (const auto& handler : handlers)
            g_log_remove_handler(handler.first, handler.second);
    }
    ToolkitWarnings(const ToolkitWarnings&) = delete;
    ToolkitWarnings& operator=(const ToolkitWarnings&) = delete;

    const std::vector<std::string>& said() const { return messages; }

private:
    static void keep(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer self)
    {
        static_cast<ToolkitWarnings*>(self)->messages.push_back(std::string(domain) + ": " + message);
    }

    std::vector<std::pair<const char*, guint>> handlers;
    std::vector<std::string> messages;
};

// The label holds `text` as sent and asks for the width of its first 64
// characters.  A text up to 64 is shown whole without a tooltip; a longer one
// is shown cut at the end, before the 64th character, and whole in the
// tooltip.
void expect_hardware_text(Gtk::Label& label, const Glib::ustring& text)
{
    EXPECT_SAME_TEXT(text.raw(), label.get_text().raw());
    EXPECT_EQ(requested_width(label), text_width(label, text.substr(0, WHOLE_CHARS)));
    EXPECT_GE(label.get_allocation().get_width(), requested_width(label));
    const std::string seen = shown(label);
    if (text.size() <= WHOLE_CHARS) {
        EXPECT_FALSE(label.get_layout()->is_ellipsized());
        EXPECT_SAME_TEXT(text.raw(), seen);
        EXPECT_FALSE(label.get_has_tooltip());
        EXPECT_EQ(label.get_tooltip_text(), "");
    } else {
        EXPECT_TRUE(label.get_layout()->is_ellipsized());
        const std::size_t ellipsis = std::strlen(ELLIPSIS);
        ASSERT_TRUE(seen.size() >= ellipsis && seen.compare(seen.size() - ellipsis, ellipsis, ELLIPSIS) == 0)
            << "shown: " << brief(seen);
        const Glib::ustring kept = seen.substr(0, seen.size() - ellipsis);
        EXPECT_LT(kept.size(), WHOLE_CHARS);
        EXPECT_SAME_TEXT(text.substr(0, kept.size()).raw(), kept.raw());
        EXPECT_TRUE(label.get_has_tooltip());
        EXPECT_SAME_TEXT(text.raw(), label.get_tooltip_text().raw());
    }
}

class HardwareTextTest : public WindowTest {
protected:
    // ASCII, no zero byte: shown as sent.
    static std::string text_of(std::size_t n, char first)
    {
        std::string t;
        for (std::size_t i = 0; i < n; ++i)
            t += i % 8 == 7 ? ' ' : static_cast<char>(first + i % 10);
        return t;
    }

    void show_texts(sim::BusFirmware& fw, unsigned char address, std::size_t n)
    {
        sim::InterfaceModel iface;
        iface.description = sim::Bytes(text_of(n, 'a'));
        iface.serial = sim::Bytes(text_of(n, 'A'));
        fw.set_interface(iface);
        sim::DeviceModel dev;
        dev.description = sim::Bytes(text_of(n, 'k'));
        dev.serial = sim::Bytes(text_of(n, 'K'));
        fw.add_device(address, dev);
    }

    void expect_interface_texts(std::size_t n)
    {
        SCOPED_TRACE("interface");
        expect_hardware_text(w->cid_desc(), text_of(n, 'a'));
        expect_hardware_text(w->cid_serial(), text_of(n, 'A'));
    }

    void expect_device_texts(std::size_t n)
    {
        SCOPED_TRACE("device");
        expect_hardware_text(w->desc(), text_of(n, 'k'));
        expect_hardware_text(w->serial(), text_of(n, 'K'));
    }

    // Runs the main loop until every chain under way has ended and the window
    // has the size it asks for: the X server answers a resize in its own time,
    // and only then does the toolkit lay the labels out in the new size.
    bool settle_layout()
    {
        return run_until([this] {
            if (!port_idle())
                return false;
            GtkWidget* win = GTK_WIDGET(window->gobj());
            GtkRequisition r;
            gtk_widget_size_request(win, &r);
            return GTK_WINDOW(win)->configure_request_count == 0 && win->allocation.width >= r.width &&
                   win->allocation.height >= r.height;
        });
    }

    // Moves `addr` as the user does and waits for the identification and the
    // window's layout.
    void select(int address)
    {
        select_address(address);
        ASSERT_TRUE(settle_layout());
    }

    // The interface identified once more, with `description`.
    void identify_interface(sim::BusFirmware& fw, const std::string& description)
    {
        sim::InterfaceModel model;
        model.description = sim::Bytes(description);
        fw.set_interface(model);
        w->port_changed();
        ASSERT_TRUE(settle_layout());
    }

    // The width the window asks for and the width it has on the screen.
    // An X error over the window's size (BadAlloc) has reached the toolkit,
    // which ends the process on it, by the time this returns.
    std::pair<int, int> widths()
    {
        gdk_display_sync(gdk_display_get_default());
        return {requested_width(*window), window->get_window()->get_width()};
    }
};

struct TextLength {
    const char* name;
    std::size_t chars;
};

void PrintTo(const TextLength& c, std::ostream* os)
{
    *os << c.chars << " characters";
}

const TextLength LENGTHS[] = {
    {"none", 0},           {"short", 20},           {"a_long_description", 47},
    {"at_the_bound", 64},  {"one_past_it", 65},     {"a_hundred", 100},
    {"four_kilobytes", 4096}, {"the_largest_reply", 65536},
};

class HardwareTextLengthTest : public HardwareTextTest, public testing::WithParamInterface<TextLength> {};

TEST_P(HardwareTextLengthTest, WholeUpToTheBoundCutBeyondAndAlwaysHeldWhole)
{
    const std::size_t n = GetParam().chars;
    sim::BusFirmware& fw = add_interface();
    // Shown from start-up on.
    show_texts(fw, 0, n);
    open_window();
    ASSERT_TRUE(settle_layout());
    expect_interface_texts(n);
    expect_device_texts(n);
    // The window takes its natural size, whatever its labels hold.
    EXPECT_TRUE(run_until([&] { return widths().second == widths().first; }));

    // Texts of an ordinary length take the place of long ones: whole, and no
    // tooltip left behind.
    sim::InterfaceModel plain;
    fw.set_interface(plain);
    fw.add_device(0);
    w->port_changed();
    ASSERT_TRUE(settle_layout());
    expect_hardware_text(w->cid_desc(), "Vorlenz Bus Interface");
    expect_hardware_text(w->cid_serial(), "VBI-000001");
    expect_hardware_text(w->desc(), "Vorlenz Device");
    expect_hardware_text(w->serial(), "VD-000001");

    // And when the user selects the device that sends them.
    show_texts(fw, 7, n);
    w->port_changed();
    ASSERT_TRUE(settle_layout());
    select(7);
    expect_device_texts(n);
    EXPECT_TRUE(w->program_dev().get_sensitive());
    EXPECT_TRUE(run_until([&] { return widths().second >= widths().first; }));

    // A fixed text where no device answers.
    select(8);
    expect_hardware_text(w->desc(), "No Device");
    expect_hardware_text(w->serial(), "No Device");
    EXPECT_FALSE(w->program_dev().get_sensitive());
}

INSTANTIATE_TEST_SUITE_P(Lengths, HardwareTextLengthTest, testing::ValuesIn(LENGTHS),
                         [](const testing::TestParamInfo<TextLength>& p) { return std::string(p.param.name); });

// The window's natural width follows the labels up to the bound and stops
// there: the same for every longer text, never more.
TEST_F(HardwareTextTest, TheWindowGrowsWithTheTextUpToTheBound)
{
    sim::BusFirmware& fw = add_interface();
    fw.add_device(0);
    open_window();
    ASSERT_TRUE(settle_layout());
    const int plain = widths().first;

    struct Seen {
        std::size_t chars;
        int window;
        int label;
    };
    std::vector<Seen> seen;
    for (const TextLength& length : LENGTHS) {
        SCOPED_TRACE(testing::Message() << length.chars << " characters");
        show_texts(fw, 0, length.chars);
        w->port_changed();
        ASSERT_TRUE(settle_layout());
        ASSERT_EQ(w->desc().get_text().size(), length.chars);
        // The texts only grow here: the window follows them on the screen.
        ASSERT_TRUE(run_until([&] { return widths().second == widths().first; }));
        seen.push_back({length.chars, widths().first, requested_width(w->cid_desc())});
    }
    auto at = [&seen](std::size_t chars) {
        return *std::find_if(seen.begin(), seen.end(), [chars](const Seen& s) { return s.chars == chars; });
    };
    const Seen bound = at(WHOLE_CHARS);
    for (std::size_t i = 1; i < seen.size(); ++i) {
        SCOPED_TRACE(testing::Message() << seen[i].chars << " characters");
        if (seen[i].chars <= WHOLE_CHARS) {
            EXPECT_GT(seen[i].label, seen[i - 1].label);
            EXPECT_GE(seen[i].window, seen[i - 1].window);
        } else {
            EXPECT_EQ(seen[i].label, bound.label);
            EXPECT_EQ(seen[i].window, bound.window);
        }
    }
    // The 17 characters past a description of 47 widen the window.
    EXPECT_GT(bound.window, at(47).window);
    EXPECT_GT(at(47).window, plain);

    // And it asks for its ordinary width again once the texts are.
    sim::InterfaceModel ordinary;
    fw.set_interface(ordinary);
    fw.add_device(0);
    w->port_changed();
    ASSERT_TRUE(settle_layout());
    EXPECT_EQ(widths().first, plain);
}

// The bound counts characters, whatever their glyphs: 64 of the widest are
// whole, 65 of the narrowest are cut.
TEST_F(HardwareTextTest, TheBoundCountsCharactersWhateverTheirGlyphs)
{
    struct Glyphs {
        const char* name;
        std::vector<std::string> cycle; // one character each, repeated in turn
        std::string past;               // from the 65th character on, where it is another
    };
    const Glyphs rows[] = {
        {"narrow", {"i"}, ""},
        {"wide", {"W"}, ""},
        {"ideographs, twice as wide", {"\xE6\xBC\xA2"}, ""},
        {"emoji", {"\xF0\x9F\x98\x80"}, ""},
        {"letters and their combining accents, two characters each", {"e", "\xCC\x81"}, ""},
        {"bytes that are no UTF-8, shown as replacement characters", {"\xFF"}, ""},
        {"markup characters, shown as themselves", {"<", "&", "b", ">"}, ""},
        {"a character without width past the bound", {"m"}, "\xE2\x80\x8B"},
    };
    sim::BusFirmware& fw = add_interface();
    open_window();
    ASSERT_TRUE(settle_layout());
    for (const Glyphs& row : rows)
        for (std::size_t n : {WHOLE_CHARS, WHOLE_CHARS + 1}) {
            SCOPED_TRACE(testing::Message() << row.name << ", " << n << " characters");
            std::string sent;
            for (std::size_t i = 0; i < n; ++i)
                sent += i >= WHOLE_CHARS && !row.past.empty() ? row.past : row.cycle[i % row.cycle.size()];
            identify_interface(fw, sent);
            const Glib::ustring text = steps::hardware_text(sent);
            ASSERT_EQ(text.size(), n);
            expect_hardware_text(w->cid_desc(), text);
        }
}

// Each change of font asks for the text's width in the new one: the bound
// still counts characters.
TEST_F(HardwareTextTest, TheBoundHoldsInTheLabelsFont)
{
    sim::BusFirmware& fw = add_interface();
    show_texts(fw, 0, WHOLE_CHARS);
    sim::InterfaceModel iface;
    iface.description = sim::Bytes(text_of(WHOLE_CHARS + 1, 'a'));
    fw.set_interface(iface);
    open_window();
    ASSERT_TRUE(settle_layout());
    const int at_first = requested_width(w->desc());
    for (const char* font : {"DejaVu Sans Bold 14", "DejaVu Sans Mono 6", "DejaVu Serif 11"}) {
        SCOPED_TRACE(font);
        for (Gtk::Label* label : {&w->desc(), &w->cid_desc()})
            label->modify_font(Pango::FontDescription(font));
        ASSERT_TRUE(settle_layout());
        expect_hardware_text(w->desc(), text_of(WHOLE_CHARS, 'k'));
        expect_hardware_text(w->cid_desc(), text_of(WHOLE_CHARS + 1, 'a'));
        EXPECT_NE(requested_width(w->desc()), at_first);
    }
}

// The tooltip shows a cut text whole, up to the largest reply a device can
// send; the toolkit wraps it at word breaks.
TEST_F(HardwareTextTest, TheTooltipShowsACutTextWhole)
{
    sim::BusFirmware& fw = add_interface();
    open_window();
    ASSERT_TRUE(settle_layout());
    // However the test ends, no tooltip of the next one comes up by itself.
    struct PointerAway {
        ~PointerAway() { point_away(); }
    } pointer_away;
    // Right after a tooltip goes, the toolkit shows the next one at once
    // ("browse mode"), but the end of that mode drops a tooltip about to come
    // up: the pointer that comes back just before would rest there with none.
    // Without the mode each rest on the label starts afresh.
    struct NoBrowseMode {
        NoBrowseMode() { g_object_get(gtk_settings_get_default(), "gtk-tooltip-browse-mode-timeout", &was, nullptr); }
        ~NoBrowseMode() { g_object_set(gtk_settings_get_default(), "gtk-tooltip-browse-mode-timeout", was, nullptr); }
        int was = 0;
    } no_browse_mode;
    g_object_set(gtk_settings_get_default(), "gtk-tooltip-browse-mode-timeout", 0, nullptr);
    const ToolkitWarnings warnings;

    Gtk::Label& label = w->cid_desc();
    for (std::size_t n : {WHOLE_CHARS + 1, std::size_t(4096), std::size_t(65536)}) {
        SCOPED_TRACE(testing::Message() << n << " characters");
        // Markup characters in it are the user's text, not markup.
        const std::string text = "<b>&amp;" + text_of(n - 8, 'a');
        identify_interface(fw, text);
        EXPECT_SAME_TEXT(text, label.get_tooltip_text().raw());

        // The user rests the pointer on the label.
        point_at(label);
        Gtk::Label* tip = nullptr;
        ASSERT_TRUE(run_until([&] { return (tip = tooltip_label()) != nullptr; }));
        EXPECT_SAME_TEXT(text, tip->get_text().raw());
        gdk_display_sync(gdk_display_get_default());

        // Away from the window again: the tooltip goes.
        point_away();
        ASSERT_TRUE(run_until([&] { return tooltip_label() == nullptr; }));
    }
    EXPECT_EQ(warnings.said(), std::vector<std::string>());
    EXPECT_TRUE(w->program_self().get_sensitive());
}

// Hot-plug: the port list follows the attached interfaces.
class PortListTest : public WindowTest {
protected:
    void wait_for_ports(const std::vector<std::string>& expected)
    {
        ASSERT_TRUE(run_until([&] { return entries(w->port()) == expected; }))
            << "ports: " << testing::PrintToString(entries(w->port()));
        ASSERT_TRUE(settle());
    }

    void clear_logs()
    {
        for (auto& fw : interfaces)
            fw->interface().clear_transcript();
    }
};

TEST_F(PortListTest, TheSelectedPortStaysWhereverItNowStands)
{
    sim::BusFirmware& a = add_interface("1-7", "ttyACM0");
    open_window();
    ASSERT_TRUE(settle());
    clear_logs();
    w->cid_serial().set_text(UNSET);

    // 1-10 sorts first: the selected port moves to the second row.
    sim::BusFirmware& b = add_interface("1-10", "ttyACM1");
    wait_for_ports({b.interface().node(), a.interface().node()});
    EXPECT_EQ(w->port().get_active_text(), a.interface().node());
    EXPECT_EQ(w->port().get_active_row_number(), 1);
    EXPECT_TRUE(log(a).empty());
    EXPECT_TRUE(log(b).empty());
    EXPECT_EQ(w->cid_serial().get_text(), UNSET);

    // And back to the first row when the other goes.
    b.interface().unplug();
    wait_for_ports({a.interface().node()});
    EXPECT_EQ(w->port().get_active_row_number(), 0);
    EXPECT_TRUE(log(a).empty());
    EXPECT_EQ(w->cid_serial().get_text(), UNSET);
    EXPECT_FALSE(w->port_changed_conn().blocked());
}

TEST_F(PortListTest, TheFirstRemainingPortIsIdentifiedWhenTheSelectedOneGoes)
{
    sim::BusFirmware& a = add_interface("1-7", "ttyACM0");
    sim::BusFirmware& b = add_interface("1-10", "ttyACM1");
    sim::InterfaceModel model;
    model.description = sim::Bytes("Interface A");
    a.set_interface(model);
    open_window();
    ASSERT_TRUE(settle());
    ASSERT_EQ(w->port().get_active_text(), b.interface().node());
    clear_logs();

    b.interface().unplug();
    wait_for_ports({a.interface().node()});
    EXPECT_EQ(w->port().get_active_text(), a.interface().node());
    EXPECT_EQ(count(log(a), "00"), 1);
    EXPECT_EQ(w->cid_desc().get_text(), "Interface A");
}

TEST_F(PortListTest, TheLastPortGoingLeavesAnEmptySelector)
{
    sim::BusFirmware& a = add_interface();
    a.add_device(0);
    open_window();
    ASSERT_TRUE(settle());

    struct Unplug {
        const char* name;
        void (sim::SimInterface::*unplug)();
    };
    // The remove events can be read while sysfs still holds the tty.
    for (const Unplug& u : {Unplug{"entries gone first", &sim::SimInterface::unplug},
                            Unplug{"events first", &sim::SimInterface::unplug_keeping_entries}}) {
        SCOPED_TRACE(u.name);
        ASSERT_TRUE(w->have_device());
        w->cid_desc().set_text(UNSET);

        (a.interface().*u.unplug)();
        ASSERT_TRUE(settle());
        EXPECT_TRUE(entries(w->port()).empty());
        EXPECT_EQ(w->port().get_active_text(), "");
        EXPECT_EQ(w->cid_desc().get_text(), "No Device");
        EXPECT_EQ(w->cid_serial().get_text(), "No Device");
        EXPECT_EQ(w->desc().get_text(), "No Device");
        EXPECT_FALSE(w->frame().get_sensitive());
        EXPECT_FALSE(w->program_self().get_sensitive());
        EXPECT_TRUE(w->port().get_sensitive());

        a.interface().remove_entries();
        a.interface().plug();
        wait_for_ports({a.interface().node()});
    }
}

TEST_F(PortListTest, AnInterfaceUnpluggedAndBackAtOnceIsIdentifiedAgain)
{
    sim::BusFirmware& a = add_interface();
    a.add_device(0);
    open_window();
    ASSERT_TRUE(settle());

    struct Case {
        const char* name;
        bool identifying;        // an identification waits for the interface
        const char* description; // of what comes back under the same node name
    };
    for (const Case& c : {Case{"while the window is idle, another interface", false, "Other Interface"},
                          Case{"while its identify is in flight", true, "Vorlenz Bus Interface"},
                          Case{"while the identify of another one is in flight", true, "Third Interface"}}) {
        SCOPED_TRACE(c.name);
        w->cid_desc().set_text(UNSET);
        if (c.identifying) {
            answer_late(a);
            w->port_changed();
            ASSERT_FALSE(port_idle());
        }
        // Out and back before the window has read a single event.
        a.interface().unplug();
        sim::InterfaceModel model;
        model.description = sim::Bytes(c.description);
        a.set_interface(model);
        a.interface().plug();
        answer_at_once(a);
        ASSERT_TRUE(settle());

        EXPECT_EQ(entries(w->port()), std::vector<std::string>{a.interface().node()});
        EXPECT_EQ(w->cid_desc().get_text(), c.description);
        EXPECT_EQ(w->cid_serial().get_text(), "VBI-000001");
        EXPECT_EQ(w->desc().get_text(), "Vorlenz Device");
        EXPECT_TRUE(w->frame().get_sensitive());
        EXPECT_TRUE(w->program_dev().get_sensitive());
    }
}

TEST_F(PortListTest, AnInterfacePluggedIntoAnEmptySelectorIsIdentified)
{
    open_window();
    ASSERT_TRUE(settle());

    sim::BusFirmware& a = add_interface();
    wait_for_ports({a.interface().node()});
    EXPECT_EQ(w->port().get_active_row_number(), 0);
    EXPECT_EQ(count(log(a), "00"), 1);
    EXPECT_EQ(w->cid_desc().get_text(), "Vorlenz Bus Interface");
    EXPECT_TRUE(w->frame().get_sensitive());
}

} // namespace
