// Identifying the bus device at the selected address, the speed reset, and
// the scans of the arrow buttons.
#include "gui_util.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <ostream>

namespace {

using sim::Answer;
using sim::Bytes;
using Log = std::vector<std::string>;

// Counts exact matches of `line` in a log. The run_until predicates use it to wait until the nth
// copy of a request has gone out, e.g. IDENTIFY_5 a second time when a speed reset repeats the
// identify.
int count(const std::vector<std::string>& log, const std::string& line)
{
    return static_cast<int>(std::count(log.begin(), log.end(), line));
}

// Requests to address 5 in the form found_at builds: "dev", the address as two hex digits, then
// operation 00, 01 or 02.
const char* const IDENTIFY_5 = "dev 05: 00";
const char* const DESCRIPTION_5 = "dev 05: 01";
const char* const SERIAL_5 = "dev 05: 02";

// The fixture binds `fw` to the interface before SetUp opens the window. Every test starts in bus
// mode with an empty transcript.
class DeviceIdentificationTest : public WindowTest {
protected:
    // `fw` is a reference member, so it can only be bound here. Calling add_interface in the
    // constructor has it run before open_window in SetUp.
    DeviceIdentificationTest() : fw(add_interface()) {}

    void SetUp() override
    {
        open_window();
        ASSERT_TRUE(settle());
        ASSERT_TRUE(w->is_bus());
        // Drops what opening the window sent, so each test's log and transcript hold only its own
        // requests.
        fw.interface().clear_transcript();
    }

    // The six device widgets and have_child must all agree with `device`. On a mismatch, the
    // widget's GObject type name is streamed to tell which one differs.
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
        // 16 bytes hold the longest line built here, "dev FF: 00", with its terminator.
        char line[16];
        Log out;
        // For addr 0x65 this gives "dev 65: 00" then "06 65": the identify is unanswered, and the
        // speed query finds speed 0, so no speed command follows.
        std::snprintf(line, sizeof line, "dev %02X: 00", addr);
        out.push_back(line);
        std::snprintf(line, sizeof line, "06 %02X", addr);
        out.push_back(line);
        return out;
    }

    // A full identification of `addr` is ops 00, 01 and 02, e.g. "dev 07: 00", "dev 07: 01", "dev
    // 07: 02". There are no speed lines, because the identify was answered.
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

    // Concatenates logs in the order given. It builds expected wires of several stages, such as
    // join({reset, found}) for a speed reset followed by a full identification.
    static Log join(std::initializer_list<Log> parts)
    {
        Log out;
        for (const Log& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    }

    // Every device, speed and interface model of these tests is set through this one reference.
    sim::BusFirmware& fw;
};

// One row of the identification table: the device and interface models for address 5, then the
// wire log and the window state expected after selecting it.
struct Step {
    const char* name;
    bool device;                  // a device model at address 5
    Answer identify;              // its identify reply
    Answer description, serial;
    // A nonzero speed adds a speed query and a speed command to 0 before a second identify, as the
    // rows built on `reset` show.
    unsigned char speed;          // the speed the interface holds for 5
    // `{}` leaves the interface model's own answer. NO_ANSWER is an Answer holding nothing, which
    // the rows use for a failed exchange.
    std::optional<Answer> speed_query, speed_command;
    Log wire;
    // have_child also stands for the sensitivity of the device widgets, since expect_section
    // checks both together.
    bool have_child, in_download_mode, have_description;
    const char* desc;
    const char* serial_text;
};

// An Answer holding nothing, which the rows use for a failed exchange.
const Answer NO_ANSWER = std::nullopt;

TEST_F(DeviceIdentificationTest, StepsOfTheIdentification)
{
    // Six bytes, per the first row. The 5- and 7-byte rows shorten it or append one byte: 5 bytes
    // give No Device, 7 still identify, so only too few bytes are refused.
    const Bytes six = sim::identify_reply("APP1", 0x1234);
    const Log found = {IDENTIFY_5, DESCRIPTION_5, SERIAL_5};
    // An unanswered identify, then the speed query, then the speed command to 0, as
    // TheBytesOnTheWire labels them.
    const Log reset = {IDENTIFY_5, "06 05", "07 05 00"};
    // Without a device, a speed reply of 0 or 2 bytes or a failed query ends after the query, like
    // speed 0. A speed command answered with one byte, or failing, ends after the reset with No
    // Device. The default empty reply goes on to the second identify.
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
        // Address 0 first, so that selecting 5 afterwards changes the address and runs a fresh
        // identification.
        select_address(0);
        fw.remove_device(5);
        if (s.device) {
            sim::DeviceModel model;
            model.identify = s.identify;
            model.description = s.description;
            model.serial = s.serial;
            fw.add_device(5, model);
        }
        // The speed and interface model are set in every row, including speed 0 and empty
        // optionals, so no row inherits the previous one's.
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
    // Left at speed 3, so the transcript holds the full reset before the identification proper.
    fw.add_device(5, sim::device_model(sim::identify_reply("APP1", 0x0102), Bytes("Sensor"), Bytes("S-1")));
    fw.set_speed(5, 3);
    select_address(5);

    struct Seen {
        const char* command;
        const char* reply;
    };
    // Each accepted request is followed by a "0C" exchange whose reply carries the data. The
    // first, refused identify and the speed exchanges have none.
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
    // Sizes are asserted first so the loop never indexes past the table.
    ASSERT_EQ(wire.size(), std::size(expected));
    for (std::size_t i = 0; i < wire.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(hex(wire[i].command), expected[i].command);
        EXPECT_EQ(hex(wire[i].reply), expected[i].reply);
        EXPECT_FALSE(wire[i].ri);
    }
    EXPECT_EQ(w->desc().get_text(), "Sensor");
}

// 5 is a loader and sets download mode. 7 has no device and keeps it. 6, with the default model,
// clears it.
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

// The left arrow is insensitive only at 0 and the right only at 255; 1 and 254 check each side of
// those edges.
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

// A request of the chain that has gone out: the `nth` time `line` shows in the log.
struct Stage {
    // The request to wait for.
    const char* line;
    // 1-based, since the predicates wait for count >= nth; 2 means the repeated identify after a
    // reset.
    int nth;
};

// For each stage of 5's chain, the address moves to 7 while that stage's request is held in
// flight.
TEST_F(DeviceIdentificationTest, AnAddressLeftBehindAtAnyStageChangesNothing)
{
    struct Case {
        const char* name;
        unsigned char speed; // the interface holds for 5, where the device hears nothing but 0
        Stage left_during;
        Log sent_for_5;
        const char* desc; // what 5's chain had shown when the user moved on
    };
    const Log reset = {IDENTIFY_5, "06 05", "07 05 00"};
    // Only the serial-number row expects 5's description to have shown "Five": its description
    // reply came before the move, and the serial stays UNSET.
    const Case cases[] = {
        {"its identify", 0, {IDENTIFY_5, 1}, {IDENTIFY_5}, UNSET},
        {"its speed query", 3, {"06 05", 1}, {IDENTIFY_5, "06 05"}, UNSET},
        {"its speed command", 3, {"07 05 00", 1}, reset, UNSET},
        {"its second identify", 3, {IDENTIFY_5, 2}, join({reset, {IDENTIFY_5}}), UNSET},
        {"its serial number", 0, {SERIAL_5, 1}, found_at(5), "Five"},
    };
    fw.add_device(5, sim::device_model(sim::identify_reply("APP1", 0), Bytes("Five"), Bytes("5")));
    fw.add_device(7, sim::device_model(sim::identify_reply("APP1", 0), Bytes("Seven"), Bytes("7")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from 0 makes setting 5 a change of address.
        select_address(0);
        fw.set_speed(5, c.speed);
        fw.interface().clear_transcript();
        w->desc().set_text(UNSET);
        w->serial().set_text(UNSET);
        // Replies are held, so the request of the awaited stage stays in flight until
        // answer_at_once.
        answer_late(fw);
        w->addr().set_value(5);
        // An ASSERT, so a chain that never reaches the stage ends the row instead of checking a
        // wrong state.
        ASSERT_TRUE(run_until([&] { return count(log(fw), c.left_during.line) >= c.left_during.nth; }));
        // The user moves on before the reply.  5's chain is ended inside the
        // move and leaves the window as it was.
        w->addr().set_value(7);
        // The move to 7 has not yet run 7's chain, so this is still what 5's chain had shown.
        EXPECT_EQ(w->desc().get_text(), c.desc);
        EXPECT_EQ(w->serial().get_text(), UNSET);
        expect_section(false);
        answer_at_once(fw);
        ASSERT_TRUE(settle());

        // Nothing of 5's chain went on.
        EXPECT_EQ(log(fw), join({c.sent_for_5, found_at(7)}));
        EXPECT_EQ(w->addr().get_value_as_int(), 7);
        EXPECT_EQ(w->desc().get_text(), "Seven");
        EXPECT_EQ(w->serial().get_text(), "7");
        expect_section(true);
    }
}

// Another procedure identifies the same address again while a chain for it
// runs: the old chain's step passes the address check and takes its failure
// branch, what that branch sends is ended in turn, and the new chain's
// outcome is what stays.
TEST_F(DeviceIdentificationTest, TheSameAddressIdentifiedAgainShowsTheNewOutcome)
{
    // Same address, no value change: addr_changed is called directly to start the second chain.
    struct Case {
        const char* name;
        Stage again_during;
        Log wire;
    };
    // With the identify in flight, the old chain's failure branch gets as far as the speed query
    // "06 05". The description and serial rows send nothing extra, and the new chain sends a full
    // found_at(5).
    const Case cases[] = {
        {"its identify in flight", {IDENTIFY_5, 1}, join({{IDENTIFY_5, "06 05"}, found_at(5)})},
        {"its description in flight", {DESCRIPTION_5, 1}, join({found_at(5), found_at(5)})},
        {"its serial number in flight", {SERIAL_5, 1}, join({found_at(5), found_at(5)})},
    };
    fw.add_device(5, sim::device_model(sim::identify_reply("APP1", 0), Bytes("Five"), Bytes("5")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        select_address(0);
        fw.interface().clear_transcript();
        answer_late(fw);
        w->addr().set_value(5);
        ASSERT_TRUE(run_until([&] { return count(log(fw), c.again_during.line) >= c.again_during.nth; }));
        // Re-identifies the same address without a value change, while the old chain's reply is
        // still held.
        w->addr_changed();
        answer_at_once(fw);
        ASSERT_TRUE(settle());

        EXPECT_EQ(log(fw), c.wire);
        EXPECT_EQ(w->desc().get_text(), "Five");
        EXPECT_EQ(w->serial().get_text(), "5");
        EXPECT_TRUE(w->have_description());
        expect_section(true);
    }
}

// `desc` and `serial` keep what they show until the step that replaces
// them: the start, the identify and the speed reset leave them alone.
TEST_F(DeviceIdentificationTest, TheOldTextsStayUntilTheStepThatReplacesThem)
{
    // What the texts show while one stage's request is in flight.
    struct Seen {
        Stage in_flight;
        const char* desc;
        const char* serial;
    };
    struct Case {
        const char* name;
        bool device;
        unsigned char speed;
        std::vector<Seen> seen;
        const char* desc;
        const char* serial;
    };
    // With speed 3 the texts stay UNSET through the reset and the second identify. desc turns to
    // "Five" only once the serial request is out, and serial only at the end; with nothing
    // answering both stay until the final "No Device".
    const Case cases[] = {
        {"a device answers",
         true,
         0,
         {{{IDENTIFY_5, 1}, UNSET, UNSET}, {{DESCRIPTION_5, 1}, UNSET, UNSET}, {{SERIAL_5, 1}, "Five", UNSET}},
         "Five",
         "5"},
        {"a device answers after the speed reset",
         true,
         3,
         {{{IDENTIFY_5, 1}, UNSET, UNSET},
          {{"06 05", 1}, UNSET, UNSET},
          {{"07 05 00", 1}, UNSET, UNSET},
          {{IDENTIFY_5, 2}, UNSET, UNSET},
          {{DESCRIPTION_5, 1}, UNSET, UNSET},
          {{SERIAL_5, 1}, "Five", UNSET}},
         "Five",
         "5"},
        {"nothing answers",
         false,
         0,
         {{{IDENTIFY_5, 1}, UNSET, UNSET}, {{"06 05", 1}, UNSET, UNSET}},
         "No Device",
         "No Device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        select_address(0);
        fw.remove_device(5);
        if (c.device)
            fw.add_device(5, sim::device_model(sim::identify_reply("APP1", 0), Bytes("Five"), Bytes("5")));
        fw.set_speed(5, c.speed);
        fw.interface().clear_transcript();
        w->desc().set_text(UNSET);
        w->serial().set_text(UNSET);
        answer_late(fw);
        w->addr().set_value(5);
        // Checked right after set_value, before any reply, so the start of the chain must leave
        // the texts alone.
        EXPECT_EQ(w->desc().get_text(), UNSET) << "at the start";
        EXPECT_EQ(w->serial().get_text(), UNSET) << "at the start";
        for (const Seen& s : c.seen) {
            SCOPED_TRACE(testing::Message() << s.in_flight.line << " #" << s.in_flight.nth << " in flight");
            ASSERT_TRUE(run_until([&] { return count(log(fw), s.in_flight.line) >= s.in_flight.nth; }));
            EXPECT_EQ(w->desc().get_text(), s.desc);
            EXPECT_EQ(w->serial().get_text(), s.serial);
        }
        answer_at_once(fw);
        ASSERT_TRUE(settle());
        EXPECT_EQ(w->desc().get_text(), c.desc);
        EXPECT_EQ(w->serial().get_text(), c.serial);
    }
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

    // 7's chain stops at the description request: its reply leads to no serial request and is not
    // shown, and 5 is then identified in full.
    EXPECT_EQ(log(fw), join({{"dev 07: 00", "dev 07: 01"}, found_at(5)}));
    EXPECT_EQ(w->desc().get_text(), "Five");
    EXPECT_EQ(w->serial().get_text(), "5");
    expect_section(true);
}

// Scans, one table over both directions: every case runs towards higher
// addresses and, mirrored, towards lower ones.

struct Direction {
    const char* name;
    int step;  // +1: towards 255
    int end;   // where a scan stops at the latest
    // Member-function pointers let one test body click, and query the scan state of, either arrow.
    Gtk::Button& (MainWindowProbe::*arrow)();
    Gtk::Button& (MainWindowProbe::*other_arrow)();
    bool (MainWindowProbe::*scanning)() const;
    bool (MainWindowProbe::*scanning_other)() const;
};

// Towards 255; the other arrow, and the other scan, is the left one.
const Direction RIGHT{"right", +1, 255, &MainWindowProbe::addr_right, &MainWindowProbe::addr_left,
                      &MainWindowProbe::scanning_right, &MainWindowProbe::scanning_left};
const Direction LEFT{"left", -1, 0, &MainWindowProbe::addr_left, &MainWindowProbe::addr_right,
                     &MainWindowProbe::scanning_left, &MainWindowProbe::scanning_right};

// gtest calls this to print a parameter, so failures name the direction.
void PrintTo(const Direction& d, std::ostream* os)
{
    *os << d.name;
}

// Each TEST_P runs twice, once per Direction, with addresses placed through ahead() relative to
// the scan's direction.
class ScanTest : public DeviceIdentificationTest, public testing::WithParamInterface<Direction> {
protected:
    // gtest makes the parameter available from the fixture constructor, so this reference is bound
    // before SetUp.
    const Direction& d = GetParam();
    // Where most cases start: room both ways.
    static const int BASE = 100;

    // The address `k` steps from `from` in the scan's direction.
    int ahead(int k, int from = BASE) const { return from + d.step * k; }

    // Callers keep addr within 0 to 255, so the cast does not wrap; every device gets the same
    // serial "SN".
    void add(int addr, const char* desc)
    {
        fw.add_device(static_cast<unsigned char>(addr),
                      sim::device_model(sim::identify_reply("APP1", 0), Bytes(desc), Bytes("SN")));
    }

    void start_at(int addr)
    {
        select_address(addr);
        fw.interface().clear_transcript();
    }

    // Calls the direction's arrow accessor on the window object through the member pointer.
    void click() { ((*w).*d.arrow)().clicked(); }
    void click_other() { ((*w).*d.other_arrow)().clicked(); }
    bool scanning() const { return ((*w).*d.scanning)(); }
    bool scanning_other() const { return ((*w).*d.scanning_other)(); }

    // Idle means no scan either way, the given address, and the arrows set as in
    // TheArrowsFollowTheAddress.
    void expect_idle_at(int addr)
    {
        EXPECT_FALSE(w->scanning_right());
        EXPECT_FALSE(w->scanning_left());
        EXPECT_EQ(w->addr().get_value_as_int(), addr);
        EXPECT_EQ(w->addr_left().get_sensitive(), addr != 0);
        EXPECT_EQ(w->addr_right().get_sensitive(), addr != 255);
    }
};

TEST_P(ScanTest, StopsAtTheNextDevice)
{
    // For RIGHT this puts devices at 103 and 106 and one behind at 98; only 101 to 103 may be
    // probed.
    add(ahead(3), "Next");
    add(ahead(6), "Further");
    add(ahead(-2), "Behind");
    start_at(BASE);
    click();
    ASSERT_TRUE(settle());
    expect_idle_at(ahead(3));
    EXPECT_EQ(w->desc().get_text(), "Next");
    expect_section(true);
    EXPECT_EQ(log(fw), join({nothing_at(ahead(1)), nothing_at(ahead(2)), found_at(ahead(3))}));
}

TEST_P(ScanTest, StopsAtTheEndOfTheRange)
{
    // What lies past the end, were the scan to wrap.
    const int beyond = d.end == 255 ? 0 : 255;
    add(beyond, "Beyond");
    // Four before the end, e.g. 251 for RIGHT, so 252 to 255 are probed and nothing past them.
    start_at(ahead(-4, d.end));
    click();
    ASSERT_TRUE(settle());
    expect_idle_at(d.end);
    EXPECT_EQ(w->desc().get_text(), "No Device");
    expect_section(false);
    EXPECT_EQ(log(fw), join({nothing_at(ahead(-3, d.end)), nothing_at(ahead(-2, d.end)), nothing_at(ahead(-1, d.end)),
                             nothing_at(d.end)}));

    // At the end the arrow pointing past it does nothing.
    fw.interface().clear_transcript();
    // At the end, the arrow pointing past it must send nothing; the log check below requires an
    // empty log.
    click();
    ASSERT_TRUE(settle());
    expect_idle_at(d.end);
    EXPECT_TRUE(log(fw).empty());

    // A device at the end itself is found there.
    add(d.end, "End");
    start_at(ahead(-2, d.end));
    click();
    ASSERT_TRUE(settle());
    expect_idle_at(d.end);
    EXPECT_EQ(w->desc().get_text(), "End");
    EXPECT_EQ(log(fw), join({nothing_at(ahead(-1, d.end)), found_at(d.end)}));
}

// A device at the start is not probed again; the first request is for ahead(1).
TEST_P(ScanTest, AScanFromADeviceMovesOn)
{
    add(ahead(0), "Here");
    add(ahead(1), "Next");
    start_at(BASE);
    click();
    ASSERT_TRUE(settle());
    expect_idle_at(ahead(1));
    EXPECT_EQ(log(fw), found_at(ahead(1)));
}

// A running scan has already moved the address one step, to ahead(1), before its probe answers.
TEST_P(ScanTest, ASecondClickOnTheRunningScansArrowChangesNothing)
{
    add(ahead(3), "Next");
    start_at(BASE);
    answer_late(fw);
    click();
    ASSERT_TRUE(scanning());
    click();
    EXPECT_TRUE(scanning());
    EXPECT_FALSE(scanning_other());
    EXPECT_EQ(w->addr().get_value_as_int(), ahead(1));
    answer_at_once(fw);
    ASSERT_TRUE(settle());
    expect_idle_at(ahead(3));
    EXPECT_EQ(log(fw), join({nothing_at(ahead(1)), nothing_at(ahead(2)), found_at(ahead(3))}));
}

// The probe at ahead(1) completes, then the scan turns and probes BASE itself, ahead(-1), and
// finds ahead(-2).
TEST_P(ScanTest, TheOtherArrowTurnsTheScanAfterTheProbeInFlight)
{
    add(ahead(-2), "Behind");
    add(ahead(4), "Ahead");
    start_at(BASE);
    answer_late(fw);
    click();
    click_other();
    EXPECT_TRUE(scanning_other());
    EXPECT_FALSE(scanning());
    answer_at_once(fw);
    ASSERT_TRUE(settle());
    expect_idle_at(ahead(-2));
    EXPECT_EQ(w->desc().get_text(), "Behind");
    // The probe ahead ends its chain before the scan turns.
    EXPECT_EQ(log(fw), join({nothing_at(ahead(1)), nothing_at(ahead(0)), nothing_at(ahead(-1)), found_at(ahead(-2))}));
}

TEST_P(ScanTest, ATurnStopsWhereTheProbeInFlightFindsADevice)
{
    // When the probe in flight finds a device, that find ends the turned scan as well.
    add(ahead(1), "Ahead");
    add(ahead(-2), "Behind");
    start_at(BASE);
    answer_late(fw);
    click();
    click_other();
    answer_at_once(fw);
    ASSERT_TRUE(settle());
    expect_idle_at(ahead(1));
    EXPECT_EQ(w->desc().get_text(), "Ahead");
    EXPECT_EQ(log(fw), found_at(ahead(1)));
}

// Setting the address by hand while the first probe is held ends the scan at once.
TEST_P(ScanTest, AChangeByHandEndsTheScan)
{
    add(ahead(30), "Far");
    start_at(BASE);
    answer_late(fw);
    click();
    ASSERT_TRUE(scanning());
    w->addr().set_value(ahead(20));
    EXPECT_FALSE(scanning());
    answer_at_once(fw);
    ASSERT_TRUE(settle());
    expect_idle_at(ahead(20));
    EXPECT_EQ(w->desc().get_text(), "No Device");
    // The first probe was ended; the address set by hand was probed, and
    // nothing after it.
    char first[16];
    std::snprintf(first, sizeof first, "dev %02X: 00", ahead(1));
    EXPECT_EQ(log(fw), join({{first}, nothing_at(ahead(20))}));
}

TEST_P(ScanTest, AScanStepMovesTheAddressWithoutAnIdentificationOfItsOwn)
{
    // From the far end, where the arrow that now leads back turns sensitive.
    const int start = d.end == 255 ? 0 : 255;
    const int first = ahead(1, start);
    add(ahead(2, start), "Two on");
    start_at(start);
    answer_late(fw);
    click();
    // One probe, at the address the spin button now shows.
    EXPECT_EQ(w->addr().get_value_as_int(), first);
    EXPECT_TRUE(scanning());
    // The scan moves the spin button with its changed handler connected, yet only one probe goes
    // out per step.
    EXPECT_FALSE(w->addr_changed_conn().blocked());
    EXPECT_TRUE(w->addr_left().get_sensitive());
    EXPECT_TRUE(w->addr_right().get_sensitive());
    answer_at_once(fw);
    ASSERT_TRUE(settle());
    EXPECT_EQ(log(fw), join({nothing_at(first), found_at(ahead(2, start))}));
}

// ahead(1) has no device but speed 4: reset, then its second identify fails. ahead(2) at speed 5
// is reset and then identified in full. Both held speeds end at 0.
TEST_P(ScanTest, ADeviceLeftAtAnotherSpeedIsFoundByTheScan)
{
    add(ahead(2), "Two on");
    fw.set_speed(static_cast<unsigned char>(ahead(1)), 4);
    fw.set_speed(static_cast<unsigned char>(ahead(2)), 5);
    start_at(BASE);
    click();
    ASSERT_TRUE(settle());
    expect_idle_at(ahead(2));
    char a1[8], a2[8];
    std::snprintf(a1, sizeof a1, "%02X", ahead(1));
    std::snprintf(a2, sizeof a2, "%02X", ahead(2));
    const std::string dev1 = std::string("dev ") + a1 + ": 00";
    const std::string dev2 = std::string("dev ") + a2 + ": ";
    EXPECT_EQ(log(fw), (Log{dev1, std::string("06 ") + a1, std::string("07 ") + a1 + " 00", dev1, dev2 + "00",
                            std::string("06 ") + a2, std::string("07 ") + a2 + " 00", dev2 + "00", dev2 + "01",
                            dev2 + "02"}));
    EXPECT_EQ(fw.speed(static_cast<unsigned char>(ahead(1))), 0);
    EXPECT_EQ(fw.speed(static_cast<unsigned char>(ahead(2))), 0);
}

TEST_P(ScanTest, WithoutABusInterfaceTheArrowDoesNothing)
{
    add(ahead(1), "Next");
    sim::InterfaceModel model;
    // An interface identifying as "PWR\0" is not a bus interface; port_changed makes the window
    // identify it again.
    model.identify = Bytes("PWR\0", 4);
    fw.set_interface(model);
    w->port_changed();
    ASSERT_TRUE(settle());
    // Room to move either way.
    select_address(BASE);
    fw.interface().clear_transcript();

    click();
    ASSERT_TRUE(settle());
    expect_idle_at(BASE);
    EXPECT_TRUE(log(fw).empty());
    EXPECT_EQ(w->desc().get_text(), "No Device");
}

// Another program holds the interface's port: every request of the walk fails
// inside the call that issues it, the next scan step follows at once, and
// the whole range goes by without the stack growing with it.
TEST_P(ScanTest, AWalkWhoseEveryRequestFailsAtOnceEndsAtTheEndOfTheRange)
{
    // Starting at the far end, from 0 to 255 or from 255 to 0, covers the whole range in 255
    // steps.
    const int start = d.end == 255 ? 0 : 255;
    add(start, "Start");
    // BASE first, so start_at(start) is a change of address and identifies "Start".
    select_address(BASE);
    start_at(start);
    ASSERT_EQ(w->desc().get_text(), "Start");

    // Each value-changed handler records the address of a local variable, so the spread of these
    // addresses measures how deep the stack went between moves.
    std::vector<std::uintptr_t> depths;
    sigc::connection moves = w->addr().signal_value_changed().connect([&] {
        int here = 0;
        depths.push_back(reinterpret_cast<std::uintptr_t>(&here));
    });
    // Opening the port node and taking an exclusive flock makes the window's own opening of the
    // port fail for every request.
    const int held = open(fw.interface().node().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

    click();
    // The held lock is one a port would hold: settle() cannot tell them apart.
    const bool ended = run_until([&] { return !scanning() && !g_main_context_pending(nullptr); });
    moves.disconnect();
    close(held);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(settle());

    expect_idle_at(d.end);
    EXPECT_EQ(w->desc().get_text(), "No Device");
    expect_section(false);
    EXPECT_TRUE(log(fw).empty()) << "nothing reached the interface";
    // The walk moves 255 times over the range, once per address.
    ASSERT_EQ(depths.size(), 255u) << "one move per address";
    const auto [lowest, highest] = std::minmax_element(depths.begin(), depths.end());
    // A spread under 16384 bytes shows each step starts from about the same depth, with no nesting
    // inside the previous one.
    EXPECT_LT(*highest - *lowest, 16384u) << "the stack grew with the walk";

    // The window goes on as before.
    EXPECT_TRUE(w->addr().is_sensitive());
    start_at(start);
    EXPECT_EQ(w->desc().get_text(), "Start");
    expect_section(true);
}

// The test names end in the direction's name, "right" or "left".
INSTANTIATE_TEST_SUITE_P(Directions, ScanTest, testing::Values(RIGHT, LEFT),
                         [](const testing::TestParamInfo<Direction>& p) { return std::string(p.param.name); });

} // namespace
