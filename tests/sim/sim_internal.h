// Inside of the simulated bus: the state behind the handles of sim_bus.h.
//
// An interface's state is behind one recursive mutex (its devices share it):
// the line handlers run on umockdev's worker thread, the getters and setters
// on any thread, and a rule may call back into its interface.  Lock order:
// interface, then the bus's testbed lock.
#ifndef VORLENZ_SIM_INTERNAL_H
#define VORLENZ_SIM_INTERNAL_H

#include "sim_bus.h"

#include <umockdev.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sim {

// What the bus and its interfaces share: the testbed, behind its own lock
// (umockdev's testbed is not thread-safe, and an unplug may come from the
// worker thread).
struct BusCore {
    std::mutex lock;
    UMockdevTestbed* testbed = nullptr; // null once the bus is gone
    std::string root;
    std::set<std::string> devnums; // "major:minor" in use

    void add_from_string(const std::string& records);
    void uevent(const std::string& syspath, const char* action);
    void remove_device(const std::string& syspath);
};

struct SimDevice::Impl {
    std::shared_ptr<std::recursive_mutex> lock; // the interface's
    Rule rule;
    unsigned busy_polls = 0;
    Bytes busy_data;
    bool silent = false;
    unsigned char final_status = 0;
    std::function<void()> on_reply;
    std::vector<Bytes> commands;
};

// The normal firmware's side of the tunnel.
struct Tunnel {
    enum class Phase { Idle, Chunking, Polling };
    Phase phase = Phase::Idle;
    Bytes collected;   // address byte and child command, as far as taken
    unsigned chunk_index = 0;
    int record = -1;   // in SimInterface::Impl::children; -1: not recorded
    // Polling: who answers, and what.
    std::shared_ptr<SimDevice::Impl> device; // null: nothing on the bus
    Bytes reply;
    unsigned busy_left = 0;
    Bytes busy_data;
    unsigned char final_status = 0;
    std::function<void()> on_reply;
};

struct ChildRecord {
    unsigned char addr = 0;
    Bytes command;
    std::vector<std::size_t> chunks; // indices into the transcript
    std::vector<std::size_t> polls;
};

struct SimInterface::Impl : std::enable_shared_from_this<SimInterface::Impl> {
    Impl(std::shared_ptr<BusCore> bus, const InterfaceOptions& options, int major, int minor);
    ~Impl();

    // Set up once, read-only afterwards.
    std::shared_ptr<std::recursive_mutex> lock = std::make_shared<std::recursive_mutex>();
    std::shared_ptr<BusCore> bus;
    InterfaceOptions options;
    std::string node;          // "/dev/ttyACM0"
    std::string usb_syspath;   // all under /sys
    std::string iface_syspath;
    std::string tty_syspath;
    int major;
    int minor;

    // umockdev's side.
    UMockdevIoctlBase* handler = nullptr;
    bool attached = false;
    std::vector<unsigned long> signal_ids;
    GMainContext* worker = nullptr; // umockdev's worker context, known from the first callback

    // The line.
    bool plugged = false;
    unsigned generation = 0; // bumped by each plug: older descriptors are hung up
    int master = -1;         // the PTY's device end
    int peer = -1;           // a tty-side descriptor to count what the host has not read
    std::string pts;         // "/dev/pts/N" behind the node
    bool dtr = false;
    bool rts = false;
    bool ri = false;
    unsigned long dtr_owner = 0; // the descriptor that raised DTR
    bool after_fall = false;     // DTR has fallen since it last rose

    struct Client {
        unsigned generation;
        bool counted; // a host descriptor (not the residue of a failed open)
    };
    std::map<unsigned long, Client> clients;
    unsigned long next_client = 1;

    // The command coming in.
    bool collecting = false;
    Exchange pending;
    unsigned exchange_number = 0;    // of the pending command, since set_faults
    unsigned exchanges_since_faults = 0;

    // The reply going out.
    int reply_exchange = -1;         // in the transcript; -1: not recorded
    Bytes outgoing;                  // taken by the PTY as room allows
    std::deque<Bytes> pieces;        // still to come, piece_gap_ms apart
    unsigned piece_gap_ms = 0;
    GSource* piece_timer = nullptr;
    bool hangup_after_modem_read = false;
    bool unplug_after_reply = false;           // at the modem reading that finds the reply over
    Faults::UnplugParts parts_due = Faults::UnplugParts::All; // of the unplug under way
    bool holding = false;                      // the reply waits for release()
    Reply held;

    // The firmware.
    ReplyRule rule;          // set: replaces the whole firmware
    ReplyRule command_rule;  // the normal firmware's other commands
    ChunkRule chunk_rule;
    ReplyFilter reply_filter;
    ModemRule modem_rule;
    unsigned modem_reads = 0; // since DTR last fell
    std::map<unsigned char, std::shared_ptr<SimDevice::Impl>> devices;
    Tunnel tunnel;
    Faults faults;

    // What was seen.
    std::vector<Exchange> transcript;
    std::vector<ChildRecord> children;
    std::vector<Event> events;

    // sim_bus.cpp: sysfs, node, hot-plug.
    void do_plug();
    void do_unplug();
    void do_hang_up();          // the line and its node, nothing announced
    void do_announce_removal(); // the "remove" uevents
    // The unplug that Faults named, now: the parts in `parts_due`.
    void unplug_parts_now();
    void detach(); // the bus goes away
    std::string records() const;

    // sim_interface.cpp: the line.
    void connect_handler();
    void note(Event::Kind kind, const Bytes& bytes = Bytes());
    void dtr_rise(unsigned long owner);
    void dtr_fall();
    void start_reply(const Bytes& reply);
    void send(const Bytes& bytes);
    void flush_outgoing();
    void next_piece();
    void arm_piece_timer();
    void cancel_reply();
    bool dsr();
    int unread_by_host();
    void drain_master(bool into_command);
    // Faults: whether the exchange whose DTR just fell is the one to unplug
    // in (it is then no longer looked for).
    bool unplug_due();
    // Whether the exchange whose DTR just fell is the one to hold.
    bool hold_due();
    void release_held();

    // sim_tunnel.cpp: the normal firmware.
    Reply normal_firmware(const Bytes& command, std::size_t exchange);
    Reply tunnel_chunk(const Bytes& command, std::size_t exchange);
    Reply tunnel_poll(std::size_t exchange);
    ChildRecord* current_record();
};

// Raw system calls for the device end: the preload in this process must
// never see them.
long raw_write(int fd, const void* buf, std::size_t n);
long raw_read(int fd, void* buf, std::size_t n);
long raw_ioctl(int fd, unsigned long request, void* arg);
void raw_close(int fd);

} // namespace sim

#endif
