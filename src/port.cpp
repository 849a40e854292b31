// The request contract of Port: installing a request, ending what runs,
// calling back, the outcome getters and the child tunnel.  No system calls.
#include "port.h"

#include <cstring>
#include <stdexcept>

namespace {

// Tunnel chunk headers: 0x08 plus these flags.
const unsigned char CHUNK = 0x08;
const unsigned char CHUNK_FIRST = 0x02;
const unsigned char CHUNK_LAST = 0x01;
const unsigned int CHUNK_MAX = 127;
const char TUNNEL_POLL = 0x0C;

enum PollStatus { POLL_DONE = 0, POLL_NOT_YET = 1 };

// Exchanges ending at once, one inside the other's callback, that run
// before the main loop gets its turn.
const unsigned int RUN_AT_ONCE = 32;

} // namespace

Port::Port()
    : child_idx(0), child_in_progress(false), child_failed(false), idx(0), failed(false),
      callback_pending(false), dispatching(false), buf()
{
}

Port::~Port()
{
    // Silent: no callback runs, the watches go before the descriptor.
    pending_conn.disconnect();
    close();
}

void Port::set_port(const std::string& new_port_name)
{
    port_name = new_port_name;
}

void Port::send_command(const char* cmd, unsigned int len, const SlotComplete& slot)
{
    send_command(len ? std::string(cmd, len) : std::string(), slot);
}

void Port::send_command(const unsigned char* cmd, unsigned int len, const SlotComplete& slot)
{
    send_command(reinterpret_cast<const char*>(cmd), len, slot);
}

void Port::send_command(const std::string& cmd, const SlotComplete& slot)
{
    // An ended exchange's callback may issue a request of its own, which is
    // ended in turn: look again until nothing runs.
    while (exchange_running())
        end_exchange();

    complete = slot;
    response.clear();
    failed = false;
    command = cmd;
    idx = 0;

    if (command.empty()) {
        exchange_done(true);
        return;
    }
    try {
        open();
    } catch (...) {
        exchange_done(false);
        return;
    }
    if (!purge() || !set_dtr(true)) {
        exchange_done(false);
        return;
    }
    send_command_2();
}

std::string Port::get_response()
{
    if (failed)
        throw std::runtime_error("Failed");
    return response;
}

bool Port::busy() const
{
    return child_in_progress || exchange_running();
}

bool Port::exchange_running() const
{
    return is_open() || callback_pending;
}

// Ends the running exchange from outside: its callback runs once, now, and
// sees the failure verdict.
void Port::end_exchange()
{
    close();
    pending_conn.disconnect();
    callback_pending = false;
    failed = true;
    SlotComplete slot = complete;
    slot();
}

// The exchange is over: the port is closed before its callback runs.
void Port::exchange_done(bool ok)
{
    if (!ok)
        failed = true;
    close();
    if (dispatching) {
        // Inside a callback of this link: the loop in dispatch() calls it.
        callback_pending = true;
        return;
    }
    dispatch();
}

// Calls the callback of the exchange that has just ended, then, in a loop,
// those of the exchanges that end at once inside it.  A long run of them
// goes on from the main loop, below the window's redraws, so that it neither
// deepens the stack nor keeps the window from showing its progress.
void Port::dispatch()
{
    dispatching = true;
    unsigned int run = 0;
    do {
        callback_pending = false;
        // The callback may install the next request over `complete`.
        SlotComplete slot = complete;
        slot();
    } while (callback_pending && ++run < RUN_AT_ONCE);
    dispatching = false;
    if (callback_pending)
        pending_conn = Glib::signal_idle().connect(sigc::mem_fun(*this, &Port::run_pending),
                                                   Glib::PRIORITY_DEFAULT_IDLE);
}

bool Port::run_pending()
{
    pending_conn = sigc::connection(); // this source ends with our false
    dispatch();
    return false;
}

// After each read: appends what came and samples the modem lines.  Returns
// true when the interface still holds DSR and the reply goes on.
bool Port::read_done(long count, bool read_ok)
{
    if (!read_ok) {
        exchange_done(false);
        return false;
    }
    if (count > 0)
        response.append(buf, static_cast<std::size_t>(count));
    bool dsr = false;
    bool ri = false;
    if (!modem_status(dsr, ri)) {
        exchange_done(false);
        return false;
    }
    if (dsr)
        return true;
    exchange_done(!ri);
    return false;
}

void Port::send_child(unsigned char addr, const char* cmd, unsigned int len, const SlotComplete& slot)
{
    send_child(addr, len ? std::string(cmd, len) : std::string(), slot);
}

void Port::send_child(unsigned char addr, const unsigned char* cmd, unsigned int len,
                      const SlotComplete& slot)
{
    send_child(addr, reinterpret_cast<const char*>(cmd), len, slot);
}

void Port::send_child(unsigned char addr, const std::string& cmd, const SlotComplete& slot)
{
    for (;;) {
        if (child_in_progress)
            end_child_transaction();
        else if (exchange_running())
            end_exchange();
        else
            break;
    }

    child_command.assign(1, static_cast<char>(addr));
    child_command += cmd;
    child_in_progress = true;
    child_response.clear();
    child_complete = slot;
    child_failed = false;
    child_idx = 0;
    send_child_2();
}

std::string Port::get_child_response()
{
    if (child_failed)
        throw std::runtime_error("Failed");
    return child_response;
}

// Ends the running transaction without its chunk's or poll's own step.
void Port::end_child_transaction()
{
    close();
    pending_conn.disconnect();
    callback_pending = false;
    failed = true;
    end_child(false);
}

void Port::end_child(bool success)
{
    child_in_progress = false;
    if (!success)
        child_failed = true;
    SlotComplete slot = child_complete;
    slot();
}

// The reply of the tunnel's own exchange; false when it failed, which ends
// the transaction.
bool Port::tunnel_reply(std::string& reply)
{
    try {
        reply = get_response();
        return true;
    } catch (...) {
        end_child(false);
        return false;
    }
}

void Port::send_child_2()
{
    unsigned int rest = static_cast<unsigned int>(child_command.size()) - child_idx;
    unsigned char header = CHUNK;
    if (child_idx == 0)
        header |= CHUNK_FIRST;
    unsigned int n = CHUNK_MAX;
    if (rest <= CHUNK_MAX) {
        n = rest;
        header |= CHUNK_LAST;
    }
    unsigned char chunk[256];
    chunk[0] = header;
    std::memcpy(chunk + 1, child_command.data() + child_idx, n);
    send_command(chunk, n + 1, sigc::mem_fun(*this, &Port::send_child_3));
}

void Port::send_child_3()
{
    std::string reply;
    if (!tunnel_reply(reply))
        return;
    if (reply.size() != 2) {
        end_child(false);
        return;
    }
    // The count is trusted as it comes: a short one sends the rest again, one
    // past the end goes on to polling.
    child_idx += static_cast<unsigned char>(reply[0]) * 256u + static_cast<unsigned char>(reply[1]);
    if (child_idx < child_command.size())
        send_child_2();
    else
        send_child_4();
}

void Port::send_child_4()
{
    send_command(&TUNNEL_POLL, 1, sigc::mem_fun(*this, &Port::send_child_5));
}

void Port::send_child_5()
{
    std::string reply;
    if (!tunnel_reply(reply))
        return;
    if (reply.empty()) {
        end_child(false);
        return;
    }
    // Data that comes with any status belongs to the reply.
    child_response.append(reply, 1, std::string::npos);
    switch (static_cast<unsigned char>(reply[0])) {
    case POLL_DONE:
        end_child(true);
        break;
    case POLL_NOT_YET:
        send_child_4();
        break;
    default:
        end_child(false);
        break;
    }
}
