// The firmware of the simulated bus: what the interface answers to its own
// commands (identify, description, serial number, the per-address speed
// table) and what each bus device answers behind the tunnel.
//
// Built on SimInterface's command and chunk rules and SimDevice's rule; the
// rules run on umockdev's worker thread, so the models sit behind a mutex and
// may be changed from the test's thread at any time.
#ifndef VORLENZ_BUS_FIRMWARE_H
#define VORLENZ_BUS_FIRMWARE_H

#include "sim_bus.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// A firmware's answer to one command: the reply bytes (any length, an empty
// reply included), or nothing: the command fails.
using Answer = std::optional<Bytes>;

// A bus device's identify reply: the four-byte type, the speed mask (big-endian)
// and whatever follows.
Bytes identify_reply(const Bytes& type, uint16_t speed_mask, const Bytes& rest = Bytes());

// The interface's normal firmware.
struct InterfaceModel {
    Answer identify = Bytes("BUS\0", 4);
    Answer description = Bytes("Vorlenz Bus Interface");
    Answer serial = Bytes("VBI-000001");
    // In place of the speed table's answers (06 a: one byte; 07 a m: empty):
    // other bytes, or a failure.  The speed command still sets the table.
    std::optional<Answer> speed_query;
    std::optional<Answer> speed_command;
};

// A bus device's normal firmware.
struct DeviceModel {
    Answer identify = identify_reply("TMP1", 0x0000);
    Answer description = Bytes("Vorlenz Device");
    Answer serial = Bytes("VD-000001");
    // A device hears nothing while the interface holds a speed other than 0
    // for its address.
    bool needs_default_speed = true;
};

class BusFirmware {
public:
    // Takes over the interface's command rule and chunk rule.
    explicit BusFirmware(SimInterface iface, const InterfaceModel& model = InterfaceModel());

    void set_interface(const InterfaceModel& model);
    InterfaceModel interface_model() const;

    // A device answers at `addr` (replacing one that was there).  Where no
    // device answers, the interface refuses the first tunnel chunk with a
    // one-byte reply: the transaction fails.
    void add_device(unsigned char addr, const DeviceModel& model = DeviceModel());
    void remove_device(unsigned char addr);

    // The speed the interface holds for an address (0 for all at first).
    void set_speed(unsigned char addr, unsigned char speed);
    unsigned char speed(unsigned char addr) const;

    SimInterface& interface() { return iface; }

    struct State;

private:
    std::shared_ptr<State> state;
    SimInterface iface;
};

// What went over the link, one line per plain command ("06 05") and one per
// child transaction ("dev 05: 00"), in order; tunnel polls are left out.
std::vector<std::string> bus_log(const std::vector<Exchange>& transcript);

} // namespace sim

#endif
