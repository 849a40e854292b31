// The address change: the edit row in place of "Change Address", the change
// address command to the device at the address shown, and the identification
// at the new address.
#include "fw_image.h"
#include "gui_util.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <functional>
#include <optional>

namespace {

using sim::Bytes;
using Log = std::vector<std::string>;

// The identification of a device at `addr` that answers every request.
Log found_at(int addr)
{
    Log out;
    char line[16];
    for (int op = 0; op < 3; ++op) {
        std::snprintf(line, sizeof line, "dev %02X: %02X", addr, op);
        out.push_back(line);
    }
    return out;
}

Log change(int from, int to)
{
    char line[24];
    std::snprintf(line, sizeof line, "dev %02X: 03 %02X", from, to);
    return {line};
}

Log join(std::initializer_list<Log> parts)
{
    Log out;
    for (const Log& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class AddressChangeTest : public WindowTest {
protected:
    AddressChangeTest() : fw(add_interface()) {}

    void SetUp() override
    {
        open_window();
        ASSERT_TRUE(settle());
        ASSERT_TRUE(w->is_bus());
    }

    // A device at `addr` known by its description.
    void add(unsigned char addr, const std::string& desc, sim::DeviceModel model = sim::DeviceModel())
    {
        model.description = desc;
        model.serial = "SN-" + desc;
        fw.add_device(addr, model);
    }

    // The window identifies what is at `addr` afresh (the user steps off
    // and back where it shows that address already); the log starts anew.
    void show(int addr)
    {
        if (w->addr().get_value_as_int() == addr)
            select_address(addr == 0 ? 1 : addr - 1);
        select_address(addr);
        fw.interface().clear_transcript();
    }

    void clear_bus()
    {
        for (int a = 0; a < 256; ++a)
            fw.remove_device(static_cast<unsigned char>(a));
    }

    void open_row() { click(w->change_addr()); }

    void ok(int new_address)
    {
        w->new_addr().set_value(new_address);
        click(w->new_addr_ok());
    }

    void expect_row(bool open)
    {
        EXPECT_EQ(w->change_addr().get_mapped(), !open);
        for (Gtk::Widget* widget : std::vector<Gtk::Widget*>{&w->new_addr_label(), &w->new_addr_box(),
                                                            &w->new_addr(), &w->new_addr_ok(),
                                                            &w->new_addr_cancel()})
            EXPECT_EQ(widget->get_mapped(), open) << G_OBJECT_TYPE_NAME(widget->gobj());
    }

    // After the row closed: what cancel_new_addr leaves, at the address
    // shown.  An identification that follows sets program_dev again.
    void expect_closed_at(int addr, bool program_dev = true)
    {
        expect_row(false);
        EXPECT_EQ(w->addr().get_value_as_int(), addr);
        EXPECT_EQ(w->addr_left().get_sensitive(), addr > 0);
        EXPECT_EQ(w->addr_right().get_sensitive(), addr < 255);
        for (Gtk::Widget* widget :
             std::vector<Gtk::Widget*>{&w->program_self(), &w->program_all(), &w->addr(), &w->port()})
            EXPECT_TRUE(widget->get_sensitive()) << G_OBJECT_TYPE_NAME(widget->gobj());
        EXPECT_EQ(w->program_dev().get_sensitive(), program_dev);
        EXPECT_FALSE(w->addr_changed_conn().blocked());
    }

    sim::BusFirmware& fw;
};

// Every widget of the window through the row's states, at address 5 where a
// device answers.
TEST_F(AddressChangeTest, TheRowsStatesShowAndLockTheWidgets)
{
    add(5, "Five");
    show(5);
    enum class Shown { always, never, while_closed, while_open };
    enum class Usable { always, while_closed };
    struct Seen {
        const char* name;
        Gtk::Widget* widget;
        Shown shown;
        Usable sensitive;
    };
    const Seen widgets[] = {
        {"change_addr", &w->change_addr(), Shown::while_closed, Usable::always},
        {"new_addr_label", &w->new_addr_label(), Shown::while_open, Usable::always},
        {"new_addr_box", &w->new_addr_box(), Shown::while_open, Usable::always},
        {"new_addr", &w->new_addr(), Shown::while_open, Usable::always},
        {"new_addr_ok", &w->new_addr_ok(), Shown::while_open, Usable::always},
        {"new_addr_cancel", &w->new_addr_cancel(), Shown::while_open, Usable::always},
        {"addr", &w->addr(), Shown::always, Usable::while_closed},
        {"addr_left", &w->addr_left(), Shown::always, Usable::while_closed},
        {"addr_right", &w->addr_right(), Shown::always, Usable::while_closed},
        {"port", &w->port(), Shown::always, Usable::while_closed},
        {"program_self", &w->program_self(), Shown::always, Usable::while_closed},
        {"program_dev", &w->program_dev(), Shown::always, Usable::while_closed},
        {"program_all", &w->program_all(), Shown::always, Usable::while_closed},
        {"program_self_progress", &w->program_self_progress(), Shown::never, Usable::always},
        {"program_dev_progress", &w->program_dev_progress(), Shown::never, Usable::always},
        {"program_all_progress", &w->program_all_progress(), Shown::never, Usable::always},
        {"frame", &w->frame(), Shown::always, Usable::always},
        {"cid_table", &w->cid_table(), Shown::always, Usable::always},
        {"desc_label", &w->desc_label(), Shown::always, Usable::always},
        {"desc", &w->desc(), Shown::always, Usable::always},
        {"serial_label", &w->serial_label(), Shown::always, Usable::always},
        {"serial", &w->serial(), Shown::always, Usable::always},
    };
    enum class Row { closed, open };
    struct Stage {
        const char* name;
        std::function<void()> act;
        Row row;
        bool command_in_flight;
        int addr;
        Log sent; // since the device was shown
    };
    const Stage stages[] = {
        {"closed", [] {}, Row::closed, false, 5, {}},
        {"open",
         [&] {
             w->new_addr().set_value(77);
             open_row();
         },
         Row::open, false, 5, {}},
        {"closed by Cancel", [&] { click(w->new_addr_cancel()); }, Row::closed, false, 5, {}},
        {"open again", [&] { open_row(); }, Row::open, false, 5, {}},
        {"waiting for the reply",
         [&] {
             answer_late(fw);
             ok(9);
         },
         Row::open, true, 5, change(5, 9)},
        {"closed by the reply",
         [&] {
             answer_at_once(fw);
             ASSERT_TRUE(settle());
         },
         Row::closed, false, 9, join({change(5, 9), found_at(9)})},
    };
    for (const Stage& stage : stages) {
        SCOPED_TRACE(stage.name);
        stage.act();
        const bool open = stage.row == Row::open;
        for (const Seen& s : widgets) {
            SCOPED_TRACE(s.name);
            const bool shown = s.shown == Shown::always || (s.shown == Shown::while_open && open) ||
                               (s.shown == Shown::while_closed && !open);
            EXPECT_EQ(s.widget->get_mapped(), shown);
            EXPECT_EQ(s.widget->get_sensitive(), s.sensitive == Usable::always || !open);
        }
        EXPECT_EQ(log(fw), stage.sent);
        if (stage.command_in_flight) {
            EXPECT_FALSE(port_idle());
        }
        EXPECT_EQ(w->addr().get_value_as_int(), stage.addr);
        if (open && !stage.command_in_flight) {
            EXPECT_EQ(w->new_addr().get_value_as_int(), 5) << "the new address starts as the current one";
        }
    }
    // Opening clears the box's mark for good; the caption keeps its own.
    EXPECT_FALSE(w->new_addr_box().get_no_show_all());
    EXPECT_TRUE(w->new_addr_label().get_no_show_all());
    EXPECT_EQ(w->desc().get_text(), "Five");
}

TEST_F(AddressChangeTest, OkRightAfterOpeningSendsTheCurrentAddressAndIdentifiesThereAgain)
{
    add(5, "Five");
    show(5);
    w->desc().set_text(UNSET);
    open_row();
    click(w->new_addr_ok());
    ASSERT_TRUE(settle());
    EXPECT_EQ(log(fw), join({change(5, 5), found_at(5)}));
    expect_closed_at(5);
    EXPECT_EQ(w->desc().get_text(), "Five");
}

// Any reply is success: the device answers at the new address, and the
// window moves there and shows it.
TEST_F(AddressChangeTest, AnyReplyMovesTheAddressAndTheDeviceIsShownThere)
{
    struct Case {
        const char* name;
        Bytes reply;
        unsigned busy_polls;
        bool moves;
    };
    const Case cases[] = {
        {"empty reply", Bytes(), 0, true},
        {"one zero byte", Bytes(1, '\0'), 0, true},
        {"several bytes", Bytes("\x01\xFFok", 4), 0, true},
        {"a reply after three busy polls", Bytes("A"), 3, true},
        // Whether the device took the address is known only from its reply.
        {"a device that answers and stays", Bytes(), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_bus();
        sim::DeviceModel model;
        model.change_address = c.reply;
        model.change_address_delay = c.busy_polls;
        model.moves = c.moves;
        add(5, "Five", model);
        show(5);
        open_row();
        ok(9);
        ASSERT_TRUE(settle());

        // The transaction byte for byte: one chunk with the address and the
        // two command bytes, the busy polls, the reply.
        std::vector<sim::Exchange> wire = fw.interface().transcript();
        ASSERT_GE(wire.size(), 2 + c.busy_polls);
        EXPECT_BYTES(bytes({0x0B, 0x05, 0x03, 0x09}), wire[0].command);
        EXPECT_BYTES(bytes({0x00, 0x03}), wire[0].reply);
        for (unsigned i = 1; i <= c.busy_polls; ++i) {
            EXPECT_BYTES(bytes({0x0C}), wire[i].command);
            EXPECT_BYTES(bytes({0x01}), wire[i].reply);
        }
        EXPECT_BYTES(bytes({0x0C}), wire[1 + c.busy_polls].command);
        EXPECT_BYTES(Bytes(1, '\0') + c.reply, wire[1 + c.busy_polls].reply);

        EXPECT_EQ(fw.device(9).has_value(), c.moves);
        EXPECT_EQ(fw.device(5).has_value(), !c.moves);
        expect_closed_at(9, c.moves);
        if (c.moves) {
            EXPECT_EQ(log(fw), join({change(5, 9), found_at(9)}));
            EXPECT_EQ(w->desc().get_text(), "Five");
            EXPECT_EQ(w->serial().get_text(), "SN-Five");
            EXPECT_TRUE(w->have_child());
        } else {
            EXPECT_EQ(log(fw), join({change(5, 9), {"dev 09: 00", "06 09"}}));
            EXPECT_EQ(w->desc().get_text(), "No Device");
        }
    }
}

TEST_F(AddressChangeTest, AFailureShowsNothingAndIdentifiesNothing)
{
    struct Case {
        const char* name;
        bool device_stays; // false: the device is gone before OK
    };
    for (const Case& c : {Case{"the device refuses the command", true}, Case{"nothing answers there", false}}) {
        SCOPED_TRACE(c.name);
        sim::DeviceModel model;
        model.change_address = std::nullopt;
        add(5, "Five", model);
        show(5);
        if (!c.device_stays)
            fw.remove_device(5);
        open_row();
        ok(9);
        ASSERT_TRUE(settle());

        EXPECT_EQ(log(fw), change(5, 9));
        expect_closed_at(5);
        EXPECT_EQ(w->desc().get_text(), "Five");
        EXPECT_EQ(w->serial().get_text(), "SN-Five");
        EXPECT_TRUE(message_dialogs().empty());
        EXPECT_EQ(fw.device(5).has_value(), c.device_stays);
        EXPECT_FALSE(fw.device(9).has_value());
    }
}

TEST_F(AddressChangeTest, TheArrowsFollowTheNewAddressOnSuccessAndTheOldOneOnFailure)
{
    struct Case {
        const char* name;
        int from, to;
        bool fails;
        int ends_at;
    };
    const Case cases[] = {
        {"moved to 0", 5, 0, false, 0},
        {"moved to 255", 5, 255, false, 255},
        {"moved from 0", 0, 7, false, 7},
        {"moved from 255", 255, 7, false, 7},
        {"failed at 0", 0, 9, true, 0},
        {"failed at 255", 255, 9, true, 255},
        {"failed at 1 towards 0", 1, 0, true, 1},
        {"failed at 254 towards 255", 254, 255, true, 254},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_bus();
        sim::DeviceModel model;
        if (c.fails)
            model.change_address = std::nullopt;
        add(static_cast<unsigned char>(c.from), "D", model);
        show(c.from);
        open_row();
        ok(c.to);
        ASSERT_TRUE(settle());
        expect_closed_at(c.ends_at);
        EXPECT_EQ(log(fw), c.fails ? change(c.from, c.to) : join({change(c.from, c.to), found_at(c.to)}));
    }
}

// The row locks the upgrade buttons and unlocks all three when it closes,
// whatever an identification that ran meanwhile made of program_dev.
TEST_F(AddressChangeTest, TheUpgradeButtonsAreSensitiveAfterTheRowClosesWithNoDeviceShown)
{
    struct Case {
        const char* name;
        bool cancel; // or OK, which fails where nothing answers
    };
    for (const Case& c : {Case{"Cancel", true}, Case{"the command's end", false}}) {
        SCOPED_TRACE(c.name);
        add(5, "Five");
        show(5);
        // The identification of 7 (nothing there) is under way when the row opens.
        answer_late(fw);
        w->addr().set_value(7);
        open_row();
        answer_at_once(fw);
        ASSERT_TRUE(settle());
        ASSERT_EQ(w->desc().get_text(), "No Device");
        ASSERT_FALSE(w->program_dev().get_sensitive());
        expect_row(true);

        if (c.cancel)
            click(w->new_addr_cancel());
        else
            ok(9);
        ASSERT_TRUE(settle());
        expect_closed_at(7);
        EXPECT_EQ(w->desc().get_text(), "No Device");
        // The address change shows change_addr again; its sensitivity stays
        // the identification's.
        EXPECT_FALSE(w->change_addr().get_sensitive());
        EXPECT_FALSE(w->have_child());
        const Log nothing_at_7 = {"dev 07: 00", "06 07"};
        EXPECT_EQ(log(fw), c.cancel ? nothing_at_7 : join({nothing_at_7, change(7, 9)}));
    }
}

TEST_F(AddressChangeTest, CancelWhileWaitingClosesTheRowAndTheReplyStillMovesTheAddress)
{
    add(5, "Five");
    show(5);
    open_row();
    answer_late(fw);
    ok(9);
    click(w->new_addr_cancel());
    ASSERT_FALSE(port_idle());
    expect_closed_at(5);

    answer_at_once(fw);
    ASSERT_TRUE(settle());
    expect_closed_at(9);
    EXPECT_EQ(log(fw), join({change(5, 9), found_at(9)}));
    EXPECT_EQ(w->desc().get_text(), "Five");
    EXPECT_TRUE(fw.device(9).has_value());
}

TEST_F(AddressChangeTest, ASecondOkEndsTheFirstCommandAndItsOwnOutcomeDecides)
{
    add(5, "Five");
    show(5);
    open_row();
    answer_late(fw);
    ok(9);
    ASSERT_FALSE(port_idle());
    // The user makes it 12 and confirms again before the device has answered.
    ok(12);
    // The first command ended with the failure verdict: the row is closed and
    // `addr` has not moved, while the second runs.
    ASSERT_FALSE(port_idle());
    expect_closed_at(5);

    answer_at_once(fw);
    ASSERT_TRUE(settle());
    EXPECT_EQ(log(fw), join({change(5, 9), change(5, 12), found_at(12)}));
    expect_closed_at(12);
    EXPECT_EQ(w->desc().get_text(), "Five");
    EXPECT_TRUE(fw.device(12).has_value());
    EXPECT_FALSE(fw.device(9).has_value());
}

TEST_F(AddressChangeTest, ANewAddressThatAnotherDeviceUsesIsSentAllTheSame)
{
    add(5, "Five");
    add(9, "Nine");
    show(5);
    open_row();
    ok(9);
    ASSERT_TRUE(settle());
    EXPECT_EQ(log(fw), join({change(5, 9), found_at(9)}));
    expect_closed_at(9);
    // In the simulator the device that moved takes the other one's place.
    EXPECT_EQ(w->desc().get_text(), "Five");
}

TEST_F(AddressChangeTest, TheAddressTheCommandCarriedWinsOverANewAddrChangedMeanwhile)
{
    add(5, "Five");
    show(5);
    open_row();
    answer_late(fw);
    ok(9);
    // The row stays usable while the command runs.
    EXPECT_TRUE(w->new_addr().is_sensitive());
    w->new_addr().set_value(12);
    answer_at_once(fw);
    ASSERT_TRUE(settle());
    EXPECT_EQ(log(fw), join({change(5, 9), found_at(9)}));
    expect_closed_at(9);
    EXPECT_EQ(w->desc().get_text(), "Five");
}

TEST_F(AddressChangeTest, AnIdentificationGoesOnWhileTheRowIsOpenAndOkSendsToWhereItEnded)
{
    add(5, "Five");
    add(7, "Seven");
    show(5);
    answer_late(fw);
    w->addr().set_value(7);
    open_row();
    EXPECT_EQ(w->new_addr().get_value_as_int(), 7);
    answer_at_once(fw);
    ASSERT_TRUE(settle());

    // The identification's last step set the device controls; the row's
    // locks on the rest stay.
    expect_row(true);
    EXPECT_EQ(w->desc().get_text(), "Seven");
    EXPECT_TRUE(w->program_dev().get_sensitive());
    for (Gtk::Widget* widget : std::vector<Gtk::Widget*>{&w->addr(), &w->addr_left(), &w->addr_right(), &w->port(),
                                                        &w->program_self(), &w->program_all()})
        EXPECT_FALSE(widget->get_sensitive()) << G_OBJECT_TYPE_NAME(widget->gobj());

    ok(11);
    ASSERT_TRUE(settle());
    EXPECT_EQ(log(fw), join({found_at(7), change(7, 11), found_at(11)}));
    expect_closed_at(11);
    EXPECT_EQ(w->desc().get_text(), "Seven");
}

TEST_F(AddressChangeTest, AScanGoesOnWhileTheRowIsOpenAndOkSendsToWhereItStopped)
{
    add(0, "Zero");
    add(3, "Three");
    show(0);
    answer_late(fw);
    click(w->addr_right());
    ASSERT_TRUE(w->scanning_right());
    open_row();
    EXPECT_EQ(w->new_addr().get_value_as_int(), 1);
    answer_at_once(fw);
    ASSERT_TRUE(settle());

    expect_row(true);
    EXPECT_FALSE(w->scanning_right());
    EXPECT_EQ(w->addr().get_value_as_int(), 3);
    EXPECT_EQ(w->desc().get_text(), "Three");
    EXPECT_FALSE(w->addr().get_sensitive());

    ok(20);
    ASSERT_TRUE(settle());
    EXPECT_EQ(log(fw), join({{"dev 01: 00", "06 01", "dev 02: 00", "06 02"}, found_at(3), change(3, 20),
                             found_at(20)}));
    expect_closed_at(20);
    EXPECT_EQ(w->desc().get_text(), "Three");
}

// Cancel leaves the change of 5 to 9 under way, the device not answering
// yet: the device may be moving.
class CommandUnderWayTest : public AddressChangeTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(AddressChangeTest::SetUp());
        add(5, "Five");
        show(5);
        hang_in(fw, bytes({0x0B, 0x05, 0x03, 0x09}));
        open_row();
        ok(9);
        click(w->new_addr_cancel());
        ASSERT_TRUE(run_until([&] { return fw.interface().holding(); }));
    }

    // The image for "Five" confirmed in the chooser of `button`.
    void confirm_image(Gtk::Button& button)
    {
        click(button);
        ASSERT_EQ(file_choosers().size(), 1u);
        ASSERT_TRUE(choose_file(*file_choosers()[0], dir.write("five.fw", {"Five"}, {{0x200, "image"}})));
    }

    FwImageDir dir;
};

// A device upgrade confirmed then starts nothing, and the command goes on.
TEST_F(CommandUnderWayTest, ADeviceUpgradeConfirmedMeanwhileStartsNothing)
{
    ASSERT_NO_FATAL_FAILURE(confirm_image(w->program_dev()));
    std::vector<Gtk::MessageDialog*> dialogs = message_dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialog_text(*dialogs[0]), "Firmware upgrade doesn't match device");
    EXPECT_TRUE(answer(*dialogs[0], Gtk::RESPONSE_OK));

    fw.interface().release();
    ASSERT_TRUE(settle());
    EXPECT_EQ(log(fw), join({change(5, 9), found_at(9)}));
    expect_closed_at(9);
    EXPECT_EQ(w->desc().get_text(), "Five");
    EXPECT_EQ(fw.memory(9).size(), 0u);
    EXPECT_FALSE(fw.in_loader(9));
}

// Upgrade All takes the window over and ends the command, whose end must
// not unlock what the run has locked.
TEST_F(CommandUnderWayTest, ItsEndLeavesTheLocksOfUpgradeAllAlone)
{
    ASSERT_NO_FATAL_FAILURE(confirm_image(w->program_all()));
    ASSERT_TRUE(w->programming_all());
    EXPECT_TRUE(w->program_all_progress().get_mapped());
    for (Gtk::Widget* widget : std::vector<Gtk::Widget*>{&w->addr(), &w->addr_left(), &w->addr_right(), &w->port(),
                                                        &w->program_self(), &w->change_addr()})
        EXPECT_FALSE(widget->get_sensitive()) << G_OBJECT_TYPE_NAME(widget->gobj());
    expect_row(false);

    ASSERT_TRUE(run_until([&] { return !w->programming_all() && port_idle(); }, 900.0));
    EXPECT_TRUE(message_dialogs().empty());
    // The command ended before its answer: the device stayed at 5.
    EXPECT_EQ(fw.memory(5).read(0x200, 5), std::optional<std::string>("image"));
    EXPECT_FALSE(fw.device(9).has_value());
    Log wire = log(fw);
    ASSERT_GE(wire.size(), 2u);
    EXPECT_EQ(wire[0], change(5, 9)[0]);
    EXPECT_EQ(wire[1], "dev 00: 00");
    expect_closed_at(0, false);
}

// The address row and the upgrades: a user who opened the row before an
// upgrade started finds nothing of it to press while the upgrade runs, so
// nothing of it reaches the download.
class AddressRowDuringUpgradeTest : public AddressChangeTest {
protected:
    // Whether the row's buttons can be pressed: on the screen and sensitive.
    bool row_usable()
    {
        for (Gtk::Widget* widget : std::vector<Gtk::Widget*>{&w->new_addr(), &w->new_addr_ok(), &w->new_addr_cancel()})
            if (widget->get_mapped() && widget->is_sensitive())
                return true;
        return false;
    }

    bool upgrade_shows()
    {
        return w->program_dev_progress().get_mapped() || w->program_all_progress().get_mapped() ||
               w->program_self_progress().get_mapped();
    }

    // Runs the main loop until `done`, noting at every turn what of the row
    // showed, and could be pressed, while an upgrade ran.
    bool watch(const std::function<bool()>& done)
    {
        return run_until([&] {
            if (upgrade_shows()) {
                row_showed = row_showed || w->new_addr_box().get_mapped() || w->new_addr_label().get_mapped();
                row_pressable = row_pressable || row_usable();
            }
            return done();
        });
    }

    // What a user in the middle of an upgrade does with the row where it is
    // there to use: `act` runs only when it can.
    void try_row(const std::function<void()>& act)
    {
        if (row_usable())
            act();
    }

    // Open in the chooser that the last click opened.
    void open_image(const std::string& path)
    {
        std::vector<Gtk::FileChooserDialog*> choosers = file_choosers();
        ASSERT_EQ(choosers.size(), 1u);
        ASSERT_TRUE(choose_file(*choosers[0], path));
    }

    // The device lines of the log from `first` on.
    static Log devices_in(const Log& all, std::size_t first = 0)
    {
        Log out;
        for (std::size_t i = first; i < all.size(); ++i)
            if (all[i].rfind("dev ", 0) == 0)
                out.push_back(all[i]);
        return out;
    }

    FwImageDir dir;
    // Three write data commands at 128 bytes each.
    const std::vector<FwSection> sections = {{0x400, std::string(300, 'x')}};
    bool row_showed = false;
    bool row_pressable = false;
};

// The row opened while the identification of 6 ran; its last step made
// "Upgrade Device" sensitive, and the user starts the upgrade with the row
// still open.  Mid-download the user reaches for the row: Cancel and another
// address, or OK.
TEST_F(AddressRowDuringUpgradeTest, ADeviceUpgradeClosesTheRowSoNothingOfItReachesTheDownload)
{
    struct Case {
        const char* name;
        std::function<void()> user;
    };
    const Case cases[] = {
        {"Cancel, then address 9",
         [&] {
             click(w->new_addr_cancel());
             if (w->addr().is_sensitive())
                 w->addr().set_value(9);
         }},
        {"OK with address 7",
         [&] {
             w->new_addr().set_value(7);
             click(w->new_addr_ok());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_bus();
        add(5, "Five");
        add(6, "Six");
        add(9, "Nine");
        row_showed = row_pressable = false;
        show(5);
        const std::string path = dir.write(std::string(c.name).substr(0, 2) + ".fw", {"Six"}, sections);

        answer_late(fw);
        w->addr().set_value(6);
        ASSERT_FALSE(port_idle());
        open_row();
        answer_at_once(fw);
        ASSERT_TRUE(settle());
        ASSERT_TRUE(w->new_addr_box().get_mapped());
        ASSERT_TRUE(w->program_dev().is_sensitive()) << "the identification of 6 left the upgrade usable";
        fw.interface().clear_transcript();

        click(w->program_dev());
        answer_late(fw);
        open_image(path);
        EXPECT_FALSE(w->new_addr_box().get_mapped()) << "the row stays open as the download starts";
        ASSERT_TRUE(watch([&] { return w->total_length() > 0; }));
        try_row(c.user);
        answer_at_once(fw);
        ASSERT_TRUE(watch([&] { return !upgrade_shows() && port_idle(); }));

        EXPECT_FALSE(row_showed);
        EXPECT_FALSE(row_pressable);
        EXPECT_TRUE(message_dialogs().empty());
        for (const std::string& line : devices_in(log(fw)))
            EXPECT_EQ(line.rfind("dev 06: ", 0), 0u) << line;
        EXPECT_EQ(fw.memory(6).read(0x400, 300), std::optional<std::string>(std::string(300, 'x')));
        EXPECT_EQ(fw.memory(9).size(), 0u);
        EXPECT_FALSE(fw.in_loader(9));
        EXPECT_TRUE(fw.device(6).has_value()) << "the device moved";
        // The success end, and the identification after it.
        expect_closed_at(6);
        EXPECT_TRUE(w->program_dev().get_mapped());
        EXPECT_TRUE(w->change_addr().is_sensitive());
        EXPECT_EQ(w->desc().get_text(), "Six");
    }
}

// Upgrade All from a chooser opened before the row was: the run closes the
// row, and a user in the middle of the walk cannot move `addr` under it.
TEST_F(AddressRowDuringUpgradeTest, UpgradeAllClosesTheRowAndWalksEveryAddress)
{
    add(0, "Zero");
    add(3, "Match Three");
    add(9, "Match Nine");
    show(0);
    const std::string path = dir.write("all.fw", {"Match"}, sections);
    click(w->program_all());
    open_row();
    ASSERT_TRUE(w->new_addr_box().get_mapped());
    fw.interface().clear_transcript();

    open_image(path);
    EXPECT_FALSE(w->new_addr_box().get_mapped()) << "the row stays open as the walk starts";
    ASSERT_TRUE(watch([&] { return w->addr().get_value_as_int() >= 5; }));
    try_row([&] {
        click(w->new_addr_cancel());
        if (w->addr().is_sensitive())
            w->addr().set_value(200);
    });
    ASSERT_TRUE(watch([&] { return !w->programming_all() && port_idle(); }));

    EXPECT_FALSE(row_showed);
    EXPECT_FALSE(row_pressable);
    EXPECT_TRUE(message_dialogs().empty());
    for (unsigned char a : {3, 9})
        EXPECT_EQ(fw.memory(a).read(0x400, 300), std::optional<std::string>(std::string(300, 'x'))) << int(a);
    EXPECT_EQ(fw.memory(0).size(), 0u);
    // Every address probed in order (a download identifies its device once
    // more), then the identification at 0.
    int probed = -1;
    for (const std::string& line : devices_in(log(fw))) {
        unsigned a = 0, op = 0;
        if (std::sscanf(line.c_str(), "dev %02X: %02X", &a, &op) != 2 || op != 0 ||
            static_cast<int>(a) == probed)
            continue;
        if (probed == 255)
            break;
        EXPECT_EQ(static_cast<int>(a), probed + 1) << line;
        probed = static_cast<int>(a);
    }
    EXPECT_EQ(probed, 255);
    // The normal end.
    EXPECT_EQ(w->addr().get_value_as_int(), 0);
    EXPECT_TRUE(w->program_all().get_mapped());
    EXPECT_FALSE(w->program_all_progress().get_mapped());
    expect_row(false);
    EXPECT_EQ(w->desc().get_text(), "Zero");
}

// The self-upgrade greys the whole bus section, the row in it: it shows,
// and nothing of it can be pressed until the next identification.
TEST_F(AddressRowDuringUpgradeTest, TheSelfUpgradeLeavesTheRowUnusable)
{
    add(0, "Zero");
    show(0);
    const std::string path = dir.write("self.fw", {"Vorlenz Bus Interface"}, sections);
    click(w->program_self());
    open_row();
    fw.interface().clear_transcript();

    answer_late(fw);
    open_image(path);
    ASSERT_TRUE(watch([&] { return w->total_length() > 0; }));
    try_row([&] { click(w->new_addr_cancel()); });
    answer_at_once(fw);
    ASSERT_TRUE(watch([&] { return !upgrade_shows() && port_idle(); }));

    EXPECT_FALSE(row_pressable);
    EXPECT_FALSE(row_usable()) << "after the self-upgrade";
    EXPECT_TRUE(message_dialogs().empty());
    EXPECT_EQ(fw.interface_memory().read(0x400, 300), std::optional<std::string>(std::string(300, 'x')));
    EXPECT_TRUE(devices_in(log(fw)).empty());
    EXPECT_FALSE(w->frame().is_sensitive());
    EXPECT_TRUE(w->port().is_sensitive());
    EXPECT_TRUE(w->program_self().get_mapped());
}

// A device change that selects another port closes the row: the
// identification's last step does.
class AddressChangeHotPlugTest : public WindowTest {};

TEST_F(AddressChangeHotPlugTest, ADeviceChangeOfTheSelectedPortClosesTheRow)
{
    sim::BusFirmware& a = add_interface("1-7", "ttyACM0");
    sim::BusFirmware& b = add_interface("1-10", "ttyACM1");
    b.add_device(0);
    sim::InterfaceModel model;
    model.description = Bytes("Interface A");
    a.set_interface(model);
    open_window();
    ASSERT_TRUE(settle());
    ASSERT_EQ(w->port().get_active_text(), b.interface().node());
    click(w->change_addr());
    ASSERT_TRUE(w->new_addr_box().get_mapped());
    a.interface().clear_transcript();

    b.interface().unplug();
    ASSERT_TRUE(run_until([&] { return entries(w->port()).size() == 1; }));
    ASSERT_TRUE(settle());
    EXPECT_EQ(w->port().get_active_text(), a.interface().node());
    EXPECT_EQ(w->cid_desc().get_text(), "Interface A");
    EXPECT_FALSE(w->new_addr_label().get_mapped());
    EXPECT_FALSE(w->new_addr_box().get_mapped());
    EXPECT_TRUE(w->change_addr().get_mapped());
    EXPECT_TRUE(w->addr().get_sensitive());
    EXPECT_TRUE(w->port().get_sensitive());
    EXPECT_EQ(w->addr().get_value_as_int(), 0);
    EXPECT_EQ(log(a), (Log{"00", "01", "02", "dev 00: 00", "06 00"}));
}

} // namespace
