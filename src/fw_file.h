// A firmware image file, read and tested whole when it is constructed.
//
// Layout, every integer unsigned and big-endian, no gaps:
//   magic "Vorlenz Firmware 1" and a zero byte (19 bytes)
//   pattern count (4), then per pattern: length n (4), n bytes of UTF-8 text
//   section count (4), then per section: address (8), length m (4), m bytes
// and nothing after the last section.  The patterns say which device
// descriptions the image fits; the sections are loaded in file order.
//
// The constructor throws std::runtime_error "Short File", "Invalid Magic" or
// "Trailing Data" for a broken file, "Zero Byte In Pattern" or "Pattern Not
// UTF-8" for a pattern it cannot compile faithfully, and passes on the file
// loader's and the regular-expression library's errors unchanged.  Whatever
// it throws, nothing it allocated remains.
#ifndef VORLENZ_FW_FILE_H
#define VORLENZ_FW_FILE_H

#include <giomm/file.h>
#include <glibmm/regex.h>

#include <list>
#include <string>

class FWFile {
public:
    // One load section: its address and its own copy of its bytes.
    class Section {
    public:
        // Copies `len` bytes from `ptr`.
        Section(unsigned long long addr, unsigned int len, unsigned char* ptr);
        // Takes the other section's bytes; the other keeps none.
        Section(Section&& other) noexcept;
        ~Section();

        unsigned long long get_address();
        unsigned char* get_data();
        unsigned int get_length();

    private:
        Section() = delete;
        Section(const Section&) = delete;
        Section& operator=(const Section&) = delete;

        unsigned long long address;
        unsigned int length;
        unsigned char* data;
    };

    typedef std::list<Section>::iterator iterator;

    explicit FWFile(const Glib::RefPtr<Gio::File>& file);

    FWFile(const FWFile&) = delete;
    FWFile& operator=(const FWFile&) = delete;

    // True when a pattern matches the start of `desc`.
    bool match(const std::string& desc);
    unsigned int get_total_length();
    iterator begin();
    iterator end();

private:
    std::list<Glib::RefPtr<Glib::Regex>> matches;
    std::list<Section> sections;
};

#endif
