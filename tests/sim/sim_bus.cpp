// The simulated bus: the testbed, the sysfs layout, the PTY nodes, hot-plug.
#include "sim_internal.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace sim {

namespace {

const char PCI_HOST[] = "/sys/devices/pci0000:00/0000:00:14.0";
const char ROOT_HUB[] = "/sys/devices/pci0000:00/0000:00:14.0/usb1";
const char* const DECOY_NODES[] = {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyS0"};

// sysfs records for add_from_string take the path without "/sys".
std::string devpath(const std::string& syspath)
{
    return syspath.substr(4);
}

std::string take_string(gchar* s)
{
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

// The kernel's numbering: cdc-acm 166, usb-serial 188, 8250 4 from minor 64.
void devnum_for(const std::string& tty, int& major, int& minor)
{
    std::size_t digits = tty.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(tty[digits - 1])))
        --digits;
    const std::string prefix = tty.substr(0, digits);
    minor = digits < tty.size() ? std::atoi(tty.c_str() + digits) : 0;
    if (prefix == "ttyACM")
        major = 166;
    else if (prefix == "ttyUSB")
        major = 188;
    else if (prefix == "ttyS") {
        major = 4;
        minor += 64;
    } else
        major = 240;
}

bool under_preload()
{
    const char* p = std::getenv("LD_PRELOAD");
    return p && std::strstr(p, "libumockdev-preload");
}

// The device end of a new PTY, opened past the preload.  The tty side stays
// as the kernel makes a fresh tty (echo, CR/LF mapping, ^C, ^S, ^Q), so the
// host's own raw mode is what lets every byte through.  A PTY has one set of
// termios for both ends: making the device end raw would make the tty raw.
int open_pty(std::string& pts, int& peer)
{
    int m = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/dev/ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (m < 0)
        throw std::system_error(errno, std::generic_category(), "sim: /dev/ptmx");
    int unlock = 0;
    unsigned int n = 0;
    if (raw_ioctl(m, TIOCSPTLCK, &unlock) < 0 || raw_ioctl(m, TIOCGPTN, &n) < 0) {
        int e = errno;
        raw_close(m);
        throw std::system_error(e, std::generic_category(), "sim: PTY setup");
    }
    peer = static_cast<int>(
        raw_ioctl(m, TIOCGPTPEER, reinterpret_cast<void*>(static_cast<long>(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))));
    if (peer < 0) {
        int e = errno;
        raw_close(m);
        throw std::system_error(e, std::generic_category(), "sim: TIOCGPTPEER");
    }
    pts = "/dev/pts/" + std::to_string(n);
    return m;
}

std::string ptymap_entry(const std::string& root, const std::string& pts)
{
    std::string name = pts;
    for (char& c : name)
        if (c == '/')
            c = '_';
    return root + "/dev/.ptymap/" + name;
}

} // namespace

long raw_write(int fd, const void* buf, std::size_t n)
{
    return syscall(SYS_write, fd, buf, n);
}

long raw_read(int fd, void* buf, std::size_t n)
{
    return syscall(SYS_read, fd, buf, n);
}

long raw_ioctl(int fd, unsigned long request, void* arg)
{
    return syscall(SYS_ioctl, fd, request, arg);
}

void raw_close(int fd)
{
    if (fd >= 0)
        syscall(SYS_close, fd);
}

int64_t now_us()
{
    return g_get_monotonic_time();
}

// ---------------------------------------------------------------- BusCore

void BusCore::add_from_string(const std::string& records)
{
    std::lock_guard<std::mutex> hold(lock);
    if (!testbed)
        throw std::logic_error("sim: the bus is gone");
    GError* err = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, records.c_str(), &err)) {
        std::string what = std::string("sim: sysfs records: ") + (err ? err->message : "?");
        g_clear_error(&err);
        throw std::runtime_error(what);
    }
}

void BusCore::uevent(const std::string& syspath, const char* action)
{
    std::lock_guard<std::mutex> hold(lock);
    if (testbed)
        umockdev_testbed_uevent(testbed, syspath.c_str(), action);
}

void BusCore::remove_device(const std::string& syspath)
{
    std::lock_guard<std::mutex> hold(lock);
    if (testbed)
        umockdev_testbed_remove_device(testbed, syspath.c_str());
}

// ---------------------------------------------------------------- interface layout

SimInterface::Impl::Impl(std::shared_ptr<BusCore> bus_core, const InterfaceOptions& opts, int maj, int min)
    : bus(std::move(bus_core)), options(opts), major(maj), minor(min)
{
    node = "/dev/" + options.tty;
    usb_syspath = std::string(ROOT_HUB) + "/" + options.usb_port;
    iface_syspath = usb_syspath + "/" + options.usb_port + ":1.0";
    tty_syspath = iface_syspath + "/tty/" + options.tty;
}

SimInterface::Impl::~Impl()
{
    raw_close(peer);
    raw_close(master);
    if (handler)
        g_object_unref(handler);
    if (worker)
        g_main_context_unref(worker);
}

std::string SimInterface::Impl::records() const
{
    const std::string devnum = std::to_string(minor + 2);
    std::string r = "P: " + devpath(usb_syspath) +
                    "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
                    "A: idVendor=" + options.vid + "\nA: idProduct=" + options.pid +
                    "\nA: bcdDevice=0100\nA: bDeviceClass=02\nA: product=Bus Interface\n"
                    "A: serial=SIM" + std::to_string(minor) + "\nA: busnum=1\nA: devnum=" + devnum +
                    "\nA: speed=12\n\n";
    r += "P: " + devpath(iface_syspath) +
         "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: DRIVER=cdc_acm\nE: INTERFACE=2/2/1\n"
         "A: bInterfaceClass=02\nA: bInterfaceSubClass=02\nA: bInterfaceProtocol=01\n"
         "A: bInterfaceNumber=00\n\n";
    r += "P: " + devpath(tty_syspath) + "\nE: SUBSYSTEM=tty\n";
    if (options.with_node) {
        const std::string mm = std::to_string(major) + ":" + std::to_string(minor);
        r += "E: DEVNAME=" + node + "\nE: MAJOR=" + std::to_string(major) + "\nE: MINOR=" +
             std::to_string(minor) + "\nA: dev=" + mm + "\n";
    }
    return r + "\n";
}

namespace {

// Whether the tty's sysfs entry is there (it stays after
// SimInterface::unplug_keeping_entries until the entries are removed).
bool has_entries(const SimInterface::Impl& i)
{
    return i.bus && g_file_test((i.bus->root + i.tty_syspath).c_str(), G_FILE_TEST_EXISTS);
}

// Bottom-up: removing only the top would leave the children's class and bus
// links behind.
void remove_entries_of(SimInterface::Impl& i)
{
    if (!has_entries(i))
        return;
    i.bus->remove_device(i.tty_syspath);
    i.bus->remove_device(i.iface_syspath);
    i.bus->remove_device(i.usb_syspath);
}

} // namespace

// The line hangs up and the node goes; nothing is announced and the sysfs
// entries stay.  Caller holds the interface's lock.
void SimInterface::Impl::do_hang_up()
{
    if (!plugged)
        return;
    plugged = false;
    note(Event::Unplug);
    cancel_reply();
    dtr = rts = ri = false;
    collecting = false;
    after_fall = false;
    hangup_after_modem_read = false;
    unplug_after_reply = false;
    // Closing the device end hangs up every open descriptor of the tty, as a
    // USB disconnect does: read() 0, POLLHUP, EIO from write() and ioctl().
    raw_close(peer);
    raw_close(master);
    peer = master = -1;
    if (options.with_node && bus) {
        g_unlink((bus->root + "/dev/" + options.tty).c_str());
        // The kernel hands the pts number out again.
        g_unlink(ptymap_entry(bus->root, pts).c_str());
        pts.clear();
    }
}

// Caller holds the interface's lock.
void SimInterface::Impl::do_announce_removal()
{
    // Bottom-up, and before the entries go: the sender reads each device's
    // properties from sysfs.
    if (bus && has_entries(*this)) {
        bus->uevent(tty_syspath, "remove");
        bus->uevent(iface_syspath, "remove");
        bus->uevent(usb_syspath, "remove");
    }
}

// Caller holds the interface's lock.
void SimInterface::Impl::do_plug()
{
    if (plugged)
        return;
    if (!bus || !bus->testbed)
        throw std::logic_error("sim: the bus is gone");
    // What an unplug that kept its entries left behind.
    remove_entries_of(*this);
    if (options.with_node) {
        if (!attached) {
            // Before the node exists, so that the very first open reaches
            // this handler and not the testbed's default one.
            GError* err = nullptr;
            std::lock_guard<std::mutex> hold(bus->lock);
            if (!umockdev_testbed_attach_ioctl(bus->testbed, node.c_str(), handler, &err)) {
                std::string what = std::string("sim: attach_ioctl: ") + (err ? err->message : "?");
                g_clear_error(&err);
                throw std::runtime_error(what);
            }
            attached = true;
        }
        // The node is made here rather than by the testbed, which aborts
        // when a node name comes back after an unplug.
        master = open_pty(pts, peer);
        const std::string dev_dir = bus->root + "/dev";
        g_mkdir_with_parents((dev_dir + "/.ptymap").c_str(), 0755);
        const std::string link = dev_dir + "/" + options.tty;
        const std::string map = ptymap_entry(bus->root, pts);
        g_unlink(link.c_str());
        g_unlink(map.c_str());
        const std::string mm = std::to_string(major) + ":" + std::to_string(minor);
        if (symlink(pts.c_str(), link.c_str()) < 0 || symlink(mm.c_str(), map.c_str()) < 0) {
            int e = errno;
            raw_close(peer);
            raw_close(master);
            peer = master = -1;
            throw std::system_error(e, std::generic_category(), "sim: node " + link);
        }
    }
    ++generation;
    plugged = true;
    // The "add" uevents go out from here, top-down.
    bus->add_from_string(records());
}

// Caller holds the interface's lock.  Safe on umockdev's worker thread.
void SimInterface::Impl::do_unplug()
{
    if (!plugged)
        return;
    do_hang_up();
    do_announce_removal();
    remove_entries_of(*this);
}

// Caller holds the interface's lock.  Safe on umockdev's worker thread.
void SimInterface::Impl::unplug_parts_now()
{
    switch (parts_due) {
    case Faults::UnplugParts::All:
        do_unplug();
        break;
    case Faults::UnplugParts::LineOnly:
        do_hang_up();
        break;
    case Faults::UnplugParts::EventsOnly:
        do_announce_removal();
        faults.silent = true;
        break;
    }
}

void SimInterface::unplug_keeping_entries()
{
    std::lock_guard<std::recursive_mutex> hold(*impl->lock);
    if (impl->plugged) {
        impl->do_hang_up();
        impl->do_announce_removal();
    }
}

void SimInterface::hang_up()
{
    std::lock_guard<std::recursive_mutex> hold(*impl->lock);
    impl->do_hang_up();
}

void SimInterface::announce_removal()
{
    std::lock_guard<std::recursive_mutex> hold(*impl->lock);
    impl->do_announce_removal();
}

void SimInterface::remove_entries()
{
    std::lock_guard<std::recursive_mutex> hold(*impl->lock);
    if (!impl->plugged)
        remove_entries_of(*impl);
}

// The bus goes away: nothing reaches this interface any more.
void SimInterface::Impl::detach()
{
    std::lock_guard<std::recursive_mutex> hold(*lock);
    cancel_reply();
    for (unsigned long id : signal_ids)
        g_signal_handler_disconnect(handler, id);
    signal_ids.clear();
    raw_close(peer);
    raw_close(master);
    peer = master = -1;
    plugged = false;
}

// ---------------------------------------------------------------- SimBus

namespace {
// umockdev keeps one testbed's directory in the environment.
std::atomic<bool> bus_exists{false};
} // namespace

struct SimBus::Impl {
    std::shared_ptr<BusCore> core = std::make_shared<BusCore>();
    std::vector<std::shared_ptr<SimInterface::Impl>> interfaces;
    bool decoys = false;
};

SimBus::SimBus() : impl(new Impl)
{
    // Without the preload the utility's calls would reach the real /dev.
    if (!under_preload())
        throw std::runtime_error("sim: not under umockdev's preload (run through tests/run-under-sim)");
    if (bus_exists.exchange(true))
        throw std::logic_error("sim: one SimBus per process at a time");
    impl->core->testbed = umockdev_testbed_new();
    impl->core->root = take_string(umockdev_testbed_get_root_dir(impl->core->testbed));
    impl->core->add_from_string(std::string("P: ") + devpath(PCI_HOST) +
                                "\nE: SUBSYSTEM=pci\nE: DRIVER=xhci_hcd\nA: vendor=0x8086\nA: device=0xa36d\n"
                                "A: class=0x0c0330\n\n"
                                "P: " + devpath(ROOT_HUB) +
                                "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
                                "A: idVendor=1d6b\nA: idProduct=0002\nA: bDeviceClass=09\nA: busnum=1\n"
                                "A: devnum=1\nA: speed=480\n\n");
}

SimBus::~SimBus()
{
    for (auto& i : impl->interfaces)
        i->detach();
    impl->interfaces.clear();
    std::lock_guard<std::mutex> hold(impl->core->lock);
    // The testbed leaves the device ends of the nodes it made open.
    if (impl->decoys)
        for (const char* node : DECOY_NODES)
            raw_close(umockdev_testbed_get_dev_fd(impl->core->testbed, node));
    g_object_unref(impl->core->testbed);
    impl->core->testbed = nullptr;
    bus_exists = false;
}

SimInterface SimBus::add_interface()
{
    return add_interface(InterfaceOptions());
}

SimInterface SimBus::add_interface(const InterfaceOptions& options)
{
    for (auto& i : impl->interfaces) {
        if (i->options.tty == options.tty)
            throw std::invalid_argument("sim: tty " + options.tty + " is taken");
        if (i->options.usb_port == options.usb_port)
            throw std::invalid_argument("sim: USB port " + options.usb_port + " is taken");
    }
    int major = 0;
    int minor = 0;
    devnum_for(options.tty, major, minor);
    {
        std::lock_guard<std::mutex> hold(impl->core->lock);
        while (impl->core->devnums.count(std::to_string(major) + ":" + std::to_string(minor)))
            ++minor;
        impl->core->devnums.insert(std::to_string(major) + ":" + std::to_string(minor));
    }
    auto i = std::make_shared<SimInterface::Impl>(impl->core, options, major, minor);
    i->connect_handler();
    impl->interfaces.push_back(i);
    {
        std::lock_guard<std::recursive_mutex> hold(*i->lock);
        i->do_plug();
    }
    return SimInterface(i);
}

void SimBus::add_decoys()
{
    if (impl->decoys)
        return;
    impl->decoys = true;
    const std::string hub2 = devpath(PCI_HOST) + "/usb2";
    auto usb = [&](const std::string& port, const char* vid, const char* pid, const char* tty, int minor) {
        const std::string dev = hub2 + "/" + port;
        const std::string iface = dev + "/" + port + ":1.0";
        const std::string mm = "188:" + std::to_string(minor);
        return "P: " + dev + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nA: idVendor=" + vid +
               "\nA: idProduct=" + pid + "\nA: busnum=2\nA: devnum=" + std::to_string(minor + 2) + "\n\n" +
               "P: " + iface + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: DRIVER=usbserial\n"
               "A: bInterfaceClass=ff\nA: bInterfaceNumber=00\n\n" +
               "P: " + iface + "/tty/" + tty + "\nN: " + tty + "\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + tty +
               "\nE: MAJOR=188\nE: MINOR=" + std::to_string(minor) + "\nA: dev=" + mm + "\n\n";
    };
    {
        std::lock_guard<std::mutex> hold(impl->core->lock);
        for (const char* mm : {"188:0", "188:1", "4:64"})
            impl->core->devnums.insert(mm);
    }
    impl->core->add_from_string("P: " + hub2 +
                                "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
                                "A: idVendor=1d6b\nA: idProduct=0003\nA: bDeviceClass=09\nA: busnum=2\n"
                                "A: devnum=1\nA: speed=5000\n\n" +
                                usb("2-1", "1234", "0e52", "ttyUSB0", 0) + usb("2-2", "7a3c", "0e53", "ttyUSB1", 1) +
                                "P: /devices/platform/serial8250/tty/ttyS0\nN: ttyS0\nE: SUBSYSTEM=tty\n"
                                "E: DEVNAME=/dev/ttyS0\nE: MAJOR=4\nE: MINOR=64\nA: dev=4:64\n\n");
}

void SimBus::uevent(const std::string& syspath, const std::string& action)
{
    impl->core->uevent(syspath, action.c_str());
}

UMockdevTestbed* SimBus::testbed()
{
    return impl->core->testbed;
}

std::string SimBus::root_dir() const
{
    return impl->core->root;
}

} // namespace sim
