// A hostile bus interface, driven by a seed.  On top of whatever firmware
// the interface runs (the bus models of bus_firmware.h), any exchange may
// get other reply bytes of any length, the tunnel's counts and poll replies
// of any shape, RI at the end or at any status reading, DSR dropped with
// bytes still unread, held late, or held for ever with nothing sent (only an
// unplug ends that), a reply in pieces, a failing status reading, short
// writes.
//
// What happens to exchange number n depends on the seed and n alone, so a
// run is repeatable as far as the host's own timing allows.
#ifndef VORLENZ_SIM_HOSTILE_H
#define VORLENZ_SIM_HOSTILE_H

#include "sim_bus.h"

#include <cstdint>
#include <memory>
#include <string>

namespace sim {

// splitmix64: small, and the same sequence everywhere.
class Prng {
public:
    explicit Prng(uint64_t seed) : state(seed) {}
    uint64_t next();
    // 0 .. n - 1; 0 for n = 0.
    unsigned below(unsigned n);
    // lo .. hi
    unsigned between(unsigned lo, unsigned hi) { return lo + below(hi - lo + 1); }
    bool per_mille(unsigned p) { return below(1000) < p; }
    Bytes bytes(std::size_t n);
    // A reply length: mostly short, often past one 64-byte read, now and
    // then some thousands of bytes.
    std::size_t length();

    // A seed for item `n` of a run seeded with `seed`.
    static uint64_t mix(uint64_t seed, uint64_t n);

private:
    uint64_t state;
};

// How often each misbehaviour comes, per thousand exchanges.
struct HostileRates {
    // None at all, or every rate divided by `divisor`.
    static HostileRates calm();
    HostileRates scaled_down(unsigned divisor) const;

    unsigned reply = 200;       // other reply bytes
    unsigned fail = 30;         // RI up when DSR drops
    unsigned pieces = 80;       // the reply in pieces, DSR held between
    unsigned dsr_late = 40;     // DSR held a few readings past the reply
    unsigned dsr_early = 40;    // DSR dropped with bytes still unread
    unsigned ri_flicker = 40;   // RI up for a few readings mid-reply
    unsigned modem_fails = 10;  // the status reading fails
    unsigned short_write = 30;  // the host's writes taken a few bytes at a time
    unsigned silence = 2;       // DSR held for ever (nothing sent, or after the reply)
};

// What the interface did while hostile.
struct HostileFigures {
    unsigned long exchanges = 0;
    unsigned long replies = 0;
    unsigned long fails = 0;
    unsigned long pieces = 0;
    unsigned long dsr_late = 0;
    unsigned long dsr_early = 0;
    unsigned long ri_flicker = 0;
    unsigned long modem_fails = 0;
    unsigned long short_writes = 0;
    unsigned long silences = 0;
};

class Hostile {
public:
    // From the next exchange on; the interface's firmware stays underneath.
    Hostile(SimInterface iface, uint64_t seed, const HostileRates& rates = HostileRates());
    // The interface behaves again.
    ~Hostile();
    Hostile(const Hostile&) = delete;
    Hostile& operator=(const Hostile&) = delete;

    // From the next exchange on.
    void set_rates(const HostileRates& rates);

    uint64_t seed() const;
    HostileFigures figures() const;
    // The running exchange holds DSR for ever.
    bool silent() const;

    struct State;

private:
    std::shared_ptr<State> state;
    SimInterface iface;
};

} // namespace sim

#endif
