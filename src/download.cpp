/*
 * Builds the loader commands of one firmware section and checks the write count replies to them,
 * all sized through chunk_length, which caps each write data command at MAX_WRITE_DATA bytes
 * starting from an offset. A section takes its set address command, then write data commands and
 * their write counts from successive offsets until chunk_length gives 0; final_set_address closes
 * the download.
 */
#include "download.h"

#include "bus_commands.h"

namespace download {

unsigned int chunk_length(unsigned int length, unsigned int offset)
{
    // Stops length - offset from wrapping around as an unsigned value once the offset is at or
    // past the end.
    if (offset >= length)
        return 0;
    unsigned int left = length - offset;
    // For a 300-byte section, offset 0 gives 128, offset 256 leaves 44 and gives 44, and offset
    // 300 gives 0.
    return left < bus::loader::MAX_WRITE_DATA ? left : bus::loader::MAX_WRITE_DATA;
}

std::string set_address(FWFile::Section& section)
{
    return bus::set_address(section.get_address());
}

std::string final_set_address()
{
    return bus::set_address(0);
}

std::string write_data(FWFile::Section& section, unsigned int offset)
{
    unsigned int n = chunk_length(section.get_length(), offset);
    return bus::write_data(reinterpret_cast<const char*>(section.get_data()) + offset, n);
}

bool read_write_count(const std::string& reply, FWFile::Section& section, unsigned int offset,
                      unsigned int& count)
{
    if (reply.size() != bus::WRITE_COUNT_LENGTH)
        return false;
    // The count is big-endian: reply bytes 0x01 0x02 give 258.
    count = static_cast<unsigned char>(reply[0]) * 256u + static_cast<unsigned char>(reply[1]);
    // A count above what was sent would move past the section's end.
    return count <= chunk_length(section.get_length(), offset);
}

double progress(unsigned int accepted, unsigned int total)
{
    // For example, 64 bytes accepted of 256 gives 0.25.
    return static_cast<double>(accepted) / static_cast<double>(total);
}

} // namespace download
