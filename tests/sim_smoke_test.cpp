// The simulated bus seen from the host's side with plain system calls: the
// sysfs layout through libudev, exchanges framed by DTR, the tunnel, and
// hot-plug.  What the utility's own tests rely on, shown without Port.
#include "sim_bus.h"
#include "test_util.h"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <thread>
#include <vector>

using sim::Event;
using sim::Exchange;
using sim::Faults;
using sim::Reply;

namespace {

// A host descriptor on a node, the way the link sets it up.
class Host {
public:
    // The descriptor is opened non-blocking, so an empty read gives EAGAIN instead of waiting. It
    // is then set to raw mode with VMIN and VTIME 0, and tcflush drops any bytes left from before.
    // open_errno is saved at once because later calls may change errno.
    explicit Host(const std::string& node)
    {
        fd = ::open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        open_errno = fd < 0 ? errno : 0;
        if (fd < 0)
            return;
        termios t;
        if (tcgetattr(fd, &t) == 0) {
            cfmakeraw(&t);
            t.c_cc[VMIN] = 0;
            t.c_cc[VTIME] = 0;
            tcsetattr(fd, TCSANOW, &t);
        }
        tcflush(fd, TCIOFLUSH);
    }
    ~Host()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // TIOCMGET: the bits, or -1 with errno.
    int modem() const
    {
        int bits = 0;
        return ioctl(fd, TIOCMGET, &bits) < 0 ? -1 : bits;
    }

    bool set_dtr(bool on) const
    {
        // TIOCMBIS and TIOCMBIC set or clear only the bits named, so only DTR changes.
        int bits = TIOCM_DTR;
        return ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0;
    }

    struct Result {
        bool ok = false;  // every call succeeded and DSR dropped
        int err = 0;      // errno of the call that failed
        std::string reply;
        bool ri = false;
        unsigned dsr_held = 0; // modem readings that found DSR up
    };

    // DTR up, the command, DTR down, then 64-byte reads while DSR is up.
    // The 10 ms poll bounds an empty read, as the link's watch does.
    Result exchange(const std::string& cmd) const
    {
        Result r;
        if (!set_dtr(true))
            return fail(r);
        // Loops over partial writes. With the short_write fault at 3, a 10-byte command takes four
        // calls: 3, 3, 3 and 1.
        for (std::size_t at = 0; at < cmd.size();) {
            ssize_t n = ::write(fd, cmd.data() + at, cmd.size() - at);
            if (n < 0)
                return fail(r);
            at += static_cast<std::size_t>(n);
        }
        if (!set_dtr(false))
            return fail(r);
        // Each pass reads before it checks DSR, so the bytes read in the pass that finds DSR down
        // are kept. Every pass that finds DSR still up counts in dsr_held.
        for (;;) {
            pollfd p = {fd, POLLIN, 0};
            // poll's result is ignored, because it only bounds the wait to 10 ms.
            poll(&p, 1, 10);
            char buf[64];
            ssize_t n = ::read(fd, buf, sizeof buf);
            // EAGAIN is the empty read of a non-blocking descriptor, and any other error fails the
            // exchange.
            if (n < 0 && errno != EAGAIN)
                return fail(r);
            if (n > 0)
                r.reply.append(buf, static_cast<std::size_t>(n));
            int bits = modem();
            if (bits < 0)
                return fail(r);
            if (!(bits & TIOCM_DSR)) {
                r.ri = (bits & TIOCM_RI) != 0;
                r.ok = true;
                return r;
            }
            ++r.dsr_held;
        }
    }

    int fd = -1;
    int open_errno = 0;

private:
    static Result fail(Result& r)
    {
        // errno is copied first, before anything else can change it.
        r.err = errno;
        return r;
    }
};

// Returns the 256 byte values 0 to 255 in order, to show that no value is altered on the way.
std::string all_byte_values()
{
    std::string s;
    for (int i = 0; i < 256; ++i)
        s += static_cast<char>(i);
    return s;
}

class SimSmokeTest : public testing::Test {
protected:
    // Each test gets a fresh bus whose first interface is ttyACM0 under USB port 1-1.
    sim::SimBus bus;
    sim::SimInterface iface = bus.add_interface();
};

// ---------------------------------------------------------------- layout

struct Listed {
    std::string node;  // empty: no device node
    std::string vid;   // of the nearest usb_device, empty: none
    std::string pid;
};

// Maps each tty's syspath to its node and the vendor and product ids of its nearest usb_device
// ancestor. Fields are empty where a value is missing.
std::map<std::string, Listed> list_ttys()
{
    std::map<std::string, Listed> out;
    udev* u = udev_new();
    udev_enumerate* e = udev_enumerate_new(u);
    udev_enumerate_add_match_subsystem(e, "tty");
    udev_enumerate_scan_devices(e);
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e))
    {
        udev_device* d = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
        if (!d)
            continue;
        Listed l;
        if (const char* n = udev_device_get_devnode(d))
            l.node = n;
        if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(d, "usb", "usb_device")) {
            const char* v = udev_device_get_sysattr_value(usb, "idVendor");
            const char* p = udev_device_get_sysattr_value(usb, "idProduct");
            l.vid = v ? v : "";
            l.pid = p ? p : "";
        }
        out[udev_device_get_syspath(d)] = l;
        udev_device_unref(d);
    }
    udev_enumerate_unref(e);
    udev_unref(u);
    return out;
}

TEST_F(SimSmokeTest, LayoutAsLibudevSeesIt)
{
    sim::InterfaceOptions upper;
    upper.usb_port = "1-10";
    upper.tty = "ttyACM1";
    upper.vid = "7A3C";
    upper.pid = "0E52";
    sim::InterfaceOptions nodeless;
    nodeless.usb_port = "1-7";
    nodeless.tty = "ttyACM2";
    nodeless.with_node = false;
    sim::SimInterface second = bus.add_interface(upper);
    sim::SimInterface third = bus.add_interface(nodeless);
    bus.add_decoys();

    const std::string hub = "/sys/devices/pci0000:00/0000:00:14.0";
    struct Case {
        std::string syspath;
        Listed want;
    };
    // The ids are compared as the sysfs attributes spell them, so the case given in the options
    // shows through. The decoys differ in vendor, in product, or have no USB parent at all. The
    // node-less interface is still listed, but with no node.
    const Case cases[] = {
        {iface.syspath(), {"/dev/ttyACM0", "7a3c", "0e52"}},
        {second.syspath(), {"/dev/ttyACM1", "7A3C", "0E52"}},
        {third.syspath(), {"", "7a3c", "0e52"}},
        {hub + "/usb2/2-1/2-1:1.0/tty/ttyUSB0", {"/dev/ttyUSB0", "1234", "0e52"}},
        {hub + "/usb2/2-2/2-2:1.0/tty/ttyUSB1", {"/dev/ttyUSB1", "7a3c", "0e53"}},
        {"/sys/devices/platform/serial8250/tty/ttyS0", {"/dev/ttyS0", "", ""}},
    };
    EXPECT_EQ(iface.syspath(), hub + "/usb1/1-1/1-1:1.0/tty/ttyACM0");
    EXPECT_EQ(iface.usb_syspath(), hub + "/usb1/1-1");
    std::map<std::string, Listed> ttys = list_ttys();
    // The counts must match, so no tty outside these cases may appear.
    EXPECT_EQ(ttys.size(), std::size(cases));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.syspath);
        auto it = ttys.find(c.syspath);
        ASSERT_NE(it, ttys.end());
        EXPECT_EQ(it->second.node, c.want.node);
        EXPECT_EQ(it->second.vid, c.want.vid);
        EXPECT_EQ(it->second.pid, c.want.pid);
    }
}

// ---------------------------------------------------------------- exchanges

TEST_F(SimSmokeTest, ExchangeFramedByDtr)
{
    // The rule doubles the command, so 256 bytes go in and 512 come back.
    iface.set_rule([](const sim::Bytes& cmd) { return Reply{cmd + cmd, false}; });
    const std::string cmd = all_byte_values();
    Host h(iface.node());
    ASSERT_GE(h.fd, 0) << h.open_errno;
    Host::Result r = h.exchange(cmd);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_FALSE(r.ri);
    EXPECT_BYTES(cmd + cmd, r.reply);
    EXPECT_GT(r.dsr_held, 0u) << "512 bytes are more than one read: DSR must hold between them";
    EXPECT_FALSE(iface.dtr());

    std::vector<Exchange> ex = iface.transcript();
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_BYTES(cmd, ex[0].command);
    EXPECT_BYTES(cmd + cmd, ex[0].reply);
    EXPECT_GE(ex[0].write_calls, 1u);
    // The timestamps must follow the order DTR up, first write, last write, DTR down, reply end.
    EXPECT_LE(ex[0].t_dtr_up, ex[0].t_first_write);
    EXPECT_LE(ex[0].t_last_write, ex[0].t_dtr_down);
    EXPECT_LE(ex[0].t_dtr_down, ex[0].t_reply_end);

    // The events start with the open, DTR rising and a write, and end with the modem read that
    // found DSR down.
    std::vector<Event::Kind> kinds;
    for (const Event& e : iface.events())
        kinds.push_back(e.kind);
    ASSERT_GE(kinds.size(), 4u);
    EXPECT_EQ(kinds[0], Event::Open);
    EXPECT_EQ(kinds[1], Event::DtrUp);
    EXPECT_EQ(kinds[2], Event::Write);
    EXPECT_EQ(kinds.back(), Event::ModemRead);
}

// Replies and line faults as a host sees them.
TEST_F(SimSmokeTest, RepliesAndFaults)
{
    struct Case {
        const char* name;
        Reply reply;
        Faults faults;
        std::string want;      // the reply read
        bool ri;
        bool dsr_between;      // DSR held while pieces were still to come
        unsigned write_calls;  // of the 10-byte command
    };
    // The last check of the loop expects at least two 25 ms gaps (50000 µs) between DTR falling
    // and the reply's end.
    Faults pieces;
    pieces.pieces = {1, 2};
    pieces.piece_gap_ms = 25;
    Faults short_writes;
    short_writes.short_write = 3;
    // The simulator must hold DSR up while it waits to write the rest, hence dsr_between.
    const std::string long_reply(70000, 'L'); // more than the PTY takes at once
    const Case cases[] = {
        {"plain", {"ok", false}, Faults(), "ok", false, false, 1},
        {"failed command raises RI", {"partial", true}, Faults(), "partial", true, false, 1},
        {"empty reply", {"", false}, Faults(), "", false, false, 1},
        {"pieces with gaps", {"abcdef", false}, pieces, "abcdef", false, true, 1},
        {"short writes", {"ok", false}, short_writes, "ok", false, false, 4},
        {"reply longer than the PTY holds", {long_reply, false}, Faults(), long_reply, false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case clears the transcript, so the case's own exchange is the only one in it.
        iface.clear_transcript();
        iface.set_faults(c.faults);
        Reply reply = c.reply;
        iface.set_rule([reply](const sim::Bytes&) { return reply; });
        Host h(iface.node());
        Host::Result r = h.exchange("0123456789");
        ASSERT_TRUE(r.ok) << r.err;
        EXPECT_BYTES(c.want, r.reply);
        EXPECT_EQ(r.ri, c.ri);
        if (c.dsr_between) {
            EXPECT_GT(r.dsr_held, 0u);
        }
        std::vector<Exchange> ex = iface.transcript();
        ASSERT_EQ(ex.size(), 1u);
        EXPECT_BYTES("0123456789", ex[0].command);
        EXPECT_EQ(ex[0].write_calls, c.write_calls);
        EXPECT_EQ(ex[0].ri, c.ri);
        EXPECT_EQ(ex[0].reply.size(), c.want.size());
        EXPECT_NE(ex[0].t_reply_end, 0);
        if (c.faults.piece_gap_ms) {
            EXPECT_GE(ex[0].t_reply_end - ex[0].t_dtr_down, 2 * 25000) << "the pieces came too early";
        }
    }
}

// A held reply: DSR stays up with nothing sent until the test lets it go,
// then the reply the firmware gave; a host that leaves first gets nothing.
TEST_F(SimSmokeTest, AHeldReplyWaitsForItsRelease)
{
    // Each reply echoes the command, and RI is raised only for "bad".
    iface.set_rule([](const sim::Bytes& c) { return Reply{"re:" + c, c == "bad"}; });
    Faults f;
    // Every command except "free" is held.
    f.hold_on = [](const sim::Bytes& c) { return c != "free"; };
    iface.set_faults(f);
    // Lets the reply go once the host has found DSR up with the reply held.
    auto release_when_seen = [this] {
        // A hang guard only: past it the reply goes, and the case fails.
        const int64_t guard = sim::now_us() + 240 * 1000000LL;
        while (sim::now_us() < guard) {
            bool seen = false, fell = false;
            // Looks for a modem read after DTR fell, which means the host is already waiting on
            // DSR for the held reply.
            for (const Event& e : iface.events()) {
                fell = fell || e.kind == Event::DtrDown;
                seen = seen || (fell && e.kind == Event::ModemRead);
            }
            if (seen && iface.holding()) {
                iface.release();
                return;
            }
            usleep(1000);
        }
        ADD_FAILURE() << "the host never found the reply held";
        iface.release();
    };
    Host h(iface.node());
    for (const char* cmd : {"ok", "bad"}) {
        SCOPED_TRACE(cmd);
        iface.clear_transcript();
        // The releaser runs on its own thread because exchange blocks until DSR drops.
        std::thread releaser(release_when_seen);
        Host::Result r = h.exchange(cmd);
        releaser.join();
        ASSERT_TRUE(r.ok) << r.err;
        EXPECT_BYTES(std::string("re:") + cmd, r.reply);
        EXPECT_EQ(r.ri, std::string(cmd) == "bad");
        EXPECT_GT(r.dsr_held, 0u);
        EXPECT_FALSE(iface.holding());
    }
    // Not accepted: answered at once.
    Host::Result r = h.exchange("free");
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_BYTES("re:free", r.reply);
    // Held, and left for another command: the hold ends with the next DTR
    // rise, and nothing of it reaches the new one.
    ASSERT_TRUE(h.set_dtr(true));
    ASSERT_EQ(::write(h.fd, "left", 4), 4);
    ASSERT_TRUE(h.set_dtr(false));
    // The host never read anything, yet the reply to "left" is still held.
    EXPECT_TRUE(iface.holding());
    // Faults are cleared so that "next" is answered at once.
    iface.set_faults(Faults());
    r = h.exchange("next");
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_BYTES("re:next", r.reply);
    EXPECT_FALSE(iface.holding());
    iface.release();
    EXPECT_FALSE(iface.holding());
}

// The lines read fine at first. Once DTR has dropped, the exchange's modem read fails with EIO.
TEST_F(SimSmokeTest, ModemReadFailsOnceDtrHasDropped)
{
    Faults f;
    f.modem_read_fails = true;
    iface.set_faults(f);
    Host h(iface.node());
    EXPECT_GE(h.modem(), 0) << "before the command the lines read fine";
    Host::Result r = h.exchange("x");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, EIO);
}

// ---------------------------------------------------------------- tunnel

TEST_F(SimSmokeTest, TunnelWorkedExample)
{
    const std::string reply = "DEV";
    sim::SimDevice dev = iface.add_device(5);
    dev.set_rule([reply](const sim::Bytes&) { return reply; });
    dev.set_busy_polls(1);
    Host h(iface.node());
    struct Step {
        std::string send, want;
    };
    // 0x0B is a chunk that is both first and last, carrying address 5 and child command 00. Its
    // reply 00 02 says both payload bytes were taken. With one busy poll, the polls answer 01,
    // then 00 followed by "DEV", then 02 once the tunnel is idle. Address 6 has no device, so it
    // stays busy.
    const Step steps[] = {
        {bytes({0x0B, 0x05, 0x00}), bytes({0x00, 0x02})},
        {bytes({0x0C}), bytes({0x01})},
        {bytes({0x0C}), bytes({0x00}) + reply},
        {bytes({0x0C}), bytes({0x02})}, // nothing left to report on
        {bytes({0x0B, 0x06, 0x00}), bytes({0x00, 0x02})},
        {bytes({0x0C}), bytes({0x01})}, // nobody at address 6
        {bytes({0x0C}), bytes({0x01})},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(hex(s.send));
        Host::Result r = h.exchange(s.send);
        ASSERT_TRUE(r.ok) << r.err;
        EXPECT_BYTES(s.want, r.reply);
    }
    ASSERT_EQ(dev.commands().size(), 1u);
    EXPECT_BYTES(bytes({0x00}), dev.commands()[0]);
    std::vector<sim::ChildTransaction> t = iface.children();
    // There are two records. The third poll to address 5 failed while idle, so it belongs to
    // neither.
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].addr, 5);
    EXPECT_BYTES(bytes({0x00}), t[0].command);
    EXPECT_EQ(t[0].chunks.size(), 1u);
    EXPECT_EQ(t[0].polls.size(), 2u) << "a poll after the reply belongs to no transaction";
    EXPECT_EQ(t[1].addr, 6);
    EXPECT_EQ(t[1].polls.size(), 2u);
}

// ---------------------------------------------------------------- hot-plug

// A udev monitor in this process, as the utility's discovery has one.
class Monitor {
public:
    // The monitor receives from its creation, so it must exist before the unplug to see the
    // events.
    Monitor()
    {
        u = udev_new();
        m = udev_monitor_new_from_netlink(u, "udev");
        udev_monitor_enable_receiving(m);
    }
    ~Monitor()
    {
        udev_monitor_unref(m);
        udev_unref(u);
    }
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // The next `n` events as "action syspath"; the poll is a hang guard.
    std::vector<std::string> next(std::size_t n)
    {
        std::vector<std::string> out;
        while (out.size() < n) {
            pollfd p = {udev_monitor_get_fd(m), POLLIN, 0};
            // A timeout ends the loop with fewer events, so the comparison shows what did arrive.
            if (poll(&p, 1, 10000) <= 0)
                break;
            if (udev_device* d = udev_monitor_receive_device(m)) {
                out.push_back(std::string(udev_device_get_action(d)) + " " + udev_device_get_syspath(d));
                udev_device_unref(d);
            }
        }
        return out;
    }

private:
    udev* u;
    udev_monitor* m;
};

TEST_F(SimSmokeTest, UnplugHangsUpAndPlugComesBack)
{
    Monitor mon;
    iface.set_rule([](const sim::Bytes& cmd) { return Reply{cmd, false}; });
    Host before(iface.node());
    ASSERT_GE(before.fd, 0);
    ASSERT_TRUE(before.exchange("a").ok);

    iface.unplug();
    EXPECT_FALSE(iface.plugged());
    const std::string tty = iface.syspath();
    const std::string usb = iface.usb_syspath();
    const std::string intf = usb + "/1-1:1.0";
    // Removal goes from the tty up to the USB device. The plug below adds them in the reverse
    // order.
    EXPECT_EQ(mon.next(3), (std::vector<std::string>{"remove " + tty, "remove " + intf, "remove " + usb}));

    // The open descriptor is hung up like a disconnected tty.
    char c;
    // A read on a hung-up descriptor gives 0, as at end of file.
    EXPECT_EQ(::read(before.fd, &c, 1), 0);
    pollfd p = {before.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 0), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    errno = 0;
    EXPECT_EQ(::write(before.fd, "x", 1), -1);
    EXPECT_EQ(errno, EIO);
    errno = 0;
    EXPECT_EQ(before.modem(), -1);
    EXPECT_EQ(errno, EIO);
    Host absent(iface.node());
    EXPECT_LT(absent.fd, 0);
    // The node itself is gone. No decoys were added in this test, so no tty at all is listed.
    EXPECT_EQ(absent.open_errno, ENOENT);
    EXPECT_TRUE(list_ttys().empty());

    iface.plug();
    EXPECT_TRUE(iface.plugged());
    EXPECT_EQ(mon.next(3), (std::vector<std::string>{"add " + usb, "add " + intf, "add " + tty}));
    EXPECT_EQ(list_ttys().count(tty), 1u);
    Host after(iface.node());
    ASSERT_GE(after.fd, 0) << after.open_errno;
    Host::Result r = after.exchange("back");
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_BYTES("back", r.reply);
    errno = 0;
    EXPECT_EQ(before.modem(), -1) << "a descriptor from before the unplug stays dead";
    EXPECT_EQ(errno, EIO);
}

TEST_F(SimSmokeTest, UnplugDuringAnExchange)
{
    struct Case {
        const char* name;
        Faults::UnplugPhase phase;
        std::string got;  // reply bytes the host read before the hang-up
    };
    const std::string reply = "0123456789";
    const Case cases[] = {
        {"while the host writes", Faults::UnplugPhase::DuringWrite, ""},
        {"while the host reads", Faults::UnplugPhase::DuringRead, "01234"},
    };
    iface.set_rule([reply](const sim::Bytes&) { return Reply{reply, false}; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case left the interface unplugged.
        if (!iface.plugged())
            iface.plug();
        iface.clear_transcript();
        Faults f;
        // Exchange 1 is the second one, "second"; "first" is exchange 0.
        f.unplug_at = 1;
        f.unplug_phase = c.phase;
        iface.set_faults(f);
        Host h(iface.node());
        ASSERT_TRUE(h.exchange("first").ok);
        Host::Result r = h.exchange("second");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.err, EIO);
        EXPECT_BYTES(c.got, r.reply);
        EXPECT_FALSE(iface.plugged());
        EXPECT_LT(Host(iface.node()).fd, 0) << "the node must be gone";
        std::vector<Exchange> ex = iface.transcript();
        // An unplug during the write ends before any exchange is recorded. During the read, the
        // second exchange is logged with the five bytes that were sent.
        ASSERT_EQ(ex.size(), c.phase == Faults::UnplugPhase::DuringRead ? 2u : 1u);
        if (ex.size() == 2) {
            EXPECT_BYTES(c.got, ex[1].reply);
        }
    }
    // Only the exchange named unplugs: after a plug the line works.
    iface.plug();
    EXPECT_TRUE(Host(iface.node()).exchange("again").ok);
}

TEST_F(SimSmokeTest, OpenDescriptorsAreCounted)
{
    EXPECT_EQ(iface.open_fds(), 0u);
    {
        Host a(iface.node());
        Host b(iface.node());
        // The count follows opens and closes only after the simulator has handled them, so both
        // checks wait with run_until.
        ASSERT_TRUE(run_until([&] { return iface.open_fds() == 2; }));
    }
    EXPECT_TRUE(run_until([&] { return iface.open_fds() == 0; }));
}

} // namespace
