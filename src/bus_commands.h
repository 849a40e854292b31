// The bus command set: what the window sends to the bus interface (plain
// commands) and to the bus devices (child commands through the tunnel), and
// the reply lengths it accepts.  The first byte of every command is its
// opcode; parameters follow with no length field and no checksum.  A child
// command never carries the bus address: the tunnel puts it in front.
#ifndef VORLENZ_BUS_COMMANDS_H
#define VORLENZ_BUS_COMMANDS_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace bus {

// The interface's normal firmware.  0x06 and 0x08 to 0x0A mean something else
// once its loader runs, and 0x08 to 0x0C belong to the tunnel until then.
namespace iface {
const unsigned char IDENTIFY = 0x00;
const unsigned char DESCRIPTION = 0x01;
const unsigned char SERIAL = 0x02;
const unsigned char ENTER_LOADER = 0x05;
const unsigned char SPEED_QUERY = 0x06;   // 06 a: 1 byte, the speed held for address a
const unsigned char SPEED_COMMAND = 0x07; // 07 a m: hold speed m for address a; empty reply
} // namespace iface

// A bus device's normal firmware.
namespace device {
const unsigned char IDENTIFY = 0x00;
const unsigned char DESCRIPTION = 0x01;
const unsigned char SERIAL = 0x02;
const unsigned char CHANGE_ADDRESS = 0x03; // 03 n
const unsigned char ENTER_LOADER = 0x05;   // empty reply
} // namespace device

// A download loader, of a bus device or of the interface (after its enter
// loader command).
namespace loader {
const unsigned char LOADER_SPEED = 0x04; // 04 m; bus devices only; empty reply
const unsigned char SET_ADDRESS = 0x06;  // 06 and a 64-bit address, big-endian
const unsigned char WRITE_DATA = 0x08;   // 08 and 1 to 128 data bytes
const unsigned char BEGIN_DOWNLOAD = 0x09;
const unsigned char END_DOWNLOAD = 0x0A;

const unsigned int MAX_WRITE_DATA = 128;

// Set address status.
const unsigned char ADDRESS_READY = 0;
const unsigned char ADDRESS_NOT_READY = 1;
} // namespace loader

// Identify replies.  The device type is compared as four raw bytes.
const char* const TYPE_BUS = "BUS\0";   // four bytes, the last one zero
const char* const TYPE_LOADER = "DNLD"; // a download loader answers
const unsigned int TYPE_LENGTH = 4;
// A bus device's identify reply: type and speed mask at least.
const unsigned int DEVICE_IDENTIFY_MIN = 6;
const unsigned int SPEED_REPLY_LENGTH = 1;
const unsigned int WRITE_COUNT_LENGTH = 2;
const unsigned int ADDRESS_STATUS_LENGTH = 1;

inline std::string command(unsigned char opcode)
{
    return std::string(1, static_cast<char>(opcode));
}

inline std::string speed_query(unsigned char address)
{
    std::string c = command(iface::SPEED_QUERY);
    c += static_cast<char>(address);
    return c;
}

inline std::string speed_command(unsigned char address, unsigned char speed)
{
    std::string c = command(iface::SPEED_COMMAND);
    c += static_cast<char>(address);
    c += static_cast<char>(speed);
    return c;
}

inline std::string change_address(unsigned char new_address)
{
    std::string c = command(device::CHANGE_ADDRESS);
    c += static_cast<char>(new_address);
    return c;
}

inline std::string loader_speed(unsigned char speed)
{
    std::string c = command(loader::LOADER_SPEED);
    c += static_cast<char>(speed);
    return c;
}

inline std::string set_address(uint64_t load_address)
{
    std::string c = command(loader::SET_ADDRESS);
    for (int shift = 56; shift >= 0; shift -= 8)
        c += static_cast<char>((load_address >> shift) & 0xFF);
    return c;
}

// The `length` bytes at `data`, 1 to MAX_WRITE_DATA of them.  A command with
// no data bytes is never sent (a section's end moves on to the next set
// address), and a loader takes at most MAX_WRITE_DATA: any other length is a
// caller's mistake and throws std::length_error, so that no such command
// reaches the wire and no data is dropped without a word.
inline std::string write_data(const char* data, std::size_t length)
{
    if (length == 0 || length > loader::MAX_WRITE_DATA)
        throw std::length_error("write data of " + std::to_string(length) + " bytes");
    std::string c = command(loader::WRITE_DATA);
    c.append(data, length);
    return c;
}

// Bit i of the mask offers speed i + 1, for i from 0 to 13; the highest
// offered speed wins, 0 when none is offered.  Bits 14 and 15 mean nothing.
inline unsigned char speed_from_mask(uint16_t mask)
{
    unsigned char speed = 0;
    for (unsigned int i = 0; i < 14; ++i)
        if (mask & (1u << i))
            speed = static_cast<unsigned char>(i + 1);
    return speed;
}

// The speed mask of an identify reply (bytes 4 and 5, big-endian); the reply
// must hold at least DEVICE_IDENTIFY_MIN bytes.
inline uint16_t speed_mask(const std::string& identify_reply)
{
    return static_cast<uint16_t>(static_cast<unsigned char>(identify_reply[4]) * 256u +
                                 static_cast<unsigned char>(identify_reply[5]));
}

// The interface's device type: the first four bytes, a missing byte counting
// as zero.
inline bool is_bus_type(const std::string& identify_reply)
{
    for (unsigned int i = 0; i < TYPE_LENGTH; ++i) {
        char c = i < identify_reply.size() ? identify_reply[i] : '\0';
        if (c != TYPE_BUS[i])
            return false;
    }
    return true;
}

inline bool is_loader_type(const std::string& identify_reply)
{
    return identify_reply.size() >= TYPE_LENGTH && identify_reply.compare(0, TYPE_LENGTH, TYPE_LOADER) == 0;
}

} // namespace bus

#endif
