// Upgrade All: the walk over every bus address, the probe at each one, the
// download into every device the image fits, and the two ends of a run.
//
// A walk over 256 addresses costs about 512 exchanges of some 22 ms each on
// the simulator: the full walks here are few, and each carries many cases.
#include "fw_image.h"
#include "gui_util.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>

namespace {

using sim::Answer;
using sim::Bytes;
using Log = std::vector<std::string>;

const Answer NO_ANSWER = std::nullopt;

// A walk, its downloads and the identification after it, with room to spare
// on a loaded machine and under the sanitizers.
const double RUN_GUARD_S = 900.0;

std::string hex2(unsigned addr)
{
    char out[4];
    std::snprintf(out, sizeof out, "%02X", addr & 0xFF);
    return out;
}

// Log lines as bus_log prints them.
std::string dev(unsigned addr, const Bytes& command)
{
    return "dev " + hex2(addr) + ": " + hex(command);
}

std::string dev(unsigned addr, int opcode)
{
    return dev(addr, bytes({opcode}));
}

Log join(std::initializer_list<Log> parts)
{
    Log out;
    for (const Log& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// What the probe sends to an address.
Log nothing_at(unsigned a)
{
    return {dev(a, 0x00), "06 " + hex2(a)};
}

Log found_at(unsigned a)
{
    return {dev(a, 0x00), dev(a, 0x01), dev(a, 0x02)};
}

Log speed_reset_at(unsigned a)
{
    return {dev(a, 0x00), "06 " + hex2(a), "07 " + hex2(a) + " 00"};
}

// The address a log line is about: the device of a child command, the
// address byte of a speed query or speed command.
unsigned address_of(const std::string& line)
{
    if (line.rfind("dev ", 0) == 0)
        return static_cast<unsigned>(std::stoul(line.substr(4, 2), nullptr, 16));
    return static_cast<unsigned>(std::stoul(line.substr(3, 2), nullptr, 16));
}

// The walk's lines by address, and what followed the walk (its addresses
// only ever rise).
struct SplitLog {
    std::map<unsigned, Log> walk;
    Log after;
};

SplitLog split(const Log& log)
{
    SplitLog out;
    unsigned current = 0;
    bool walking = true;
    for (const std::string& line : log) {
        unsigned a = address_of(line);
        if (walking && a < current)
            walking = false;
        if (walking) {
            current = a;
            out.walk[a].push_back(line);
        } else {
            out.after.push_back(line);
        }
    }
    return out;
}

// The image every device that fits is given: its description begins with
// "Sensor", or it is empty.  "No Description" fits too, as a text: only a
// description the device sent may be matched.
const std::vector<std::string> PATTERNS = {"Sensor", "\\z", "No Description"};
const std::vector<FwSection> SECTIONS = {{0x1000, std::string(130, 'a') + "b"}, {0x2000, "xyz"}};
const unsigned IMAGE_BYTES = 134;

// The loader fails this many write data commands before it takes one: a
// device's retry budget (4) holds them, two devices' together would not.
const unsigned FAILED_WRITES = 3;

sim::LoaderModel loader_that_fails_first_writes()
{
    sim::LoaderModel loader;
    loader.write_count = [](unsigned n, const Bytes& data) -> Answer {
        if (n < FAILED_WRITES)
            return NO_ANSWER;
        return sim::count_reply(static_cast<unsigned>(data.size()));
    };
    return loader;
}

// The download of the image into the device at `a`, as it goes over the
// bus with that loader (speed mask 0: speed 0).
Log download_at(unsigned a, bool in_loader)
{
    Log out;
    if (!in_loader)
        out.push_back(dev(a, 0x05));
    out.push_back(dev(a, 0x00));
    out.push_back(dev(a, bytes({0x04, 0x00})));
    out.push_back("07 " + hex2(a) + " 00");
    out.push_back(dev(a, 0x09));
    for (const FwSection& s : SECTIONS) {
        out.push_back(dev(a, "\x06" + fw_be64(s.address)));
        for (std::size_t o = 0; o < s.data.size(); o += 128) {
            std::string write = "\x08" + s.data.substr(o, 128);
            bool first = &s == &SECTIONS.front() && o == 0;
            for (unsigned k = 0; k < (first ? FAILED_WRITES + 1 : 1); ++k)
                out.push_back(dev(a, write));
        }
    }
    out.push_back(dev(a, "\x06" + fw_be64(0)));
    out.push_back(dev(a, 0x0A));
    return out;
}

// The window as the walk reaches an address: `addr` has just moved there.
struct Moment {
    int addr;
    bool programming_all;
    double run_bar, dev_bar;
    std::string desc, serial;
    bool have_description;
    unsigned total_length, retry_count;
    std::string widgets;
    std::uintptr_t stack;
};

// Sensitivity (1/0) and visibility (+/-) of what a run locks, shows and hides.
std::string widget_state(MainWindowProbe& w)
{
    auto sensitive = [](std::initializer_list<Gtk::Widget*> widgets) {
        std::string out;
        for (Gtk::Widget* widget : widgets)
            out += widget->get_sensitive() ? '1' : '0';
        return out;
    };
    auto shown = [](std::initializer_list<Gtk::Widget*> widgets) {
        std::string out;
        for (Gtk::Widget* widget : widgets)
            out += widget->get_visible() ? '+' : '-';
        return out;
    };
    return "self " + sensitive({&w.program_self()}) + " change " + sensitive({&w.change_addr()}) + " arrows " +
           sensitive({&w.addr_left(), &w.addr_right()}) + " addr " + sensitive({&w.addr()}) + " port " +
           sensitive({&w.port()}) + " rows " +
           sensitive({&w.serial_label(), &w.desc_label(), &w.serial(), &w.desc()}) + " buttons " +
           shown({&w.program_dev(), &w.program_all()}) + " bars " +
           shown({&w.program_dev_progress(), &w.program_all_progress()}) + " scan " +
           (w.scanning_left() || w.scanning_right() ? "1" : "0");
}

const char* const LOCKED =
    "self 0 change 0 arrows 00 addr 0 port 0 rows 1111 buttons -- bars ++ scan 0";

class UpgradeAllTest : public WindowTest {
protected:
    UpgradeAllTest() : fw(add_interface()) {}

    ~UpgradeAllTest() override { moves.disconnect(); }

    void SetUp() override
    {
        open_window();
        ASSERT_TRUE(settle());
        ASSERT_TRUE(w->is_bus());
        moves = w->addr().signal_value_changed().connect([this] { record(); });
    }

    // What a failed case leaves open is answered, so that the next case
    // starts with no dialog; the handlers let them go.
    void TearDown() override
    {
        for (Gtk::MessageDialog* dialog : message_dialogs())
            answer(*dialog, Gtk::RESPONSE_OK);
        for (Gtk::FileChooserDialog* chooser : file_choosers())
            answer(*chooser, Gtk::RESPONSE_CANCEL);
    }

    void record()
    {
        volatile char mark = 0;
        moments.push_back(Moment{w->addr().get_value_as_int(), w->programming_all(),
                                 w->program_all_progress().get_fraction(), w->program_dev_progress().get_fraction(),
                                 w->desc().get_text().raw(), w->serial().get_text().raw(), w->have_description(),
                                 w->total_length(), w->retry_count(), widget_state(*w),
                                 reinterpret_cast<std::uintptr_t>(&mark)});
    }

    // The user stands at address 30 (so that the walk's first move, to 0,
    // is seen) and picks the image in the chooser of "Upgrade All".  Where
    // given, `faults` count from the run's first exchange on.
    void start_run(const std::string& path, const sim::Faults* faults = nullptr)
    {
        select_address(30);
        fw.interface().clear_transcript();
        if (faults)
            fw.interface().set_faults(*faults);
        moments.clear();
        ASSERT_TRUE(w->program_all().get_sensitive());
        w->program_all().clicked();
        ASSERT_EQ(1u, file_choosers().size());
        ASSERT_TRUE(choose_file(*file_choosers()[0], path));
    }

    // The run is over and the identification after it has ended.
    bool finish_run()
    {
        return run_until([this] { return !w->programming_all() && port_idle(); }, RUN_GUARD_S);
    }

    // The moment the walk reached `a`; null where it never did.
    const Moment* at(int a) const
    {
        for (const Moment& m : moments)
            if (m.programming_all && m.addr == a)
                return &m;
        return nullptr;
    }

    // The walk reached 0 to `last` in order, and nothing else while it ran.
    void expect_walk_to(int last)
    {
        std::vector<int> seen, expected;
        for (const Moment& m : moments)
            if (m.programming_all)
                seen.push_back(m.addr);
        for (int a = 0; a <= last; ++a)
            expected.push_back(a);
        EXPECT_EQ(seen, expected);
    }

    // After the normal end: the window as after an identification at 0.
    void expect_normal_end()
    {
        EXPECT_FALSE(w->programming_all());
        ASSERT_FALSE(moments.empty());
        EXPECT_EQ(moments.back().addr, 0);
        EXPECT_FALSE(moments.back().programming_all);
        EXPECT_EQ(w->addr().get_value_as_int(), 0);
        EXPECT_TRUE(message_dialogs().empty());
        EXPECT_TRUE(w->program_dev().get_visible());
        EXPECT_TRUE(w->program_all().get_visible());
        EXPECT_FALSE(w->program_dev_progress().get_visible());
        EXPECT_FALSE(w->program_all_progress().get_visible());
        EXPECT_TRUE(w->program_self().get_sensitive());
        EXPECT_TRUE(w->addr().get_sensitive());
        EXPECT_TRUE(w->port().get_sensitive());
        EXPECT_FALSE(w->addr_left().get_sensitive());
        EXPECT_TRUE(w->addr_right().get_sensitive());
    }

    sim::BusFirmware& fw;
    FwImageDir dir;
    std::vector<Moment> moments;
    sigc::connection moves;
};

// One address of the walk.
struct Row {
    explicit Row(const char* name_, unsigned char addr_) : name(name_), addr(addr_) {}

    Row& with(const sim::DeviceModel& model)
    {
        device = model;
        return *this;
    }
    Row& held_speed(unsigned char s)
    {
        speed = s;
        return *this;
    }
    Row& speed_query_answers(const Answer& a)
    {
        speed_query = a;
        return *this;
    }
    Row& speed_command_answers(const Answer& a)
    {
        speed_command = a;
        return *this;
    }
    Row& probe(const Log& lines)
    {
        probe_lines = lines;
        return *this;
    }
    Row& upgraded(bool in_loader_ = false)
    {
        upgrade = true;
        in_loader = in_loader_;
        return *this;
    }
    // What the two rows show once the walk moves on.
    Row& shows(const char* d, const char* s)
    {
        desc = d;
        serial = s;
        return *this;
    }
    Row& stays_in_loader()
    {
        left_in_loader = true;
        return *this;
    }

    const char* name;
    unsigned char addr;
    std::optional<sim::DeviceModel> device;
    unsigned char speed = 0;
    std::optional<Answer> speed_query, speed_command;
    Log probe_lines;
    bool upgrade = false;
    bool in_loader = false;
    bool left_in_loader = false;
    const char* desc = "No Device";
    const char* serial = "No Device";
};

sim::DeviceModel device(const Bytes& type, const Answer& description, const Answer& serial)
{
    sim::DeviceModel model = sim::device_model(sim::identify_reply(type, 0x0000), description, serial);
    model.loader = loader_that_fails_first_writes();
    return model;
}

sim::DeviceModel loader_device(const Answer& description, const Answer& serial)
{
    sim::DeviceModel model = device("APP1", description, serial);
    model.in_loader = true;
    return model;
}

// One walk over a bus with a case at many addresses; every address without
// one is empty, at speed 0.  It ends with a device at 255.
TEST_F(UpgradeAllTest, TheProbeAndTheDownloadsAddressByAddress)
{
    sim::DeviceModel five_bytes = device("APP1", Bytes("Sensor 1"), Bytes("S-1"));
    five_bytes.identify = Bytes("APP1\x00", 5);
    const Row rows[] = {
        Row("a device the image does not fit", 0)
            .with(device("APP1", Bytes("Thermo 0"), Bytes("T-0")))
            .probe(found_at(0)),
        Row("identify of 5 bytes", 1).with(five_bytes).probe(nothing_at(1)),
        Row("download loader whose description does not fit", 3)
            .with(loader_device(Bytes("Thermo Loader"), Bytes("T-3")))
            .probe(found_at(3))
            .stays_in_loader(),
        Row("speed reply of 0 bytes", 4)
            .with(device("APP1", Bytes("Sensor 4"), Bytes("S-4")))
            .held_speed(2)
            .speed_query_answers(Bytes())
            .probe(nothing_at(4)),
        Row("speed reply of 2 bytes", 5)
            .with(device("APP1", Bytes("Sensor 5"), Bytes("S-5")))
            .held_speed(2)
            .speed_query_answers(Bytes("\x02\x02", 2))
            .probe(nothing_at(5)),
        Row("speed query fails", 6)
            .with(device("APP1", Bytes("Sensor 6"), Bytes("S-6")))
            .held_speed(2)
            .speed_query_answers(NO_ANSWER)
            .probe(nothing_at(6)),
        Row("a device left at speed 3: reset, found, upgraded", 8)
            .with(device("APP1", Bytes("Sensor 8"), Bytes("S-8")))
            .held_speed(3)
            .probe(join({speed_reset_at(8), found_at(8)}))
            .upgraded()
            .shows("Sensor 8", "S-8"),
        Row("speed command answered with a byte", 9)
            .with(device("APP1", Bytes("Sensor 9"), Bytes("S-9")))
            .held_speed(3)
            .speed_command_answers(Bytes(1, '\0'))
            .probe(speed_reset_at(9)),
        Row("speed command fails", 10)
            .with(device("APP1", Bytes("Sensor 10"), Bytes("S-10")))
            .held_speed(3)
            .speed_command_answers(NO_ANSWER)
            .probe(speed_reset_at(10)),
        Row("second identify fails", 11).held_speed(5).probe(join({speed_reset_at(11), {dev(11, 0x00)}})),
        Row("description fails", 12)
            .with(device("APP1", NO_ANSWER, Bytes("S-12")))
            .probe(found_at(12)),
        Row("serial number fails: upgraded on its description", 13)
            .with(device("APP1", Bytes("Sensor 13"), NO_ANSWER))
            .probe(found_at(13))
            .upgraded()
            .shows("Sensor 13", "No Serial Nr"),
        Row("an empty description is matched as the empty text", 14)
            .with(device("APP1", Bytes(), Bytes("E-14")))
            .probe(found_at(14))
            .upgraded()
            .shows("", "E-14"),
        Row("a device already in its loader: no enter loader", 20)
            .with(loader_device(Bytes("Sensor 20"), Bytes("L-20")))
            .probe(found_at(20))
            .upgraded(true)
            .shows("Sensor 20", "L-20"),
        Row("a device at the last address", 255)
            .with(device("APP1", Bytes("Sensor 255"), Bytes("S-255")))
            .probe(found_at(255))
            .upgraded()
            .shows("Sensor 255", "S-255"),
    };
    sim::InterfaceModel iface;
    std::map<unsigned, const Row*> by_address;
    for (const Row& r : rows) {
        by_address[r.addr] = &r;
        if (r.device)
            fw.add_device(r.addr, *r.device);
        fw.set_speed(r.addr, r.speed);
        if (r.speed_query)
            iface.speed_query_at[r.addr] = *r.speed_query;
        if (r.speed_command)
            iface.speed_command_at[r.addr] = *r.speed_command;
    }
    fw.set_interface(iface);

    start_run(dir.write("sensor.fw", PATTERNS, SECTIONS));
    ASSERT_TRUE(finish_run());

    expect_walk_to(255);
    SplitLog wire = split(log(fw));
    for (unsigned a = 0; a < 256; ++a) {
        auto it = by_address.find(a);
        if (it == by_address.end()) {
            EXPECT_EQ(wire.walk[a], nothing_at(a)) << "at the empty address " << a;
            continue;
        }
        const Row& r = *it->second;
        SCOPED_TRACE(r.name);
        Log expected = r.probe_lines;
        if (r.upgrade)
            expected = join({expected, download_at(a, r.in_loader)});
        EXPECT_EQ(wire.walk[a], expected);
        // The labels, once the address is done: the walk moves on, or ends.
        const Moment* next = a < 255 ? at(static_cast<int>(a) + 1) : &moments.back();
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next->desc, r.desc);
        EXPECT_EQ(next->serial, r.serial);
        EXPECT_EQ(next->have_description, r.upgrade);
        if (r.upgrade) {
            // This device's own bytes and retries, counted from 0.
            EXPECT_EQ(next->total_length, IMAGE_BYTES);
            EXPECT_EQ(next->retry_count, FAILED_WRITES);
            sim::LoaderMemory memory = fw.memory(r.addr);
            for (const FwSection& s : SECTIONS)
                EXPECT_EQ(memory.read(s.address, s.data.size()), std::optional<Bytes>(s.data));
            EXPECT_EQ(memory.size(), IMAGE_BYTES);
        } else {
            EXPECT_EQ(fw.memory(r.addr).size(), 0u);
        }
        EXPECT_EQ(fw.in_loader(r.addr), r.left_in_loader);
    }

    // The run bar: address / 255, full while 255 is probed; the device bar
    // at 0 whenever the walk moves on; the window locked throughout.
    for (int a = 0; a < 256; ++a) {
        SCOPED_TRACE(a);
        const Moment* m = at(a);
        ASSERT_NE(m, nullptr);
        EXPECT_DOUBLE_EQ(m->run_bar, a / 255.0);
        EXPECT_EQ(m->dev_bar, 0.0);
        EXPECT_EQ(m->widgets, LOCKED);
    }
    EXPECT_EQ(at(0)->run_bar, 0.0);
    EXPECT_EQ(at(255)->run_bar, 1.0);

    // One identification, at the end, at address 0.
    EXPECT_EQ(wire.after, found_at(0));
    expect_normal_end();
    EXPECT_EQ(w->desc().get_text(), "Thermo 0");
    EXPECT_TRUE(w->change_addr().get_sensitive());
    EXPECT_TRUE(w->program_dev().get_sensitive());
}

// An image that fits nothing on the bus: every address probed, the normal
// end, never a message; where no device is, one identify and one speed query.
TEST_F(UpgradeAllTest, AnImageThatFitsNoDevice)
{
    fw.add_device(64, device("APP1", Bytes("Thermo"), Bytes("T-64")));
    fw.add_device(128, loader_device(Bytes("Thermo Loader"), Bytes("T-128")));
    start_run(dir.write("sensor.fw", PATTERNS, SECTIONS));
    ASSERT_TRUE(finish_run());

    expect_walk_to(255);
    Log expected;
    for (unsigned a = 0; a < 256; ++a)
        expected = join({expected, a == 64 || a == 128 ? found_at(a) : nothing_at(a)});
    expected = join({expected, nothing_at(0)});
    EXPECT_EQ(log(fw), expected);
    expect_normal_end();
    EXPECT_EQ(w->desc().get_text(), "No Device");
    EXPECT_FALSE(w->change_addr().get_sensitive());
    EXPECT_EQ(fw.memory(64).size(), 0u);
    EXPECT_EQ(fw.memory(128).size(), 0u);
    EXPECT_TRUE(fw.in_loader(128));
}

// The second device's download fails: the run ends there with "Upgrade
// Failed"; what came before stays upgraded, what comes after is untouched.
TEST_F(UpgradeAllTest, AFailedDownloadEndsTheRun)
{
    fw.add_device(0, device("APP1", Bytes("Sensor 0"), Bytes("S-0")));
    // The fifth failed write is one more than a download retries; the
    // loader takes every write after them.
    sim::DeviceModel failing = device("APP1", Bytes("Sensor 1"), Bytes("S-1"));
    failing.loader.write_count = [](unsigned n, const Bytes& data) -> Answer {
        if (n < 5)
            return NO_ANSWER;
        return sim::count_reply(static_cast<unsigned>(data.size()));
    };
    fw.add_device(1, failing);
    fw.add_device(2, device("APP1", Bytes("Sensor 2"), Bytes("S-2")));
    std::string path = dir.write("sensor.fw", PATTERNS, SECTIONS);
    start_run(path);
    ASSERT_TRUE(finish_run());

    expect_walk_to(1);
    std::vector<Gtk::MessageDialog*> dialogs = message_dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialog_text(*dialogs[0]), "Upgrade Failed");
    EXPECT_EQ(w->addr().get_value_as_int(), 1);
    EXPECT_TRUE(w->program_dev().get_visible());
    EXPECT_TRUE(w->program_all().get_visible());
    EXPECT_FALSE(w->program_dev_progress().get_visible());
    EXPECT_FALSE(w->program_all_progress().get_visible());
    for (Gtk::Widget* widget : std::vector<Gtk::Widget*>{&w->addr_left(), &w->addr_right(), &w->addr(),
                                                        &w->change_addr(), &w->port(), &w->program_self(),
                                                        &w->program_all()})
        EXPECT_TRUE(widget->get_sensitive()) << G_OBJECT_TYPE_NAME(widget->gobj());
    EXPECT_EQ(fw.memory(0).size(), IMAGE_BYTES);
    EXPECT_EQ(fw.memory(2).size(), 0u);
    // The walk stops in the fifth failed write at 1, whose device is then
    // identified again, in its loader; nothing goes to 2.
    Log at_1 = {dev(1, 0x05), dev(1, 0x00), dev(1, bytes({0x04, 0x00})), "07 01 00", dev(1, 0x09),
                dev(1, "\x06" + fw_be64(SECTIONS[0].address))};
    at_1.insert(at_1.end(), 5, dev(1, "\x08" + SECTIONS[0].data.substr(0, 128)));
    EXPECT_EQ(log(fw), join({found_at(0), download_at(0, false), found_at(1), at_1, found_at(1)}));
    EXPECT_TRUE(w->in_download_mode());
    EXPECT_EQ(w->desc().get_text(), "Sensor 1");
    ASSERT_TRUE(answer(*dialogs[0], Gtk::RESPONSE_OK));
    ASSERT_TRUE(message_dialogs().empty());

    // A device upgrade after the run takes its own success end.
    fw.interface().clear_transcript();
    moments.clear();
    w->program_dev().clicked();
    ASSERT_EQ(1u, file_choosers().size());
    ASSERT_TRUE(choose_file(*file_choosers()[0], path));
    ASSERT_TRUE(run_until([this] { return w->program_dev().get_visible() && port_idle(); }, RUN_GUARD_S));
    EXPECT_TRUE(message_dialogs().empty());
    sim::LoaderMemory memory = fw.memory(1);
    for (const FwSection& s : SECTIONS)
        EXPECT_EQ(memory.read(s.address, s.data.size()), std::optional<Bytes>(s.data));
    EXPECT_TRUE(moments.empty()) << "the device upgrade moved the address";
    for (const std::string& line : log(fw))
        EXPECT_EQ(address_of(line), 1u) << line;
    EXPECT_EQ(fw.memory(2).size(), 0u);
    EXPECT_FALSE(w->programming_all());
}

// The interface goes while the walk runs: every request fails at once from
// there on, and the rest of the walk must neither deepen the stack nor stop
// short of its normal end.
TEST_F(UpgradeAllTest, AnUnpluggedInterfaceEndsTheWalkNormallyOnAFlatStack)
{
    sim::Faults faults;
    // Exchanges 0 and 1 probe address 0; the interface goes at 1's identify.
    faults.unplug_at = 2;
    faults.unplug_phase = sim::Faults::UnplugPhase::DuringWrite;
    start_run(dir.write("sensor.fw", PATTERNS, SECTIONS), &faults);
    ASSERT_TRUE(finish_run());

    expect_walk_to(255);
    auto apart = [](std::uintptr_t x, std::uintptr_t y) { return x > y ? x - y : y - x; };
    std::uintptr_t widest = 0;
    for (int a = 2; a < 256; ++a) {
        const Moment* m = at(a);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->desc, "No Device") << a;
        widest = std::max(widest, apart(m->stack, at(0)->stack));
    }
    EXPECT_LT(widest, 16384u) << "the stack grew along the walk";
    EXPECT_FALSE(moments.back().programming_all);
    EXPECT_TRUE(message_dialogs().empty());
    EXPECT_TRUE(w->program_dev().get_visible());
    EXPECT_TRUE(w->program_all().get_visible());
    EXPECT_FALSE(w->program_all_progress().get_visible());
    EXPECT_EQ(w->desc().get_text(), "No Device");
}

// The run's interface goes while another one stays: the selector moves to
// that one, and nothing of the run reaches the other bus.
TEST_F(UpgradeAllTest, AnotherInterfaceInTheRunsPlaceIsLeftAlone)
{
    sim::BusFirmware& other = add_interface("1-2", "ttyACM1");
    other.add_device(200, device("APP1", Bytes("Sensor 200"), Bytes("S-200")));
    other.add_device(40, device("APP1", Bytes("Sensor 40"), Bytes("S-40")));
    ASSERT_TRUE(settle());
    ASSERT_EQ(w->port().get_active_text(), "/dev/ttyACM0");
    sim::Faults faults;
    faults.unplug_at = 2;
    faults.unplug_phase = sim::Faults::UnplugPhase::DuringWrite;
    other.interface().clear_transcript();
    start_run(dir.write("sensor.fw", PATTERNS, SECTIONS), &faults);
    ASSERT_TRUE(finish_run());

    EXPECT_EQ(w->port().get_active_text(), "/dev/ttyACM1");
    EXPECT_TRUE(message_dialogs().empty());
    EXPECT_FALSE(moments.back().programming_all);
    EXPECT_TRUE(w->program_dev().get_visible());
    EXPECT_TRUE(w->program_all().get_visible());
    EXPECT_FALSE(w->program_all_progress().get_visible());
    // The other interface is identified, and its device at 0; at most the
    // probe in flight when the selector moved went there too.
    Log wire = log(other);
    ASSERT_GE(wire.size(), 5u);
    EXPECT_EQ(Log(wire.end() - 5, wire.end()), (Log{"00", "01", "02", dev(0, 0x00), "06 00"}));
    for (const std::string& line : Log(wire.begin(), wire.end() - 5))
        EXPECT_TRUE(line.rfind("06 ", 0) == 0 || line.rfind("07 ", 0) == 0 || line.rfind("dev ", 0) == 0) << line;
    EXPECT_LE(wire.size(), 5u + 6u);
    for (unsigned a : {40u, 200u}) {
        EXPECT_EQ(other.memory(a).size(), 0u);
        EXPECT_FALSE(other.in_loader(a));
    }
}

// The selector moves while a fitting device's serial number is asked for:
// the device at the same address behind the other interface gets nothing.
TEST_F(UpgradeAllTest, NoDownloadStartsOnAnotherInterface)
{
    sim::BusFirmware& other = add_interface("1-2", "ttyACM1");
    fw.add_device(0, device("APP1", Bytes("Sensor 0"), Bytes("S-0")));
    other.add_device(0, device("APP1", Bytes("Sensor 0"), Bytes("S-0")));
    ASSERT_TRUE(settle());
    answer_late(fw);
    start_run(dir.write("sensor.fw", PATTERNS, SECTIONS));
    ASSERT_TRUE(run_until([&] {
        Log l = log(fw);
        return !l.empty() && l.back() == dev(0, 0x02);
    }));
    other.interface().clear_transcript();
    w->port().set_active(1);
    answer_at_once(fw);
    ASSERT_TRUE(finish_run());

    expect_walk_to(0);
    EXPECT_TRUE(message_dialogs().empty());
    EXPECT_TRUE(w->program_all().get_visible());
    EXPECT_EQ(log(other), (Log{"00", "01", "02", dev(0, 0x00), dev(0, 0x01), dev(0, 0x02)}));
    EXPECT_EQ(other.memory(0).size(), 0u);
    EXPECT_FALSE(other.in_loader(0));
}

// A chooser answered once no bus interface is selected any more starts
// nothing: the window stays as the identification left it.
TEST_F(UpgradeAllTest, AChooserAnsweredWithoutABusInterfaceStartsNothing)
{
    fw.add_device(0, device("APP1", Bytes("Sensor 0"), Bytes("S-0")));
    select_address(30);
    w->program_all().clicked();
    ASSERT_EQ(1u, file_choosers().size());
    sim::InterfaceModel model;
    model.identify = Bytes("PWR\0", 4);
    fw.set_interface(model);
    w->port_changed();
    ASSERT_TRUE(settle());
    ASSERT_FALSE(w->is_bus());
    fw.interface().clear_transcript();
    moments.clear();
    std::string before = widget_state(*w);

    ASSERT_TRUE(choose_file(*file_choosers()[0], dir.write("sensor.fw", PATTERNS, SECTIONS)));
    ASSERT_TRUE(settle());
    EXPECT_FALSE(w->programming_all());
    EXPECT_TRUE(log(fw).empty());
    EXPECT_TRUE(moments.empty());
    EXPECT_TRUE(message_dialogs().empty());
    EXPECT_EQ(widget_state(*w), before);
}

// The interface goes during a download: the device upgrade's failure end.
TEST_F(UpgradeAllTest, AnUnpluggedInterfaceDuringADownloadFailsTheRun)
{
    fw.add_device(0, device("APP1", Bytes("Sensor 0"), Bytes("S-0")));
    sim::Faults faults;
    // Identify, description, serial number and enter loader, two exchanges
    // each; the interface goes at the loader's identify.
    faults.unplug_at = 8;
    start_run(dir.write("sensor.fw", PATTERNS, SECTIONS), &faults);
    ASSERT_TRUE(finish_run());

    expect_walk_to(0);
    std::vector<Gtk::MessageDialog*> dialogs = message_dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialog_text(*dialogs[0]), "Upgrade Failed");
    EXPECT_TRUE(w->program_dev().get_visible());
    EXPECT_TRUE(w->program_all().get_visible());
    EXPECT_FALSE(w->program_dev_progress().get_visible());
    EXPECT_FALSE(w->program_all_progress().get_visible());
}

} // namespace
