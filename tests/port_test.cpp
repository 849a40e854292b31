// The command link through the real tty path of the simulated interface.
#include "link_util.h"
#include "port.h"
#include "sim_bus.h"
#include "test_util.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <optional>

// What the link reads of the tty's line settings and what it asks for, on
// their way to libc.  A PTY receives whatever it is asked (it sets CREAD
// itself), so only the request can show reception; while `armed`, the tty
// also reads as another program may leave a line: reception off, carrier
// watched.  Unarmed, both calls only pass through.
namespace {
struct LineSpy {
    bool armed = false;
    std::optional<termios> read, asked;
} line_spy;
} // namespace

extern "C" int tcgetattr(int fd, termios* t)
{
    using Real = int (*)(int, termios*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "tcgetattr"));
    int r = real(fd, t);
    if (r == 0 && line_spy.armed) {
        t->c_cflag &= ~(CREAD | CLOCAL);
        line_spy.read = *t;
    }
    return r;
}

extern "C" int tcsetattr(int fd, int action, const termios* t)
{
    using Real = int (*)(int, int, const termios*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "tcsetattr"));
    if (line_spy.armed)
        line_spy.asked = *t;
    return real(fd, action, t);
}

using sim::Event;
using sim::Exchange;
using sim::Faults;
using sim::Reply;

namespace {

class PortTest : public LinkTest {
protected:
    // Replies with `reply` to every command.
    void answer(const std::string& reply, bool fail = false)
    {
        iface.set_rule([reply, fail](const sim::Bytes&) { return Reply{reply, fail}; });
    }

    void send(const std::string& cmd, Outcome& out)
    {
        calls.run([&] { port.send_command(cmd, record(port, Kind::Plain, out, &calls, iface.node())); });
    }

    std::size_t modem_reads() const
    {
        std::size_t n = 0;
        for (const Event& e : iface.events())
            n += e.kind == Event::ModemRead;
        return n;
    }

    // Every host descriptor on the node is gone (the simulator learns of a
    // close a moment after it happened).
    void expect_node_released()
    {
        EXPECT_TRUE(run_until([&] { return iface.open_fds() == 0; })) << "a descriptor stayed open on the node";
    }
};

TEST_F(PortTest, IdentifyExchangeFramedByDtr)
{
    answer(std::string("BUS\0\x01\x02", 6));
    Outcome out;
    send(bytes({0x00}), out);
    ASSERT_TRUE(run_until([&] { return out.calls > 0; }));

    EXPECT_EQ(out.calls, 1);
    ASSERT_TRUE(out.ok) << out.what;
    EXPECT_BYTES(std::string("BUS\0\x01\x02", 6), out.reply);
    EXPECT_TRUE(out.port_free) << "the port was still open when the callback ran";

    std::vector<Exchange> ex = iface.transcript();
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_BYTES(bytes({0x00}), ex[0].command);
    EXPECT_BYTES(std::string("BUS\0\x01\x02", 6), ex[0].reply);
    EXPECT_FALSE(ex[0].ri);
    EXPECT_GT(ex[0].t_first_write, 0);
    EXPECT_LE(ex[0].t_dtr_up, ex[0].t_first_write) << "DTR must be up before the first byte";
    EXPECT_GE(ex[0].t_dtr_down - ex[0].t_last_write, 20000) << "DTR dropped less than 20 ms after the last byte";

    // The line as the interface saw it: open, DTR up, the byte, DTR down.
    std::vector<Event::Kind> order;
    for (const Event& e : iface.events())
        if (e.kind == Event::Open || e.kind == Event::DtrUp || e.kind == Event::Write || e.kind == Event::DtrDown)
            order.push_back(e.kind);
    ASSERT_GE(order.size(), 4u);
    EXPECT_EQ(order[0], Event::Open);
    EXPECT_EQ(order[1], Event::DtrUp);
    EXPECT_EQ(order[2], Event::Write);
    EXPECT_EQ(order[3], Event::DtrDown);

    // The outcome stays readable.
    EXPECT_BYTES(out.reply, port.get_response());
    EXPECT_BYTES(out.reply, port.get_response());
    expect_node_released();
}

TEST_F(PortTest, RiWhenDsrDropsFailsWhateverWasRead)
{
    answer("partial reply", true);
    Outcome out;
    send(bytes({0x05}), out);
    ASSERT_TRUE(run_until([&] { return out.calls > 0; }));
    EXPECT_EQ(out.calls, 1);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.what, "Failed");
    EXPECT_TRUE(out.port_free);
    ASSERT_EQ(iface.transcript().size(), 1u);
    EXPECT_TRUE(iface.transcript()[0].ri);
    EXPECT_THROW(port.get_response(), std::runtime_error);
}

TEST_F(PortTest, EmptyReplyWhenDsrAlreadyDropped)
{
    answer("");
    Outcome out;
    send(bytes({0x07, 0x01, 0x00}), out);
    ASSERT_TRUE(run_until([&] { return out.calls > 0; }));
    EXPECT_EQ(out.calls, 1);
    EXPECT_TRUE(out.ok);
    EXPECT_BYTES("", out.reply);
}

// Failures that end inside the request call, before anything reaches the
// interface: one callback with the failure verdict, nothing left open.
TEST_F(PortTest, FailuresAtTheStartEndInsideTheCall)
{
    struct Case {
        const char* name;
        std::string port_name;
        std::string command;
        bool holder; // another open file holds the node's lock
        bool ok;
    };
    const Case cases[] = {
        {"empty command, no port name", "", "", false, true},
        {"empty command", iface.node(), "", false, true},
        {"empty port name", "", bytes({0x00}), false, false},
        {"absent node", "/dev/ttyACM9", bytes({0x00}), false, false},
        {"node held by another open file", iface.node(), bytes({0x00}), true, false},
    };
    answer("never read");
    const int fds_before = count_open_fds();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int holder = -1;
        if (c.holder) {
            // flock belongs to the open file: a second open in this process
            // stands for another program holding the port.
            holder = ::open(iface.node().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(holder, 0);
            ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
        }
        port.set_port(c.port_name);
        Outcome out;
        calls.run([&] { port.send_command(c.command, record(port, Kind::Plain, out, &calls)); });
        EXPECT_EQ(out.calls, 1);
        EXPECT_TRUE(out.inside_call);
        EXPECT_EQ(out.ok, c.ok);
        if (c.ok)
            EXPECT_BYTES("", out.reply);
        else
            EXPECT_EQ(out.what, "Failed");
        if (holder >= 0)
            ::close(holder);
    }
    EXPECT_TRUE(iface.transcript().empty()) << "nothing may reach the interface";
    EXPECT_TRUE(run_until([&] { return count_open_fds() <= fds_before; }))
        << count_open_fds() << " descriptors open, " << fds_before << " before";
    expect_node_released();
}

TEST_F(PortTest, EmptyCommandTouchesNoPort)
{
    Outcome out;
    calls.run([&] { port.send_command("", record(port, Kind::Plain, out, &calls)); });
    EXPECT_EQ(out.calls, 1);
    EXPECT_TRUE(out.ok);
    // The interface learns of an open a moment later: give it an exchange's time.
    Port other;
    other.set_port(iface.node());
    answer("x");
    Outcome marker;
    other.send_command(bytes({0x01}), record(other, Kind::Plain, marker));
    ASSERT_TRUE(run_until([&] { return marker.calls > 0 && iface.transcript().size() == 1; }));
    int opens = 0;
    for (const Event& e : iface.events())
        opens += e.kind == Event::Open;
    EXPECT_EQ(opens, 1) << "the port was opened for an empty command";
}

// Failures once the exchange is under way: the callback still runs once,
// with the failure verdict, and the port is closed.
TEST_F(PortTest, FailuresDuringTheExchange)
{
    struct Case {
        const char* name;
        Faults faults;
    };
    Faults modem;
    modem.modem_read_fails = true;
    Faults unplug_write;
    unplug_write.unplug_at = 0;
    unplug_write.unplug_phase = Faults::UnplugPhase::DuringWrite;
    Faults unplug_read;
    unplug_read.unplug_at = 0;
    unplug_read.unplug_phase = Faults::UnplugPhase::DuringRead;
    const Case cases[] = {
        {"modem status cannot be read", modem},
        {"unplugged during the write", unplug_write},
        {"unplugged during the read", unplug_read},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!iface.plugged())
            iface.plug();
        iface.set_faults(c.faults);
        answer(std::string(200, 'r'));
        iface.clear_transcript();
        Outcome out;
        send(std::string(10, 'c'), out);
        ASSERT_TRUE(run_until([&] { return out.calls > 0; }));
        EXPECT_EQ(out.calls, 1);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.what, "Failed");
        EXPECT_TRUE(out.port_free);
        EXPECT_THROW(port.get_response(), std::runtime_error);
        expect_node_released();
        iface.set_faults(Faults());
    }
}

TEST_F(PortTest, ReplyInPiecesIsOneReplyInOrder)
{
    std::string reply;
    for (int i = 0; i < 300; ++i)
        reply += static_cast<char>(i * 7);
    Faults f;
    f.pieces = {1, 63, 65, 100};
    f.piece_gap_ms = 25; // longer than an empty read
    iface.set_faults(f);
    answer(reply);
    Outcome out;
    send(bytes({0x01}), out);
    ASSERT_TRUE(run_until([&] { return out.calls > 0; }));
    EXPECT_EQ(out.calls, 1);
    ASSERT_TRUE(out.ok);
    EXPECT_BYTES(reply, out.reply);
}

TEST_F(PortTest, DsrHeldKeepsReadingUntilANewRequest)
{
    Faults f;
    f.silent = true;
    iface.set_faults(f);
    Outcome first;
    send(bytes({0x01}), first);
    // Empty reads follow one another while DSR stays up.
    ASSERT_TRUE(run_until([&] { return modem_reads() >= 25; }));
    EXPECT_EQ(first.calls, 0);

    iface.set_faults(Faults());
    answer("ok");
    Outcome second;
    send(bytes({0x02}), second);
    EXPECT_EQ(first.calls, 1);
    EXPECT_TRUE(first.inside_call);
    EXPECT_FALSE(first.ok);
    EXPECT_TRUE(first.port_free) << "the ended exchange's port must be closed before its callback";
    ASSERT_TRUE(run_until([&] { return second.calls > 0; }));
    EXPECT_EQ(second.calls, 1);
    EXPECT_TRUE(second.ok);
    EXPECT_BYTES("ok", second.reply);
    EXPECT_EQ(first.calls, 1);
}

// Address of a local in the callback: how deep the stack was when it ran.
std::uintptr_t stack_depth_at_callback(Port& port, sim::SimInterface& iface, std::size_t reply_size,
                                       std::string* reply_out)
{
    std::string reply(reply_size, '\0');
    for (std::size_t i = 0; i < reply_size; ++i)
        reply[i] = static_cast<char>(i % 251);
    iface.set_rule([reply](const sim::Bytes&) { return Reply{reply, false}; });
    std::uintptr_t where = 0;
    bool done = false;
    port.send_command(bytes({0x01}), [&] {
        volatile char mark = 0;
        where = reinterpret_cast<std::uintptr_t>(&mark);
        *reply_out = port.get_response();
        done = true;
    });
    EXPECT_TRUE(run_until([&] { return done; }));
    EXPECT_BYTES(reply, *reply_out);
    return where;
}

TEST_F(PortTest, LongReplyIsReadInALoop)
{
    std::string small, large;
    std::uintptr_t a = stack_depth_at_callback(port, iface, 64, &small);
    std::uintptr_t b = stack_depth_at_callback(port, iface, 40000, &large);
    std::uintptr_t c = stack_depth_at_callback(port, iface, 64, &small);
    // 40000 bytes are 625 reads: a frame per read would take tens of KB.
    auto apart = [](std::uintptr_t x, std::uintptr_t y) { return x > y ? x - y : y - x; };
    EXPECT_LT(std::min(apart(a, b), apart(c, b)), 4096u) << "the stack grew with the reply";
}

TEST_F(PortTest, ShortWritesContinueWithDtrUp)
{
    Faults f;
    f.short_write = 3;
    iface.set_faults(f);
    answer("done");
    const std::string cmd = "0123456789A";
    Outcome out;
    send(cmd, out);
    ASSERT_TRUE(run_until([&] { return out.calls > 0; }));
    ASSERT_TRUE(out.ok);
    std::vector<Exchange> ex = iface.transcript();
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_BYTES(cmd, ex[0].command);
    EXPECT_EQ(ex[0].write_calls, 4u);
    EXPECT_GE(ex[0].t_dtr_down - ex[0].t_last_write, 20000);
    int ups = 0, downs = 0;
    for (const Event& e : iface.events()) {
        ups += e.kind == Event::DtrUp;
        downs += e.kind == Event::DtrDown;
    }
    EXPECT_EQ(ups, 1);
    EXPECT_EQ(downs, 1);
}

// The line settings of the interface's tty, through a descriptor of the test's own.
termios line_of(const std::string& node)
{
    termios t{};
    int fd = open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    close(fd);
    return t;
}

void set_line(const std::string& node, const termios& t)
{
    int fd = open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    close(fd);
}

TEST_F(PortTest, RawModeReceivesAndIgnoresCarrierAndKeepsTheLineSettings)
{
    answer(bytes({0x42}));
    // A line another program left behind: carrier watched, hang-up on close,
    // two stop bits, hardware flow control, 2400 baud.
    termios left = line_of(iface.node());
    left.c_cflag &= ~CLOCAL;
    left.c_cflag |= HUPCL | CSTOPB | CRTSCTS;
    cfsetispeed(&left, B2400);
    cfsetospeed(&left, B2400);
    set_line(iface.node(), left);
    const termios before = line_of(iface.node());
    ASSERT_FALSE(before.c_cflag & CLOCAL);

    line_spy = LineSpy();
    line_spy.armed = true;
    Outcome out;
    send(bytes({0x00}), out);
    ASSERT_TRUE(run_until([&] { return out.calls > 0; }));
    line_spy.armed = false;
    ASSERT_TRUE(out.ok) << out.what;
    EXPECT_BYTES(bytes({0x42}), out.reply);

    ASSERT_TRUE(line_spy.read && line_spy.asked);
    // Reception on, carrier ignored: a dropped carrier must not hang the
    // line up during an exchange.  Nothing else of the control flags.
    EXPECT_EQ(line_spy.asked->c_cflag, line_spy.read->c_cflag | CREAD | CLOCAL);
    EXPECT_EQ(cfgetispeed(&*line_spy.asked), cfgetispeed(&*line_spy.read));
    EXPECT_EQ(cfgetospeed(&*line_spy.asked), cfgetospeed(&*line_spy.read));

    const termios after = line_of(iface.node());
    EXPECT_EQ(after.c_cflag, before.c_cflag | CLOCAL);
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B2400));
    EXPECT_TRUE(after.c_cflag & HUPCL);
    EXPECT_TRUE(after.c_cflag & CSTOPB);
    EXPECT_TRUE(after.c_cflag & CRTSCTS);
}

TEST_F(PortTest, EveryByteValuePassesUnchanged)
{
    // The interface echoes: a fresh tty would echo, map CR and LF, and take
    // ^C, ^S, ^Q and DEL for itself.
    iface.set_rule([](const sim::Bytes& cmd) { return Reply{cmd, false}; });
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    for (const std::string& cmd : {all, std::string(all.rbegin(), all.rend()), bytes({0x0D, 0x0A, 0x03, 0x11, 0x13, 0x7F, 0xFF})}) {
        iface.clear_transcript();
        Outcome out;
        send(cmd, out);
        ASSERT_TRUE(run_until([&] { return out.calls > 0; }));
        ASSERT_TRUE(out.ok);
        ASSERT_EQ(iface.transcript().size(), 1u);
        EXPECT_BYTES(cmd, iface.transcript()[0].command);
        EXPECT_BYTES(cmd, out.reply);
    }
}

// A request while one runs: the running one ends first, its callback once,
// inside the new call; a request that callback issues is ended the same way
// before the new request starts.
TEST_F(PortTest, NewRequestEndsTheRunningOne)
{
    Faults f;
    f.silent = true;
    iface.set_faults(f);

    Outcome first, issued_while_ended, last;
    calls.run([&] {
        port.send_command(bytes({0x01}), record(port, Kind::Plain, first, &calls, iface.node(), [&] {
            port.send_command(bytes({0x02}), record(port, Kind::Plain, issued_while_ended, &calls, iface.node()));
        }));
    });
    ASSERT_TRUE(run_until([&] { return modem_reads() >= 2; }));

    // From here every reply takes a while (DSR held between its pieces), so
    // the request issued by the ended callback is still running when the new
    // request looks again.
    f = Faults();
    f.pieces = {1};
    f.piece_gap_ms = 200;
    iface.set_faults(f);
    answer("fine");
    send(bytes({0x03}), last);

    for (Outcome* o : {&first, &issued_while_ended}) {
        EXPECT_EQ(o->calls, 1);
        EXPECT_FALSE(o->ok);
        EXPECT_EQ(o->what, "Failed");
        EXPECT_TRUE(o->inside_call);
        EXPECT_TRUE(o->port_free) << "an ended exchange's port must be closed before its callback";
    }
    ASSERT_TRUE(run_until([&] { return last.calls > 0; }));
    EXPECT_EQ(last.calls, 1);
    EXPECT_TRUE(last.ok) << "the new request must find the port free";
    EXPECT_BYTES("fine", last.reply);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(issued_while_ended.calls, 1);

    std::vector<std::string> sent;
    for (const Exchange& e : iface.transcript())
        sent.push_back(e.command);
    std::vector<std::string> expected = {bytes({0x01}), bytes({0x02}), bytes({0x03})};
    EXPECT_EQ(sent, expected);
}

TEST_F(PortTest, SetPortDuringAnExchange)
{
    sim::InterfaceOptions second;
    second.usb_port = "1-2";
    second.tty = "ttyACM1";
    sim::SimInterface other = bus.add_interface(second);
    other.set_rule([](const sim::Bytes&) { return Reply{"other", false}; });

    Faults f;
    f.pieces = {2};
    f.piece_gap_ms = 30;
    iface.set_faults(f);
    answer("first");
    Outcome a;
    send(bytes({0x01}), a);
    port.set_port(other.node()); // the running exchange keeps its port
    ASSERT_TRUE(run_until([&] { return a.calls > 0; }));
    EXPECT_TRUE(a.ok);
    EXPECT_BYTES("first", a.reply);

    Outcome b;
    calls.run([&] { port.send_command(bytes({0x02}), record(port, Kind::Plain, b, &calls, other.node())); });
    ASSERT_TRUE(run_until([&] { return b.calls > 0; }));
    EXPECT_TRUE(b.ok);
    EXPECT_BYTES("other", b.reply);
    EXPECT_EQ(iface.transcript().size(), 1u);
    ASSERT_EQ(other.transcript().size(), 1u);
    EXPECT_BYTES(bytes({0x02}), other.transcript()[0].command);
}

TEST_F(PortTest, OutcomeReflectsTheNewExchangeOnceStarted)
{
    answer("one");
    Outcome out;
    send(bytes({0x01}), out);
    ASSERT_TRUE(run_until([&] { return out.calls > 0; }));
    EXPECT_BYTES("one", port.get_response());
    EXPECT_BYTES("one", port.get_response());

    Faults f;
    f.silent = true;
    iface.set_faults(f);
    Outcome running;
    send(bytes({0x02}), running);
    EXPECT_EQ(running.calls, 0);
    EXPECT_BYTES("", port.get_response()) << "a started exchange empties the reply and clears the verdict";
}

TEST_F(PortTest, DestroyingThePortMidExchangeRunsNoCallback)
{
    Faults f;
    f.silent = true;
    iface.set_faults(f);
    auto doomed = std::make_unique<Port>();
    doomed->set_port(iface.node());
    int called = 0;
    doomed->send_command(bytes({0x01}), [&] { ++called; });
    ASSERT_TRUE(run_until([&] { return modem_reads() >= 2; }));
    doomed.reset();
    EXPECT_EQ(called, 0);
    EXPECT_TRUE(node_free(iface.node()));
    expect_node_released();
    // No watch survives on the closed descriptor.
    std::size_t reads = modem_reads();
    bool tick = false;
    g_timeout_add(50, [](gpointer p) -> gboolean { *static_cast<bool*>(p) = true; return G_SOURCE_REMOVE; }, &tick);
    ASSERT_TRUE(run_until([&] { return tick; }));
    EXPECT_EQ(modem_reads(), reads);
    EXPECT_EQ(called, 0);
}

} // namespace
