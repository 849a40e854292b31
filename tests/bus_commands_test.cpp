// The bytes of the bus commands the window builds, the length limits of the
// write data command, and what it reads out of identify replies.
#include "bus_commands.h"
#include "test_util.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

// Every command the procedures build, byte for byte.
struct Built {
    const char* name;
    std::string command;
    std::string expected;
};

// Interface and device commands share the codes 0x00 to 0x02 and 0x05, so each entry names the
// enum it comes from; parameters follow the code byte unchanged, 200 as 0xC8 and 14 as 0x0E.
TEST(BusCommandsTest, EachCommandsBytes)
{
    const Built cases[] = {
        {"interface identify", bus::command(bus::iface::IDENTIFY), bytes({0x00})},
        {"interface description", bus::command(bus::iface::DESCRIPTION), bytes({0x01})},
        {"interface serial number", bus::command(bus::iface::SERIAL), bytes({0x02})},
        {"interface enter loader", bus::command(bus::iface::ENTER_LOADER), bytes({0x05})},
        {"speed query for 5", bus::speed_query(5), bytes({0x06, 0x05})},
        {"speed query for 255", bus::speed_query(255), bytes({0x06, 0xFF})},
        {"speed command 5 0", bus::speed_command(5, 0), bytes({0x07, 0x05, 0x00})},
        {"speed command 200 14", bus::speed_command(200, 14), bytes({0x07, 0xC8, 0x0E})},
        {"device identify", bus::command(bus::device::IDENTIFY), bytes({0x00})},
        {"device description", bus::command(bus::device::DESCRIPTION), bytes({0x01})},
        {"device serial number", bus::command(bus::device::SERIAL), bytes({0x02})},
        {"change address to 0", bus::change_address(0), bytes({0x03, 0x00})},
        {"change address to 254", bus::change_address(254), bytes({0x03, 0xFE})},
        {"device enter loader", bus::command(bus::device::ENTER_LOADER), bytes({0x05})},
        {"loader speed 0", bus::loader_speed(0), bytes({0x04, 0x00})},
        {"loader speed 14", bus::loader_speed(14), bytes({0x04, 0x0E})},
        {"begin download", bus::command(bus::loader::BEGIN_DOWNLOAD), bytes({0x09})},
        {"end download", bus::command(bus::loader::END_DOWNLOAD), bytes({0x0A})},
        {"set address of a section at 0x102", bus::set_address(0x102),
         bytes({0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02})},
        {"final set address", bus::set_address(0), bytes({0x06, 0, 0, 0, 0, 0, 0, 0, 0})},
        // Every byte at its own weight, the most significant first.
        {"set address of 0x0123456789ABCDEF", bus::set_address(0x0123456789ABCDEFull),
         bytes({0x06, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF})},
        {"set address with bit 63", bus::set_address(0x8000000000000000ull),
         bytes({0x06, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})},
        {"set address of all ones", bus::set_address(UINT64_MAX),
         bytes({0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
    };
    // SCOPED_TRACE adds the case's name to any failure inside this iteration.
    for (const Built& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_BYTES(c.expected, c.command);
    }
}

// Data bytes with no two alike in a row, zero bytes among them.
std::string data_of(std::size_t n)
{
    // Neighbours differ by 37, never a multiple of 256; index 0 gives 11, index 1 gives 48, and
    // the first zero byte falls at index 145, since 145*37+11 = 5376 = 21*256.
    std::string data;
    for (std::size_t i = 0; i < n; ++i)
        data += static_cast<char>((i * 37 + 11) & 0xFF);
    return data;
}

TEST(BusCommandsTest, WriteDataCarriesOneTo128DataBytes)
{
    // The limits and their neighbours: the write_data command is 0x08 followed by the data
    // unchanged.
    for (std::size_t n : {std::size_t(1), std::size_t(2), std::size_t(127), std::size_t(128)}) {
        SCOPED_TRACE(n);
        const std::string data = data_of(n);
        EXPECT_BYTES(std::string(1, '\x08') + data, bus::write_data(data.data(), data.size()));
    }
}

TEST(BusCommandsTest, WriteDataWithNoDataOrMoreThan128BytesIsNeverBuilt)
{
    // One 4096-byte buffer keeps every length tried inside real data, so only the length decides
    // the throw.
    const std::string data = data_of(4096);
    for (std::size_t n : {std::size_t(0), std::size_t(129), std::size_t(130), std::size_t(4096)}) {
        SCOPED_TRACE(n);
        EXPECT_THROW(bus::write_data(data.data(), n), std::length_error);
    }
    // A zero length throws even with no buffer at all.
    EXPECT_THROW(bus::write_data(nullptr, 0), std::length_error);
}

TEST(BusCommandsTest, SpeedFromTheSpeedMask)
{
    struct Case {
        uint16_t mask;
        unsigned speed;
    };
    // The cases expect the highest set bit among bits 0 to 13 to give the speed, bit k as k+1:
    // 0x0005 has bits 0 and 2, so 3; 0x0180 tops out at bit 8, so 9. Bits 14 and 15 count for
    // nothing, as 0x4000, 0xC000 and 0xC001 show, and an empty mask gives 0.
    const Case cases[] = {
        {0x0000, 0},  {0x0001, 1},  {0x0005, 3},  {0x2000, 14}, {0x4000, 0},
        {0x8000, 0},  {0xC001, 1},  {0xFFFF, 14}, {0x3FFF, 14}, {0x0100, 9},
        {0x0180, 9},  {0x0002, 2},  {0xC000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << c.mask);
        EXPECT_EQ(static_cast<unsigned>(bus::speed_from_mask(c.mask)), c.speed);
    }
}

TEST(BusCommandsTest, TheSpeedMaskIsBytesFourAndFiveBigEndian)
{
    // The explicit lengths keep the embedded zero and trailing bytes; 0x12 0x34 read as
    // 0x12*256+0x34 = 0x1234.
    EXPECT_EQ(bus::speed_mask(std::string("DNLD\x12\x34", 6)), 0x1234);
    EXPECT_EQ(bus::speed_mask(std::string("DNLD\x00\x01", 6)), 0x0001);
    // A seventh byte is ignored.
    EXPECT_EQ(bus::speed_mask(std::string("DNLD\xFF\x00\x7F", 7)), 0xFF00);
}

TEST(BusCommandsTest, DeviceTypes)
{
    struct Case {
        std::string reply;
        bool bus, loader;
    };
    // The lengths in std::string(..., n) keep the zero bytes a plain literal would cut off. The
    // cases expect BUS to count only when the reply ends or a zero byte follows, so "BUS " is no
    // bus device; matching is case-sensitive, DNLD counts with or without trailing bytes, and the
    // shorter "BU" and "DNL" match neither.
    const Case cases[] = {
        {std::string("BUS\0", 4), true, false},
        {std::string("BUS"), true, false},
        {std::string("BUS\0\x01\x02", 6), true, false},
        {std::string("BUS "), false, false},
        {std::string("bus\0", 4), false, false},
        {std::string(), false, false},
        {std::string("BU"), false, false},
        {std::string("DNLD\0\0", 6), false, true},
        {std::string("DNLD"), false, true},
        {std::string("DNL"), false, false},
        {std::string("dnld\0\0", 6), false, false},
        {std::string("DNLX\0\0", 6), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.reply));
        EXPECT_EQ(bus::is_bus_type(c.reply), c.bus);
        EXPECT_EQ(bus::is_loader_type(c.reply), c.loader);
    }
}

} // namespace
