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
#include <functional>
#include <map>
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

// One byte of address status; a two-byte write count (big-endian).
Bytes status_reply(unsigned char status);
Bytes count_reply(unsigned int count);

// A download loader: a bus device's, or the interface's own after its enter
// loader command.  Every answer can be any bytes or a failure.  The knob
// functions run on umockdev's worker thread with the firmware locked: they
// must not call back into the BusFirmware.
struct LoaderModel {
    // Bus devices only: the identify reply and the loader speed command's.
    Answer identify = identify_reply("DNLD", 0x0000);
    Answer loader_speed = Bytes();
    // A device's loader answers one byte; the interface's answer is not read.
    Answer begin = Bytes(1, '\0');
    // The answer to the loader's set address command number n (0 = the
    // first since the loader started, repeats counted), given its address.
    // Unset: status 0.  Status 0 (one zero byte) moves the write position.
    std::function<Answer(unsigned n, uint64_t address)> address_status;
    // The answer to write data command number n, given its data bytes.
    // Unset: the whole count.  A two-byte count stores that many of the
    // data bytes (no more than were sent) at the write position.
    std::function<Answer(unsigned n, const Bytes& data)> write_count;
    Answer end = Bytes();
    // After the end download command: the normal firmware again, or the
    // loader on.
    bool back_to_normal = true;
    // From its command number n on (0 = the first it takes), the loader
    // answers nothing at all.
    int silent_from = -1;
};

// What a loader has stored, byte by byte at load addresses.
struct LoaderMemory {
    std::map<uint64_t, unsigned char> bytes;

    // `length` bytes from `address`; nothing where any of them is missing.
    std::optional<Bytes> read(uint64_t address, std::size_t length) const;
    std::size_t size() const { return bytes.size(); }
};

// The interface's normal firmware.
struct InterfaceModel {
    Answer identify = Bytes("BUS\0", 4);
    Answer description = Bytes("Vorlenz Bus Interface");
    Answer serial = Bytes("VBI-000001");
    // In place of the speed table's answers (06 a: one byte; 07 a m: empty):
    // other bytes, or a failure.  The speed command still sets the table.
    std::optional<Answer> speed_query;
    std::optional<Answer> speed_command;
    // The same for one address only, ahead of the two above.
    std::map<unsigned char, Answer> speed_query_at;
    std::map<unsigned char, Answer> speed_command_at;
    // Enter loader (05): the answer, and whether the loader then takes every
    // command (the tunnel with it) until its end download command.
    Answer enter_loader = Bytes();
    bool enters_loader = true;
    LoaderModel loader;
};

// A bus device's normal firmware.
struct DeviceModel {
    Answer identify = identify_reply("TMP1", 0x0000);
    Answer description = Bytes("Vorlenz Device");
    Answer serial = Bytes("VD-000001");
    // A device hears nothing while the interface holds another speed for its
    // address than the one it runs at: 0 in its normal firmware, the loader
    // speed command's in its loader.
    bool needs_default_speed = true;
    // Enter loader (05): the answer, and whether the loader then runs.
    Answer enter_loader = Bytes();
    bool enters_loader = true;
    LoaderModel loader;
    // The device runs its loader from the start.
    bool in_loader = false;
    // Change address (03 n): the answer, whether the device then answers at
    // n, and how many "not yet" polls come before the answer.  It moves as
    // its answer goes out: a command the host leaves before that moves
    // nothing.  At an address another device has, it takes that one's place.
    Answer change_address = Bytes();
    bool moves = true;
    unsigned change_address_delay = 0;
    // From its command number n on (0 = the first it takes, in either
    // firmware), the device answers nothing at all.
    int silent_from = -1;
};

// A device with these answers and every other setting as by default.
DeviceModel device_model(const Answer& identify, const Answer& description, const Answer& serial);

class BusFirmware {
public:
    // Takes over the interface's command rule and chunk rule.
    explicit BusFirmware(SimInterface iface, const InterfaceModel& model = InterfaceModel());
    ~BusFirmware();
    BusFirmware(const BusFirmware&) = delete;
    BusFirmware& operator=(const BusFirmware&) = delete;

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

    // The device's model as given (nothing where no device answers).
    std::optional<DeviceModel> device(unsigned char addr) const;
    // Whether the device at `addr` (or the interface) runs its loader, and
    // what its loader has stored since the device was added.
    bool in_loader(unsigned char addr) const;
    LoaderMemory memory(unsigned char addr) const;
    bool interface_in_loader() const;
    LoaderMemory interface_memory() const;
    // The interface starts afresh in its normal firmware (a power cycle);
    // its loader's memory stays.
    void reset_interface();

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
