// Identifying the interface on the selected port: identify, description and
// serial number, and what the window makes of the answers.
#include "gui_util.h"

#include <algorithm>

namespace {

using sim::Answer;
using sim::Bytes;
using Log = std::vector<std::string>;

// Fixture with one simulated interface whose window is already open and settled. Its transcript is
// emptied before each test, so each test's wire log starts with that test's own requests.
class InterfaceIdentificationTest : public WindowTest {
protected:
    // The interface is added before SetUp opens the window, so the start-up identification already
    // finds it.
    InterfaceIdentificationTest() : fw(add_interface()) {}

    void SetUp() override
    {
        open_window();
        ASSERT_TRUE(settle());
        // Clearing after settle drops the start-up identification's requests from the log.
        fw.interface().clear_transcript();
    }

    // What an address change leaves open; every identification closes it.
    void open_address_edit_row()
    {
        // Lifting no-show-all first lets show_all reach the box and its children; with it set,
        // show_all would leave them hidden.
        w->new_addr_box().set_no_show_all(false);
        w->new_addr_box().show_all();
        w->new_addr_label().show();
        // Hiding change_addr and locking addr and port copies what an address edit leaves behind,
        // so the test can check that an identification undoes every part of it.
        w->change_addr().hide();
        w->addr().set_sensitive(false);
        w->port().set_sensitive(false);
    }

    // Checks that each change open_address_edit_row makes is reversed.
    void expect_address_edit_row_closed()
    {
        EXPECT_FALSE(w->new_addr_label().get_visible());
        EXPECT_FALSE(w->new_addr_box().get_visible());
        EXPECT_TRUE(w->change_addr().get_visible());
        EXPECT_TRUE(w->addr().get_sensitive());
        EXPECT_TRUE(w->port().get_sensitive());
    }

    // Moves to address 9 and settles first, so the later check for address 0 shows that the
    // identification reset it. Only then does it clear the log and open the edit row, so the
    // logged requests and the closing of the row both come from port_changed alone.
    void identify(const sim::InterfaceModel& model)
    {
        fw.set_interface(model);
        w->addr().set_value(9);
        ASSERT_TRUE(settle());
        fw.interface().clear_transcript();
        open_address_edit_row();
        w->port_changed();
        ASSERT_TRUE(settle());
    }

    sim::BusFirmware& fw;
};

// One row per answer pattern: the three replies, where nullopt is a failed request, then the
// flags, texts and wire log expected after the identification.
struct Outcome {
    const char* name;
    Answer identify, description, serial;
    bool have_device, is_bus;
    const char* cid_desc;
    const char* cid_serial;
    Log wire;
};

// Four bytes with the terminating zero; a plain "BUS" of three bytes counts as a bus interface
// too.
const Bytes BUS("BUS\0", 4);

TEST_F(InterfaceIdentificationTest, OutcomeOfEachAnswer)
{
    const Outcome outcomes[] = {
        {"identify fails", std::nullopt, Bytes("D"), Bytes("S"), false, false, "No Device", "No Device", {"00"}},
        {"a bus interface", BUS, Bytes("Bus Interface"), Bytes("BI-7"), true, true, "Bus Interface", "BI-7",
         // ...and the device identification at address 0 (nothing there).
         {"00", "01", "02", "dev 00: 00", "06 00"}},
        {"another kind of interface", Bytes("PWR\0", 4), Bytes("Power Unit"), Bytes("PU-1"), true, false,
         "Power Unit", "PU-1", {"00", "01", "02"}},
        {"description fails", BUS, std::nullopt, Bytes("BI-8"), true, true, "No Description", "BI-8",
         {"00", "01", "02", "dev 00: 00", "06 00"}},
        {"serial number fails", Bytes("XYZ\0", 4), Bytes("Other"), std::nullopt, true, false, "Other",
         "No Serial Number", {"00", "01", "02"}},
        {"both fail", BUS, std::nullopt, std::nullopt, true, true, "No Description", "No Serial Number",
         {"00", "01", "02", "dev 00: 00", "06 00"}},
        {"empty texts", BUS, Bytes(), Bytes(), true, true, "", "", {"00", "01", "02", "dev 00: 00", "06 00"}},
    };
    for (const Outcome& o : outcomes) {
        SCOPED_TRACE(o.name);
        sim::InterfaceModel model;
        model.identify = o.identify;
        model.description = o.description;
        model.serial = o.serial;
        identify(model);

        // A failed identify stops the chain at "00". Any other identify reply goes on to
        // description and serial. Only a bus interface adds the device query at address 0, which
        // ends at "06 00" when nothing is there.
        EXPECT_EQ(log(fw), o.wire);
        EXPECT_EQ(w->have_device(), o.have_device);
        EXPECT_EQ(w->is_bus(), o.is_bus);
        EXPECT_EQ(w->cid_desc().get_text(), o.cid_desc);
        EXPECT_EQ(w->cid_serial().get_text(), o.cid_serial);
        // program_self and cid_table follow have_device, while frame and program_all follow
        // is_bus.
        EXPECT_EQ(w->program_self().get_sensitive(), o.have_device);
        EXPECT_EQ(w->cid_table().get_sensitive(), o.have_device);
        EXPECT_EQ(w->frame().get_sensitive(), o.is_bus);
        EXPECT_EQ(w->program_all().get_sensitive(), o.is_bus);
        // Every identification ends at address 0 with the device section reset.
        EXPECT_EQ(w->addr().get_value_as_int(), 0);
        // The address handler is blocked while an identification runs and must be unblocked once
        // it ends.
        EXPECT_FALSE(w->addr_changed_conn().blocked());
        EXPECT_FALSE(w->have_child());
        EXPECT_EQ(w->desc().get_text(), "No Device");
        EXPECT_EQ(w->serial().get_text(), "No Device");
        expect_address_edit_row_closed();
    }
}

// A reply is a bus interface only when it starts with "BUS" followed by nothing or by a zero byte.
// Data after that zero is ignored, but "BUS " and "BUSY" fail, as do lowercase, shorter and empty
// replies.
TEST_F(InterfaceIdentificationTest, DeviceTypeOfTheIdentifyReply)
{
    struct Case {
        Bytes reply;
        bool is_bus;
    };
    const Case cases[] = {
        {Bytes("BUS"), true},
        {BUS, true},
        {BUS + "\x01\x02more", true},
        {Bytes("BUS "), false},
        {Bytes("BUSY"), false},
        {Bytes("bus\0", 4), false},
        {Bytes("BUZ\0", 4), false},
        {Bytes(), false},
        {Bytes("B"), false},
        {Bytes("BU"), false},
        {Bytes("\0\0\0\0", 4), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.reply));
        sim::InterfaceModel model;
        model.identify = c.reply;
        identify(model);
        // Any identify reply, even an empty one, counts as a device; only a failed one does not.
        EXPECT_TRUE(w->have_device());
        EXPECT_EQ(w->is_bus(), c.is_bus);
        EXPECT_TRUE(w->program_self().get_sensitive());
        EXPECT_EQ(w->frame().get_sensitive(), c.is_bus);
        // The model's description is left at its default, which is the text cid_desc shows.
        EXPECT_EQ(w->cid_desc().get_text(), "Vorlenz Bus Interface");
        // Only a bus interface is asked for the device at address 0.
        Log wire{"00", "01", "02"};
        if (c.is_bus) {
            wire.push_back("dev 00: 00");
            wire.push_back("06 00");
        }
        EXPECT_EQ(log(fw), wire);
    }
}

TEST_F(InterfaceIdentificationTest, HardwareTextsAreShownUpToTheirFirstZeroByteAndValid)
{
    struct Case {
        Bytes reply;
        const char* shown;
    };
    // For example, "Cut\0here" of 8 bytes shows "Cut", and a leading zero byte shows an empty
    // label.
    const Case cases[] = {
        {Bytes("Plain Text"), "Plain Text"},
        {Bytes("Cut\0here", 8), "Cut"},
        {Bytes("\0hidden", 7), ""},
        {Bytes("Gr\xC3\xBC\xC3\x9F"), "Gr\xC3\xBC\xC3\x9F"},
        // Invalid sequences become U+FFFD, the rest stays.
        {Bytes("A\xFF" "B"), "A\xEF\xBF\xBD" "B"},
        {Bytes("Cut\xC3"), "Cut\xEF\xBF\xBD"},
        {Bytes("\xC3\x28"), "\xEF\xBF\xBD("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.reply));
        sim::InterfaceModel model;
        model.description = c.reply;
        model.serial = c.reply;
        identify(model);
        EXPECT_EQ(w->cid_desc().get_text(), c.shown);
        EXPECT_EQ(w->cid_serial().get_text(), c.shown);
    }
}

// `cid_desc` and `cid_serial` keep what they show until the step that
// replaces them: the start and the identify leave them alone.
TEST_F(InterfaceIdentificationTest, TheOldTextsStayUntilTheStepThatReplacesThem)
{
    // One checkpoint: once in_flight appears in the log, the labels must hold these texts.
    struct Seen {
        const char* in_flight; // the request on the wire
        const char* cid_desc;
        const char* cid_serial;
    };
    struct Case {
        const char* name;
        Answer identify;
        std::vector<Seen> seen;
        const char* cid_desc;
        const char* cid_serial;
    };
    // When the interface answers, cid_desc changes only once "02" is on the wire, after the
    // description reply has been taken. cid_serial keeps the old text until the chain ends.
    const Case cases[] = {
        {"the interface answers", BUS, {{"00", UNSET, UNSET}, {"01", UNSET, UNSET}, {"02", "New Interface", UNSET}},
         "New Interface", "NI-1"},
        {"its identify fails", std::nullopt, {{"00", UNSET, UNSET}}, "No Device", "No Device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::InterfaceModel model;
        model.identify = c.identify;
        model.description = Bytes("New Interface");
        model.serial = Bytes("NI-1");
        fw.set_interface(model);
        fw.interface().clear_transcript();
        // UNSET marks the old text, so a label the steps leave alone can be told apart from one
        // they rewrote.
        w->cid_desc().set_text(UNSET);
        w->cid_serial().set_text(UNSET);
        // Replies are held back, so each step can be watched while its request is still in flight;
        // answer_at_once below releases them.
        answer_late(fw);
        w->port_changed();
        EXPECT_EQ(w->cid_desc().get_text(), UNSET) << "at the start";
        EXPECT_EQ(w->cid_serial().get_text(), UNSET) << "at the start";
        for (const Seen& s : c.seen) {
            SCOPED_TRACE(testing::Message() << s.in_flight << " in flight");
            ASSERT_TRUE(run_until([&] {
                Log l = log(fw);
                return std::find(l.begin(), l.end(), s.in_flight) != l.end();
            }));
            EXPECT_EQ(w->cid_desc().get_text(), s.cid_desc);
            EXPECT_EQ(w->cid_serial().get_text(), s.cid_serial);
        }
        answer_at_once(fw);
        ASSERT_TRUE(settle());
        EXPECT_EQ(w->cid_desc().get_text(), c.cid_desc);
        EXPECT_EQ(w->cid_serial().get_text(), c.cid_serial);
    }
}

TEST_F(InterfaceIdentificationTest, ANewIdentificationEndsTheRunningOne)
{
    sim::InterfaceModel model;
    model.description = Bytes("Second Answer");
    fw.set_interface(model);
    fw.add_device(0);
    w->cid_desc().set_text(UNSET);
    answer_late(fw);
    w->port_changed();
    // The first identify is still waiting for its reply.
    ASSERT_FALSE(port_idle());
    // The second port change comes while the first identify is still waiting. The log shows "00"
    // twice: the first identification is dropped, and only the second goes on to the interface
    // texts and the device at 0.
    w->port_changed();
    answer_at_once(fw);
    ASSERT_TRUE(settle());

    EXPECT_EQ(log(fw), (Log{"00", "00", "01", "02", "dev 00: 00", "dev 00: 01", "dev 00: 02"}));
    EXPECT_EQ(w->cid_desc().get_text(), "Second Answer");
    EXPECT_TRUE(w->have_device());
    EXPECT_TRUE(w->frame().get_sensitive());
    EXPECT_EQ(w->desc().get_text(), "Vorlenz Device");
    EXPECT_FALSE(w->addr_changed_conn().blocked());
}

TEST_F(InterfaceIdentificationTest, AddressMovedDuringTheIdentificationStartsNoDeviceIdentification)
{
    fw.add_device(0);
    fw.add_device(5);
    // Starting away from 0 means the reset to 0 is a real address change.
    w->addr().set_value(3);
    ASSERT_TRUE(settle());
    fw.interface().clear_transcript();

    answer_late(fw);
    w->port_changed();
    ASSERT_FALSE(port_idle());
    // During the identification the address handler is blocked, so the move to 5 below starts no
    // device query there.
    EXPECT_TRUE(w->addr_changed_conn().blocked());
    w->addr().set_value(5);
    answer_at_once(fw);
    ASSERT_TRUE(settle());

    // One device identification, at 0, after the last step; none at 5.
    EXPECT_EQ(log(fw), (Log{"00", "01", "02", "dev 00: 00", "dev 00: 01", "dev 00: 02"}));
    EXPECT_EQ(w->addr().get_value_as_int(), 0);
    EXPECT_TRUE(w->have_child());
}

TEST_F(InterfaceIdentificationTest, AnIdentificationAtAddressZeroStillIdentifiesTheDeviceOnce)
{
    fw.add_device(0);
    // Already at 0, the identification's reset changes nothing. The device at 0 must still be
    // queried, and only once.
    ASSERT_EQ(w->addr().get_value_as_int(), 0);
    w->port_changed();
    ASSERT_TRUE(settle());
    EXPECT_EQ(log(fw), (Log{"00", "01", "02", "dev 00: 00", "dev 00: 01", "dev 00: 02"}));
}

TEST_F(InterfaceIdentificationTest, AFailedIdentificationEndsAScan)
{
    fw.add_device(200);
    answer_late(fw);
    // A click on the right arrow starts a scan towards the device at 200; with replies held, its
    // first probe stays in flight.
    w->addr_right().clicked();
    ASSERT_TRUE(w->scanning_right());
    // The interface stops answering.  The new identify ends the scan's probe
    // in flight; the probe's speed query is ended in turn, and the scan stops
    // at once, for no interface is known any more.
    sim::InterfaceModel model;
    model.identify = std::nullopt;
    fw.set_interface(model);
    w->port_changed();
    answer_at_once(fw);
    ASSERT_TRUE(settle());

    EXPECT_FALSE(w->scanning_right());
    EXPECT_FALSE(w->scanning_left());
    EXPECT_EQ(w->addr().get_value_as_int(), 0);
    // The scan's probe got only as far as address 1 before the new identify replaced it, and the
    // failed identify goes no further than "00".
    EXPECT_EQ(log(fw), (Log{"dev 01: 00", "06 01", "00"}));
    EXPECT_EQ(w->cid_desc().get_text(), "No Device");
}

} // namespace
