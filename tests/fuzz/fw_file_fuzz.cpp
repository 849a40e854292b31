// Loads arbitrary bytes as a firmware image; when they load, walks the
// sections and matches a few descriptions.
#include "fw_file.h"

#include <giomm/init.h>
#include <glib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

// The image lives in a memory file that the loader opens by its /proc path:
// no disk traffic, and each input replaces the last.
int image_fd = -1;
std::string image_path;
volatile unsigned int sink;

void write_image(const uint8_t* data, size_t size)
{
    if (ftruncate(image_fd, 0) != 0)
        std::abort();
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(image_fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0)
            std::abort();
        done += static_cast<size_t>(n);
    }
}

// Descriptions as the window passes them: label texts, so valid UTF-8.
const char* const descriptions[] = {
    "", "Demo Node v2", "Demo Node v3 rev B", "demo node v2", "Ger\xC3\xA4t \xCE\xA9", "a\nb",
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Gio::init();
    image_fd = memfd_create("fw_image", MFD_CLOEXEC);
    if (image_fd < 0)
        std::abort();
    image_path = "/proc/self/fd/" + std::to_string(image_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    write_image(data, size);
    FWFile* image;
    try {
        image = new FWFile(Gio::File::create_for_path(image_path));
    } catch (const std::runtime_error&) {
        return 0;
    } catch (const Glib::Error&) {
        return 0;
    }

    // Every section's bytes lie inside the input and add up to the total.
    unsigned long long sum = 0;
    unsigned int check = 0;
    for (FWFile::iterator it = image->begin(); it != image->end(); ++it) {
        const unsigned char* bytes = it->get_data();
        for (unsigned int i = 0; i < it->get_length(); ++i)
            check += bytes[i];
        sum += it->get_length();
    }
    if (sum > size || sum != image->get_total_length())
        std::abort();

    for (const char* desc : descriptions)
        image->match(desc);
    // A text from the input itself, made valid as a label would show it.
    gchar* tail = g_utf8_make_valid(reinterpret_cast<const char*>(data) + size / 2,
                                    static_cast<gssize>(size - size / 2));
    image->match(tail);
    g_free(tail);

    delete image;
    sink = check;
    return 0;
}
