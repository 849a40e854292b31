// What the device upgrade and the interface's own upgrade compute alike: the
// commands of a section, the next chunk from an offset and a write count, and
// the progress fraction.
#ifndef VORLENZ_DOWNLOAD_H
#define VORLENZ_DOWNLOAD_H

#include "fw_file.h"

#include <string>

namespace download {

// Data bytes of the write data command that starts at `offset` in a section
// of `length` bytes: at most 128, and 0 once the section is done.
unsigned int chunk_length(unsigned int length, unsigned int offset);

// The set address command of a section, and the final one (address 0).
std::string set_address(FWFile::Section& section);
std::string final_set_address();

// The write data command of the chunk that starts at `offset`; only for a
// chunk with data (chunk_length above 0).
std::string write_data(FWFile::Section& section, unsigned int offset);

// A write count reply that can be taken: exactly two bytes, and no more
// bytes than the chunk from `offset` carried.  `count` is set either way
// where the reply has two bytes.
bool read_write_count(const std::string& reply, FWFile::Section& section, unsigned int offset,
                      unsigned int& count);

// The bar: bytes accepted over the image's data bytes.
double progress(unsigned int accepted, unsigned int total);

// A loader opens its download in its own time after answering begin
// download: the pause before its first set address command, in microseconds.
const unsigned long LOADER_PAUSE_US = 100000;

} // namespace download

#endif
