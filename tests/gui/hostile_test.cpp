// The window's procedures one after another, as a user picks them, against
// an interface that misbehaves at random (sim/hostile.h), one run per seed.
// Whatever the interface does, every procedure reaches one of its ends with
// the window as that end leaves it, and nothing is left open.
//
//   VORLENZ_HOSTILE_SEEDS       seeds, "1,2,9" or "100-131" (default: CI's set)
//   VORLENZ_HOSTILE_EXCHANGES   exchanges per seed (default: a short run)
//   VORLENZ_HOSTILE_VERBOSE     1: a line per procedure
//
// Each seed prints one "hostile-figures" line; scripts/hostile adds them up.
#include "procedures.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

// CI's seeds.  Every seed that ever found a fault joins them: 2015 left
// the address row with no device at its address, within its first hundred
// exchanges.
const uint64_t CI_SEEDS[] = {1, 2, 3, 4, 2015};
const unsigned long CI_EXCHANGES = 600;

// Turns of the main loop without an exchange before the user unplugs a
// silent interface: far more than the longest reply in pieces takes.
const unsigned PATIENCE = 200;
// Exchanges of one procedure before the user gives up on it: an Upgrade All
// walk over a hostile bus takes about a thousand.
const unsigned long GIVE_UP = 4000;

// How often a user picks each procedure (the Upgrade All walk is long and
// mostly the same empty addresses).
unsigned weight(const std::string& name)
{
    if (name == "Upgrade All")
        return 1;
    if (name == "scan right" || name == "scan left")
        return 2;
    if (name == "device upgrade" || name == "self-upgrade")
        return 5;
    return 4;
}

std::vector<uint64_t> seeds()
{
    std::vector<uint64_t> out;
    const char* env = std::getenv("VORLENZ_HOSTILE_SEEDS");
    if (!env || !*env)
        return std::vector<uint64_t>(std::begin(CI_SEEDS), std::end(CI_SEEDS));
    std::stringstream list(env);
    std::string item;
    while (std::getline(list, item, ',')) {
        const std::size_t dash = item.find('-');
        const uint64_t first = std::strtoull(item.substr(0, dash).c_str(), nullptr, 0);
        const uint64_t last = dash == std::string::npos ? first : std::strtoull(item.c_str() + dash + 1, nullptr, 0);
        for (uint64_t s = first; s <= last; ++s)
            out.push_back(s);
    }
    return out;
}

unsigned long exchanges_per_seed()
{
    const char* env = std::getenv("VORLENZ_HOSTILE_EXCHANGES");
    return env && *env ? std::strtoul(env, nullptr, 0) : CI_EXCHANGES;
}

bool verbose()
{
    const char* env = std::getenv("VORLENZ_HOSTILE_VERBOSE");
    return env && *env == '1';
}

int failed_parts()
{
    const testing::TestResult* result = testing::UnitTest::GetInstance()->current_test_info()->result();
    int n = 0;
    for (int i = 0; i < result->total_part_count(); ++i)
        n += result->GetTestPartResult(i).failed();
    return n;
}

// How a run ended, for the figures.
std::string end_of(const ProcedureRun& r)
{
    std::string end = r.dialogs.empty() ? "done" : r.dialogs[0];
    if (r.replugged)
        end += " (unplugged)";
    if (r.interjected)
        end += " (interjected)";
    return end;
}

class HostileBusTest : public ProcedureTest, public testing::WithParamInterface<uint64_t> {
protected:
    const Procedure& pick()
    {
        unsigned total = 0;
        for (const Procedure& p : procedures())
            total += weight(p.name);
        unsigned k = user.below(total);
        for (const Procedure& p : procedures()) {
            if (k < weight(p.name))
                return p;
            k -= weight(p.name);
        }
        return procedures().front();
    }
};

TEST_P(HostileBusTest, EveryProcedureReachesOneOfItsEnds)
{
    const uint64_t seed = GetParam();
    const unsigned long budget = exchanges_per_seed();
    std::printf("hostile seed %llu: %lu exchanges\n", static_cast<unsigned long long>(seed), budget);
    std::fflush(stdout);
    build_bus(seed);
    open_window();
    take_baselines();
    user = sim::Prng(sim::Prng::mix(seed, 0x75736572));
    sim::Hostile hostile(fw->interface(), seed);
    exchange_count = [&] { return hostile.figures().exchanges; };
    patience = PATIENCE;
    max_exchanges = GIVE_UP;

    std::map<std::string, std::map<std::string, unsigned>> ends;
    unsigned long ended = 0;
    unsigned long unavailable = 0;
    unsigned long power_cycles = 0;
    unsigned long unplugged = 0;
    int findings = 0;
    std::string finding;
    unsigned index = 0;
    while (hostile.figures().exchanges < budget) {
        const Procedure& p = pick();
        // Now and then the bus is as built again: devices moved by an
        // address change come back, loaders left running end.
        if (++index % 16 == 0)
            restore_bus();
        // Some runs go over a calm bus, some over a slightly and some over
        // a fully hostile one, so that every end of every procedure comes up.
        const unsigned level = user.below(10);
        hostile.set_rates(level < 2 ? sim::HostileRates::calm()
                                    : level < 5 ? sim::HostileRates().scaled_down(4) : sim::HostileRates());
        ProcedureRun r;
        // Now and then the user does other things while it runs.
        if (user.below(10) < 3)
            r.interjections = user.between(1, 3);
        const int before = failed_parts();
        const unsigned long from = hostile.figures().exchanges;
        if (!run(p, r)) {
            ++unavailable;
            continue;
        }
        ++ended;
        unplugged += r.replugged;
        ++ends[p.name][end_of(r)];
        if (verbose())
            std::printf("  %u %s: %s, %lu exchanges\n", index, p.name.c_str(), end_of(r).c_str(),
                        hostile.figures().exchanges - from);
        // An interface left in its own loader answers nothing the window
        // knows: the user power-cycles it.
        if (fw->interface_in_loader()) {
            ++power_cycles;
            ProcedureRun cycle;
            cycle.procedure = "power cycle";
            replug(&cycle);
            drive(cycle);
            expect_idle_window();
            expect_nothing_left();
        }
        if (failed_parts() > before) {
            findings = failed_parts() - before;
            finding = "procedure " + std::to_string(index) + " (" + p.name + ", " + end_of(r) + ")";
            ADD_FAILURE() << "seed " << seed << ": " << finding;
            break;
        }
    }
    const sim::HostileFigures f = hostile.figures();
    std::ostringstream out;
    out << "hostile-figures seed=" << seed << " exchanges=" << f.exchanges << " procedures=" << ended
        << " unavailable=" << unavailable << " unplugged=" << unplugged << " power_cycles=" << power_cycles
        << " findings=" << findings << " replies=" << f.replies << " fails=" << f.fails << " pieces=" << f.pieces
        << " dsr_late=" << f.dsr_late << " dsr_early=" << f.dsr_early << " ri_flicker=" << f.ri_flicker
        << " modem_fails=" << f.modem_fails << " short_writes=" << f.short_writes << " silences=" << f.silences;
    for (const auto& p : ends)
        for (const auto& e : p.second)
            out << " |" << p.first << ": " << e.first << "=" << e.second;
    if (!finding.empty())
        out << " |finding: " << finding;
    std::printf("%s\n", out.str().c_str());
    std::fflush(stdout);
}

std::string seed_name(const testing::TestParamInfo<uint64_t>& info)
{
    return "seed_" + std::to_string(info.param);
}

INSTANTIATE_TEST_SUITE_P(Seeds, HostileBusTest, testing::ValuesIn(seeds()), seed_name);

} // namespace
