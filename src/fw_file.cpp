#include "fw_file.h"

#include <glib.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

// The 18 characters and the zero byte that ends them.
const char magic[] = "Vorlenz Firmware 1";
const std::size_t magic_size = sizeof magic;

const Glib::RegexCompileFlags pattern_options =
    Glib::REGEX_DOTALL | Glib::REGEX_ANCHORED | Glib::REGEX_OPTIMIZE;
const Glib::RegexMatchFlags no_match_options = static_cast<Glib::RegexMatchFlags>(0);

struct GFree {
    void operator()(char* p) const { g_free(p); }
};

unsigned int get_u32(const unsigned char* p)
{
    return static_cast<unsigned int>(p[0]) << 24 | static_cast<unsigned int>(p[1]) << 16 |
           static_cast<unsigned int>(p[2]) << 8 | static_cast<unsigned int>(p[3]);
}

unsigned long long get_u64(const unsigned char* p)
{
    return static_cast<unsigned long long>(get_u32(p)) << 32 | get_u32(p + 4);
}

[[noreturn]] void fail(const char* what)
{
    throw std::runtime_error(what);
}

Glib::RefPtr<Glib::Regex> compile_pattern(const char* text, std::size_t len)
{
    // The library reads a pattern up to its first zero byte: the rest would be
    // lost and the pattern would fit descriptions it was never written for.
    if (std::memchr(text, 0, len))
        fail("Zero Byte In Pattern");
    // GLib 2.74 compiles text that is not UTF-8 without complaint, and what
    // PCRE2 then does with it is undefined.
    if (!g_utf8_validate(text, static_cast<gssize>(len), nullptr))
        fail("Pattern Not UTF-8");
    return Glib::Regex::create(Glib::ustring(std::string(text, len)), pattern_options, no_match_options);
}

// UTF-8 in which a zero byte counts as a character.
bool valid_utf8(const std::string& s)
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t zero = s.find('\0', start);
        const std::size_t end = zero == std::string::npos ? s.size() : zero;
        if (!g_utf8_validate(s.data() + start, static_cast<gssize>(end - start), nullptr))
            return false;
        if (zero == std::string::npos)
            return true;
        start = zero + 1;
    }
}

} // namespace

FWFile::Section::Section(unsigned long long addr, unsigned int len, unsigned char* ptr)
    : address(addr), length(len), data(new unsigned char[len])
{
    if (len)
        std::memcpy(data, ptr, len);
}

FWFile::Section::Section(Section&& other) noexcept
    : address(other.address), length(other.length), data(other.data)
{
    other.length = 0;
    other.data = nullptr;
}

FWFile::Section::~Section()
{
    delete[] data;
}

unsigned long long FWFile::Section::get_address()
{
    return address;
}

unsigned char* FWFile::Section::get_data()
{
    return data;
}

unsigned int FWFile::Section::get_length()
{
    return length;
}

// Every bounds test compares a count that the file gives with the bytes left,
// so no sum of a position and a length from the file is ever formed before it
// is known to lie inside the buffer.
FWFile::FWFile(const Glib::RefPtr<Gio::File>& file)
{
    char* contents = nullptr;
    gsize length = 0;
    file->load_contents(contents, length);
    std::unique_ptr<char, GFree> buffer(contents);
    unsigned char* const bytes = reinterpret_cast<unsigned char*>(contents);
    std::size_t pos = 0;
    const auto left = [&] { return length - pos; };

    if (length < magic_size)
        fail("Short File");
    if (std::memcmp(bytes, magic, magic_size) != 0)
        fail("Invalid Magic");
    if (length < magic_size + 4)
        fail("Short File");
    const unsigned int nr_matches = get_u32(bytes + magic_size);
    pos = magic_size + 4;

    for (unsigned int i = 0; i < nr_matches; ++i) {
        if (left() < 4)
            fail("Short File");
        const unsigned int match_len = get_u32(bytes + pos);
        if (left() - 4 < match_len)
            fail("Short File");
        matches.push_back(compile_pattern(contents + pos + 4, match_len));
        pos += 4 + static_cast<std::size_t>(match_len);
    }

    if (left() < 4)
        fail("Short File");
    const unsigned int nr_sections = get_u32(bytes + pos);
    pos += 4;

    for (unsigned int i = 0; i < nr_sections; ++i) {
        if (left() < 12)
            fail("Short File");
        const unsigned long long address = get_u64(bytes + pos);
        const unsigned int len = get_u32(bytes + pos + 8);
        if (left() - 12 < len)
            fail("Short File");
        sections.push_back(Section(address, len, bytes + pos + 12));
        pos += 12 + static_cast<std::size_t>(len);
    }

    buffer.reset();
    if (pos != length)
        fail("Trailing Data");
}

bool FWFile::match(const std::string& desc)
{
    // The matcher takes its subject for UTF-8 without checking (GLib 2.74
    // turns PCRE2's check off), so a description that is not fits nothing.
    if (!valid_utf8(desc))
        return false;
    const Glib::ustring text(desc);
    // With its length, so that the match sees every byte of the description.
    const gssize text_len = static_cast<gssize>(text.bytes());
    for (const Glib::RefPtr<Glib::Regex>& pattern : matches)
        if (pattern->match(text, text_len, 0, no_match_options))
            return true;
    return false;
}

unsigned int FWFile::get_total_length()
{
    unsigned int total = 0;
    for (Section& section : sections)
        total += section.get_length();
    return total;
}

FWFile::iterator FWFile::begin()
{
    return sections.begin();
}

FWFile::iterator FWFile::end()
{
    return sections.end();
}
