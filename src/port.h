// Command link to one bus interface over its serial port.
//
// A plain command exchange: DTR up, the command bytes, 20 ms, DTR down, then
// the reply is read in pieces of up to 64 bytes for as long as the interface
// holds DSR; RI found up when DSR drops means the command failed.  A child
// transaction carries a command to the bus device at an address through the
// interface's tunnel, as a series of plain exchanges.
//
// Every request ends in exactly one call of its callback, on the main loop's
// thread, with the port already closed; the call may come before the request
// returns.  A new request first ends whatever runs, whose callback then sees
// the failure verdict.
#ifndef VORLENZ_PORT_H
#define VORLENZ_PORT_H

#include <glibmm/main.h>
#include <sigc++/sigc++.h>

#include <string>

class Port {
public:
    typedef sigc::slot<void> SlotComplete;

    Port();
    virtual ~Port();

    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    void set_port(const std::string& new_port_name);

    void send_command(const char* cmd, unsigned int len, const SlotComplete& slot);
    void send_command(const unsigned char* cmd, unsigned int len, const SlotComplete& slot);
    void send_command(const std::string& cmd, const SlotComplete& slot);
    // The reply of the running or last exchange; throws std::runtime_error
    // "Failed" when it failed.
    std::string get_response();

    void send_child(unsigned char addr, const std::string& cmd, const SlotComplete& slot);
    void send_child(unsigned char addr, const char* cmd, unsigned int len, const SlotComplete& slot);
    void send_child(unsigned char addr, const unsigned char* cmd, unsigned int len,
                    const SlotComplete& slot);
    // The device's reply of the last transaction; throws "Failed" likewise.
    std::string get_child_response();

    // A request runs: its callback has not been called yet.
    bool busy() const;

private:
    // The descriptor of the open port, owned so that no path can leak it.
    class Fd {
    public:
        Fd() = default;
        ~Fd();
        Fd(const Fd&) = delete;
        Fd& operator=(const Fd&) = delete;
        int get() const { return fd; }
        bool valid() const { return fd >= 0; }
        void reset(int new_fd = -1);

    private:
        int fd = -1;
    };

    void open();
    void close();
    bool is_open() const;

    void send_command_2();
    bool send_command_3(Glib::IOCondition cond);
    void send_command_4();
    bool send_command_5(Glib::IOCondition cond);

    void send_child_2();
    void send_child_3();
    void send_child_4();
    void send_child_5();

    // Platform-neutral helpers of port.cpp.
    bool exchange_running() const;
    void end_exchange();
    void end_child_transaction();
    void end_child(bool success);
    bool tunnel_reply(std::string& reply);
    void exchange_done(bool ok);
    bool read_done(long count, bool read_ok);

    // Platform primitives of port_linux.cpp.
    bool purge();
    bool set_dtr(bool on);
    bool modem_status(bool& dsr, bool& ri);
    bool read_timed_out();

    SlotComplete child_complete;
    std::string child_response;
    std::string child_command;
    unsigned int child_idx;
    bool child_in_progress;
    sigc::connection conn;
    SlotComplete complete;
    std::string port_name;
    std::string response;
    std::string command;
    bool child_failed;
    unsigned int idx;
    bool failed;

    // An exchange that ended inside a callback of this link has its own
    // callback called by the loop further up (dispatch), and after a run of
    // them from the main loop.
    bool callback_pending;
    bool dispatching;
    sigc::connection pending_conn;
    void dispatch();
    bool run_pending();

    // Linux: the 10 ms bound of an empty read, beside the descriptor watch.
    sigc::connection timeout_conn;
    char buf[64];
    Fd fd;
};

#endif
