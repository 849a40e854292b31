// The simulated bus: a USB bus interface (7a3c:0e52) with a tty on umockdev,
// and bus devices behind its tunnel.
//
// The test process owns the testbed and runs under umockdev's preload; the
// utility's own open/ioctl/read/write/poll and libudev calls reach the
// simulator.  The interface's handlers run on umockdev's worker thread: every
// method here may be called from any thread, and none waits for the host.
// Rules (reply, chunk and device rules) run on that worker thread with their
// interface's state locked: a rule may call its interface's methods, and
// must not wait for anything the host does.
#ifndef VORLENZ_SIM_BUS_H
#define VORLENZ_SIM_BUS_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace sim {

using Bytes = std::string;

// Monotonic microseconds (g_get_monotonic_time).
int64_t now_us();

// Layout.  The interfaces hang below one PCI host and its USB root hub
// (1d6b:0002, "usb1"):
//   /sys/devices/pci0000:00/0000:00:14.0/usb1/<usb_port>/<usb_port>:1.0/tty/<tty>
// with the device node /dev/<tty>, a PTY that the simulator plays.

// What the firmware answers to one command.
struct Reply {
    Bytes bytes;       // the reply bytes, sent once DTR drops
    bool fail = false; // raise RI: the command failed
};
using ReplyRule = std::function<Reply(const Bytes& command)>;

// One plain command exchange as the interface saw it: DTR up to DTR down is
// the command, then the reply.  Times are now_us(); 0 where not seen.  An
// exchange is listed from its DTR fall on; a reply that goes out in pieces
// grows in place until its last byte is out (t_reply_end).  A command whose
// DTR never fell (the host closed, or the line was unplugged) is not listed.
struct Exchange {
    Bytes command;              // every byte written while DTR was up, in order
    unsigned write_calls = 0;   // host write() calls that carried those bytes
    Bytes reply;                // bytes put on the line for the host
    bool ri = false;            // RI raised for this command
    int64_t t_dtr_up = 0;
    int64_t t_first_write = 0;  // first command byte arrived
    int64_t t_last_write = 0;   // last command byte arrived
    int64_t t_dtr_down = 0;
    int64_t t_reply_end = 0;    // last reply byte sent
};

// Everything the host did on the node, in order.  An open that fails
// because the node is gone is not an Open (umockdev still connects it; if
// the interface is plugged back before umockdev reports that connection, it
// shows as an Open and a Close).
struct Event {
    enum Kind { Open, Close, DtrUp, DtrDown, Write, ModemRead, Unplug };
    Kind kind;
    int64_t t = 0;
    Bytes bytes; // Write: the bytes taken
};

// Misbehaviour of the interface.  Applies to every exchange from the moment
// it is set, unless it names one.  set_faults() restarts the count of
// `unplug_at`; an unplug that has happened leaves the interface unplugged
// (plug() brings it back) and does not happen again.
struct Faults {
    bool silent = false;               // DSR held for ever, nothing sent
    bool dsr_forever = false;          // send the reply, then hold DSR for ever
    std::vector<std::size_t> pieces;   // send the reply in pieces of these sizes (rest last) ...
    unsigned piece_gap_ms = 0;         // ... this far apart, DSR held in between
    std::size_t short_write = 0;       // > 0: a host write() takes at most this many bytes
    bool modem_read_fails = false;     // TIOCMGET fails (EIO) once DTR has dropped
    // Unplug during exchange number `unplug_at` (0 = the next DTR rise):
    // while the host writes (its write fails with EIO and the node is gone),
    // while it reads (half the reply is sent, DSR up; right after the
    // host's next modem status reading the line hangs up), or once it has
    // read the whole reply (right after the modem status reading that finds
    // DSR dropped; a host that leaves the exchange before that sees none).
    enum class UnplugPhase { DuringWrite, DuringRead, AfterReply };
    int unplug_at = -1;
    UnplugPhase unplug_phase = UnplugPhase::DuringRead;
    // In place of `unplug_at`: the first exchange from now on whose command
    // this accepts, asked at the fall of DTR (so not DuringWrite), on
    // umockdev's worker thread with the interface locked.
    std::function<bool(const Bytes& command)> unplug_on;
    // What that unplug does.  All: as unplug().  LineOnly: the line hangs
    // up and its node goes (the host's reads and ioctls fail), and nothing
    // is announced until announce_removal().  EventsOnly: the "remove"
    // uevents go out while the line stays, and from then on it sends
    // nothing and holds DSR (as `silent`, a write going through): a host
    // that reads the events before it notices the line's end; hang_up()
    // ends the line.  Either way remove_entries() takes the sysfs entries.
    enum class UnplugParts { All, LineOnly, EventsOnly };
    UnplugParts unplug_parts = UnplugParts::All;
    // Each exchange from now on whose command this accepts, asked once per
    // exchange at the fall of DTR, on umockdev's worker thread with the
    // interface locked: the interface holds DSR and sends nothing until
    // release(), then the reply its firmware gave.  A host that leaves the
    // exchange first gets nothing of it (the hold ends at the next open or
    // DTR rise).
    std::function<bool(const Bytes& command)> hold_on;
};

// A bus device behind the tunnel.
class SimDevice {
public:
    using Rule = std::function<Bytes(const Bytes& child_command)>;

    // The device's answer to a child command (the address byte stripped),
    // asked once the command's last chunk is in.  Default: an empty reply.
    void set_rule(Rule rule);
    // Polls answer status 1 this many times before the reply, each with
    // `busy_data` after the status byte.
    void set_busy_polls(unsigned n, const Bytes& busy_data = Bytes());
    // Status 1 for ever.
    void set_silent(bool silent);
    // The final poll answers this status (2: failed) instead of 0, with the reply.
    void set_final_status(unsigned char status);
    // Runs once, with the interface locked, when the final poll of the
    // command the rule is answering gives the reply; a transaction the host
    // leaves before that never runs it.  Set by the rule, for its command.
    void set_on_reply(std::function<void()> on_reply);

    std::vector<Bytes> commands() const; // child commands received, in order

    struct Impl;
    explicit SimDevice(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl;
};

// One child transaction as the interface's tunnel saw it: from a chunk with
// the first-chunk flag (a first chunk repeated while nothing has been
// accepted stays in the same transaction) to the next one.
struct ChildTransaction {
    unsigned char addr = 0;
    Bytes command;                 // the child command, address stripped
    std::vector<Exchange> chunks;  // 0x08..0x0B exchanges
    std::vector<Exchange> polls;   // 0x0C exchanges
};

class SimInterface {
public:
    const std::string& node() const;        // "/dev/ttyACM0"
    const std::string& syspath() const;     // of the tty device
    const std::string& usb_syspath() const; // of its USB device

    // The normal firmware (the default): commands beginning with 0x08 to
    // 0x0C are the tunnel to the devices below; every other command goes to
    // this rule (default: no reply).  A poll with no complete child command
    // to answer for (none sent, its last chunk never came, or its reply
    // already given) answers status 2.
    void set_command_rule(ReplyRule rule);
    // Replaces the whole firmware, tunnel included: every command goes here.
    void set_rule(ReplyRule rule);
    // Back to the normal firmware.
    void clear_rule();

    // Devices behind the tunnel; a command to an address with no device is
    // answered with status 1 for ever (nothing answers on the bus).  Adding
    // at an address that has a device replaces it with a fresh one.
    SimDevice add_device(unsigned char addr);
    void remove_device(unsigned char addr);

    // The interface's reply to tunnel chunk number `index` of a transaction
    // (0 = first; a repeated chunk counts again), given the whole chunk as
    // written (header first) and the count it would accept (all its bytes);
    // nullopt keeps that count.  A 2-byte reply is also what the interface
    // takes (at most the chunk's bytes); a reply of another length leaves
    // it taking the whole chunk.
    using ChunkRule =
        std::function<std::optional<Bytes>(unsigned index, const Bytes& chunk, unsigned accepted)>;
    void set_chunk_rule(ChunkRule rule);

    // A misbehaving interface on top of any firmware: what goes out for each
    // command, given what the firmware answered (an empty reply while
    // Faults::silent holds).  Runs at the fall of DTR, once per exchange;
    // changes to `faults` (the interface's) apply from this reply on.
    using ReplyFilter = std::function<Reply(const Bytes& command, const Reply& answer, Faults& faults)>;
    void set_reply_filter(ReplyFilter filter);
    // The modem lines at the host's status reading number `reading` since
    // DTR fell (0 = the first), as the line would show them: the rule may
    // change both (drop DSR with bytes still unread, raise RI mid-reply).
    using ModemRule = std::function<void(unsigned reading, bool& dsr, bool& ri)>;
    void set_modem_rule(ModemRule rule);

    void set_faults(const Faults& faults);
    // An exchange is held (Faults::hold_on) now; release() lets its reply go.
    bool holding() const;
    void release();
    // From this exchange on nothing answers (Faults::silent), also when called
    // by a rule for the exchange it answers.
    void go_silent();

    std::vector<Exchange> transcript() const; // every complete exchange, in order
    std::vector<ChildTransaction> children() const;
    std::vector<Event> events() const;
    void clear_transcript(); // exchanges, children and events

    bool dtr() const;
    // Host descriptors open on the node now, hung-up ones included until
    // closed.  umockdev reports a closed descriptor a moment after the close:
    // wait for a drop with run_until, never read it right after a close.
    unsigned open_fds() const;

    bool plugged() const;
    void unplug(); // hang up open fds, "remove" uevents, node and sysfs gone
    void plug();   // back, under the same node name ("add" uevents)
    // As unplug(), but the sysfs entries stay until remove_entries() (or
    // plug()): the host handles the "remove" uevents while it can still find
    // the tty in sysfs, as a host does whose udev sends them before the
    // entries are gone.  remove_entries() sends nothing.
    void unplug_keeping_entries();
    void remove_entries();
    // The other two parts of an unplug one at a time, for a host that meets
    // them in either order.  hang_up(): the line hangs up and the node goes,
    // nothing is announced (plugged() turns false).  announce_removal(): the
    // "remove" uevents, also for a line that is still there (it stays, and
    // plugged() with it).  unplug_keeping_entries() is both.
    void hang_up();
    void announce_removal();

    struct Impl;
    explicit SimInterface(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl;
};

// Where and how an interface is plugged in.
struct InterfaceOptions {
    std::string usb_port = "1-1";  // the USB device's name below root hub 1
    std::string tty = "ttyACM0";   // unique per bus
    std::string vid = "7a3c";      // as written into sysfs (case kept)
    std::string pid = "0e52";
    bool with_node = true;         // false: the tty has no device node
};

class SimBus {
public:
    // Needs the process to run under umockdev's preload (tests/run-under-sim);
    // throws otherwise.  One per process at a time: a second one throws.
    // Every host descriptor on its nodes must be closed before it goes (a
    // host left on a destroyed testbed blocks for ever), and each bus leaves
    // a few of umockdev's descriptors behind: count descriptors around your
    // own cases, not around a SimBus.
    SimBus();
    ~SimBus();
    SimBus(const SimBus&) = delete;
    SimBus& operator=(const SimBus&) = delete;

    // Plugged in: the "add" uevents go out.
    SimInterface add_interface();
    SimInterface add_interface(const InterfaceOptions& options);

    // Other ttys, never to be listed, each with a device node: 1234:0e52 at
    // USB port 2-1 (ttyUSB0) and 7a3c:0e53 at 2-2 (ttyUSB1), below a second
    // root hub "usb2" (1d6b:0003), and a platform ttyS0 without a USB
    // parent.  Once per bus; later calls add nothing.
    void add_decoys();

    // Sends a uevent for an existing sysfs path (syspath under /sys).
    void uevent(const std::string& syspath, const std::string& action);

    UMockdevTestbed* testbed();
    std::string root_dir() const; // the testbed's root: UMOCKDEV_DIR for a child process

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace sim

#endif
