// Firmware image files for tests: the bytes of an image built from patterns
// and sections, and a temporary directory to write them (or any raw bytes)
// into, removed with everything in it when the directory object dies.
#ifndef VORLENZ_FW_IMAGE_H
#define VORLENZ_FW_IMAGE_H

#include <giomm/file.h>

#include <string>
#include <vector>

struct FwSection {
    unsigned long long address;
    std::string data;
};

// The 19 bytes every image starts with.
std::string fw_magic();
// Big-endian fields as the image lays them out.
std::string fw_be32(unsigned long long value);
std::string fw_be64(unsigned long long value);
// A complete, well-formed image.
std::string fw_image(const std::vector<std::string>& patterns, const std::vector<FwSection>& sections);

class FwImageDir {
public:
    FwImageDir();
    ~FwImageDir();
    FwImageDir(const FwImageDir&) = delete;
    FwImageDir& operator=(const FwImageDir&) = delete;

    const std::string& path() const { return dir; }
    // Writes `contents` to `name` in the directory and gives its full path.
    std::string write(const std::string& name, const std::string& contents);
    std::string write(const std::string& name, const std::vector<std::string>& patterns,
                      const std::vector<FwSection>& sections);
    // The file `name` in the directory (it need not exist).
    Glib::RefPtr<Gio::File> file(const std::string& name) const;

private:
    std::string dir;
};

#endif
