// The interface's normal firmware: the tunnel to the bus devices (chunks
// 0x08 to 0x0B, poll 0x0C) and the devices behind it.
#include "sim_internal.h"

#include <algorithm>

namespace sim {

namespace {

using Guard = std::unique_lock<std::recursive_mutex>;

// CHUNK is the chunk opcode with both flag bits clear, so 0x08 to 0x0B are all chunks: 0x0A is a
// first chunk, 0x09 a last one, and 0x0B a chunk that is both first and last.
const unsigned char CHUNK = 0x08;
const unsigned char CHUNK_FIRST = 0x02;
const unsigned char CHUNK_LAST = 0x01;
const unsigned char POLL = 0x0C;

enum : unsigned char { STATUS_DONE = 0, STATUS_BUSY = 1, STATUS_FAILED = 2 };

// Gives the low 16 bits of n as two bytes, high byte first: 300 becomes 0x01 0x2C.
Bytes count_bytes(std::size_t n)
{
    return Bytes{static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
}

} // namespace

// Masking off the two flag bits maps each of 0x08 to 0x0B onto CHUNK, and 0x0C polls. Any other
// command, an empty one included, goes to command_rule, and with no rule set the reply is an empty
// Reply.
Reply SimInterface::Impl::normal_firmware(const Bytes& command, std::size_t exchange)
{
    if (!command.empty()) {
        const unsigned char op = static_cast<unsigned char>(command[0]);
        if ((op & ~(CHUNK_FIRST | CHUNK_LAST)) == CHUNK)
            return tunnel_chunk(command, exchange);
        if (op == POLL)
            return tunnel_poll(exchange);
    }
    if (command_rule) {
        // The rule is copied before the call, so a rule that sets a new command_rule while it runs
        // does not destroy the function that is running.
        const ReplyRule other = command_rule;
        return other(command);
    }
    return Reply();
}

// The record of the running transaction; a new one when the transcript was
// cleared since it began.
ChildRecord* SimInterface::Impl::current_record()
{
    // A negative index means no record exists for this transaction yet. The new record takes its
    // address and child command from whatever has been collected so far.
    if (tunnel.record < 0) {
        ChildRecord r;
        if (!tunnel.collected.empty()) {
            r.addr = static_cast<unsigned char>(tunnel.collected[0]);
            r.command = tunnel.collected.substr(1);
        }
        // push_back may move the vector's elements, which leaves any ChildRecord pointer taken
        // earlier dangling.
        children.push_back(r);
        tunnel.record = static_cast<int>(children.size() - 1);
    }
    return &children[static_cast<std::size_t>(tunnel.record)];
}

Reply SimInterface::Impl::tunnel_chunk(const Bytes& command, std::size_t exchange)
{
    const unsigned char header = static_cast<unsigned char>(command[0]);
    const Bytes payload = command.substr(1);
    // A first chunk sent again because none of it was taken belongs to the
    // same transaction; any other first chunk starts one.
    const bool repeat = tunnel.phase == Tunnel::Phase::Chunking && tunnel.collected.empty();
    // Any chunk that arrives while the tunnel is not Chunking also starts a new transaction. A
    // middle chunk after a poll is one such case.
    if (((header & CHUNK_FIRST) && !repeat) || tunnel.phase != Tunnel::Phase::Chunking) {
        tunnel = Tunnel();
        tunnel.phase = Tunnel::Phase::Chunking;
    }
    ChildRecord* rec = current_record();
    rec->chunks.push_back(exchange);

    // By default the whole payload is taken, and the reply is its count. A chunk_rule may swap in
    // another reply, but only a two-byte reply changes what is taken, capped at the payload size.
    // With a 5-byte payload, a reply of 00 03 takes 3 bytes, 00 09 takes 5, and a one-byte reply
    // still takes all 5.
    std::size_t taken = payload.size();
    Bytes reply = count_bytes(taken);
    if (chunk_rule) {
        std::optional<Bytes> r = chunk_rule(tunnel.chunk_index, command, static_cast<unsigned>(taken));
        if (r) {
            reply = *r;
            if (reply.size() == 2) {
                const std::size_t n = static_cast<unsigned char>(reply[0]) * 256u + static_cast<unsigned char>(reply[1]);
                taken = std::min(n, payload.size());
            }
        }
    }
    // The rule sees the index before this increment, so the first chunk is 0. Repeated first
    // chunks count too.
    ++tunnel.chunk_index;
    tunnel.collected.append(payload, 0, taken);
    // Fetched again because the rule ran in between, and a transaction whose transcript was
    // cleared needs a new record.
    rec = current_record();
    if (!tunnel.collected.empty()) {
        rec->addr = static_cast<unsigned char>(tunnel.collected[0]);
        rec->command = tunnel.collected.substr(1);
    }

    // A last chunk that was only partly taken leaves the tunnel Chunking, so the host can send the
    // rest. The first collected byte is the bus address, and the rest is the child command.
    if ((header & CHUNK_LAST) && taken == payload.size()) {
        // The whole child command is in: it goes out on the bus.
        tunnel.phase = Tunnel::Phase::Polling;
        // With nothing collected, or no device at that address, tunnel.device stays unset and
        // every poll answers busy.
        auto dev = tunnel.collected.empty()
                       ? devices.end()
                       : devices.find(static_cast<unsigned char>(tunnel.collected[0]));
        if (dev != devices.end()) {
            SimDevice::Impl& d = *dev->second;
            const Bytes child = tunnel.collected.substr(1);
            d.commands.push_back(child);
            tunnel.device = dev->second;
            // A silent device still logs the command, but none of its reply settings are copied.
            if (!d.silent) {
                const SimDevice::Rule answer = d.rule;
                tunnel.reply = answer ? answer(child) : Bytes();
                tunnel.busy_left = d.busy_polls;
                tunnel.busy_data = d.busy_data;
                tunnel.final_status = d.final_status;
                // The hook is moved out of the device, so it belongs to this one transaction and
                // runs at most once.
                tunnel.on_reply = std::move(d.on_reply);
                d.on_reply = nullptr;
            }
        }
    }
    return Reply{reply, false};
}

Reply SimInterface::Impl::tunnel_poll(std::size_t exchange)
{
    // A poll while Idle fails and is recorded in no transaction.
    if (tunnel.phase == Tunnel::Phase::Idle)
        return Reply{Bytes(1, static_cast<char>(STATUS_FAILED)), false};
    current_record()->polls.push_back(exchange);
    // The failed poll ends the transaction, so the next chunk starts a new one whatever its flags.
    if (tunnel.phase == Tunnel::Phase::Chunking) {
        // Polled before the last chunk came: nothing to report on.
        tunnel.phase = Tunnel::Phase::Idle;
        return Reply{Bytes(1, static_cast<char>(STATUS_FAILED)), false};
    }
    // Nothing at that address, or a device that never answers.
    if (!tunnel.device || tunnel.device->silent)
        return Reply{Bytes(1, static_cast<char>(STATUS_BUSY)), false};
    // busy_polls 1 gives one busy reply (01 plus busy_data), then the final status with the
    // device's reply.
    if (tunnel.busy_left > 0) {
        --tunnel.busy_left;
        return Reply{static_cast<char>(STATUS_BUSY) + tunnel.busy_data, false};
    }
    // After the final reply the tunnel is Idle, so any further poll fails.
    tunnel.phase = Tunnel::Phase::Idle;
    const Reply reply{static_cast<char>(tunnel.final_status) + tunnel.reply, false};
    // The reply is built first, and the hook is taken out of the tunnel before it runs. A hook
    // that drives the tunnel again therefore cannot change this reply or run itself twice.
    std::function<void()> on_reply = std::move(tunnel.on_reply);
    tunnel.on_reply = nullptr;
    if (on_reply)
        on_reply();
    return reply;
}

// ---------------------------------------------------------------- SimInterface, tunnel side

SimDevice SimInterface::add_device(unsigned char addr)
{
    Guard hold(*impl->lock);
    // The device shares the interface's recursive mutex, so its setters and the tunnel code take
    // the same lock. A second add at the same address replaces the map entry.
    auto d = std::make_shared<SimDevice::Impl>();
    d->lock = impl->lock;
    impl->devices[addr] = d;
    return SimDevice(d);
}

void SimInterface::remove_device(unsigned char addr)
{
    Guard hold(*impl->lock);
    impl->devices.erase(addr);
}

std::vector<ChildTransaction> SimInterface::children() const
{
    Guard hold(*impl->lock);
    std::vector<ChildTransaction> out;
    // Chunks and polls are kept as transcript indices. Any index past the current transcript (one
    // that was cleared since) is skipped.
    for (const ChildRecord& r : impl->children) {
        ChildTransaction t;
        t.addr = r.addr;
        t.command = r.command;
        for (std::size_t i : r.chunks)
            if (i < impl->transcript.size())
                t.chunks.push_back(impl->transcript[i]);
        for (std::size_t i : r.polls)
            if (i < impl->transcript.size())
                t.polls.push_back(impl->transcript[i]);
        out.push_back(std::move(t));
    }
    return out;
}

// ---------------------------------------------------------------- SimDevice

SimDevice::SimDevice(std::shared_ptr<Impl> i) : impl(std::move(i)) {}

// The rule and the settings below are read when a last chunk completes, so a change applies from
// the next child command on.
void SimDevice::set_rule(Rule rule)
{
    Guard hold(*impl->lock);
    impl->rule = std::move(rule);
}

void SimDevice::set_busy_polls(unsigned n, const Bytes& busy_data)
{
    Guard hold(*impl->lock);
    impl->busy_polls = n;
    impl->busy_data = busy_data;
}

void SimDevice::set_silent(bool silent)
{
    Guard hold(*impl->lock);
    impl->silent = silent;
}

void SimDevice::set_final_status(unsigned char status)
{
    Guard hold(*impl->lock);
    impl->final_status = status;
}

void SimDevice::set_on_reply(std::function<void()> on_reply)
{
    Guard hold(*impl->lock);
    impl->on_reply = std::move(on_reply);
}

std::vector<Bytes> SimDevice::commands() const
{
    Guard hold(*impl->lock);
    // Returns a copy made under the lock.
    return impl->commands;
}

} // namespace sim
