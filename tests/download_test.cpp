// What both download sequences compute alike: the chunk that starts at an
// offset, the commands, the write count check and the progress fraction.
#include "download.h"
#include "test_util.h"

#include <climits>
#include <string>

namespace {

// Builds n bytes where byte i is (i*13+5) mod 256, for example 5, 18, 31 for i = 0, 1, 2.
// Neighbouring chunks therefore differ, and a chunk taken from the wrong offset shows up as a
// mismatch.
std::string data_of(std::size_t n)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += static_cast<char>((i * 13 + 5) & 0xFF);
    return out;
}

// The section points into the string's own buffer, so the string must outlive the section; the
// string's size is narrowed to unsigned int.
FWFile::Section section_of(unsigned long long address, std::string& data)
{
    return FWFile::Section(address, static_cast<unsigned int>(data.size()),
                           reinterpret_cast<unsigned char*>(&data[0]));
}

TEST(DownloadTest, ChunkLength)
{
    struct Row {
        unsigned int length;
        unsigned int offset;
        unsigned int chunk;
    };
    // Each row says that a section of `length` bytes, read from `offset`, gives a chunk of at most
    // 128 bytes, and zero once `offset` reaches or passes `length`; for example, 300 from 256
    // leaves 44. The UINT_MAX rows expect 0 or 1 at the far end, not a wrapped-around size.
    const Row rows[] = {
        {0, 0, 0},       {1, 0, 1},       {1, 1, 0},       {127, 0, 127},   {127, 126, 1},
        {128, 0, 128},   {128, 1, 127},   {128, 128, 0},   {129, 0, 128},   {129, 128, 1},
        {129, 129, 0},   {300, 0, 128},   {300, 128, 128}, {300, 256, 44},  {300, 100, 128},
        {300, 228, 72},  {300, 299, 1},   {300, 300, 0},   {300, 301, 0},   {300, UINT_MAX, 0},
        {UINT_MAX, 0, 128}, {UINT_MAX, UINT_MAX - 1, 1}, {UINT_MAX, UINT_MAX, 0},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.chunk, download::chunk_length(r.length, r.offset)) << r.length << " from " << r.offset;
}

TEST(DownloadTest, WriteDataCarriesTheChunkFromItsOffset)
{
    std::string data = data_of(300);
    FWFile::Section s = section_of(0x4000, data);
    for (unsigned int offset : {0u, 100u, 128u, 228u, 256u, 299u}) {
        SCOPED_TRACE(offset);
        // A write data command is the byte 0x08 followed by the chunk at that offset, so it is one
        // byte longer than the chunk: 129 bytes from offset 0, 45 from offset 256.
        const std::string expected = std::string(1, '\x08') + data.substr(offset, download::chunk_length(300, offset));
        EXPECT_BYTES(expected, download::write_data(s, offset));
    }
    EXPECT_EQ(129u, download::write_data(s, 0).size());
    EXPECT_EQ(45u, download::write_data(s, 256).size());

    std::string one = "z";
    FWFile::Section single = section_of(0, one);
    EXPECT_BYTES(bytes({0x08, 'z'}), download::write_data(single, 0));
}

TEST(DownloadTest, SetAddressCommands)
{
    std::string data = "abc";
    FWFile::Section at_102 = section_of(0x102, data);
    // Set address is 0x06 followed by the section address as eight bytes, most significant first,
    // so 0x102 gives six zero bytes and then 01 02.
    EXPECT_BYTES(bytes({0x06, 0, 0, 0, 0, 0, 0, 0x01, 0x02}), download::set_address(at_102));
    FWFile::Section high = section_of(0x8877665544332211ull, data);
    EXPECT_BYTES(bytes({0x06, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}), download::set_address(high));
    FWFile::Section top = section_of(~0ull, data);
    EXPECT_BYTES(bytes({0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), download::set_address(top));
    // The closing set address carries address zero and depends on no section.
    EXPECT_BYTES(bytes({0x06, 0, 0, 0, 0, 0, 0, 0, 0}), download::final_set_address());
}

// A count is taken when it has two bytes and is no more than the chunk sent.
TEST(DownloadTest, TheWriteCountCheck)
{
    std::string data = data_of(300);
    FWFile::Section s = section_of(0x4000, data);
    struct Row {
        const char* name;
        std::string reply;
        unsigned int offset;
        bool taken;
        unsigned int count;
    };
    // A reply is read as a two-byte big-endian count and compared with the chunk at the row's
    // offset. At 256 the chunk is 44, so 0x2C is taken and 0x2D is refused; replies of any other
    // length are refused.
    const Row rows[] = {
        {"the whole chunk", bytes({0x00, 0x80}), 0, true, 128},
        {"part of it", bytes({0x00, 0x64}), 0, true, 100},
        {"nothing", bytes({0x00, 0x00}), 0, true, 0},
        {"one above the chunk", bytes({0x00, 0x81}), 0, false, 0},
        {"big-endian: 01 00 is 256", bytes({0x01, 0x00}), 0, false, 0},
        {"FFFF", bytes({0xFF, 0xFF}), 0, false, 0},
        {"the last chunk whole", bytes({0x00, 0x2C}), 256, true, 44},
        {"one above the last chunk", bytes({0x00, 0x2D}), 256, false, 0},
        {"the whole last byte", bytes({0x00, 0x01}), 299, true, 1},
        {"above the last byte", bytes({0x00, 0x02}), 299, false, 0},
        {"empty", "", 0, false, 0},
        {"one byte", bytes({0x00}), 0, false, 0},
        {"three bytes", bytes({0x00, 0x00, 0x01}), 0, false, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Starts from a value that no row expects, so a taken reply that leaves `count` unset
        // cannot pass by chance.
        unsigned int count = 12345;
        EXPECT_EQ(r.taken, download::read_write_count(r.reply, s, r.offset, count));
        if (r.taken) {
            EXPECT_EQ(r.count, count);
        }
    }
}

TEST(DownloadTest, Progress)
{
    // Progress is done divided by total as doubles, so 0 of 3 gives 0.0 and 3 of 3 gives exactly
    // 1.0.
    EXPECT_EQ(0.0, download::progress(0, 3));
    EXPECT_EQ(1.0, download::progress(3, 3));
    EXPECT_EQ(1.0 / 3.0, download::progress(1, 3));
    EXPECT_EQ(228.0 / 305.0, download::progress(228, 305));
    EXPECT_EQ(1.0, download::progress(UINT_MAX, UINT_MAX));
    // Both counts as unsigned 32-bit values, converted before the division.
    EXPECT_EQ(4000000000.0 / 4000000001.0, download::progress(4000000000u, 4000000001u));
    // UINT_MAX - 1 and UINT_MAX are both exact as doubles, so the fraction stays just below 1.0
    // and does not round to it.
    EXPECT_EQ(static_cast<double>(UINT_MAX - 1) / static_cast<double>(UINT_MAX), download::progress(UINT_MAX - 1, UINT_MAX));
}

} // namespace
