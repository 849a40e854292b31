/*
 * Disturbs the simulated interface's link at random: it changes replies, fails them, sets piece
 * splits, moves DSR early or late, flickers RI, fails modem reads, shortens writes and goes
 * silent. Hostile installs a reply filter and a modem rule on the SimInterface. For each exchange,
 * State::answer seeds a Prng from the base seed and the exchange number, then decides which
 * disturbances happen at the given rates. It writes their line effects into Faults and a Plan and
 * counts them in figures. modem applies that Plan to each DSR and RI reading until the next
 * exchange replaces it, so the same seed and exchanges reproduce the same decisions.
 */
#include "hostile.h"

#include <mutex>

namespace sim {

uint64_t Prng::next()
{
    // Each call adds a fixed constant to state and scrambles the sum with xor-shifts and
    // multiplies, so a given seed always yields the same sequence.
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

unsigned Prng::below(unsigned n)
{
    // below(0) returns 0 instead of dividing by zero.
    return n ? static_cast<unsigned>(next() % n) : 0;
}

Bytes Prng::bytes(std::size_t n)
{
    Bytes out(n, '\0');
    for (char& c : out)
        c = static_cast<char>(next() & 0xFF);
    return out;
}

std::size_t Prng::length()
{
    // Per 100 draws: 10 give 0, 30 give 1 to 8, 25 give 9 to 64, 25 give 65 to 300, 9 give 301 to
    // 2000 and 1 gives 2001 to 6000.
    const unsigned k = below(100);
    if (k < 10)
        return 0;
    if (k < 40)
        return between(1, 8);
    if (k < 65)
        return between(9, 64);
    if (k < 90)
        return between(65, 300);
    if (k < 99)
        return between(301, 2000);
    return between(2001, 6000);
}

uint64_t Prng::mix(uint64_t seed, uint64_t n)
{
    // Folds n into the seed through two generators, so each exchange gets its own stream that
    // depends only on seed and n.
    return Prng(seed ^ Prng(n).next()).next();
}

HostileRates HostileRates::calm()
{
    return HostileRates().scaled_down(0);
}

HostileRates HostileRates::scaled_down(unsigned divisor) const
{
    HostileRates r = *this;
    for (unsigned* rate : {&r.reply, &r.fail, &r.pieces, &r.dsr_late, &r.dsr_early, &r.ri_flicker, &r.modem_fails,
                           &r.short_write, &r.silence})
        *rate = divisor ? *rate / divisor : 0;
    return r;
}

namespace {

Bytes two_bytes(unsigned v)
{
    return Bytes{static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}

unsigned char status(Prng& r)
{
    static const unsigned char usual[] = {0, 1, 2, 0xFF};
    const unsigned k = r.below(5);
    // Four draws in five pick one of 0, 1, 2 and 0xFF; the fifth picks any byte.
    return k < 4 ? usual[k] : static_cast<unsigned char>(r.below(256));
}

// An accepted count or a write count for `sent` bytes, or a reply that is
// not two bytes long.
Bytes count(unsigned sent, Prng& r)
{
    // Draws one of nine shapes: zero, a count up to sent, a count past sent, 0xFFFF, replies of 1,
    // 3 or 0 bytes, exactly sent, or any 16-bit value.
    switch (r.below(9)) {
    case 0:
        return two_bytes(0);
    case 1:
        return two_bytes(r.below(sent + 1));
    case 2:
        return two_bytes(sent + r.between(1, 300));
    case 3:
        return two_bytes(0xFFFF);
    case 4:
        return r.bytes(1);
    case 5:
        return r.bytes(3);
    case 6:
        return Bytes();
    case 7:
        return two_bytes(sent);
    default:
        return two_bytes(r.below(0x10000));
    }
}

Bytes lookalike(Prng& r);

// A poll reply; the device's own reply rides after status 0.
Bytes poll(const Bytes& answer, Prng& r)
{
    // Status 0 may carry noise, a count, a status byte or a lookalike. The other shapes are status
    // 1 with a few bytes, a higher status, no reply, the real answer with extra bytes, or plain
    // noise.
    switch (r.below(9)) {
    case 6:
        // A write count of any value, or no count at all.
        return Bytes(1, '\0') + count(128, r);
    case 7:
        return Bytes(1, '\0') + Bytes(1, static_cast<char>(status(r)));
    case 8:
        return Bytes(1, '\0') + lookalike(r);
    case 0:
        return Bytes(1, '\0') + r.bytes(r.length());
    case 1:
        return Bytes(1, '\1') + r.bytes(r.below(8));
    case 2:
        return Bytes(1, static_cast<char>(r.between(2, 255))) + r.bytes(r.below(4));
    case 3:
        return Bytes();
    case 4:
        return answer + r.bytes(r.between(1, 16));
    default:
        return r.bytes(r.length());
    }
}

// Replies that look like the real ones, so that a procedure goes further
// than the first wrong length.
Bytes lookalike(Prng& r)
{
    switch (r.below(4)) {
    case 0:
        return Bytes("BUS\0", 4) + r.bytes(r.below(4));
    case 1:
        return Bytes("DNLD") + r.bytes(2 + r.below(4));
    case 2:
        return Bytes("TMP1") + r.bytes(2 + r.below(4));
    default: {
        Bytes text = "Vorlenz Device";
        return text.substr(0, r.below(static_cast<unsigned>(text.size()) + 1)) + r.bytes(r.below(3));
    }
    }
}

Bytes other_reply(const Bytes& command, const Bytes& answer, Prng& r)
{
    // An empty command is treated as op 0xFF, so it falls through to the general mangling.
    const unsigned char op = command.empty() ? 0xFF : static_cast<unsigned char>(command[0]);
    if (command.size() == 1 && op == 0x0C)
        return poll(answer, r);
    // A tunnel chunk, or write data in a loader: either way a count.
    if ((op & 0xFC) == 0x08 && command.size() >= 2 && r.below(4) != 0)
        return count(static_cast<unsigned>(command.size() - 1), r);
    Bytes out = answer;
    // Otherwise the real answer is dropped, replaced, truncated, extended or bit-flipped, or it
    // becomes a status, a count or a lookalike.
    switch (r.below(8)) {
    case 0:
        return Bytes();
    case 1:
        return r.bytes(r.length());
    case 2:
        return out.substr(0, r.below(static_cast<unsigned>(out.size()) + 1));
    case 3:
        return out + r.bytes(r.length());
    case 4:
        if (!out.empty())
            out[r.below(static_cast<unsigned>(out.size()))] ^= static_cast<char>(1u << r.below(8));
        return out;
    case 5:
        return Bytes(1, static_cast<char>(status(r)));
    case 6:
        return count(128, r);
    default:
        return lookalike(r);
    }
}

// What the line does in one exchange beyond its reply.
struct Plan {
    // Holds DSR high on every reading and takes precedence over the other DSR effects.
    bool dsr_forever = false;
    int dsr_drop_at = -1; // from this reading on DSR reads low
    unsigned dsr_hold = 0; // readings DSR stays up past the reply
    int ri_from = -1;      // readings [ri_from, ri_to) show RI
    int ri_to = -1;
};

} // namespace

struct Hostile::State {
    mutable std::mutex mutex;
    uint64_t seed;
    HostileRates rates;
    HostileFigures figures;
    Plan plan;

    // One exchange's reply and line; `faults` for the interface.
    Reply answer(const Bytes& command, const Reply& answered, Faults& faults)
    {
        std::lock_guard<std::mutex> hold(mutex);
        // The stream depends only on seed and the exchange number, so replaying the same exchanges
        // repeats every choice.
        Prng r(Prng::mix(seed, figures.exchanges++));
        Reply out = answered;
        // The previous exchange's plan is discarded, so modem effects last one exchange.
        plan = Plan();
        // This exchange's line; nothing of the last one stays.
        faults.pieces.clear();
        faults.piece_gap_ms = 0;
        faults.modem_read_fails = false;
        faults.short_write = 0;
        // Every draw happens in the same order whatever is chosen.
        const bool reply = r.per_mille(rates.reply);
        const bool fail = r.per_mille(rates.fail);
        const bool pieces = r.per_mille(rates.pieces);
        const bool late = r.per_mille(rates.dsr_late);
        const bool early = r.per_mille(rates.dsr_early);
        const bool flicker = r.per_mille(rates.ri_flicker);
        const bool modem = r.per_mille(rates.modem_fails);
        const bool short_write = r.per_mille(rates.short_write);
        const bool silence = r.per_mille(rates.silence);
        // Details come from a generator seeded by one further draw, so the number of draws a
        // detail uses cannot shift the nine decisions.
        Prng detail(r.next());
        if (reply) {
            out.bytes = other_reply(command, answered.bytes, detail);
            ++figures.replies;
        }
        if (fail) {
            out.fail = true;
            ++figures.fails;
        }
        if (pieces) {
            // Between 1 and 6 piece values, each below 71, plus a gap below 26 ms.
            const unsigned n = detail.between(1, 6);
            for (unsigned i = 0; i < n; ++i)
                faults.pieces.push_back(detail.below(71));
            faults.piece_gap_ms = detail.below(26);
            ++figures.pieces;
        }
        if (late) {
            plan.dsr_hold = detail.between(1, 20);
            ++figures.dsr_late;
        }
        if (early) {
            // DSR drops from one of the first four readings on.
            plan.dsr_drop_at = static_cast<int>(detail.below(4));
            ++figures.dsr_early;
        }
        if (flicker) {
            // RI shows for a window starting at one of readings 0 to 5.
            plan.ri_from = static_cast<int>(detail.below(6));
            plan.ri_to = plan.ri_from + static_cast<int>(detail.between(1, 4));
            ++figures.ri_flicker;
        }
        if (modem) {
            faults.modem_read_fails = true;
            ++figures.modem_fails;
        }
        if (short_write) {
            // Taken from the next command on: this one is already in.
            faults.short_write = detail.between(1, 8);
            ++figures.short_writes;
        }
        if (silence) {
            plan.dsr_forever = true;
            // Half the time silence also empties the reply.
            if (detail.below(2))
                out.bytes.clear();
            ++figures.silences;
        }
        return out;
    }

    void modem(unsigned reading, bool& dsr, bool& ri)
    {
        std::lock_guard<std::mutex> hold(mutex);
        const int n = static_cast<int>(reading);
        // Precedence is dsr_forever first, then the early drop, then the hold. RI is only ever
        // forced on, and the default window of -1 to -1 matches no reading.
        if (plan.dsr_forever) {
            dsr = true;
        } else if (plan.dsr_drop_at >= 0 && n >= plan.dsr_drop_at) {
            dsr = false;
        } else if (!dsr && plan.dsr_hold > 0) {
            --plan.dsr_hold;
            dsr = true;
        }
        if (n >= plan.ri_from && n < plan.ri_to)
            ri = true;
    }
};

Hostile::Hostile(SimInterface iface_, uint64_t seed, const HostileRates& rates)
    : state(std::make_shared<State>()), iface(iface_)
{
    state->seed = seed;
    state->rates = rates;
    std::weak_ptr<State> weak = state;
    // The interface outlives this object: its rules hold the state weakly.
    iface.set_reply_filter([weak](const Bytes& command, const Reply& answered, Faults& faults) {
        std::shared_ptr<State> s = weak.lock();
        // With the state gone, the reply passes through unchanged.
        return s ? s->answer(command, answered, faults) : answered;
    });
    iface.set_modem_rule([weak](unsigned reading, bool& dsr, bool& ri) {
        if (std::shared_ptr<State> s = weak.lock())
            s->modem(reading, dsr, ri);
    });
}

Hostile::~Hostile()
{
    // Clears both rules and the faults, so the link stops being disturbed once this object goes.
    iface.set_reply_filter(SimInterface::ReplyFilter());
    iface.set_modem_rule(SimInterface::ModemRule());
    iface.set_faults(Faults());
}

void Hostile::set_rates(const HostileRates& rates)
{
    std::lock_guard<std::mutex> hold(state->mutex);
    state->rates = rates;
}

uint64_t Hostile::seed() const
{
    // seed is set only in the constructor, so it is read without the lock.
    return state->seed;
}

HostileFigures Hostile::figures() const
{
    std::lock_guard<std::mutex> hold(state->mutex);
    return state->figures;
}

bool Hostile::silent() const
{
    std::lock_guard<std::mutex> hold(state->mutex);
    // True while the current exchange's plan holds DSR up; the next exchange resets it.
    return state->plan.dsr_forever;
}

} // namespace sim
