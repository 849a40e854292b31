// DeviceList against interfaces and other ttys on the simulated bus: which
// ttys are listed and in what order, hot-plug while the main loop runs, a
// broken sysfs walk, and a list that has gone.
#include "device_list.h"
#include "sim_bus.h"
#include "test_util.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <umockdev.h>

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Ports = std::list<std::string>;

sim::InterfaceOptions iface(const std::string& usb_port, const std::string& tty, const std::string& vid = "7a3c",
                            const std::string& pid = "0e52", bool with_node = true)
{
    sim::InterfaceOptions o;
    o.usb_port = usb_port;
    o.tty = tty;
    o.vid = vid;
    o.pid = pid;
    o.with_node = with_node;
    return o;
}

std::string parent_of(const std::string& syspath)
{
    return syspath.substr(0, syspath.rfind('/'));
}

// .../1-1/1-1:1.0/tty/ttyACM0
std::string usb_interface_of(const sim::SimInterface& i)
{
    return parent_of(parent_of(i.syspath()));
}

// Runs the main loop until nothing already delivered waits to be handled:
// a uevent is in the monitor's socket once SimBus::uevent has returned.
void settle()
{
    run_until([] { return !g_main_context_pending(nullptr); });
}

// Every raising of devices_changed, with the list as the handler read it.
class Recorder {
public:
    explicit Recorder(DeviceList& list)
    {
        conn = list.devices_changed.connect([this, &list] { seen.push_back(list.get_devices()); });
    }
    ~Recorder() { conn.disconnect(); }

    std::size_t count() const { return seen.size(); }
    std::vector<Ports> seen;

private:
    sigc::connection conn;
};

// Makes every sysfs walk of the testbed fail while it lives: a plain file
// where the walk expects the directory of the tty bus's devices.
class BrokenSysfs {
public:
    explicit BrokenSysfs(sim::SimBus& bus)
    {
        gchar* sys = umockdev_testbed_get_sys_dir(bus.testbed());
        const std::string dir = std::string(sys) + "/bus/tty";
        g_free(sys);
        g_mkdir_with_parents(dir.c_str(), 0755);
        path = dir + "/devices";
        EXPECT_TRUE(g_file_set_contents(path.c_str(), "", 0, nullptr));
    }
    ~BrokenSysfs() { g_unlink(path.c_str()); }

private:
    std::string path;
};

class DeviceListTest : public testing::Test {
protected:
    sim::SimBus bus;
};

// --- Which ttys are interfaces, and their order -------------------------------

struct ListCase {
    const char* name;
    std::vector<sim::InterfaceOptions> interfaces;
    bool decoys;
    Ports expected;
};

void PrintTo(const ListCase& c, std::ostream* os)
{
    *os << c.name;
}

const ListCase list_cases[] = {
    {"nothing_attached", {}, false, {}},
    {"only_other_ttys", {}, true, {}},
    {"one_among_other_ttys", {iface("1-1", "ttyACM0")}, true, {"/dev/ttyACM0"}},
    // By the bytes of the syspaths: ".../1-10/..." before ".../1-7/...", the
    // reverse of the nodes' order.
    {"two_by_syspath_bytes", {iface("1-7", "ttyACM0"), iface("1-10", "ttyACM1")}, false,
     {"/dev/ttyACM1", "/dev/ttyACM0"}},
    {"upper_and_mixed_case_hex", {iface("1-1", "ttyACM0", "7A3C", "0E52"), iface("1-2", "ttyACM1", "7a3C", "0e52")},
     false, {"/dev/ttyACM0", "/dev/ttyACM1"}},
    {"other_product_same_vendor", {iface("1-1", "ttyACM0", "7a3c", "0e53")}, false, {}},
    {"other_vendor_same_product", {iface("1-1", "ttyACM0", "1234", "0e52")}, false, {}},
    {"ids_swapped", {iface("1-1", "ttyACM0", "0e52", "7a3c")}, false, {}},
    {"product_id_with_more_digits", {iface("1-1", "ttyACM0", "7a3c", "0e521")}, false, {}},
    {"no_device_node_left_out", {iface("1-1", "ttyACM0", "7a3c", "0e52", false), iface("1-2", "ttyACM1")}, false,
     {"/dev/ttyACM1"}},
};

class DeviceListEnumeration : public DeviceListTest, public testing::WithParamInterface<ListCase> {};

TEST_P(DeviceListEnumeration, ListsExactlyTheInterfacesInKeyOrder)
{
    const ListCase& c = GetParam();
    if (c.decoys)
        bus.add_decoys();
    for (const auto& o : c.interfaces)
        bus.add_interface(o);

    DeviceList list;
    EXPECT_EQ(c.expected, list.get_devices());
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceListEnumeration, testing::ValuesIn(list_cases),
                         [](const testing::TestParamInfo<ListCase>& p) { return std::string(p.param.name); });

// --- Hot-plug -------------------------------------------------------------------

TEST_F(DeviceListTest, ConstructionRaisesNothingAndHearsNoEarlierEvents)
{
    sim::SimInterface a = bus.add_interface(iface("1-1", "ttyACM0"));
    DeviceList list;
    Recorder changes(list);
    settle();
    EXPECT_EQ(0u, changes.count());
    EXPECT_EQ(Ports{"/dev/ttyACM0"}, list.get_devices());

    // Still listening.
    bus.uevent(a.syspath(), "add");
    ASSERT_TRUE(run_until([&] { return changes.count() >= 1; }));
    settle();
    EXPECT_EQ(1u, changes.count());
}

TEST_F(DeviceListTest, EachPlugAndUnplugRaisesOneChangeWithTheNewList)
{
    DeviceList list;
    Recorder changes(list);
    std::vector<sim::SimInterface> ifs;

    struct Step {
        const char* what;
        std::function<void()> act;
        Ports expected;
    };
    const std::vector<Step> steps = {
        {"plug A at 1-7", [&] { ifs.push_back(bus.add_interface(iface("1-7", "ttyACM0"))); }, {"/dev/ttyACM0"}},
        {"plug B at 1-10", [&] { ifs.push_back(bus.add_interface(iface("1-10", "ttyACM1"))); },
         {"/dev/ttyACM1", "/dev/ttyACM0"}},
        {"unplug A", [&] { ifs[0].unplug(); }, {"/dev/ttyACM1"}},
        {"plug A again", [&] { ifs[0].plug(); }, {"/dev/ttyACM1", "/dev/ttyACM0"}},
        {"unplug B", [&] { ifs[1].unplug(); }, {"/dev/ttyACM0"}},
        {"unplug A", [&] { ifs[0].unplug(); }, {}},
    };

    std::size_t expected_count = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        ++expected_count;
        ASSERT_TRUE(run_until([&] { return changes.count() >= expected_count; }));
        settle();
        ASSERT_EQ(expected_count, changes.count());
        EXPECT_EQ(s.expected, changes.seen.back()) << "as the handler read it";
        EXPECT_EQ(s.expected, list.get_devices());
    }
}

struct EventCase {
    const char* name;
    enum Target { Tty, UsbInterface, UsbDevice } target;
    const char* action;
    unsigned changes; // raisings of devices_changed it causes
    Ports listed;     // the list as its change left it
};

void PrintTo(const EventCase& c, std::ostream* os)
{
    *os << c.name;
}

const EventCase event_cases[] = {
    // A tty that came or went is a device change, even with the list unchanged.
    {"tty_add", EventCase::Tty, "add", 1, {"/dev/ttyACM0"}},
    // The tty is still in sysfs: the event, not the walk, says it has gone.
    {"tty_remove", EventCase::Tty, "remove", 1, {}},
    {"tty_change", EventCase::Tty, "change", 0, {}},
    {"tty_move", EventCase::Tty, "move", 0, {}},
    {"tty_bind", EventCase::Tty, "bind", 0, {}},
    {"tty_unbind", EventCase::Tty, "unbind", 0, {}},
    {"tty_online", EventCase::Tty, "online", 0, {}},
    {"tty_offline", EventCase::Tty, "offline", 0, {}},
    {"usb_interface_add", EventCase::UsbInterface, "add", 0, {}},
    {"usb_device_add", EventCase::UsbDevice, "add", 0, {}},
    {"usb_device_remove", EventCase::UsbDevice, "remove", 0, {}},
};

class DeviceListEvents : public DeviceListTest, public testing::WithParamInterface<EventCase> {};

TEST_P(DeviceListEvents, OnlyAddAndRemoveOfATtyRaiseAChange)
{
    const EventCase& c = GetParam();
    sim::SimInterface a = bus.add_interface(iface("1-1", "ttyACM0"));
    DeviceList list;
    Recorder changes(list);

    const std::string target = c.target == EventCase::Tty            ? a.syspath()
                               : c.target == EventCase::UsbInterface ? usb_interface_of(a)
                                                                     : a.usb_syspath();
    bus.uevent(target, c.action);
    // Queued behind it: one change known to count, so the event above has
    // been taken once this one has.
    bus.uevent(a.syspath(), "add");
    ASSERT_TRUE(run_until([&] { return changes.count() >= c.changes + 1; }));
    settle();
    ASSERT_EQ(c.changes + 1, changes.count());
    if (c.changes) {
        EXPECT_EQ(c.listed, changes.seen[0]);
    }
    // The add that follows brings it back.
    EXPECT_EQ(Ports{"/dev/ttyACM0"}, list.get_devices());
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceListEvents, testing::ValuesIn(event_cases),
                         [](const testing::TestParamInfo<EventCase>& p) { return std::string(p.param.name); });

// A remove event can be taken before sysfs has let go of the tty (udev sends
// it first), and a tty can come back under the same path before the host has
// read that it went.
struct LagCase {
    const char* name;
    std::function<void(sim::SimInterface& a, sim::SimInterface& b)> act;
    std::vector<Ports> seen; // the list at each change, in order
};

void PrintTo(const LagCase& c, std::ostream* os)
{
    *os << c.name;
}

const LagCase lag_cases[] = {
    {"one_removed_before_its_entries_go", [](sim::SimInterface& a, sim::SimInterface&) { a.unplug_keeping_entries(); },
     {{"/dev/ttyACM1"}}},
    // B (1-10) sorts first; each event's walk still finds both in sysfs.
    {"two_removed_before_their_entries_go",
     [](sim::SimInterface& a, sim::SimInterface& b) {
         b.unplug_keeping_entries();
         a.unplug_keeping_entries();
     },
     {{"/dev/ttyACM0"}, {}}},
    {"unplugged_and_back_before_the_host_looks",
     [](sim::SimInterface& a, sim::SimInterface&) {
         a.unplug();
         a.plug();
     },
     {{"/dev/ttyACM1"}, {"/dev/ttyACM1", "/dev/ttyACM0"}}},
    {"removed_before_its_entries_go_and_back",
     [](sim::SimInterface& a, sim::SimInterface&) {
         a.unplug_keeping_entries();
         a.plug();
     },
     {{"/dev/ttyACM1"}, {"/dev/ttyACM1", "/dev/ttyACM0"}}},
};

class DeviceListLag : public DeviceListTest, public testing::WithParamInterface<LagCase> {};

TEST_P(DeviceListLag, ATtyThatWentIsNeverListed)
{
    const LagCase& c = GetParam();
    sim::SimInterface a = bus.add_interface(iface("1-7", "ttyACM0"));
    sim::SimInterface b = bus.add_interface(iface("1-10", "ttyACM1"));
    DeviceList list;
    Recorder changes(list);

    c.act(a, b);
    ASSERT_TRUE(run_until([&] { return changes.count() >= c.seen.size(); }));
    settle();
    EXPECT_EQ(c.seen, changes.seen);
    EXPECT_EQ(c.seen.back(), list.get_devices());

    // The entries going later is no device change.
    a.remove_entries();
    b.remove_entries();
    settle();
    EXPECT_EQ(c.seen.size(), changes.count());
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceListLag, testing::ValuesIn(lag_cases),
                         [](const testing::TestParamInfo<LagCase>& p) { return std::string(p.param.name); });

// --- A walk that fails -------------------------------------------------------------

TEST_F(DeviceListTest, ConstructorThrowsAndReleasesWhatItMadeWhenTheWalkFails)
{
    bus.add_interface(iface("1-1", "ttyACM0"));
    const int fds = count_open_fds();
    {
        BrokenSysfs broken(bus);
        try {
            DeviceList list;
            ADD_FAILURE() << "constructed over a broken sysfs";
        } catch (const std::runtime_error& e) {
            EXPECT_STRNE("", e.what());
        }
    }
    EXPECT_EQ(fds, count_open_fds());
    // Nothing of the failed one stays listening.
    DeviceList list;
    EXPECT_EQ(Ports{"/dev/ttyACM0"}, list.get_devices());
}

TEST_F(DeviceListTest, FailedReEnumerationKeepsTheListAndRaisesNothing)
{
    sim::SimInterface a = bus.add_interface(iface("1-7", "ttyACM0"));
    DeviceList list;
    Recorder changes(list);

    std::optional<BrokenSysfs> broken(std::in_place, bus);
    sim::SimInterface b = bus.add_interface(iface("1-10", "ttyACM1"));
    a.unplug();
    settle();
    EXPECT_EQ(0u, changes.count());
    EXPECT_EQ(Ports{"/dev/ttyACM0"}, list.get_devices());

    // The next device change tries again.
    broken.reset();
    bus.uevent(b.syspath(), "add");
    ASSERT_TRUE(run_until([&] { return changes.count() >= 1; }));
    settle();
    EXPECT_EQ(1u, changes.count());
    EXPECT_EQ(Ports{"/dev/ttyACM1"}, list.get_devices());
}

// --- After the list has gone ---------------------------------------------------------

TEST_F(DeviceListTest, EventsAfterDestructionReachNothing)
{
    sim::SimInterface a = bus.add_interface(iface("1-1", "ttyACM0"));
    const int fds = count_open_fds();
    unsigned gone_calls = 0;
    auto gone = std::make_unique<DeviceList>();
    gone->devices_changed.connect([&] { ++gone_calls; });
    // Queued for it, never taken.
    bus.uevent(a.syspath(), "add");
    gone.reset();
    EXPECT_EQ(fds, count_open_fds()) << "the monitor's socket stays open";

    // A new list may get the same descriptor number for its socket.
    DeviceList list;
    Recorder changes(list);
    a.unplug();
    ASSERT_TRUE(run_until([&] { return changes.count() >= 1; }));
    settle();
    EXPECT_EQ(1u, changes.count());
    EXPECT_EQ(Ports{}, list.get_devices());
    EXPECT_EQ(0u, gone_calls);
}

} // namespace
