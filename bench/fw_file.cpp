// Loading a 16 MiB firmware image in a few thousand sections, against reading
// the same file whole; and the resident memory that loading needs at its peak
// and keeps afterwards, against the file's size.  Prints figures only.
#include "fw_file.h"

#include <fcntl.h>
#include <giomm/init.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <glibmm/fileutils.h>
#include <glibmm/miscutils.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Builds a firmware image in memory, writes it to a fresh temporary directory, and measures
// loading it as an FWFile against reading the same file whole, printing only figures. Memory comes
// first: each figure is read from /proc/self/status after the heap is trimmed and the peak is
// reset, so it shows growth above a base. Timing follows with the page cache warmed, and each
// operation's figure is the median of `rounds` runs. Load and delete are timed apart.
const unsigned int section_count = 4096;
const unsigned int section_size = 4096; // 16 MiB of data in all
const int rounds = 15;

// Appends the low `size` bytes of `value`, most significant first. For example, value 2 with size
// 4 appends 00 00 00 02, with the shift going 24, 16, 8, 0. Bits above size*8 are dropped.
void put_be(std::string& out, unsigned long long value, int size)
{
    for (int shift = 8 * (size - 1); shift >= 0; shift -= 8)
        out += static_cast<char>((value >> shift) & 0xFF);
}

std::string make_image()
{
    // The length argument keeps the 18 characters without a terminator, so the NUL is appended
    // explicitly on the next line.
    std::string out("Vorlenz Firmware 1", 18);
    out += '\0';
    put_be(out, 2, 4);
    for (const char* p : {"Demo Node v[23]", "Bench Node"}) {
        put_be(out, std::char_traits<char>::length(p), 4);
        out += p;
    }
    put_be(out, section_count, 4);
    guint32 seed = 12345;
    for (unsigned int s = 0; s < section_count; ++s) {
        // Each section starts where the previous one ends. Section 1 is at 0x10001000, and the
        // last, 4095, is at 0x10FFF000.
        put_be(out, 0x10000000ULL + static_cast<unsigned long long>(s) * section_size, 8);
        put_be(out, section_size, 4);
        for (unsigned int i = 0; i < section_size; ++i) {
            // A fixed seed makes every run produce the same image. Each byte is the top 8 bits of
            // the 32-bit state.
            seed = seed * 1103515245u + 12345u;
            out += static_cast<char>(seed >> 24);
        }
    }
    return out;
}

double ms_of(const std::function<void()>& f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    // With 15 rounds this is index 7 of the sorted times, the middle value.
    return v[v.size() / 2];
}

// kB figures from /proc/self/status.
long status_kb(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    // Matches the line that starts with "Field:". stol skips the leading spaces and stops before "
    // kB". If no line matches, the function returns -1.
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0)
            return std::stol(line.substr(key.size()));
    return -1;
}

// Returns freed heap to the system and restarts the peak from the current
// resident size; gives that size.
long reset_peak()
{
    malloc_trim(0);
    // On Linux, writing 5 to clear_refs sets VmHWM back to the current resident size, so later
    // VmHWM reads show only the peak reached from here on.
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_kb("VmRSS");
}

void read_whole(const std::string& path)
{
    char* contents = nullptr;
    gsize length = 0;
    // load_contents allocates a buffer holding the whole file, and g_free releases it.
    Gio::File::create_for_path(path)->load_contents(contents, length);
    g_free(contents);
}

void read_plain(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        throw std::runtime_error("cannot read " + path);
    // The loop accepts short reads. It stops on end of file or error (n <= 0), so a shrinking file
    // ends the loop early instead of spinning.
    std::unique_ptr<char[]> buf(new char[st.st_size]);
    off_t done = 0;
    while (done < st.st_size) {
        const ssize_t n = read(fd, buf.get() + done, st.st_size - done);
        if (n <= 0)
            break;
        done += n;
    }
    close(fd);
}

} // namespace

int main()
{
    Gio::init();
    std::string dir_templ = Glib::build_filename(Glib::get_tmp_dir(), "vorlenz-fw-bench-XXXXXX");
    // g_mkdtemp replaces the XXXXXX in place, so afterwards dir_templ holds the created
    // directory's path.
    if (!g_mkdtemp(&dir_templ[0]))
        return 1;
    const std::string path = Glib::build_filename(dir_templ, "bench.fw");
    const std::string image = make_image();
    Glib::file_set_contents(path, image);
    const double file_mib = image.size() / 1048576.0;
    std::printf("image: %.2f MiB, %u sections of %u bytes, 2 patterns\n", file_mib, section_count, section_size);

    // Memory first, from a trimmed heap, with GIO's modules already loaded by
    // a read of a small file so that they do not count.
    const std::string small = Glib::build_filename(dir_templ, "small.fw");
    Glib::file_set_contents(small, image.substr(0, 64));
    read_whole(small);
    g_remove(small.c_str());
    const long file_kb = static_cast<long>(image.size() / 1024);
    long base = reset_peak();
    read_whole(path);
    // The peak's growth above the trimmed base while the whole file is held once.
    const long raw_peak = status_kb("VmHWM") - base;

    base = reset_peak();
    FWFile* loaded = new FWFile(Gio::File::create_for_path(path));
    const long load_peak = status_kb("VmHWM") - base;
    // Still resident after construction, relative to the same base: what the loaded object keeps.
    const long held = status_kb("VmRSS") - base;
    delete loaded;

    std::printf("resident memory over the file's size (%ld kB):\n", file_kb);
    std::printf("  reading whole, peak      %8ld kB  %.2f x\n", raw_peak, double(raw_peak) / file_kb);
    std::printf("  loading the image, peak  %8ld kB  %.2f x\n", load_peak, double(load_peak) / file_kb);
    std::printf("  loaded image, held       %8ld kB  %.2f x\n", held, double(held) / file_kb);

    std::vector<double> whole, plain, load, release;
    read_whole(path); // warm the page cache
    for (int r = 0; r < rounds; ++r) {
        whole.push_back(ms_of([&] { read_whole(path); }));
        plain.push_back(ms_of([&] { read_plain(path); }));
        FWFile* image_ptr = nullptr;
        // The pointer is captured by reference so the next lambda deletes the object this one
        // created, which keeps construction and destruction in separate timings.
        load.push_back(ms_of([&] { image_ptr = new FWFile(Gio::File::create_for_path(path)); }));
        release.push_back(ms_of([&] { delete image_ptr; }));
    }
    const double w = median(whole), p = median(plain), l = median(load);
    std::printf("time, median of %d rounds:\n", rounds);
    std::printf("  read whole (load_contents)  %8.2f ms\n", w);
    std::printf("  read whole (one read(2))    %8.2f ms\n", p);
    // Ratios of medians; values above 1 mean loading is slower than reading the file.
    std::printf("  load image                  %8.2f ms   %.2f x load_contents, %.2f x read(2)\n", l, l / w, l / p);
    std::printf("  delete image                %8.2f ms\n", median(release));

    g_remove(path.c_str());
    g_rmdir(dir_templ.c_str());
    return 0;
}
