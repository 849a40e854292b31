// DeviceList on Linux: the interfaces' ttys found through libudev, and the
// udev monitor that tells of hot-plug, watched on the GLib main loop.
#include "device_list.h"

#include <glib.h>
#include <glibmm/main.h>
#include <libudev.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// The interface's USB ID, as sysfs writes idVendor and idProduct.
const char* const INTERFACE_VID = "7a3c";
const char* const INTERFACE_PID = "0e52";

struct UdevEnumerateUnref {
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
};
struct UdevDeviceUnref {
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
using EnumeratePtr = std::unique_ptr<udev_enumerate, UdevEnumerateUnref>;
using DevicePtr = std::unique_ptr<udev_device, UdevDeviceUnref>;

bool same_hex(const char* value, const char* id)
{
    return value && g_ascii_strcasecmp(value, id) == 0;
}

// The whole USB ID of the tty's own USB device, nothing else.  A device's
// parents belong to it and are not unreffed here.
bool match_dev(udev_device* tty)
{
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
    if (!usb)
        return false;
    return same_hex(udev_device_get_sysattr_value(usb, "idVendor"), INTERFACE_VID) &&
           same_hex(udev_device_get_sysattr_value(usb, "idProduct"), INTERFACE_PID);
}

// Every attached interface, syspath to device node.  Throws when the walk
// itself fails; a device that cannot be read, or has no node, is left out.
std::map<std::string, std::string> enumerate(udev* ctx)
{
    EnumeratePtr en(udev_enumerate_new(ctx));
    if (!en)
        throw std::runtime_error("udev_enumerate_new");
    if (udev_enumerate_add_match_subsystem(en.get(), "tty") < 0)
        throw std::runtime_error("udev_enumerate_add_match_subsystem");
    if (udev_enumerate_scan_devices(en.get()) < 0)
        throw std::runtime_error("udev_enumerate_scan_devices");

    std::map<std::string, std::string> found;
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en.get()))
    {
        // Gone since the scan, or unreadable: not an interface now.
        DevicePtr dev(udev_device_new_from_syspath(ctx, udev_list_entry_get_name(entry)));
        if (!dev || !match_dev(dev.get()))
            continue;
        const char* syspath = udev_device_get_syspath(dev.get());
        const char* node = udev_device_get_devnode(dev.get());
        if (syspath && node)
            found[syspath] = node;
    }
    return found;
}

// A tty that came or went, as one monitor message tells.
struct TtyChange {
    bool any = false;
    bool gone = false;
    std::string syspath;
};

// Takes one message off the monitor.
TtyChange take_device_change(udev_monitor* monitor)
{
    TtyChange change;
    DevicePtr dev(udev_monitor_receive_device(monitor));
    if (!dev)
        return change;
    const char* subsystem = udev_device_get_subsystem(dev.get());
    const char* action = udev_device_get_action(dev.get());
    const char* syspath = udev_device_get_syspath(dev.get());
    if (!subsystem || !action || std::strcmp(subsystem, "tty") != 0)
        return change;
    change.gone = std::strcmp(action, "remove") == 0;
    change.any = change.gone || std::strcmp(action, "add") == 0;
    if (syspath)
        change.syspath = syspath;
    return change;
}

// Events from udevd rather than the kernel: a tty is announced once its
// rules (access for the seat user) have been applied.
udev_monitor* open_monitor(udev* ctx)
{
    udev_monitor* monitor = udev_monitor_new_from_netlink(ctx, "udev");
    if (!monitor)
        return nullptr;
    if (udev_monitor_filter_add_match_subsystem_devtype(monitor, "tty", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor) < 0) {
        udev_monitor_unref(monitor);
        return nullptr;
    }
    return monitor;
}

} // namespace

DeviceList::DeviceList() : udev_ctx(udev_new()), monitor(nullptr)
{
    if (!udev_ctx)
        throw std::runtime_error("udev_new");

    // Listening starts before the first walk, so that a device that comes
    // during it is announced afterwards.  Without a monitor the list works,
    // it only does not follow hot-plug.
    monitor = open_monitor(udev_ctx);
    if (monitor) {
        monitor_conn = Glib::signal_io().connect(
            [this](Glib::IOCondition cond) {
                // A socket in error would wake the loop for ever: stop listening.
                if (!(cond & Glib::IO_IN))
                    return false;
                TtyChange change = take_device_change(monitor);
                if (!change.any)
                    return true;
                if (change.gone)
                    removed.insert(change.syspath);
                else
                    removed.erase(change.syspath);
                dev_event();
                return true;
            },
            udev_monitor_get_fd(monitor), Glib::IO_IN | Glib::IO_ERR | Glib::IO_HUP);
    } else {
        g_warning("no udev monitor: the list of bus interfaces will not follow hot-plug");
    }

    try {
        devices = enumerate(udev_ctx);
    } catch (...) {
        release();
        throw;
    }
}

DeviceList::~DeviceList()
{
    release();
}

void DeviceList::release()
{
    // The watch goes before the socket it watches.
    monitor_conn.disconnect();
    if (monitor)
        udev_monitor_unref(monitor);
    monitor = nullptr;
    if (udev_ctx)
        udev_unref(udev_ctx);
    udev_ctx = nullptr;
}

std::list<std::string> DeviceList::get_devices()
{
    std::list<std::string> ports;
    for (const auto& d : devices)
        ports.push_back(d.second);
    return ports;
}

void DeviceList::dev_event()
{
    std::map<std::string, std::string> new_devices;
    try {
        new_devices = enumerate(udev_ctx);
    } catch (const std::runtime_error&) {
        // The previous list stands; the next device change tries again.
        return;
    }
    // A removal is announced before the device's sysfs entries go, so the
    // walk may still find a tty whose remove event has come: it stays out
    // until an add event brings it back.
    for (const std::string& syspath : removed)
        new_devices.erase(syspath);
    devices.clear();
    devices.swap(new_devices);
    devices_changed.emit();
}
