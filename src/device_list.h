// The attached bus interfaces, by serial port name, and notice of hot-plug.
#ifndef VORLENZ_DEVICE_LIST_H
#define VORLENZ_DEVICE_LIST_H

#include <sigc++/sigc++.h>

#include <list>
#include <map>
#include <set>
#include <string>

struct udev;
struct udev_monitor;

class DeviceList {
public:
    // Makes the first enumeration; throws std::runtime_error when it cannot.
    DeviceList();
    virtual ~DeviceList();

    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;

    // The port name of every attached interface, in the order of their keys.
    std::list<std::string> get_devices();

private:
    // Key (the device's unique path) to port name, ordered byte-wise.
    std::map<std::string, std::string> devices;

public:
    // Raised after every successful re-enumeration that a device change started.
    sigc::signal<void> devices_changed;

private:
    void dev_event();

    // Linux: the udev context and the monitor watched on the main loop (null
    // when udev offers none; the list then does not follow hot-plug).
    struct udev* udev_ctx;
    struct udev_monitor* monitor;
    sigc::connection monitor_conn;
    // Syspaths of the ttys whose last event was a remove: sysfs can still
    // hold one when its event is read, so every walk leaves these out.
    std::set<std::string> removed;
    void release();
};

#endif
