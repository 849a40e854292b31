// Identifying the bus device at the selected address, the speed reset, and
// the scans of the arrow buttons.
#include "gui_util.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {

using sim::Answer;
using sim::Bytes;
using Log = std::vector<std::string>;

const char* const IDENTIFY_5 = "dev 05: 00";
const char* const DESCRIPTION_5 = "dev 05: 01";
const char* const SERIAL_5 = "dev 05: 02";

class DeviceIdentificationTest : public WindowTest {
protected:
    DeviceIdentificationTest() : fw(add_interface()) {}

    void SetUp() override
    {
        open_window();
        ASSERT_TRUE(settle());
        ASSERT_TRUE(w->is_bus());
        fw.interface().clear_transcript();
    }

    void expect_section(bool device)
    {
        for (Gtk::Widget* widget : std::vector<Gtk::Widget*>{&w->serial_label(), &w->program_dev(),
                                                            &w->change_addr(), &w->desc_label(), &w->serial(),
                                                            &w->desc()})
            EXPECT_EQ(widget->get_sensitive(), device) << G_OBJECT_TYPE_NAME(widget->gobj());
        EXPECT_EQ(w->have_child(), device);
    }

    // Log lines for a probe of `addr` that finds nothing, speed 0.
    static Log nothing_at(int addr)
    {
        char line[16];
        Log out;
        std::snprintf(line, sizeof line, "dev %02X: 00", addr);
        out.push_back(line);
        std::snprintf(line, sizeof line, "06 %02X", addr);
        out.push_back(line);
        return out;
    }

    static Log found_at(int addr)
    {
        Log out;
        char line[16];
        for (int op = 0; op < 3; ++op) {
            std::snprintf(line, sizeof line, "dev %02X: %02X", addr, op);
            out.push_back(line);
        }
        return out;
    }

    static Log join(std::initializer_list<Log> parts)
    {
        Log out;
        for (const Log& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    }

    sim::BusFirmware& fw;
};

struct Step {
    const char* name;
    bool device;                  // a device model at address 5
    Answer identify;              // its identify reply
    Answer description, serial;
    unsigned char speed;          // the speed the interface holds for 5
    std::optional<Answer> speed_query, speed_command;
    Log wire;
    bool have_child, in_download_mode, have_description;
    const char* desc;
    const char* serial_text;
};

const Answer NO_ANSWER = std::nullopt;

TEST_F(DeviceIdentificationTest, StepsOfTheIdentification)
{
    const Bytes six = sim::identify_reply("APP1", 0x1234);
    const Log found = {IDENTIFY_5, DESCRIPTION_5, SERIAL_5};
    const Log reset = {IDENTIFY_5, "06 05", "07 05 00"};
    const Step steps[] = {
        {"identify of 6 bytes", true, six, Bytes("Sensor"), Bytes("S-1"), 0, {}, {}, found, true, false, true,
         "Sensor", "S-1"},
        {"identify of 5 bytes", true, Bytes("APP1\x12"), Bytes("Sensor"), Bytes("S-1"), 0, {}, {},
         {IDENTIFY_5, "06 05"}, false, false, true, "No Device", "No Device"},
        {"identify of 7 bytes", true, six + "x", Bytes("Sensor"), Bytes("S-1"), 0, {}, {}, found, true, false,
         true, "Sensor", "S-1"},
        {"download loader", true, sim::identify_reply("DNLD", 0x0003), Bytes("Loader"), Bytes("L-1"), 0, {}, {},
         found, true, true, true, "Loader", "L-1"},
        {"nothing answers, speed 0", false, six, Bytes(), Bytes(), 0, {}, {}, {IDENTIFY_5, "06 05"}, false, false,
         true, "No Device", "No Device"},
        {"speed reply of 0 bytes", false, six, Bytes(), Bytes(), 0, Answer(Bytes()), {}, {IDENTIFY_5, "06 05"},
         false, false, true, "No Device", "No Device"},
        {"speed reply of 2 bytes", false, six, Bytes(), Bytes(), 0, Answer(Bytes("\x03\x00", 2)), {},
         {IDENTIFY_5, "06 05"}, false, false, true, "No Device", "No Device"},
        {"speed query fails", false, six, Bytes(), Bytes(), 0, NO_ANSWER, {}, {IDENTIFY_5, "06 05"}, false, false,
         true, "No Device", "No Device"},
        {"a device left at speed 3", true, six, Bytes("Sensor"), Bytes("S-1"), 3, {}, {},
         join({reset, found}), true, false, true, "Sensor", "S-1"},
        {"speed command answered", true, six, Bytes("Sensor"), Bytes("S-1"), 3, {}, Answer(Bytes("\x00", 1)),
         reset, false, false, true, "No Device", "No Device"},
        {"speed command fails", true, six, Bytes("Sensor"), Bytes("S-1"), 3, {}, NO_ANSWER, reset, false, false,
         true, "No Device", "No Device"},
        {"second identify fails", false, six, Bytes(), Bytes(), 9, {}, {}, join({reset, {IDENTIFY_5}}), false,
         false, true, "No Device", "No Device"},
        {"description fails", true, six, NO_ANSWER, Bytes("S-2"), 0, {}, {}, found, true, false, false,
         "No Description", "S-2"},
        {"serial number fails", true, six, Bytes("Sensor"), NO_ANSWER, 0, {}, {}, found, true, false, true,
         "Sensor", "No Serial Nr"},
        {"empty texts", true, six, Bytes(), Bytes(), 0, {}, {}, found, true, false, true, "", ""},
        {"texts with a zero byte and bad bytes", true, six, Bytes("Sen\0sor", 7), Bytes("S\xFE"), 0, {}, {},
         found, true, false, true, "Sen", "S\xEF\xBF\xBD"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        select_address(0);
        fw.remove_device(5);
        if (s.device) {
            sim::DeviceModel model;
            model.identify = s.identify;
            model.description = s.description;
            model.serial = s.serial;
            fw.add_device(5, model);
        }
        fw.set_speed(5, s.speed);
        sim::InterfaceModel iface;
        iface.speed_query = s.speed_query;
        iface.speed_command = s.speed_command;
        fw.set_interface(iface);
        // What a previous address left behind, to see what this one changes.
        w->set_have_description(true);
        w->set_in_download_mode(false);
        fw.interface().clear_transcript();

        select_address(5);
        EXPECT_EQ(log(fw), s.wire);
        EXPECT_EQ(w->in_download_mode(), s.in_download_mode);
        EXPECT_EQ(w->have_description(), s.have_description);
        EXPECT_EQ(w->desc().get_text(), s.desc);
        EXPECT_EQ(w->serial().get_text(), s.serial_text);
        expect_section(s.have_child);
        // The reset leaves the default speed held for the address.
        if (s.speed && s.wire.size() > 2) {
            EXPECT_EQ(fw.speed(5), 0);
        }
    }
}

TEST_F(DeviceIdentificationTest, TheBytesOnTheWire)
{
    fw.add_device(5, sim::device_model(sim::identify_reply("APP1", 0x0102), Bytes("Sensor"), Bytes("S-1")));
    fw.set_speed(5, 3);
    select_address(5);

    struct Seen {
        const char* command;
        const char* reply;
    };
    const Seen expected[] = {
        {"0B 05 00", "00"},          // refused: nothing hears at speed 3
        {"06 05", "03"},             // speed query
        {"07 05 00", ""},            // speed command, speed 0
        {"0B 05 00", "00 02"},       // identify, accepted whole
        {"0C", "00 41 50 50 31 01 02"},
        {"0B 05 01", "00 02"},       // description request
        {"0C", "00 53 65 6E 73 6F 72"},
        {"0B 05 02", "00 02"},       // serial number request
        {"0C", "00 53 2D 31"},
    };
    std::vector<sim::Exchange> wire = fw.interface().transcript();
    ASSERT_EQ(wire.size(), std::size(expected));
    for (std::size_t i = 0; i < wire.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(hex(wire[i].command), expected[i].command);
        EXPECT_EQ(hex(wire[i].reply), expected[i].reply);
        EXPECT_FALSE(wire[i].ri);
    }
    EXPECT_EQ(w->desc().get_text(), "Sensor");
}

TEST_F(DeviceIdentificationTest, DownloadModeIsKeptWhereNothingAnswersAndClearedByAnyOtherType)
{
    fw.add_device(5, sim::device_model(sim::identify_reply("DNLD", 0), Bytes("L"), Bytes("1")));
    fw.add_device(6);
    select_address(5);
    EXPECT_TRUE(w->in_download_mode());
    select_address(7);
    EXPECT_TRUE(w->in_download_mode());
    EXPECT_FALSE(w->have_child());
    select_address(6);
    EXPECT_FALSE(w->in_download_mode());
}

TEST_F(DeviceIdentificationTest, TheArrowsFollowTheAddress)
{
    struct Case {
        int addr;
        bool left, right;
    };
    for (const Case& c : {Case{0, false, true}, Case{1, true, true}, Case{128, true, true},
                          Case{254, true, true}, Case{255, true, false}}) {
        SCOPED_TRACE(c.addr);
        select_address(c.addr);
        EXPECT_EQ(w->addr_left().get_sensitive(), c.left);
        EXPECT_EQ(w->addr_right().get_sensitive(), c.right);
    }
}

TEST_F(DeviceIdentificationTest, AReplyForAnAddressLeftBehindChangesNothing)
{
    fw.add_device(5, sim::device_model(sim::identify_reply("APP1", 0), Bytes("Five"), Bytes("5")));
    answer_late(fw);
    w->addr().set_value(5);
    ASSERT_FALSE(port_idle());
    // The user moves on before the device at 5 has answered.
    w->addr().set_value(7);
    answer_at_once(fw);
    ASSERT_TRUE(settle());

    // Nothing of 5's chain went on: no description, no speed query for it.
    EXPECT_EQ(log(fw), join({{IDENTIFY_5}, nothing_at(7)}));
    EXPECT_EQ(w->addr().get_value_as_int(), 7);
    EXPECT_EQ(w->desc().get_text(), "No Device");
    expect_section(false);
}

TEST_F(DeviceIdentificationTest, ADescriptionForAnAddressLeftBehindIsNotShown)
{
    fw.add_device(5, sim::device_model(sim::identify_reply("APP1", 0), Bytes("Five"), Bytes("5")));
    fw.add_device(7, sim::device_model(sim::identify_reply("APP1", 0), Bytes("Seven"), Bytes("7")));
    answer_late(fw);
    w->addr().set_value(7);
    // 7 has answered its identify; its description request is in flight
    // when the user moves on.
    ASSERT_TRUE(run_until([&] {
        Log l = log(fw);
        return std::find(l.begin(), l.end(), "dev 07: 01") != l.end();
    }));
    w->addr().set_value(5);
    answer_at_once(fw);
    ASSERT_TRUE(settle());

    EXPECT_EQ(log(fw), join({{"dev 07: 00", "dev 07: 01"}, found_at(5)}));
    EXPECT_EQ(w->desc().get_text(), "Five");
    EXPECT_EQ(w->serial().get_text(), "5");
    expect_section(true);
}

// Scans.

class ScanTest : public DeviceIdentificationTest {
protected:
    void add(unsigned char addr, const char* desc)
    {
        fw.add_device(addr, sim::device_model(sim::identify_reply("APP1", 0), Bytes(desc), Bytes("SN")));
    }

    void start_at(int addr)
    {
        select_address(addr);
        fw.interface().clear_transcript();
    }

    void expect_idle_at(int addr)
    {
        EXPECT_FALSE(w->scanning_right());
        EXPECT_FALSE(w->scanning_left());
        EXPECT_EQ(w->addr().get_value_as_int(), addr);
        EXPECT_EQ(w->addr_left().get_sensitive(), addr != 0);
        EXPECT_EQ(w->addr_right().get_sensitive(), addr != 255);
    }
};

TEST_F(ScanTest, ARightScanStopsAtTheNextDevice)
{
    add(3, "Three");
    add(6, "Six");
    start_at(0);
    w->addr_right().clicked();
    ASSERT_TRUE(settle());
    expect_idle_at(3);
    EXPECT_EQ(w->desc().get_text(), "Three");
    expect_section(true);
    EXPECT_EQ(log(fw), join({nothing_at(1), nothing_at(2), found_at(3)}));
}

TEST_F(ScanTest, ALeftScanStopsAtTheNextDevice)
{
    add(3, "Three");
    add(6, "Six");
    start_at(10);
    w->addr_left().clicked();
    ASSERT_TRUE(settle());
    expect_idle_at(6);
    EXPECT_EQ(w->desc().get_text(), "Six");
    EXPECT_EQ(log(fw), join({nothing_at(9), nothing_at(8), nothing_at(7), found_at(6)}));
}

TEST_F(ScanTest, ScansStopAtTheEndsOfTheRange)
{
    add(0, "Zero");
    start_at(251);
    w->addr_right().clicked();
    ASSERT_TRUE(settle());
    expect_idle_at(255);
    EXPECT_EQ(w->desc().get_text(), "No Device");
    expect_section(false);
    EXPECT_EQ(log(fw), join({nothing_at(252), nothing_at(253), nothing_at(254), nothing_at(255)}));

    start_at(3);
    add(255, "Last");
    w->addr_left().clicked();
    ASSERT_TRUE(settle());
    expect_idle_at(0);
    EXPECT_EQ(w->desc().get_text(), "Zero");
    EXPECT_EQ(log(fw), join({nothing_at(2), nothing_at(1), found_at(0)}));

    // At an end the arrow pointing past it does nothing.
    fw.interface().clear_transcript();
    w->addr_left().clicked();
    ASSERT_TRUE(settle());
    expect_idle_at(0);
    EXPECT_TRUE(log(fw).empty());
    start_at(255);
    w->addr_right().clicked();
    ASSERT_TRUE(settle());
    expect_idle_at(255);
    EXPECT_TRUE(log(fw).empty());
}

TEST_F(ScanTest, AScanFromADeviceMovesOn)
{
    add(4, "Four");
    add(5, "Five");
    start_at(4);
    w->addr_right().clicked();
    ASSERT_TRUE(settle());
    expect_idle_at(5);
    EXPECT_EQ(log(fw), found_at(5));
}

TEST_F(ScanTest, ASecondClickOnTheRunningScansArrowChangesNothing)
{
    add(3, "Three");
    start_at(0);
    answer_late(fw);
    w->addr_right().clicked();
    ASSERT_TRUE(w->scanning_right());
    w->addr_right().clicked();
    EXPECT_TRUE(w->scanning_right());
    EXPECT_EQ(w->addr().get_value_as_int(), 1);
    answer_at_once(fw);
    ASSERT_TRUE(settle());
    expect_idle_at(3);
    EXPECT_EQ(log(fw), join({nothing_at(1), nothing_at(2), found_at(3)}));
}

TEST_F(ScanTest, TheOtherArrowTurnsTheScanAfterTheProbeInFlight)
{
    add(8, "Eight");
    add(14, "Fourteen");
    start_at(10);
    answer_late(fw);
    w->addr_right().clicked();
    w->addr_left().clicked();
    EXPECT_TRUE(w->scanning_left());
    EXPECT_FALSE(w->scanning_right());
    answer_at_once(fw);
    ASSERT_TRUE(settle());
    expect_idle_at(8);
    EXPECT_EQ(w->desc().get_text(), "Eight");
    // The probe at 11 ends its chain before the scan turns.
    EXPECT_EQ(log(fw), join({nothing_at(11), nothing_at(10), nothing_at(9), found_at(8)}));
}

TEST_F(ScanTest, ATurnStopsWhereTheProbeInFlightFindsADevice)
{
    add(11, "Eleven");
    add(8, "Eight");
    start_at(10);
    answer_late(fw);
    w->addr_right().clicked();
    w->addr_left().clicked();
    answer_at_once(fw);
    ASSERT_TRUE(settle());
    expect_idle_at(11);
    EXPECT_EQ(w->desc().get_text(), "Eleven");
    EXPECT_EQ(log(fw), found_at(11));
}

TEST_F(ScanTest, AChangeByHandEndsTheScan)
{
    add(30, "Thirty");
    start_at(0);
    answer_late(fw);
    w->addr_right().clicked();
    ASSERT_TRUE(w->scanning_right());
    w->addr().set_value(20);
    EXPECT_FALSE(w->scanning_right());
    answer_at_once(fw);
    ASSERT_TRUE(settle());
    expect_idle_at(20);
    EXPECT_EQ(w->desc().get_text(), "No Device");
    // The probe at 1 was ended; 20 was probed, and nothing after it.
    EXPECT_EQ(log(fw), join({{"dev 01: 00"}, nothing_at(20)}));
}

TEST_F(ScanTest, AScanStepMovesTheAddressWithoutAnIdentificationOfItsOwn)
{
    add(2, "Two");
    start_at(0);
    answer_late(fw);
    w->addr_right().clicked();
    // One probe, at the address the spin button now shows.
    EXPECT_EQ(w->addr().get_value_as_int(), 1);
    EXPECT_TRUE(w->scanning_right());
    EXPECT_FALSE(w->addr_changed_conn().blocked());
    EXPECT_TRUE(w->addr_left().get_sensitive());
    answer_at_once(fw);
    ASSERT_TRUE(settle());
    EXPECT_EQ(log(fw), join({nothing_at(1), found_at(2)}));
}

TEST_F(ScanTest, ADeviceLeftAtAnotherSpeedIsFoundByTheScan)
{
    add(2, "Two");
    fw.set_speed(1, 4);
    fw.set_speed(2, 5);
    start_at(0);
    w->addr_right().clicked();
    ASSERT_TRUE(settle());
    expect_idle_at(2);
    EXPECT_EQ(log(fw), (Log{"dev 01: 00", "06 01", "07 01 00", "dev 01: 00", "dev 02: 00", "06 02", "07 02 00",
                            "dev 02: 00", "dev 02: 01", "dev 02: 02"}));
    EXPECT_EQ(fw.speed(1), 0);
    EXPECT_EQ(fw.speed(2), 0);
}

TEST_F(ScanTest, WithoutABusInterfaceTheArrowsDoNothing)
{
    add(1, "One");
    sim::InterfaceModel model;
    model.identify = Bytes("PWR\0", 4);
    fw.set_interface(model);
    w->port_changed();
    ASSERT_TRUE(settle());
    fw.interface().clear_transcript();

    w->addr_right().clicked();
    ASSERT_TRUE(settle());
    expect_idle_at(0);
    EXPECT_TRUE(log(fw).empty());
    EXPECT_EQ(w->desc().get_text(), "No Device");
}

} // namespace
