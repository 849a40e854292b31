// The device upgrade: the download into the loader of the device at `addr`,
// step by step, with the commands the loader is sent byte for byte.
#include "upgrade_util.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <utility>

namespace {

using sim::Answer;
using sim::Bytes;

// The commands of a download to address 0 of the image {0x102: "xyz"}.
const char* const ENTER = "dev 00: 05";
// The same identify is sent once the upgrade ends, success or failure, so run_case expects it as
// the first line of run.after, formatted for the row's address.
const char* const IDENTIFY = "dev 00: 00";
const char* const LOADER_SPEED_0 = "dev 00: 04 00";
// Has no "dev" prefix: this line goes to the interface. The second byte is the device's address
// and the third is the speed, as the address rows show with "07 2A 00".
const char* const SPEED_0 = "07 00 00";
const char* const BEGIN = "dev 00: 09";
// Opcode 06 is followed by the address as 8 big-endian bytes: 0x102 becomes 00 00 00 00 00 00 01
// 02.
const char* const SET_102 = "dev 00: 06 00 00 00 00 00 00 01 02";
// Opcode 08 followed by the bytes of the section's data "xyz".
const char* const WRITE_XYZ = "dev 00: 08 78 79 7A";
// A set address to 0 follows the last section. It is still sent when the image has no sections at
// all.
const char* const FINAL = "dev 00: 06 00 00 00 00 00 00 00 00";
const char* const END = "dev 00: 0A";
// DESCRIPTION and SERIAL follow IDENTIFY in the identification that finds the device after the
// upgrade.
const char* const DESCRIPTION = "dev 00: 01";
const char* const SERIAL = "dev 00: 02";

// The image every Case uses unless a row calls image(); its length of 3 is what expect_progress
// checks by default.
const std::vector<FwSection> XYZ = {{0x102, "xyz"}};

// Concatenates the logs in argument order, so a row's expected wire can be built from a shared
// head plus its own tail.
Log join(std::initializer_list<Log> parts)
{
    Log out;
    for (const Log& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// n copies of one line, for commands the sequence repeats on retry.
Log times(unsigned n, const std::string& line)
{
    return Log(n, line);
}

// Sums the data sizes of all sections; empty sections add 0. For {{0x102, ""}, {0x200, "ab"}} this
// gives 2, the total the progress is checked against.
unsigned int length_of(const std::vector<FwSection>& sections)
{
    unsigned int n = 0;
    for (const FwSection& s : sections)
        n += static_cast<unsigned int>(s.data.size());
    return n;
}

// The answers to the loader's set address commands in turn; status 0 after them.
std::function<Answer(unsigned, uint64_t)> address_answers(std::vector<Answer> answers)
{
    // The list is copied into the closure. n is the index of the set address command in the run,
    // and the address argument is ignored. For statuses({0, 2}), the first set address gets 0, the
    // final one gets 2, and every later one gets 0.
    return [answers](unsigned n, uint64_t) {
        return n < answers.size() ? answers[n] : Answer(sim::status_reply(0));
    };
}

// Turns each status byte into a one-byte status reply, in the order the set address commands will
// receive them.
std::function<Answer(unsigned, uint64_t)> statuses(std::initializer_list<unsigned char> values)
{
    std::vector<Answer> answers;
    for (unsigned char v : values)
        answers.push_back(sim::status_reply(v));
    return address_answers(answers);
}

// One row of the sequence: the bus as it is set up, the image, and what goes
// over the wire until the upgrade ends.
struct Case {
    using DeviceKnobs = std::function<void(sim::DeviceModel&)>;
    using LoaderKnobs = std::function<void(sim::LoaderModel&)>;
    using InterfaceKnobs = std::function<void(sim::InterfaceModel&)>;

    // The name is only stored by pointer, so it must outlive the Case; the string literals used
    // here always do.
    explicit Case(const char* n) : name(n) {}
    // Each setter replaces one field and returns *this, so a row is written as one chained
    // expression.
    Case& device(DeviceKnobs k)
    {
        device_knobs = std::move(k);
        return *this;
    }
    Case& loader(LoaderKnobs k)
    {
        loader_knobs = std::move(k);
        return *this;
    }
    Case& interface(InterfaceKnobs k)
    {
        interface_knobs = std::move(k);
        return *this;
    }
    Case& image(std::vector<FwSection> s)
    {
        sections = std::move(s);
        return *this;
    }
    Case& wire(Log l)
    {
        expected = std::move(l);
        return *this;
    }
    // Marks the row as ending in the "Upgrade Failed" dialog instead of a written image.
    Case& fails()
    {
        succeeds = false;
        return *this;
    }

    const char* name;
    // The knobs default to doing nothing, so a row changes only what it names and otherwise gets a
    // device that answers every step.
    DeviceKnobs device_knobs = [](sim::DeviceModel&) {};
    LoaderKnobs loader_knobs = [](sim::LoaderModel&) {};
    InterfaceKnobs interface_knobs = [](sim::InterfaceModel&) {};
    std::vector<FwSection> sections = XYZ;
    // Stays empty unless wire() is called; it is compared in full with run.download, retries
    // included.
    Log expected;
    bool succeeds = true;
};

class DeviceUpgradeTest : public UpgradeTest {
protected:
    // Every test starts with a device at address 0 and a settled window; put_device then installs
    // each row's own model.
    void SetUp() override
    {
        fw.add_device(0);
        open_window();
        ASSERT_TRUE(settle());
    }

    // Runs one row on a fresh device at `address` and checks both ends.
    Run run_case(const Case& c, unsigned char address = 0)
    {
        // The model is fresh for each row. The device knobs run before the loader knobs, so a
        // loader knob has the last word on model.loader.
        sim::DeviceModel model;
        c.device_knobs(model);
        c.loader_knobs(model.loader);
        put_device(address, model);
        // Before the upgrade, the window must show the description and agree with the model about
        // download mode; this decides whether ENTER is sent.
        EXPECT_TRUE(w->have_description());
        EXPECT_EQ(model.in_loader, w->in_download_mode());
        // The interface model is set per row and put back to the default before returning, so one
        // row's interface failure cannot leak into the next.
        sim::InterfaceModel iface;
        c.interface_knobs(iface);
        fw.set_interface(iface);

        Run run = upgrade(c.sections);
        EXPECT_EQ(c.expected, run.download);
        // On success there are no dialogs, the image is written, and the device is out of its
        // loader. On failure there is exactly one "Upgrade Failed" dialog, and nothing is checked
        // about what was written.
        if (c.succeeds) {
            EXPECT_TRUE(run.dialogs.empty());
            expect_written(address, c.sections);
            EXPECT_FALSE(fw.in_loader(address)) << "end download brings the normal firmware back";
        } else {
            EXPECT_EQ(Log{"Upgrade Failed"}, run.dialogs);
        }
        // Both ends identify the device again.
        EXPECT_FALSE(run.after.empty());
        // "dev FF: 00" is 10 characters plus the terminator, so 16 bytes hold any address. %02X
        // gives two uppercase digits, for example "dev 2A: 00" for 0x2A.
        char identify[16];
        std::snprintf(identify, sizeof identify, "dev %02X: 00", address);
        // Guards the index so an empty run.after reports the failed expectation above instead of
        // reading out of range.
        if (!run.after.empty()) {
            EXPECT_EQ(identify, run.after[0]);
        }
        expect_restored();
        // Progress is checked against the total data length, whether the run succeeded or failed.
        expect_progress(run, length_of(c.sections));
        // Dismissing the dialogs here lets the next row start with none open; the following check
        // proves none remain.
        answer_dialogs();
        EXPECT_TRUE(message_dialogs().empty());
        fw.set_interface(sim::InterfaceModel());
        // Returned so callers can inspect run.after, which this method checks only for its first
        // line.
        return run;
    }
};

TEST_F(DeviceUpgradeTest, TheSequenceStepByStep)
{
    // The five commands up to begin download, common to every row that gets that far.
    const Log head = {ENTER, IDENTIFY, LOADER_SPEED_0, SPEED_0, BEGIN};
    const Log full = join({head, {SET_102, WRITE_XYZ, FINAL, END}});
    const Log upto_set = join({head, {SET_102}});
    const Log upto_final = join({head, {SET_102, WRITE_XYZ, FINAL}});
    // The rows pin down the reply rules. An identify shorter than 6 bytes fails, and 8 bytes use
    // bytes 4 and 5 as the mask (00 05 gives speed 03). Set address status 1 is retried: five 1s
    // give six SET_102. Other statuses fail on a section but are ignored on the final set address.
    // The begin and end replies are not checked by length beyond having the right count for begin,
    // and a missing end reply fails.
    const Case cases[] = {
        Case("a device in its normal firmware").wire(full),
        Case("a device already in its loader: no enter loader")
            .device([](sim::DeviceModel& m) { m.in_loader = true; })
            .wire(join({{IDENTIFY, LOADER_SPEED_0, SPEED_0, BEGIN}, {SET_102, WRITE_XYZ, FINAL, END}})),
        Case("enter loader answered with one byte")
            .device([](sim::DeviceModel& m) { m.enter_loader = Bytes(1, '\0'); })
            .wire({ENTER})
            .fails(),
        Case("enter loader fails").device([](sim::DeviceModel& m) { m.enter_loader = std::nullopt; }).wire({ENTER}).fails(),
        Case("a device that stays in its normal firmware")
            .device([](sim::DeviceModel& m) { m.enters_loader = false; })
            .wire({ENTER, IDENTIFY})
            .fails(),
        Case("loader identify fails")
            .loader([](sim::LoaderModel& l) { l.identify = std::nullopt; })
            .wire({ENTER, IDENTIFY})
            .fails(),
        Case("loader identify of 5 bytes")
            .loader([](sim::LoaderModel& l) { l.identify = Bytes("DNLD\0", 5); })
            .wire({ENTER, IDENTIFY})
            .fails(),
        Case("loader identify of exactly 6 bytes")
            .loader([](sim::LoaderModel& l) { l.identify = sim::identify_reply("DNLD", 0x0000); })
            .wire(full),
        Case("loader identify of 8 bytes: the mask is bytes 4 and 5")
            .loader([](sim::LoaderModel& l) { l.identify = Bytes("DNLD\x00\x05\xFF\xFF", 8); })
            .wire(join({{ENTER, IDENTIFY, "dev 00: 04 03", "07 00 03", BEGIN}, {SET_102, WRITE_XYZ, FINAL, END}})),
        Case("another type in 6 bytes")
            .loader([](sim::LoaderModel& l) { l.identify = sim::identify_reply("DNLE", 0x0001); })
            .wire({ENTER, IDENTIFY})
            .fails(),
        Case("the normal firmware's type")
            .loader([](sim::LoaderModel& l) { l.identify = sim::identify_reply("TMP1", 0x0000); })
            .wire({ENTER, IDENTIFY})
            .fails(),
        Case("loader speed answered with one byte")
            .loader([](sim::LoaderModel& l) { l.loader_speed = Bytes(1, '\0'); })
            .wire({ENTER, IDENTIFY, LOADER_SPEED_0})
            .fails(),
        Case("loader speed fails")
            .loader([](sim::LoaderModel& l) { l.loader_speed = std::nullopt; })
            .wire({ENTER, IDENTIFY, LOADER_SPEED_0})
            .fails(),
        Case("interface speed answered with one byte")
            .interface([](sim::InterfaceModel& i) { i.speed_command = Answer(Bytes(1, '\0')); })
            .wire({ENTER, IDENTIFY, LOADER_SPEED_0, SPEED_0})
            .fails(),
        Case("interface speed fails")
            .interface([](sim::InterfaceModel& i) { i.speed_command = Answer(std::nullopt); })
            .wire({ENTER, IDENTIFY, LOADER_SPEED_0, SPEED_0})
            .fails(),
        Case("begin download answered with nothing")
            .loader([](sim::LoaderModel& l) { l.begin = Bytes(); })
            .wire(head)
            .fails(),
        Case("begin download answered with 2 bytes")
            .loader([](sim::LoaderModel& l) { l.begin = Bytes(2, '\0'); })
            .wire(head)
            .fails(),
        Case("begin download fails").loader([](sim::LoaderModel& l) { l.begin = std::nullopt; }).wire(head).fails(),
        Case("begin download's byte is not looked at")
            .loader([](sim::LoaderModel& l) { l.begin = Bytes(1, '\xFF'); })
            .wire(full),
        Case("set address status 1 five times")
            .loader([](sim::LoaderModel& l) { l.address_status = statuses({1, 1, 1, 1, 1}); })
            .wire(join({head, times(6, SET_102), {WRITE_XYZ, FINAL, END}})),
        Case("set address status 2")
            .loader([](sim::LoaderModel& l) { l.address_status = statuses({2}); })
            .wire(upto_set)
            .fails(),
        Case("set address status FF")
            .loader([](sim::LoaderModel& l) { l.address_status = statuses({0xFF}); })
            .wire(upto_set)
            .fails(),
        Case("set address answered with 2 bytes")
            .loader([](sim::LoaderModel& l) { l.address_status = address_answers({Bytes(2, '\0')}); })
            .wire(upto_set)
            .fails(),
        Case("set address answered with nothing")
            .loader([](sim::LoaderModel& l) { l.address_status = address_answers({Bytes()}); })
            .wire(upto_set)
            .fails(),
        Case("set address fails")
            .loader([](sim::LoaderModel& l) { l.address_status = address_answers({std::nullopt}); })
            .wire(upto_set)
            .fails(),
        Case("an empty section: its set address, no data")
            .image({{0x102, ""}, {0x200, "ab"}})
            .wire(join({head, {SET_102, "dev 00: 06 00 00 00 00 00 00 02 00", "dev 00: 08 61 62", FINAL, END}})),
        Case("an image with no sections").image({}).wire(join({head, {FINAL, END}})),
        Case("final set address status 1 three times")
            .loader([](sim::LoaderModel& l) { l.address_status = statuses({0, 1, 1, 1}); })
            .wire(join({head, {SET_102, WRITE_XYZ}, times(4, FINAL), {END}})),
        Case("final set address status 2 goes on")
            .loader([](sim::LoaderModel& l) { l.address_status = statuses({0, 2}); })
            .wire(full),
        Case("final set address status FF goes on")
            .loader([](sim::LoaderModel& l) { l.address_status = statuses({0, 0xFF}); })
            .wire(full),
        Case("final set address answered with 2 bytes")
            .loader([](sim::LoaderModel& l) { l.address_status = address_answers({sim::status_reply(0), Bytes(2, '\0')}); })
            .wire(upto_final)
            .fails(),
        Case("final set address answered with nothing")
            .loader([](sim::LoaderModel& l) { l.address_status = address_answers({sim::status_reply(0), Bytes()}); })
            .wire(upto_final)
            .fails(),
        Case("final set address fails")
            .loader([](sim::LoaderModel& l) { l.address_status = address_answers({sim::status_reply(0), std::nullopt}); })
            .wire(upto_final)
            .fails(),
        Case("end download answered with nothing").loader([](sim::LoaderModel& l) { l.end = Bytes(); }).wire(full),
        Case("end download answered with 3 bytes")
            .loader([](sim::LoaderModel& l) { l.end = Bytes("\x00\x01\x02", 3); })
            .wire(full),
        Case("end download fails")
            .loader([](sim::LoaderModel& l) { l.end = std::nullopt; })
            .wire(full)
            .fails(),
    };
    // SCOPED_TRACE labels every failed expectation with the row's name, since all rows share one
    // test.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run_case(c);
    }
}

// The speed the loader offers in its identify reply goes first to the loader,
// then to the interface for the device's address; the identification after
// the upgrade finds the device back at the default speed.
TEST_F(DeviceUpgradeTest, TheSpeedComesFromTheMask)
{
    struct Row {
        const char* name;
        uint16_t mask;
        const char* loader_speed;
        const char* speed;
    };
    // Going by these rows, the speed is one more than the highest set bit among bits 0 to 13, and
    // 0 when none is set; bits 14 and 15 never count. For example, 0x0005 has bit 2 as its
    // highest, giving 03, and 0xC001 gives 01.
    const Row rows[] = {
        {"no speed offered", 0x0000, "dev 00: 04 00", "07 00 00"},
        {"bit 0", 0x0001, "dev 00: 04 01", "07 00 01"},
        {"bits 0 and 2", 0x0005, "dev 00: 04 03", "07 00 03"},
        {"bit 13", 0x2000, "dev 00: 04 0E", "07 00 0E"},
        {"bit 14 alone", 0x4000, "dev 00: 04 00", "07 00 00"},
        {"bit 15 alone", 0x8000, "dev 00: 04 00", "07 00 00"},
        {"bits 0, 14 and 15", 0xC001, "dev 00: 04 01", "07 00 01"},
        {"bits 0 and 15", 0x8001, "dev 00: 04 01", "07 00 01"},
        {"every bit", 0xFFFF, "dev 00: 04 0E", "07 00 0E"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const uint16_t mask = r.mask;
        // Only a nonzero speed leaves anything to reset after the upgrade.
        const bool reset = std::string(r.speed) != SPEED_0;
        Run run = run_case(Case(r.name)
                               .loader([mask](sim::LoaderModel& l) { l.identify = sim::identify_reply("DNLD", mask); })
                               .wire({ENTER, IDENTIFY, r.loader_speed, r.speed, BEGIN, SET_102, WRITE_XYZ, FINAL, END}));
        // A speed other than 0 stays held for the address; the device, back in
        // its normal firmware, is found once the identification resets it.
        const Log found = {IDENTIFY, DESCRIPTION, SERIAL};
        // With mask 0x0001, run.after is IDENTIFY, "06 00", "07 00 00", then IDENTIFY,
        // DESCRIPTION, SERIAL. With mask 0 it is only the last three.
        EXPECT_EQ(reset ? join({{IDENTIFY, "06 00", SPEED_0}, found}) : found, run.after);
        // Either way the interface ends at speed 0 for address 0.
        EXPECT_EQ(0, fw.speed(0));
    }
}

// Every step that sends takes the address from `addr`; the ends set the
// arrows by it.
TEST_F(DeviceUpgradeTest, TheAddressOfEveryCommand)
{
    struct Row {
        unsigned char address;
        const char* hex;
    };
    // Covers both ends of the byte range, 0 and 255, besides two ordinary addresses.
    const Row rows[] = {{0x2A, "2A"}, {255, "FF"}, {1, "01"}, {0, "00"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.hex);
        const std::string dev = std::string("dev ") + r.hex + ": ";
        // The interface speed command carries the address as its second byte, not behind a "dev"
        // prefix.
        run_case(Case("at an address")
                     .wire({dev + "05", dev + "00", dev + "04 00", std::string("07 ") + r.hex + " 00", dev + "09",
                            dev + "06 00 00 00 00 00 00 01 02", dev + "08 78 79 7A", dev + "06 00 00 00 00 00 00 00 00",
                            dev + "0A"}),
                 r.address);
        // The address control still shows the row's address after the upgrade.
        EXPECT_EQ(r.address, w->addr().get_value_as_int());
    }
}

// A device that a failure leaves in its loader is found there by the
// identification the failure end starts; the next upgrade begins at identify.
TEST_F(DeviceUpgradeTest, AFailureLeavesTheDeviceInItsLoader)
{
    sim::DeviceModel model;
    // Status 2 is answered only for the first set address, so the first upgrade fails there and
    // the next one is answered with 0 and succeeds.
    model.loader.address_status = [](unsigned n, uint64_t) { return Answer(sim::status_reply(n == 0 ? 2 : 0)); };
    put_device(0, model);
    Run failed = upgrade(XYZ);
    EXPECT_EQ(Log{"Upgrade Failed"}, failed.dialogs);
    EXPECT_TRUE(fw.in_loader(0));
    // The loader speed was 0, so there is no speed reset between IDENTIFY and DESCRIPTION.
    EXPECT_EQ((Log{IDENTIFY, DESCRIPTION, SERIAL}), failed.after);
    EXPECT_TRUE(w->in_download_mode());
    EXPECT_TRUE(w->have_description());
    answer_dialogs();

    Run again = upgrade(XYZ);
    EXPECT_TRUE(again.dialogs.empty());
    // The window is still in download mode, so the second upgrade skips ENTER and starts at
    // identify.
    EXPECT_EQ((Log{IDENTIFY, LOADER_SPEED_0, SPEED_0, BEGIN, SET_102, WRITE_XYZ, FINAL, END}), again.download);
    expect_written(0, XYZ);
    EXPECT_FALSE(fw.in_loader(0));
    EXPECT_FALSE(w->in_download_mode());
}

// The raw exchanges of a download: every chunk and poll of the tunnel.
TEST_F(DeviceUpgradeTest, TheBytesOnTheWire)
{
    put_device(0, sim::DeviceModel());
    // 130 bytes is more than the 128 that go out before the first count poll, so the write spans
    // two exchanges.
    const std::string data(130, 'd');
    // Every byte of this address differs, so the expected set address shows the big-endian order
    // directly.
    Run run = upgrade({{0x0102030405060708ull, data}});
    ASSERT_TRUE(run.dialogs.empty());
    struct Seen {
        std::string command;
        std::string reply;
    };
    // The first chunk carries 125 data bytes. In each "00 NN" reply, NN counts the bytes after the
    // leading command byte: 00 08 plus 125 data bytes is 127, or 7F. 125 plus the 3 bytes of the
    // 09 exchange makes the 128, or 80, that the poll reports.
    const std::string d125 = hex(data.substr(0, 125));
    const Seen expected[] = {
        {"0B 00 05", "00 02"}, {"0C", "00"},                       // enter loader
        {"0B 00 00", "00 02"}, {"0C", "00 44 4E 4C 44 00 00"},     // identify: "DNLD", mask 0
        {"0B 00 04 00", "00 03"}, {"0C", "00"},                    // loader speed 0
        {"07 00 00", ""},                                          // the interface's speed for address 0
        {"0B 00 09", "00 02"}, {"0C", "00 00"},                    // begin download
        {"0B 00 06 01 02 03 04 05 06 07 08", "00 0A"}, {"0C", "00 00"}, // set address
        {"0A 00 08 " + d125, "00 7F"},                             // write data: 128 bytes in two chunks
        {"09 64 64 64", "00 03"}, {"0C", "00 00 80"},              // count 128
        {"0B 00 08 64 64", "00 04"}, {"0C", "00 00 02"},           // the last 2 bytes
        {"0B 00 06 00 00 00 00 00 00 00 00", "00 0A"}, {"0C", "00 00"}, // final set address
        {"0B 00 0A", "00 02"}, {"0C", "00"},                       // end download
    };
    std::vector<sim::Exchange> wire = fw.interface().transcript();
    // The transcript goes on with the identification after the upgrade, so only its first
    // exchanges are compared.
    ASSERT_GE(wire.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].command, hex(wire[i].command));
        EXPECT_EQ(expected[i].reply, hex(wire[i].reply));
    }
    expect_written(0, {{0x0102030405060708ull, data}});
}

// While the download runs every control that could start a request is locked
// and the button gives way to its bar; the ends give them back.
TEST_F(DeviceUpgradeTest, TheWindowIsLockedWhileItRuns)
{
    // The flag is shared between the test and the lambda's copy. While it is true, every set
    // address gets status 1, which the sequence retries, so the download stays running.
    auto hold = std::make_shared<std::atomic<bool>>(true);
    sim::DeviceModel model;
    model.loader.address_status = [hold](unsigned, uint64_t) { return Answer(sim::status_reply(hold->load() ? 1 : 0)); };
    put_device(5, model);
    // Clearing here keeps the earlier setup exchanges out of the log the wait below counts.
    fw.interface().clear_transcript();
    FwImageDir images;
    const std::string path = images.write("dev.fw", {"Vorlenz Device"}, XYZ);
    w->program_dev().clicked();
    ASSERT_EQ(1u, file_choosers().size());
    ASSERT_TRUE(choose_file(*file_choosers()[0], path));
    // The head takes five lines, so a sixth line means set address is being repeated and the
    // download is in progress.
    ASSERT_TRUE(run_until([&] { return log(fw).size() > 6; })) << "the loader repeats set address";

    EXPECT_FALSE(w->program_dev().get_visible());
    EXPECT_TRUE(w->program_dev_progress().get_visible());
    // No data has gone out yet, so the bar still reads 0.
    EXPECT_EQ(0.0, w->program_dev_progress().get_fraction());
    for (Gtk::Widget* locked : std::vector<Gtk::Widget*>{&w->program_self(), &w->program_all(), &w->change_addr(),
                                                         &w->addr_right(), &w->addr_left(), &w->addr(), &w->port()})
        EXPECT_FALSE(locked->get_sensitive()) << G_OBJECT_TYPE_NAME(locked->gobj());
    // The other program buttons stay visible but insensitive; only the device's own button is
    // swapped for its bar.
    EXPECT_TRUE(w->program_self().get_visible());
    EXPECT_TRUE(w->program_all().get_visible());
    EXPECT_FALSE(w->program_self_progress().get_visible());
    EXPECT_FALSE(w->program_all_progress().get_visible());
    EXPECT_EQ(0u, w->total_length());
    EXPECT_EQ(0u, w->retry_count());

    *hold = false;
    // Once the flag clears, set address gets status 0 and the download finishes. The wait also
    // needs the port idle, so the checks below see the final state.
    ASSERT_TRUE(run_until([&] { return w->program_dev().get_visible() && port_idle(); }));
    EXPECT_TRUE(message_dialogs().empty());
    expect_restored();
    expect_written(5, XYZ);
    // The bar is left full after a successful download.
    EXPECT_EQ(1.0, w->program_dev_progress().get_fraction());
}

// An Open while a scan probes the address after a device starts nothing:
// the labels still show that device, which is not the one at `addr`.  The
// scan goes on and stops at the next device, as it would have.
TEST_F(DeviceUpgradeTest, AnOpenDuringAScanStartsNothing)
{
    put_device(0, sim::DeviceModel());
    // Device 2 identifies with the normal firmware's type, so the scan stops there.
    fw.add_device(2, sim::device_model(sim::identify_reply("TMP1", 0x0000), Bytes("Vorlenz Device Two"),
                                       Bytes("VD-000002")));
    FwImageDir images;
    const std::string path = images.write("dev.fw", {"Vorlenz Device"}, XYZ);
    w->program_dev().clicked();
    ASSERT_EQ(1u, file_choosers().size());
    Gtk::FileChooserDialog* chooser = file_choosers()[0];
    // The filename is applied asynchronously, so the wait polls until get_file reports the path
    // before going on.
    chooser->set_filename(path);
    ASSERT_TRUE(run_until([&] {
        Glib::RefPtr<Gio::File> file = chooser->get_file();
        return file && file->get_path() == path;
    }));
    // Nothing answers at address 1; its probe stays in flight.
    answer_late(fw);
    // This starts a scan to the right; with the probe at address 1 unanswered, the scan is still
    // in flight.
    w->addr_right().clicked();
    ASSERT_EQ(1, w->addr().get_value_as_int());
    ASSERT_TRUE(w->scanning_right());
    ASSERT_EQ("Vorlenz Device", w->desc().get_text());
    // The labels still describe device 0, so OK gives the mismatch dialog instead of a download,
    // and the scan keeps running.
    ASSERT_TRUE(answer(*chooser, Gtk::RESPONSE_OK));
    EXPECT_EQ(Log{"Firmware upgrade doesn't match device"}, dialog_texts());
    EXPECT_TRUE(w->scanning_right());
    answer_dialogs();
    // Releasing the answers lets the scan pass the silent address 1 and stop at device 2.
    answer_at_once(fw);
    ASSERT_TRUE(settle());
    EXPECT_EQ(2, w->addr().get_value_as_int());
    EXPECT_EQ("Vorlenz Device Two", w->desc().get_text());
    EXPECT_FALSE(w->scanning_right());
    // No enter loader, begin download or end download opcode appears in any logged line, so no
    // download was ever started.
    for (const std::string& line : log(fw))
        for (const char* op : {": 05", ": 09", ": 0A"})
            EXPECT_EQ(std::string::npos, line.find(op)) << line;
    EXPECT_FALSE(fw.in_loader(1));
    EXPECT_FALSE(fw.in_loader(2));
    expect_restored();
}

} // namespace
