/*
 * Builds the bytes of firmware image files for tests and manages a temporary directory to hold
 * them. fw_image joins the magic, then length-prefixed patterns and sections, using the big-endian
 * helpers. FwImageDir creates a unique directory when constructed, writes files into it by name
 * and removes them when destroyed.
 */
#include "fw_image.h"

#include <giomm/init.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <glibmm/fileutils.h>
#include <glibmm/miscutils.h>

#include <stdexcept>

std::string fw_magic()
{
    // The literal is given an explicit length of 18 and a NUL is appended, so the result is 19
    // bytes with the terminator included.
    return std::string("Vorlenz Firmware 1", 18) + '\0';
}

static std::string be(unsigned long long value, int size)
{
    std::string out;
    // Emits the most significant byte first. For size 4 the shift runs 24, 16, 8, 0, so 0x0102
    // becomes 00 00 01 02, and bits above the size are dropped.
    for (int shift = 8 * (size - 1); shift >= 0; shift -= 8)
        out += static_cast<char>((value >> shift) & 0xFF);
    return out;
}

std::string fw_be32(unsigned long long value)
{
    return be(value, 4);
}

std::string fw_be64(unsigned long long value)
{
    return be(value, 8);
}

std::string fw_image(const std::vector<std::string>& patterns, const std::vector<FwSection>& sections)
{
    std::string out = fw_magic() + fw_be32(patterns.size());
    for (const std::string& p : patterns)
        out += fw_be32(p.size()) + p;
    out += fw_be32(sections.size());
    for (const FwSection& s : sections)
        out += fw_be64(s.address) + fw_be32(s.data.size()) + s.data;
    return out;
}

FwImageDir::FwImageDir()
{
    // Callers hand out Gio::File objects; its error types need the wrappers.
    Gio::init();
    std::string templ = Glib::build_filename(Glib::get_tmp_dir(), "vorlenz-fw-XXXXXX");
    // g_mkdtemp replaces the XXXXXX in the buffer in place, so templ then holds the path of the
    // created directory.
    if (!g_mkdtemp(&templ[0]))
        throw std::runtime_error("cannot make a temporary directory");
    dir = templ;
}

FwImageDir::~FwImageDir()
{
    // Everything in it, one level deep: tests write files, nothing more.
    try {
        Glib::Dir entries(dir);
        for (const std::string& name : entries)
            g_remove(Glib::build_filename(dir, name).c_str());
    } catch (const Glib::Error&) {
    }
    g_rmdir(dir.c_str());
}

std::string FwImageDir::write(const std::string& name, const std::string& contents)
{
    const std::string full = Glib::build_filename(dir, name);
    Glib::file_set_contents(full, contents);
    return full;
}

std::string FwImageDir::write(const std::string& name, const std::vector<std::string>& patterns,
                              const std::vector<FwSection>& sections)
{
    return write(name, fw_image(patterns, sections));
}

Glib::RefPtr<Gio::File> FwImageDir::file(const std::string& name) const
{
    return Gio::File::create_for_path(Glib::build_filename(dir, name));
}
