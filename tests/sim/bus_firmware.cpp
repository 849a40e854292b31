/*
 * Simulates the firmware behind a bus interface: the interface's own commands, a per-address speed
 * table, and devices reached through chunked tunnel transactions, any of which may switch into a
 * download loader that stores written bytes. BusFirmware installs a command rule and a chunk rule
 * on the SimInterface, plus one rule per device. All of these rules hold the shared State weakly
 * and enter it under its mutex. A transaction is judged at its first chunk by State::chunk, which
 * may run the device's step early and stash it; State::device replays that stash when the full
 * command arrives, so no command is taken twice. Calls into SimInterface or SimDevice happen after
 * the mutex is released.
 */
#include "bus_firmware.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

namespace sim {

namespace {

// Chunk header flags: CHUNK_FIRST opens a child transaction and CHUNK_LAST closes it. A one-chunk
// command carries both, as header 0x0B.
const unsigned char CHUNK_FIRST = 0x02;
const unsigned char CHUNK_LAST = 0x01;
// The single byte the interface gives in place of a two-byte count when a transaction is refused.
const Bytes REFUSED(1, '\0');

bool is_chunk(const Bytes& command)
{
    // Chunk headers are 0x08 to 0x0B: the top six bits are fixed and the low two bits carry the
    // first and last flags.
    return !command.empty() && (static_cast<unsigned char>(command[0]) & 0xFC) == 0x08;
}

bool is_poll(const Bytes& command)
{
    // Only the lone byte 0x0C counts as a tunnel poll, and bus_log skips these.
    return command.size() == 1 && command[0] == 0x0C;
}

// Produces space-separated upper-case hex, so bytes 06 05 give "06 05". An empty input gives an
// empty string, and piece holds exactly " XX" plus its terminator.
std::string hex(const Bytes& bytes)
{
    std::string out;
    char piece[4];
    for (unsigned char c : bytes) {
        std::snprintf(piece, sizeof piece, out.empty() ? "%02X" : " %02X", c);
        out += piece;
    }
    return out;
}

// A missing Answer becomes a failed Reply with no bytes. A present Answer succeeds with its bytes,
// even when it is empty.
Reply reply_of(const Answer& answer)
{
    if (!answer)
        return Reply{Bytes(), true};
    return Reply{*answer, false};
}

} // namespace

// A loader's running state.
struct LoaderRun {
    bool active = false;
    // These counters index commands since start(). commands drives silent_from, while
    // set_addresses and writes supply the n passed to the address_status and write_count knobs.
    unsigned commands = 0;
    unsigned set_addresses = 0;
    unsigned writes = 0;
    // The write position is set by a set address command with status 0 and advanced by each stored
    // write count.
    uint64_t position = 0;
    LoaderMemory memory; // kept across runs

    // Resets the counters and position but not memory, so a restarted loader still holds what
    // earlier runs stored.
    void start()
    {
        active = true;
        commands = set_addresses = writes = 0;
        position = 0;
    }
};

// One command's outcome: the answer, or silence from here on.
struct Step {
    Answer answer;
    bool silent = false;
    int move_to = -1;   // change address: the device answers there from now on
    unsigned delay = 0; // "not yet" polls before the answer
};

// The loader's answer to one command.  `speed` is the device's own speed (a
// bus device's loader takes identify, the texts and the loader speed
// command; the interface's does not); `texts` its normal firmware's texts.
Step loader_step(const LoaderModel& m, LoaderRun& run, const Bytes& cmd, unsigned char* speed,
                 const DeviceModel* texts)
{
    // Every command is counted, silent or not. With silent_from 3, commands 0, 1 and 2 are
    // answered, and the fourth and every later command get silence.
    const unsigned n = run.commands++;
    if (m.silent_from >= 0 && n >= static_cast<unsigned>(m.silent_from))
        return Step{std::nullopt, true};
    // An empty command is unknown, and a default Step has no answer, so it fails.
    if (cmd.empty())
        return Step{};
    const unsigned char op = static_cast<unsigned char>(cmd[0]);
    // Only a bus device's loader (speed non-null) takes identify, description, serial and the
    // loader speed command. The interface's loader treats these as unknown and fails them.
    if (speed) {
        if (cmd.size() == 1 && op == 0x00)
            return Step{m.identify};
        if (cmd.size() == 1 && op == 0x01)
            return Step{texts->description};
        if (cmd.size() == 1 && op == 0x02)
            return Step{texts->serial};
        // The device's speed changes only when the loader speed command has an answer; hears then
        // requires the interface's table to hold that new speed.
        if (cmd.size() == 2 && op == 0x04) {
            if (m.loader_speed)
                *speed = static_cast<unsigned char>(cmd[1]);
            return Step{m.loader_speed};
        }
    }
    if (cmd.size() == 1 && op == 0x09)
        return Step{m.begin};
    // Set address is 0x06 followed by an eight-byte big-endian address, so 06 00 00 00 00 00 00 10
    // 00 gives address 0x1000.
    if (cmd.size() == 9 && op == 0x06) {
        uint64_t address = 0;
        for (std::size_t i = 1; i < 9; ++i)
            address = (address << 8) | static_cast<unsigned char>(cmd[i]);
        const unsigned k = run.set_addresses++;
        // Without a knob the status is 0. Only an exact single zero byte moves the write position;
        // any other status or a failure leaves it where it was.
        Answer answer = m.address_status ? m.address_status(k, address) : Answer(status_reply(0));
        if (answer && *answer == status_reply(0))
            run.position = address;
        return Step{answer};
    }
    // Write data is op 0x08 with any length of data, including none. The two-byte count in the
    // answer decides how many bytes are stored.
    if (op == 0x08) {
        const Bytes data = cmd.substr(1);
        const unsigned k = run.writes++;
        Answer answer = m.write_count ? m.write_count(k, data) : Answer(count_reply(static_cast<unsigned>(data.size())));
        // Only a two-byte answer stores data, and the count is capped at the data sent. A count of
        // 0x0100 for 16 data bytes stores 16 and advances the position by 16.
        if (answer && answer->size() == 2) {
            std::size_t count = static_cast<unsigned char>((*answer)[0]) * 256u + static_cast<unsigned char>((*answer)[1]);
            count = std::min(count, data.size());
            for (std::size_t i = 0; i < count; ++i)
                run.memory.bytes[run.position + i] = static_cast<unsigned char>(data[i]);
            run.position += count;
        }
        return Step{answer};
    }
    // End download leaves the loader only when it has an answer and back_to_normal is set;
    // otherwise the loader stays on.
    if (cmd.size() == 1 && op == 0x0A) {
        if (m.end && m.back_to_normal)
            run.active = false;
        return Step{m.end};
    }
    // Nothing this loader knows.
    return Step{};
}

// Holds the per-address device state: the model it was added with, its loader run, its current
// speed, its command counter and its SimDevice handle.
struct Device {
    DeviceModel model;
    LoaderRun loader;
    // Starts at 0, is changed only by its loader speed command, and is reset to 0 by device_step
    // when the loader ends.
    unsigned char speed = 0; // the speed it runs at
    // Counts commands in both firmwares, for silent_from.
    unsigned commands = 0;
    // Filled by attach, and dropped by move before the device is reattached at its new address.
    std::optional<SimDevice> handle;
    // A one-chunk command's outcome, worked out when its chunk came in.
    std::optional<Step> stash;
    // device uses the stash only when the command it receives matches this byte for byte.
    Bytes stash_command;
};

// All rules share this state through weak pointers; each entry point locks mutex for its own work.
struct BusFirmware::State {
    mutable std::mutex mutex;
    InterfaceModel interface;
    LoaderRun interface_loader;
    std::map<unsigned char, Device> devices;
    // Indexed by address, all zero at first, and written by command 07 or set_speed.
    unsigned char speeds[256] = {};
    // Cleared when the BusFirmware goes; the interface's rules may outlive it.
    std::optional<SimInterface> iface;

    Reply command(const Bytes& cmd, const std::shared_ptr<State>& self)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Single-byte commands are 00 identify, 01 description, 02 serial and 05 enter loader. Any
        // other single byte falls through to the final failure.
        if (cmd.size() == 1) {
            switch (cmd[0]) {
            case 0x00:
                return reply_of(interface.identify);
            case 0x01:
                return reply_of(interface.description);
            case 0x02:
                return reply_of(interface.serial);
            case 0x05: {
                Answer answer = interface.enter_loader;
                // The loader takes over only if enter loader has an answer, enters_loader is set
                // and iface still exists; the destructor clears iface.
                if (answer && interface.enters_loader && iface) {
                    interface_loader.start();
                    std::weak_ptr<State> weak = self;
                    SimInterface i = *iface;
                    // The mutex is released before calling into the interface. This 05 is still
                    // answered by the normal firmware, and the loader rule applies from the next
                    // command.
                    lock.unlock();
                    // From the next command on the loader takes everything.
                    i.set_rule([weak](const Bytes& c) {
                        std::shared_ptr<State> s = weak.lock();
                        return s ? s->loader_command(c) : Reply{Bytes(), true};
                    });
                }
                return reply_of(answer);
            }
            }
        }
        // Speed query 06 a tries a per-address override first, then the global one, and otherwise
        // returns the table's byte for a.
        if (cmd.size() == 2 && cmd[0] == 0x06) {
            auto at = interface.speed_query_at.find(static_cast<unsigned char>(cmd[1]));
            if (at != interface.speed_query_at.end())
                return reply_of(at->second);
            if (interface.speed_query)
                return reply_of(*interface.speed_query);
            return Reply{Bytes(1, static_cast<char>(speeds[static_cast<unsigned char>(cmd[1])])), false};
        }
        // Speed command 07 a m writes m into the table before any override picks the reply, so
        // even a failing reply changes the speed.
        if (cmd.size() == 3 && cmd[0] == 0x07) {
            speeds[static_cast<unsigned char>(cmd[1])] = static_cast<unsigned char>(cmd[2]);
            auto at = interface.speed_command_at.find(static_cast<unsigned char>(cmd[1]));
            if (at != interface.speed_command_at.end())
                return reply_of(at->second);
            if (interface.speed_command)
                return reply_of(*interface.speed_command);
            return Reply{Bytes(), false};
        }
        // Nothing this firmware knows.
        return Reply{Bytes(), true};
    }

    // The interface's loader.
    Reply loader_command(const Bytes& cmd)
    {
        std::unique_lock<std::mutex> lock(mutex);
        Step step = loader_step(interface.loader, interface_loader, cmd, nullptr, nullptr);
        std::optional<SimInterface> i = iface;
        // Read under the lock: an end download that succeeds with back_to_normal leaves
        // interface_loader inactive.
        const bool leaves = !interface_loader.active;
        lock.unlock();
        // A silent loader makes the whole interface go silent instead of answering.
        if (step.silent) {
            if (i)
                i->go_silent();
            return Reply();
        }
        // Clearing the rule hands later commands back to command; the end download reply itself
        // still comes from the loader.
        if (leaves && i)
            i->clear_rule();
        return reply_of(step.answer);
    }

    // Expects the mutex held. A device hears only if it exists and, when needs_default_speed is
    // set, the table entry for its address equals its own speed. A device at speed 0 stops hearing
    // once 07 05 03 sets entry 5 to 3.
    bool hears(unsigned char addr) const
    {
        auto it = devices.find(addr);
        return it != devices.end() && !(it->second.model.needs_default_speed && speeds[addr] != it->second.speed);
    }

    // The device's outcome for one child command; the device answers.
    Step device_step(Device& d, const Bytes& cmd)
    {
        // Counted first, so commands in either firmware, unknown ones included, all move toward
        // silent_from.
        const unsigned n = d.commands++;
        if (d.model.silent_from >= 0 && n >= static_cast<unsigned>(d.model.silent_from))
            return Step{std::nullopt, true};
        // While the loader runs it takes every command, and the device returns to speed 0 when the
        // loader ends.
        if (d.loader.active) {
            Step step = loader_step(d.model.loader, d.loader, cmd, &d.speed, &d.model);
            if (!d.loader.active)
                d.speed = 0;
            return step;
        }
        if (cmd.size() == 1) {
            switch (cmd[0]) {
            case 0x00:
                return Step{d.model.identify};
            case 0x01:
                return Step{d.model.description};
            case 0x02:
                return Step{d.model.serial};
            case 0x05:
                if (d.model.enter_loader && d.model.enters_loader)
                    d.loader.start();
                return Step{d.model.enter_loader};
            }
        }
        // Change address 03 n carries the configured poll delay. It sets a move target only if it
        // has an answer and moves is set; the move itself happens later, through device's
        // on_reply.
        if (cmd.size() == 2 && cmd[0] == 0x03) {
            Step step{d.model.change_address};
            step.delay = d.model.change_address_delay;
            if (step.answer && d.model.moves)
                step.move_to = static_cast<unsigned char>(cmd[1]);
            return step;
        }
        return Step{};
    }

    // A transaction to a device that does not answer fails at its first
    // chunk: the interface answers a single byte instead of the two-byte
    // count.  So does a one-chunk command that the device fails.
    std::optional<Bytes> chunk(unsigned index, const Bytes& chunk_bytes)
    {
        // Only a first chunk with at least a header and an address byte is judged here; every
        // other chunk gets no override (nullopt).
        if (index != 0 || chunk_bytes.size() < 2 || !(chunk_bytes[0] & CHUNK_FIRST))
            return std::nullopt;
        std::unique_lock<std::mutex> lock(mutex);
        // The second byte of the first chunk is the device address, and the child command starts
        // after it.
        unsigned char addr = static_cast<unsigned char>(chunk_bytes[1]);
        auto it = devices.find(addr);
        if (it == devices.end())
            return REFUSED;
        Device& d = it->second;
        // Any stash from an earlier transaction is dropped first, so a stale one is never
        // replayed.
        d.stash.reset();
        if (!hears(addr)) {
            // A device at another speed hears nothing: the command the
            // tunnel still hands it does not reach it.
            if (chunk_bytes[0] & CHUNK_LAST) {
                d.stash = Step{};
                d.stash_command = chunk_bytes.substr(2);
            }
            return REFUSED;
        }
        // A multi-chunk command from a hearing device is not run yet; device runs it once the
        // whole command is in.
        if (!(chunk_bytes[0] & CHUNK_LAST))
            return std::nullopt;
        const Bytes cmd = chunk_bytes.substr(2);
        Step step = device_step(d, cmd);
        // A silent device is switched silent on its handle outside the lock, and no stash is kept.
        if (step.silent) {
            std::optional<SimDevice> h = d.handle;
            lock.unlock();
            if (h)
                h->set_silent(true);
            return std::nullopt;
        }
        // The tunnel still hands a refused command to the device: the stash
        // keeps it from being taken a second time.
        d.stash = step;
        d.stash_command = cmd;
        // An answered command gets no override. A failed one is refused at once with the one-byte
        // reply.
        return step.answer ? std::nullopt : std::optional<Bytes>(REFUSED);
    }

    // The device's reply, once the whole command is in.
    Bytes device(unsigned char addr, const Bytes& cmd, const std::shared_ptr<State>& self)
    {
        std::unique_lock<std::mutex> lock(mutex);
        auto it = devices.find(addr);
        if (it == devices.end())
            return Bytes();
        Device& d = it->second;
        Step step;
        // The stash serves only the exact command it was made for; otherwise the step runs now, so
        // a multi-chunk command is counted once, here.
        if (d.stash && d.stash_command == cmd) {
            step = *d.stash;
            d.stash.reset();
        } else {
            step = device_step(d, cmd);
        }
        std::optional<SimDevice> h = d.handle;
        lock.unlock();
        // Rules run with the interface locked: its methods may be called here.
        if (h) {
            h->set_silent(step.silent);
            h->set_final_status(step.answer ? 0 : 2);
            h->set_busy_polls(step.delay);
            std::function<void()> on_reply;
            // A move is scheduled only to a different address, and it runs from on_reply as the
            // reply goes out.
            if (step.move_to >= 0 && step.move_to != addr) {
                std::weak_ptr<State> weak = self;
                const unsigned char to = static_cast<unsigned char>(step.move_to);
                on_reply = [weak, addr, to] {
                    std::shared_ptr<State> s = weak.lock();
                    if (s)
                        s->move(addr, to, s);
                };
            }
            // Setting an empty on_reply when there is no move clears any callback left by an
            // earlier command.
            h->set_on_reply(on_reply);
        }
        return step.answer ? *step.answer : Bytes();
    }

    // The device at `from` answers at `to` from now on, in place of any
    // device there.  Runs as its answer goes out.
    void move(unsigned char from, unsigned char to, const std::shared_ptr<State>& self)
    {
        std::unique_lock<std::mutex> lock(mutex);
        auto it = devices.find(from);
        // Does nothing if the device has already left or the firmware is gone.
        if (it == devices.end() || !iface)
            return;
        // The handle and stash belong to the old address and are dropped. devices[to] replaces
        // whatever device held that address.
        Device moved = std::move(it->second);
        moved.handle.reset();
        moved.stash.reset();
        devices.erase(it);
        devices[to] = std::move(moved);
        SimInterface i = *iface;
        lock.unlock();
        // The interface is called only after the mutex is released.
        i.remove_device(from);
        attach(i, to, self);
    }

    // Puts the device at `addr` behind the interface's tunnel.
    static void attach(SimInterface& i, unsigned char addr, const std::shared_ptr<State>& self)
    {
        // Adds the SimDevice first and takes the mutex only to record its handle. If the device
        // was removed in between, the handle is not stored.
        std::weak_ptr<State> weak = self;
        SimDevice h = i.add_device(addr);
        h.set_rule([weak, addr](const Bytes& cmd) {
            std::shared_ptr<State> s = weak.lock();
            return s ? s->device(addr, cmd, s) : Bytes();
        });
        std::lock_guard<std::mutex> lock(self->mutex);
        auto it = self->devices.find(addr);
        if (it != self->devices.end())
            it->second.handle = h;
    }
};

Bytes status_reply(unsigned char status)
{
    return Bytes(1, static_cast<char>(status));
}

// Big-endian, keeping only the low 16 bits, so count_reply(300) gives 01 2C.
Bytes count_reply(unsigned int count)
{
    return Bytes{static_cast<char>((count >> 8) & 0xFF), static_cast<char>(count & 0xFF)};
}

// All or nothing: one missing byte in the range gives nullopt, and a zero length gives empty
// Bytes.
std::optional<Bytes> LoaderMemory::read(uint64_t address, std::size_t length) const
{
    Bytes out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        auto it = bytes.find(address + i);
        if (it == bytes.end())
            return std::nullopt;
        out += static_cast<char>(it->second);
    }
    return out;
}

DeviceModel device_model(const Answer& identify, const Answer& description, const Answer& serial)
{
    DeviceModel model;
    model.identify = identify;
    model.description = description;
    model.serial = serial;
    return model;
}

// identify_reply("TMP1", 0x0102) gives TMP1 01 02 followed by rest.
Bytes identify_reply(const Bytes& type, uint16_t speed_mask, const Bytes& rest)
{
    Bytes reply = type;
    reply += static_cast<char>(speed_mask >> 8);
    reply += static_cast<char>(speed_mask & 0xFF);
    reply += rest;
    return reply;
}

BusFirmware::BusFirmware(SimInterface interface_, const InterfaceModel& model)
    : state(std::make_shared<State>()), iface(interface_)
{
    state->interface = model;
    // State keeps its own SimInterface so the loader and move can reach it, and the destructor
    // clears it.
    state->iface = iface;
    // The rules hold the state weakly: the interface outlives this object.
    std::weak_ptr<State> weak = state;
    // With the state gone, commands fail and chunks get no override.
    iface.set_command_rule([weak](const Bytes& cmd) {
        std::shared_ptr<State> s = weak.lock();
        return s ? s->command(cmd, s) : Reply{Bytes(), true};
    });
    iface.set_chunk_rule([weak](unsigned index, const Bytes& chunk, unsigned) -> std::optional<Bytes> {
        std::shared_ptr<State> s = weak.lock();
        return s ? s->chunk(index, chunk) : std::nullopt;
    });
}

BusFirmware::~BusFirmware()
{
    // Clears iface under the lock, so rules still running afterwards no longer enter the loader,
    // clear rules or move devices.
    std::lock_guard<std::mutex> lock(state->mutex);
    state->iface.reset();
}

void BusFirmware::set_interface(const InterfaceModel& model)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->interface = model;
}

InterfaceModel BusFirmware::interface_model() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->interface;
}

void BusFirmware::add_device(unsigned char addr, const DeviceModel& model)
{
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        Device d;
        d.model = model;
        // A device added in_loader starts its loader at once with fresh counters.
        if (model.in_loader)
            d.loader.start();
        // Replaces any device at addr, and its loader memory goes with it.
        state->devices[addr] = std::move(d);
    }
    State::attach(iface, addr, state);
}

void BusFirmware::remove_device(unsigned char addr)
{
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->devices.erase(addr);
    }
    iface.remove_device(addr);
}

void BusFirmware::set_speed(unsigned char addr, unsigned char speed)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->speeds[addr] = speed;
}

unsigned char BusFirmware::speed(unsigned char addr) const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->speeds[addr];
}

std::optional<DeviceModel> BusFirmware::device(unsigned char addr) const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    auto it = state->devices.find(addr);
    if (it == state->devices.end())
        return std::nullopt;
    return it->second.model;
}

bool BusFirmware::in_loader(unsigned char addr) const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    auto it = state->devices.find(addr);
    return it != state->devices.end() && it->second.loader.active;
}

LoaderMemory BusFirmware::memory(unsigned char addr) const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    auto it = state->devices.find(addr);
    return it == state->devices.end() ? LoaderMemory() : it->second.loader.memory;
}

bool BusFirmware::interface_in_loader() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->interface_loader.active;
}

LoaderMemory BusFirmware::interface_memory() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->interface_loader.memory;
}

void BusFirmware::reset_interface()
{
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        // Only the active flag is cleared, so memory and counters stay until the next start().
        // clear_rule then returns commands to the normal firmware.
        state->interface_loader.active = false;
    }
    iface.clear_rule();
}

// Rebuilds each child command the way the interface took it: each chunk's data goes after the
// bytes accepted so far. Chunk 0A 05 01 02 answered 00 02, then chunk 09 02 03, gives child 05 01
// 02 03 and the line "dev 05: 01 02 03".
std::vector<std::string> bus_log(const std::vector<Exchange>& transcript)
{
    std::vector<std::string> log;
    // The child command as the interface has taken it so far.
    Bytes child;
    std::size_t accepted = 0;
    bool logged = false;
    for (const Exchange& x : transcript) {
        if (is_poll(x.command))
            continue;
        // Anything that is neither a poll nor a chunk is logged as raw hex.
        if (!is_chunk(x.command)) {
            log.push_back(hex(x.command));
            continue;
        }
        unsigned char header = static_cast<unsigned char>(x.command[0]);
        if (header & CHUNK_FIRST) {
            child.clear();
            accepted = 0;
            logged = false;
        }
        child = child.substr(0, accepted) + x.command.substr(1);
        // A reply that is not two bytes adds nothing to the accepted count.
        if (x.reply.size() == 2)
            accepted += static_cast<unsigned char>(x.reply[0]) * 256u + static_cast<unsigned char>(x.reply[1]);
        // Logged once per transaction, at its first last-flagged chunk; the child's first byte is
        // the device address.
        if ((header & CHUNK_LAST) && !logged && !child.empty()) {
            char addr[8];
            std::snprintf(addr, sizeof addr, "%02X", static_cast<unsigned char>(child[0]));
            log.push_back("dev " + std::string(addr) + ": " + hex(child.substr(1)));
            logged = true;
        }
    }
    return log;
}

} // namespace sim
