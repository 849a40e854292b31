// The interface's line: the host's opens, modem-line ioctls and writes as
// umockdev's worker thread hands them over, the command framed by DTR, the
// reply written into the PTY, DSR and RI.  Reads are the real PTY's.
#include "sim_internal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>

namespace sim {

namespace {

using Guard = std::unique_lock<std::recursive_mutex>;
using ImplPtr = std::shared_ptr<SimInterface::Impl>;

const char CLIENT_KEY[] = "vorlenz-sim-client";

// Lives on umockdev's client object: its end is the host's close.
struct ClientTag {
    std::weak_ptr<SimInterface::Impl> owner;
    unsigned long id;
};

void client_gone(gpointer data)
{
    ClientTag* tag = static_cast<ClientTag*>(data);
    if (ImplPtr impl = tag->owner.lock()) {
        Guard hold(*impl->lock);
        auto c = impl->clients.find(tag->id);
        if (c != impl->clients.end()) {
            if (c->second.counted)
                impl->note(Event::Close);
            impl->clients.erase(c);
        }
        // A host closing with DTR up drops it (HUPCL): its command is lost.
        if (impl->dtr && impl->dtr_owner == tag->id) {
            impl->dtr = false;
            impl->collecting = false;
        }
    }
    delete tag;
}

unsigned long client_id(UMockdevIoctlClient* client)
{
    ClientTag* tag = static_cast<ClientTag*>(g_object_get_data(G_OBJECT(client), CLIENT_KEY));
    return tag ? tag->id : 0;
}

ImplPtr from(gpointer data)
{
    return *static_cast<ImplPtr*>(data);
}

void drop_ref(gpointer data, GClosure*)
{
    delete static_cast<ImplPtr*>(data);
}

// The int an ioctl's argument points to; null for a null pointer.
UMockdevIoctlData* resolve_int(UMockdevIoctlClient* client)
{
    GError* err = nullptr;
    UMockdevIoctlData* d =
        umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(int), &err);
    if (err) {
        g_clear_error(&err);
        if (d)
            g_object_unref(d);
        return nullptr;
    }
    return d;
}

// The real PTY answers: the host process runs the ioctl itself.  On
// success execute() hands back a stale errno.
void forward(UMockdevIoctlClient* client)
{
    GError* err = nullptr;
    int e = 0;
    int r = umockdev_ioctl_client_execute(client, &e, &err);
    if (err) {
        g_clear_error(&err);
        r = -1;
        e = EIO;
    }
    umockdev_ioctl_client_complete(client, r, r < 0 ? e : 0);
}

bool client_dead(SimInterface::Impl& s, UMockdevIoctlClient* client)
{
    auto c = s.clients.find(client_id(client));
    return !s.plugged || c == s.clients.end() || c->second.generation != s.generation;
}

void on_connected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data)
{
    ImplPtr impl = from(data);
    Guard hold(*impl->lock);
    if (!impl->worker)
        impl->worker = g_main_context_ref_thread_default();
    const unsigned long id = impl->next_client++;
    // A connection while unplugged is what umockdev leaves of an open()
    // that failed for want of the node.
    impl->clients[id] = SimInterface::Impl::Client{impl->generation, impl->plugged};
    g_object_set_data_full(G_OBJECT(client), CLIENT_KEY, new ClientTag{impl, id}, client_gone);
    if (impl->plugged) {
        impl->note(Event::Open);
        // A new user of the port: what is left of an earlier reply stops.
        impl->cancel_reply();
    }
}

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data)
{
    ImplPtr impl = from(data);
    SimInterface::Impl& s = *impl;
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    Guard hold(*s.lock);
    if (client_dead(s, client)) {
        // A hung-up tty answers every ioctl with EIO.
        hold.unlock();
        umockdev_ioctl_client_complete(client, -1, EIO);
        return TRUE;
    }
    switch (request) {
    case TIOCMGET: {
        s.note(Event::ModemRead);
        if (s.faults.modem_read_fails && s.after_fall) {
            hold.unlock();
            umockdev_ioctl_client_complete(client, -1, EIO);
            return TRUE;
        }
        UMockdevIoctlData* d = resolve_int(client);
        if (!d) {
            hold.unlock();
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return TRUE;
        }
        // The host has read: room for more of a long reply.
        s.flush_outgoing();
        int bits = TIOCM_CTS | TIOCM_CAR;
        if (s.dtr)
            bits |= TIOCM_DTR;
        if (s.rts)
            bits |= TIOCM_RTS;
        bool dsr = s.dsr();
        bool ri = s.ri;
        if (s.modem_rule && s.after_fall) {
            const SimInterface::ModemRule rule = s.modem_rule;
            rule(s.modem_reads++, dsr, ri);
        }
        if (ri)
            bits |= TIOCM_RI;
        if (dsr)
            bits |= TIOCM_DSR;
        *reinterpret_cast<int*>(d->data) = bits; // goes back to the host on complete
        g_object_unref(d);
        umockdev_ioctl_client_complete(client, 0, 0);
        if (s.hangup_after_modem_read || (s.unplug_after_reply && s.after_fall && !dsr)) {
            s.hangup_after_modem_read = false;
            s.unplug_after_reply = false;
            s.unplug_parts_now();
        }
        return TRUE;
    }
    case TIOCMBIS:
    case TIOCMBIC:
    case TIOCMSET: {
        UMockdevIoctlData* d = resolve_int(client);
        if (!d) {
            hold.unlock();
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return TRUE;
        }
        const int v = *reinterpret_cast<const int*>(d->data);
        g_object_unref(d);
        bool new_dtr = s.dtr;
        bool new_rts = s.rts;
        if (request == TIOCMSET) {
            new_dtr = (v & TIOCM_DTR) != 0;
            new_rts = (v & TIOCM_RTS) != 0;
        } else {
            if (v & TIOCM_DTR)
                new_dtr = request == TIOCMBIS;
            if (v & TIOCM_RTS)
                new_rts = request == TIOCMBIS;
        }
        s.rts = new_rts;
        const unsigned long id = client_id(client);
        // DTR raised by a descriptor other than the one that left it up
        // (closed, its close not reported yet) starts a new command too.
        if (new_dtr && (!s.dtr || (request != TIOCMBIC && (v & TIOCM_DTR) && s.dtr_owner != id)))
            s.dtr_rise(id);
        else if (!new_dtr && s.dtr)
            s.dtr_fall(); // the reply is on its way before the host's call returns
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    case TIOCEXCL:
    case TIOCNXCL: {
        // A flag of the tty, not of the descriptor: set through the device's
        // own tty descriptor, which spares the host a round trip.
        long r = raw_ioctl(s.peer, request, nullptr);
        const int e = r < 0 ? errno : 0;
        hold.unlock();
        umockdev_ioctl_client_complete(client, r < 0 ? -1 : 0, e);
        return TRUE;
    }
    default:
        // TCGETS, FIONREAD and the rest: the tty's own.
        hold.unlock();
        forward(client);
        return TRUE;
    }
}

gboolean on_write(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data)
{
    ImplPtr impl = from(data);
    SimInterface::Impl& s = *impl;
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client); // the bytes, data_len of them
    Guard hold(*s.lock);
    if (client_dead(s, client)) {
        hold.unlock();
        umockdev_ioctl_client_complete(client, -1, EIO);
        return TRUE;
    }
    if (s.collecting && s.faults.unplug_at >= 0 &&
        s.exchange_number == static_cast<unsigned>(s.faults.unplug_at) &&
        s.faults.unplug_phase == Faults::UnplugPhase::DuringWrite) {
        s.faults.unplug_at = -1;
        s.parts_due = s.faults.unplug_parts;
        s.unplug_parts_now();
        // Only the events: the line still takes the bytes.
        if (!s.plugged) {
            hold.unlock();
            umockdev_ioctl_client_complete(client, -1, EIO);
            return TRUE;
        }
    }
    std::size_t n = arg->data_len > 0 ? static_cast<std::size_t>(arg->data_len) : 0;
    if (s.faults.short_write > 0 && n > s.faults.short_write)
        n = s.faults.short_write;
    const Bytes taken(reinterpret_cast<const char*>(arg->data), n);
    s.note(Event::Write, taken);
    if (s.collecting && s.dtr && n > 0) {
        const int64_t t = now_us();
        s.pending.command += taken;
        ++s.pending.write_calls;
        if (!s.pending.t_first_write)
            s.pending.t_first_write = t;
        s.pending.t_last_write = t;
    }
    hold.unlock();
    umockdev_ioctl_client_complete(client, static_cast<long>(n), 0);
    return TRUE;
}

gboolean piece_due(gpointer data)
{
    ImplPtr impl = static_cast<std::weak_ptr<SimInterface::Impl>*>(data)->lock();
    if (!impl)
        return G_SOURCE_REMOVE;
    Guard hold(*impl->lock);
    // Cancelled while this callback waited for the lock.
    if (impl->piece_timer != g_main_current_source())
        return G_SOURCE_REMOVE;
    g_source_unref(impl->piece_timer);
    impl->piece_timer = nullptr;
    impl->next_piece();
    return G_SOURCE_REMOVE;
}

void drop_weak(gpointer data)
{
    delete static_cast<std::weak_ptr<SimInterface::Impl>*>(data);
}

} // namespace

// ---------------------------------------------------------------- the line

void SimInterface::Impl::connect_handler()
{
    handler = umockdev_ioctl_base_new();
    auto connect = [this](const char* signal, GCallback cb) {
        signal_ids.push_back(g_signal_connect_data(handler, signal, cb, new ImplPtr(shared_from_this()), drop_ref,
                                                   GConnectFlags(0)));
    };
    connect("client-connected", G_CALLBACK(on_connected));
    connect("handle-ioctl", G_CALLBACK(on_ioctl));
    connect("handle-write", G_CALLBACK(on_write));
}

void SimInterface::Impl::note(Event::Kind kind, const Bytes& bytes)
{
    events.push_back(Event{kind, now_us(), bytes});
}

void SimInterface::Impl::dtr_rise(unsigned long owner)
{
    note(Event::DtrUp);
    cancel_reply();
    dtr = true;
    dtr_owner = owner;
    ri = false;
    after_fall = false;
    unplug_after_reply = false;
    // Whatever reached the device end before the command is not part of it.
    drain_master(false);
    pending = Exchange();
    pending.t_dtr_up = now_us();
    collecting = true;
    exchange_number = exchanges_since_faults++;
}

void SimInterface::Impl::dtr_fall()
{
    note(Event::DtrDown);
    dtr = false;
    after_fall = true;
    if (!collecting)
        return;
    collecting = false;
    // Bytes the host wrote past the preload (writev, stdio) are in the PTY.
    drain_master(true);
    pending.t_dtr_down = now_us();
    const std::size_t index = transcript.size();
    transcript.push_back(pending);
    reply_exchange = static_cast<int>(index);
    modem_reads = 0;
    Reply r;
    if (!faults.silent) {
        // A rule may replace the firmware, itself included, while it runs.
        const ReplyRule whole = rule;
        r = whole ? whole(pending.command) : normal_firmware(pending.command, index);
    }
    if (reply_filter) {
        const ReplyFilter filter = reply_filter;
        r = filter(pending.command, r, faults);
    }
    if (!faults.silent && hold_due()) {
        held = r;
        holding = true;
        return;
    }
    ri = r.fail;
    transcript[index].ri = r.fail;
    if (unplug_due()) {
        parts_due = faults.unplug_parts;
        if (faults.unplug_phase == Faults::UnplugPhase::DuringRead) {
            send(r.bytes.substr(0, r.bytes.size() / 2));
            if (parts_due == Faults::UnplugParts::EventsOnly)
                unplug_parts_now(); // the rest never comes
            else
                hangup_after_modem_read = true;
            return;
        }
        unplug_after_reply = true;
    }
    if (!faults.silent)
        start_reply(r.bytes);
}

bool SimInterface::Impl::unplug_due()
{
    if (faults.unplug_phase == Faults::UnplugPhase::DuringWrite)
        return false;
    bool due = false;
    if (faults.unplug_on) {
        const std::function<bool(const Bytes&)> accepts = faults.unplug_on;
        due = accepts(pending.command);
    } else {
        due = faults.unplug_at >= 0 && exchange_number == static_cast<unsigned>(faults.unplug_at);
    }
    if (due) {
        faults.unplug_at = -1;
        faults.unplug_on = nullptr;
    }
    return due;
}

bool SimInterface::Impl::hold_due()
{
    if (!faults.hold_on)
        return false;
    const std::function<bool(const Bytes&)> accepts = faults.hold_on;
    return accepts(pending.command);
}

void SimInterface::Impl::release_held()
{
    if (!holding)
        return;
    holding = false;
    ri = held.fail;
    if (reply_exchange >= 0)
        transcript[reply_exchange].ri = held.fail;
    start_reply(held.bytes);
}

void SimInterface::Impl::start_reply(const Bytes& reply)
{
    std::vector<Bytes> parts;
    std::size_t at = 0;
    for (std::size_t size : faults.pieces) {
        const std::size_t n = std::min(size, reply.size() - at);
        parts.push_back(reply.substr(at, n));
        at += n;
    }
    if (parts.empty() || at < reply.size())
        parts.push_back(reply.substr(at));
    piece_gap_ms = faults.piece_gap_ms;
    pieces.assign(parts.begin() + 1, parts.end());
    send(parts.front());
    if (!pieces.empty())
        arm_piece_timer();
}

// On the worker's context: nothing waits, the host reads meanwhile.
void SimInterface::Impl::arm_piece_timer()
{
    if (!worker)
        return;
    piece_timer = g_timeout_source_new(piece_gap_ms);
    g_source_set_callback(piece_timer, piece_due, new std::weak_ptr<Impl>(shared_from_this()), drop_weak);
    g_source_attach(piece_timer, worker);
}

void SimInterface::Impl::next_piece()
{
    if (pieces.empty())
        return;
    Bytes piece = std::move(pieces.front());
    pieces.pop_front();
    send(piece);
    if (!pieces.empty())
        arm_piece_timer();
}

void SimInterface::Impl::send(const Bytes& bytes)
{
    outgoing += bytes;
    flush_outgoing();
}

// The PTY takes what it has room for; the rest goes at the host's next
// modem status reading, after it has read some.
void SimInterface::Impl::flush_outgoing()
{
    while (!outgoing.empty() && master >= 0) {
        long n = raw_write(master, outgoing.data(), outgoing.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (reply_exchange >= 0)
            transcript[reply_exchange].reply.append(outgoing, 0, static_cast<std::size_t>(n));
        outgoing.erase(0, static_cast<std::size_t>(n));
    }
    if (outgoing.empty() && pieces.empty() && !hangup_after_modem_read && reply_exchange >= 0 &&
        !transcript[reply_exchange].t_reply_end)
        transcript[reply_exchange].t_reply_end = now_us();
}

void SimInterface::Impl::cancel_reply()
{
    if (piece_timer) {
        g_source_destroy(piece_timer);
        g_source_unref(piece_timer);
        piece_timer = nullptr;
    }
    pieces.clear();
    outgoing.clear();
    reply_exchange = -1;
    holding = false;
    held = Reply();
}

bool SimInterface::Impl::dsr()
{
    return faults.silent || faults.dsr_forever || holding || !outgoing.empty() || !pieces.empty() ||
           hangup_after_modem_read || unread_by_host() > 0;
}

int SimInterface::Impl::unread_by_host()
{
    if (peer < 0)
        return 0;
    // A poll of the tty moves what the PTY holds into the line discipline,
    // so the count that follows has every byte written so far.
    pollfd p = {peer, POLLIN, 0};
    timespec zero = {0, 0};
    syscall(SYS_ppoll, &p, 1, &zero, nullptr, 0);
    int n = 0;
    if (raw_ioctl(peer, FIONREAD, &n) < 0)
        return 0;
    return n;
}

void SimInterface::Impl::drain_master(bool into_command)
{
    if (master < 0)
        return;
    char buf[512];
    for (;;) {
        long n = raw_read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (into_command)
            pending.command.append(buf, static_cast<std::size_t>(n));
    }
}

// ---------------------------------------------------------------- SimInterface

SimInterface::SimInterface(std::shared_ptr<Impl> i) : impl(std::move(i)) {}

const std::string& SimInterface::node() const
{
    return impl->node;
}

const std::string& SimInterface::syspath() const
{
    return impl->tty_syspath;
}

const std::string& SimInterface::usb_syspath() const
{
    return impl->usb_syspath;
}

void SimInterface::set_command_rule(ReplyRule rule)
{
    Guard hold(*impl->lock);
    impl->command_rule = std::move(rule);
}

void SimInterface::set_rule(ReplyRule rule)
{
    Guard hold(*impl->lock);
    impl->rule = std::move(rule);
}

void SimInterface::clear_rule()
{
    Guard hold(*impl->lock);
    impl->rule = ReplyRule();
}

void SimInterface::set_chunk_rule(ChunkRule rule)
{
    Guard hold(*impl->lock);
    impl->chunk_rule = std::move(rule);
}

void SimInterface::set_reply_filter(ReplyFilter filter)
{
    Guard hold(*impl->lock);
    impl->reply_filter = std::move(filter);
}

void SimInterface::set_modem_rule(ModemRule rule)
{
    Guard hold(*impl->lock);
    impl->modem_rule = std::move(rule);
}

void SimInterface::set_faults(const Faults& faults)
{
    Guard hold(*impl->lock);
    impl->faults = faults;
    impl->exchanges_since_faults = 0;
}

bool SimInterface::holding() const
{
    Guard hold(*impl->lock);
    return impl->holding;
}

void SimInterface::release()
{
    Guard hold(*impl->lock);
    impl->release_held();
}

void SimInterface::go_silent()
{
    Guard hold(*impl->lock);
    impl->faults.silent = true;
}

std::vector<Exchange> SimInterface::transcript() const
{
    Guard hold(*impl->lock);
    return impl->transcript;
}

std::vector<Event> SimInterface::events() const
{
    Guard hold(*impl->lock);
    return impl->events;
}

void SimInterface::clear_transcript()
{
    Guard hold(*impl->lock);
    impl->transcript.clear();
    impl->children.clear();
    impl->events.clear();
    impl->tunnel.record = -1;
    impl->reply_exchange = -1;
}

bool SimInterface::dtr() const
{
    Guard hold(*impl->lock);
    return impl->dtr;
}

unsigned SimInterface::open_fds() const
{
    Guard hold(*impl->lock);
    unsigned n = 0;
    for (const auto& c : impl->clients)
        n += c.second.counted;
    return n;
}

bool SimInterface::plugged() const
{
    Guard hold(*impl->lock);
    return impl->plugged;
}

void SimInterface::unplug()
{
    Guard hold(*impl->lock);
    impl->do_unplug();
}

void SimInterface::plug()
{
    Guard hold(*impl->lock);
    impl->do_plug();
}

} // namespace sim
