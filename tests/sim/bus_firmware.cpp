#include "bus_firmware.h"

#include <cstdio>
#include <map>
#include <mutex>

namespace sim {

namespace {

const unsigned char CHUNK_FIRST = 0x02;
const unsigned char CHUNK_LAST = 0x01;
const Bytes REFUSED(1, '\0');

bool is_chunk(const Bytes& command)
{
    return !command.empty() && (static_cast<unsigned char>(command[0]) & 0xFC) == 0x08;
}

bool is_poll(const Bytes& command)
{
    return command.size() == 1 && command[0] == 0x0C;
}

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

Reply reply_of(const Answer& answer)
{
    if (!answer)
        return Reply{Bytes(), true};
    return Reply{*answer, false};
}

} // namespace

struct BusFirmware::State {
    mutable std::mutex mutex;
    InterfaceModel interface;
    std::map<unsigned char, DeviceModel> devices;
    unsigned char speeds[256] = {};

    Reply command(const Bytes& cmd)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (cmd.size() == 1) {
            switch (cmd[0]) {
            case 0x00:
                return reply_of(interface.identify);
            case 0x01:
                return reply_of(interface.description);
            case 0x02:
                return reply_of(interface.serial);
            }
        }
        if (cmd.size() == 2 && cmd[0] == 0x06) {
            if (interface.speed_query)
                return reply_of(*interface.speed_query);
            return Reply{Bytes(1, static_cast<char>(speeds[static_cast<unsigned char>(cmd[1])])), false};
        }
        if (cmd.size() == 3 && cmd[0] == 0x07) {
            speeds[static_cast<unsigned char>(cmd[1])] = static_cast<unsigned char>(cmd[2]);
            if (interface.speed_command)
                return reply_of(*interface.speed_command);
            return Reply{Bytes(), false};
        }
        // Nothing this firmware knows.
        return Reply{Bytes(), true};
    }

    bool hears(unsigned char addr) const
    {
        auto it = devices.find(addr);
        return it != devices.end() && !(it->second.needs_default_speed && speeds[addr] != 0);
    }

    // The device's answer to a child command; nothing when it does not answer.
    Answer device_answer(unsigned char addr, const Bytes& cmd) const
    {
        if (!hears(addr))
            return std::nullopt;
        const DeviceModel& model = devices.find(addr)->second;
        if (cmd.size() == 1) {
            switch (cmd[0]) {
            case 0x00:
                return model.identify;
            case 0x01:
                return model.description;
            case 0x02:
                return model.serial;
            }
        }
        return std::nullopt;
    }

    // A transaction to a device that does not answer fails at its first chunk:
    // the interface answers a single byte instead of the two-byte count.
    std::optional<Bytes> chunk(unsigned index, const Bytes& chunk_bytes)
    {
        if (index != 0 || chunk_bytes.size() < 2 || !(chunk_bytes[0] & CHUNK_FIRST))
            return std::nullopt;
        std::lock_guard<std::mutex> lock(mutex);
        unsigned char addr = static_cast<unsigned char>(chunk_bytes[1]);
        if (!hears(addr))
            return REFUSED;
        if ((chunk_bytes[0] & CHUNK_LAST) && !device_answer(addr, chunk_bytes.substr(2)))
            return REFUSED;
        return std::nullopt;
    }

    Bytes device(unsigned char addr, const Bytes& cmd)
    {
        std::lock_guard<std::mutex> lock(mutex);
        Answer answer = device_answer(addr, cmd);
        return answer ? *answer : Bytes();
    }
};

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
    std::shared_ptr<State> s = state;
    iface.set_command_rule([s](const Bytes& cmd) { return s->command(cmd); });
    iface.set_chunk_rule(
        [s](unsigned index, const Bytes& chunk, unsigned) { return s->chunk(index, chunk); });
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
        state->devices[addr] = model;
    }
    std::shared_ptr<State> s = state;
    iface.add_device(addr).set_rule([s, addr](const Bytes& cmd) { return s->device(addr, cmd); });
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
        if (x.reply.size() == 2)
            accepted += static_cast<unsigned char>(x.reply[0]) * 256u + static_cast<unsigned char>(x.reply[1]);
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
