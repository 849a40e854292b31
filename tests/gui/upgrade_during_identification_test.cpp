// An upgrade confirmed while an identification is still under way: the
// window still shows what it identified before, which may be another
// device or another interface.  A target that hangs in a reply keeps the
// identification going until the test lets the reply go.
//
// The device upgrade and the self-upgrade start nothing then ("doesn't
// match": the target is not known yet) and leave the identification to end
// as it would have.  Upgrade All does the same while the interface is being
// identified, and takes the window over from a device identification or a
// scan, which then sends and changes nothing more.
#include "upgrade_util.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <utility>

namespace {

using sim::Bytes;

const char* const MISMATCH = "Firmware upgrade doesn't match device";
const std::vector<FwSection> IMAGE = {{0x400, std::string(130, 'i')}};

sim::DeviceModel named(const char* description, const char* serial)
{
    return sim::device_model(sim::identify_reply("TMP1", 0x0000), Bytes(description), Bytes(serial));
}

// The lines of `all` from `first` on.
Log from(const Log& all, std::size_t first)
{
    return Log(all.begin() + static_cast<long>(std::min(first, all.size())), all.end());
}

class UpgradeDuringIdentificationTest : public UpgradeTest {
protected:
    ~UpgradeDuringIdentificationTest() override
    {
        for (Gtk::FileChooserDialog* c : file_choosers())
            answer(*c, Gtk::RESPONSE_CANCEL);
        answer_dialogs();
    }

    Gtk::FileChooserDialog* open_chooser(Gtk::Button& button)
    {
        click(button);
        std::vector<Gtk::FileChooserDialog*> choosers = file_choosers();
        EXPECT_EQ(choosers.size(), 1u);
        return choosers.empty() ? nullptr : choosers.back();
    }

    // Opens the image in `chooser` (a new one of `button` where null) and
    // waits until the chooser's handler has taken the answer.
    void open_image(Gtk::FileChooserDialog* chooser, Gtk::Button& button, const std::string& path)
    {
        if (!chooser)
            chooser = open_chooser(button);
        ASSERT_NE(chooser, nullptr);
        ASSERT_TRUE(choose_file(*chooser, path));
    }

    // The window as the user then sees it: the upgrade buttons and the
    // selectors there to use, no bar.
    void expect_usable()
    {
        EXPECT_TRUE(message_dialogs().empty());
        for (Gtk::Widget* bar : std::vector<Gtk::Widget*>{&w->program_dev_progress(), &w->program_self_progress(),
                                                         &w->program_all_progress()})
            EXPECT_FALSE(bar->get_visible());
        EXPECT_TRUE(w->port().is_sensitive());
        EXPECT_TRUE(w->program_self().is_sensitive());
        EXPECT_TRUE(w->addr().is_sensitive());
        EXPECT_TRUE(w->program_dev().is_sensitive());
        EXPECT_TRUE(w->program_all().is_sensitive());
        EXPECT_TRUE(w->change_addr().is_sensitive());
    }
};

// ------------------------------------------------------------------ one bus

enum class Upgrade { Device, Self };
// How the identification that hangs started.
enum class Start { AddressTyped, ScanStep, AddressChange, UpgradeEnd };

struct OneBusCase {
    explicit OneBusCase(const char* name_) : name(name_) {}
    OneBusCase& self_upgrade()
    {
        upgrade = Upgrade::Self;
        return *this;
    }
    OneBusCase& started_by(Start s)
    {
        start = s;
        return *this;
    }
    OneBusCase& chooser_opened_first()
    {
        chooser_first = true;
        return *this;
    }
    OneBusCase& at(unsigned char address, const char* description)
    {
        target = address;
        target_description = description;
        return *this;
    }
    OneBusCase& hangs_in_identify()
    {
        hangs = 0x00;
        return *this;
    }

    const char* name;
    Upgrade upgrade = Upgrade::Device;
    Start start = Start::AddressTyped;
    bool chooser_first = false; // opened at 5, before the identification started
    unsigned char target = 7;   // the address being identified when the Open comes
    const char* target_description = "Dev Seven";
    unsigned char hangs = 0x01; // the child command whose reply hangs
};

void PrintTo(const OneBusCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<OneBusCase> one_bus_cases()
{
    return {
        OneBusCase("DeviceUpgradeAtAnAddressTyped"),
        OneBusCase("DeviceUpgradeChosenBeforeTheAddressTyped").chooser_opened_first(),
        OneBusCase("DeviceUpgradeChosenBeforeAScanStep")
            .started_by(Start::ScanStep)
            .at(6, "Dev Six")
            .chooser_opened_first(),
        OneBusCase("DeviceUpgradeAfterAnAddressChange").started_by(Start::AddressChange).at(7, "Dev Five"),
        OneBusCase("DeviceUpgradeChosenBeforeAnAddressChange")
            .started_by(Start::AddressChange)
            .at(7, "Dev Five")
            .chooser_opened_first(),
        OneBusCase("DeviceUpgradeAfterAnUpgradesEnd").started_by(Start::UpgradeEnd).at(5, "Dev Five"),
        OneBusCase("SelfUpgradeWhileADeviceHangsInItsIdentify").self_upgrade().hangs_in_identify(),
        OneBusCase("SelfUpgradeChosenBeforeTheAddressTyped").self_upgrade().hangs_in_identify().chooser_opened_first(),
    };
}

// What the identification at `target` sends once its reply is let go.
Log rest_of_identification(const OneBusCase& c)
{
    char line[16];
    Log out;
    for (unsigned char op = c.hangs + 1; op <= 0x02; ++op) {
        std::snprintf(line, sizeof line, "dev %02X: %02X", c.target, op);
        out.push_back(line);
    }
    return out;
}

class OneBusTest : public UpgradeDuringIdentificationTest, public testing::WithParamInterface<OneBusCase> {
protected:
    void SetUp() override
    {
        fw.add_device(5, named("Dev Five", "DF-5"));
        fw.add_device(6, named("Dev Six", "DS-6"));
        fw.add_device(7, named("Dev Seven", "DS-7"));
        open_window();
        ASSERT_TRUE(settle());
        select_address(5);
        ASSERT_EQ(w->desc().get_text(), "Dev Five");
    }

    Gtk::Button& button(Upgrade u) { return u == Upgrade::Device ? w->program_dev() : w->program_self(); }

    // The image that fits what the window shows at 5, or the interface.
    std::string image_for(Upgrade u, const char* description)
    {
        return dir.write(std::string(description) + ".fw",
                         {u == Upgrade::Device ? description : "Vorlenz Bus Interface"}, IMAGE);
    }

    void start(Start s, unsigned char target)
    {
        switch (s) {
        case Start::AddressTyped:
            w->addr().set_value(target);
            break;
        case Start::ScanStep:
            click(w->addr_right());
            break;
        case Start::AddressChange:
            click(w->change_addr());
            w->new_addr().set_value(target);
            click(w->new_addr_ok());
            break;
        case Start::UpgradeEnd:
            // An upgrade of the device, whose end identifies it again.
            open_image(nullptr, w->program_dev(), image_for(Upgrade::Device, "Dev Five"));
            break;
        }
    }
};

TEST_P(OneBusTest, StartsNothingAndTheIdentificationEndsAsItWould)
{
    const OneBusCase& c = GetParam();
    Gtk::FileChooserDialog* chooser = c.chooser_first ? open_chooser(button(c.upgrade)) : nullptr;
    hang_in(fw, chunk(c.target, c.hangs));
    start(c.start, c.target);
    ASSERT_TRUE(run_until([&] { return fw.interface().holding(); }));
    const std::size_t written_before = fw.memory(c.target).size();
    // What the window shows is the device at 5's (or the interface's).
    ASSERT_EQ(w->desc().get_text(), "Dev Five");
    ASSERT_TRUE(button(c.upgrade).is_sensitive());

    const std::size_t sent = log(fw).size();
    ASSERT_NO_FATAL_FAILURE(open_image(chooser, button(c.upgrade), image_for(c.upgrade, "Dev Five")));
    EXPECT_EQ(dialog_texts(), Log{MISMATCH});
    EXPECT_EQ(from(log(fw), sent), Log{}) << "sent while the identification hangs";
    answer_dialogs();

    fw.interface().release();
    ASSERT_TRUE(settle());
    EXPECT_EQ(from(log(fw), sent), rest_of_identification(c));
    EXPECT_EQ(w->addr().get_value_as_int(), c.target);
    EXPECT_EQ(w->desc().get_text(), c.target_description);
    EXPECT_FALSE(w->scanning_right());
    expect_usable();
    EXPECT_FALSE(fw.in_loader(c.target));
    EXPECT_FALSE(fw.interface_in_loader());
    EXPECT_EQ(fw.memory(c.target).size(), written_before);
    EXPECT_EQ(fw.interface_memory().size(), 0u);

    // Now that the target is known, the same upgrade runs as ever.
    open_image(nullptr, button(c.upgrade), image_for(c.upgrade, c.target_description));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(message_dialogs().empty());
    if (c.upgrade == Upgrade::Device) {
        expect_written(c.target, IMAGE);
        EXPECT_EQ(w->desc().get_text(), c.target_description);
        expect_usable();
    } else {
        EXPECT_EQ(fw.interface_memory().read(IMAGE[0].address, IMAGE[0].data.size()),
                  std::optional<Bytes>(IMAGE[0].data));
        EXPECT_FALSE(w->frame().is_sensitive()) << "until the interface is identified again";
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, OneBusTest, testing::ValuesIn(one_bus_cases()),
                         [](const testing::TestParamInfo<OneBusCase>& info) { return info.param.name; });

// ------------------------------------------------------- another interface

enum class Button { Device, Self, All };

struct OtherBusCase {
    const char* name;
    Button button;
    Bytes hangs; // the exchange on the other interface whose reply hangs
};

void PrintTo(const OtherBusCase& c, std::ostream* os)
{
    *os << c.name;
}

const OtherBusCase OTHER_BUS[] = {
    {"SelfUpgradeWhileItsDescriptionHangs", Button::Self, bytes({0x01})},
    {"DeviceUpgradeWhileItsDescriptionHangs", Button::Device, bytes({0x01})},
    {"DeviceUpgradeWhileItsDeviceAtZeroHangs", Button::Device, chunk(0, 0x01)},
    {"UpgradeAllWhileItsDescriptionHangs", Button::All, bytes({0x01})},
    {"UpgradeAllWhileItsIdentifyHangs", Button::All, bytes({0x00})},
};

// The chooser is opened on interface A at the device at 5; the user then
// selects interface B, whose identification hangs, and opens the image.
class OtherBusTest : public UpgradeDuringIdentificationTest, public testing::WithParamInterface<OtherBusCase> {
protected:
    OtherBusTest() : b(add_interface("1-2", "ttyACM1")) {}

    void SetUp() override
    {
        sim::InterfaceModel model;
        model.description = Bytes("Interface A");
        fw.set_interface(model);
        model.description = Bytes("Interface B");
        model.serial = Bytes("VBI-B");
        b.set_interface(model);
        fw.add_device(5, named("Dev Five", "DF-A"));
        // A device at 5 the user never picked, and one at 0.
        b.add_device(0, named("B Zero", "BZ-0"));
        b.add_device(5, named("Dev Five", "DF-B"));
        open_window();
        ASSERT_TRUE(settle());
        ASSERT_EQ(w->port().get_active_text(), fw.interface().node());
        select_address(5);
        ASSERT_EQ(w->desc().get_text(), "Dev Five");
    }

    Gtk::Button& button(Button which)
    {
        return which == Button::Device ? w->program_dev()
               : which == Button::Self ? w->program_self()
                                       : w->program_all();
    }

    sim::BusFirmware& b;
};

TEST_P(OtherBusTest, StartsNothingOnTheOtherInterface)
{
    const OtherBusCase& c = GetParam();
    const std::string path = dir.write("a.fw", {c.button == Button::Self ? "Interface A" : "Dev Five"}, IMAGE);
    Gtk::FileChooserDialog* chooser = open_chooser(button(c.button));
    fw.interface().clear_transcript();
    b.interface().clear_transcript();
    hang_in(b, c.hangs);
    w->port().set_active(1);
    ASSERT_TRUE(run_until([&] { return b.interface().holding(); }));
    // The device label still shows A's device.
    ASSERT_EQ(w->desc().get_text(), "Dev Five");

    ASSERT_NO_FATAL_FAILURE(open_image(chooser, button(c.button), path));
    EXPECT_EQ(dialog_texts(), Log{MISMATCH});
    answer_dialogs();
    b.interface().release();
    ASSERT_TRUE(settle());

    // B saw its identification and nothing else; A nothing at all.
    EXPECT_EQ(log(b), (Log{"00", "01", "02", "dev 00: 00", "dev 00: 01", "dev 00: 02"}));
    EXPECT_EQ(log(fw), Log{});
    EXPECT_FALSE(b.interface_in_loader());
    EXPECT_EQ(b.interface_memory().size(), 0u);
    for (unsigned char a : {0, 5}) {
        EXPECT_FALSE(b.in_loader(a)) << int(a);
        EXPECT_EQ(b.memory(a).size(), 0u) << int(a);
    }
    EXPECT_EQ(fw.memory(5).size(), 0u);
    // B identified, the device at 0 behind it too.
    EXPECT_EQ(w->port().get_active_text(), b.interface().node());
    EXPECT_EQ(w->cid_desc().get_text(), "Interface B");
    EXPECT_EQ(w->cid_serial().get_text(), "VBI-B");
    EXPECT_EQ(w->addr().get_value_as_int(), 0);
    EXPECT_EQ(w->desc().get_text(), "B Zero");
    EXPECT_EQ(w->serial().get_text(), "BZ-0");
    expect_usable();
}

INSTANTIATE_TEST_SUITE_P(Paths, OtherBusTest, testing::ValuesIn(OTHER_BUS),
                         [](const testing::TestParamInfo<OtherBusCase>& info) { return info.param.name; });

// --------------------------------------------------- Upgrade All takes over

struct TakeOverCase {
    const char* name;
    bool at_start_up; // the identification at 0 that the window starts with
};

void PrintTo(const TakeOverCase& c, std::ostream* os)
{
    *os << c.name;
}

const TakeOverCase TAKE_OVER[] = {
    {"TheIdentificationAtStartUp", true},
    {"AScanStep", false},
};

// The device at 0 hangs in its description while it is identified.  The
// run starts at 0 as well: the identification's steps there must not take
// part in it.
class TakeOverTest : public UpgradeDuringIdentificationTest, public testing::WithParamInterface<TakeOverCase> {
protected:
    void SetUp() override
    {
        fw.add_device(0, named("Match Zero", "MZ-0"));
        fw.add_device(3, named("Match Three", "MT-3"));
        fw.add_device(9, named("Other Nine", "ON-9"));
    }

    // Every turn of the loop while the run goes on: nothing that starts a
    // request is there to use, and no scan runs.
    bool watch_run()
    {
        return run_until(
            [&] {
                if (w->programming_all()) {
                    ++turns;
                    const std::pair<const char*, Gtk::Widget*> locked[] = {
                        {"port", &w->port()},           {"addr", &w->addr()},
                        {"addr_left", &w->addr_left()}, {"addr_right", &w->addr_right()},
                        {"change_addr", &w->change_addr()}, {"program_self", &w->program_self()}};
                    for (const auto& l : locked)
                        if (l.second->is_sensitive())
                            unlocked.insert(l.first);
                    if (w->scanning_left() || w->scanning_right())
                        unlocked.insert("a scan");
                }
                return !w->programming_all() && port_idle();
            },
            900.0);
    }

    unsigned turns = 0;
    std::set<std::string> unlocked;
};

TEST_P(TakeOverTest, TheRunWalksAloneAndWritesOnlyWhatFits)
{
    const TakeOverCase& c = GetParam();
    std::shared_ptr<std::atomic<bool>> armed;
    if (c.at_start_up) {
        // The port list's identification that the window's own ends may
        // have got as far as the device: each one hangs there.
        armed = hang_in(fw, chunk(0, 0x01), true);
        open_window();
    } else {
        open_window();
        ASSERT_TRUE(settle());
        select_address(1);
        armed = hang_in(fw, chunk(0, 0x01));
        click(w->addr_left());
    }
    ASSERT_TRUE(run_until([&] { return fw.interface().holding(); }));
    *armed = false;
    ASSERT_EQ(w->scanning_left(), !c.at_start_up);
    ASSERT_TRUE(w->program_all().is_sensitive());
    const std::size_t sent = log(fw).size();

    open_image(nullptr, w->program_all(), dir.write("all.fw", {"Match"}, IMAGE));
    ASSERT_TRUE(watch_run());
    EXPECT_GT(turns, 0u);
    EXPECT_EQ(unlocked, std::set<std::string>{}) << "usable during the run";
    EXPECT_TRUE(message_dialogs().empty());
    expect_written(0, IMAGE);
    expect_written(3, IMAGE);
    EXPECT_EQ(fw.memory(9).size(), 0u);
    EXPECT_FALSE(fw.in_loader(9));

    // The run's own probe at 0 comes first: nothing of the identification
    // it replaced.  Then the walk's addresses only rise, up to 255, and the
    // identification at 0 follows the normal end.
    const Log run = from(log(fw), sent);
    ASSERT_GE(run.size(), 3u);
    EXPECT_EQ(Log(run.begin(), run.begin() + 3), (Log{"dev 00: 00", "dev 00: 01", "dev 00: 02"}));
    auto address = [](const std::string& line) {
        return std::stoul(line.rfind("dev ", 0) == 0 ? line.substr(4, 2) : line.substr(3, 2), nullptr, 16);
    };
    std::size_t at = 0;
    for (unsigned long last = 0; at < run.size() && address(run[at]) >= last; ++at)
        last = address(run[at]);
    ASSERT_GT(at, 0u);
    EXPECT_EQ(address(run[at - 1]), 255u);
    EXPECT_EQ(from(run, at), (Log{"dev 00: 00", "dev 00: 01", "dev 00: 02"}));

    // The normal end.
    EXPECT_EQ(w->addr().get_value_as_int(), 0);
    EXPECT_EQ(w->desc().get_text(), "Match Zero");
    expect_usable();
}

INSTANTIATE_TEST_SUITE_P(Starts, TakeOverTest, testing::ValuesIn(TAKE_OVER),
                         [](const testing::TestParamInfo<TakeOverCase>& info) { return info.param.name; });

} // namespace
