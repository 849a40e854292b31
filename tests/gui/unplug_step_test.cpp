// Unplug at every step: each procedure with the interface pulled out at its
// K-th exchange, for every K of a clean run of it, once while the host
// writes the command and once half-way through the reply.  Every run ends
// at the procedure's failure end or at "no interface", the port list
// follows, nothing stays open, and plugging the interface back in brings a
// working identification.
#include "procedures.h"

#include <cstdlib>

namespace {

using Phase = sim::Faults::UnplugPhase;

const uint64_t IMAGE_SEED = 7;

enum class Image { None, Any, Strict, Interface };

struct StepCase {
    const char* procedure;
    int addr = 0;     // where the user stands when it starts
    int target = -1;  // the address typed in
    Image image = Image::None;
};

const StepCase CASES[] = {
    {"identification"},
    // Nothing answers at 3 until its speed is reset.
    {"device identification", 0, 3},
    {"scan right", 2},
    // An empty address, then the speed reset at 3.
    {"scan left", 5},
    {"address change", 0, 5},
    {"device upgrade", 0, -1, Image::Any},
    {"self-upgrade", 0, -1, Image::Interface},
    // Downloads at 0, at 1 (in its loader) and at 3 (after the speed
    // reset), none at 2 ("Other Device"), then every empty address.
    {"Upgrade All", 0, -1, Image::Strict},
};

void PrintTo(const StepCase& c, std::ostream* os)
{
    *os << c.procedure;
}

std::string case_name(const testing::TestParamInfo<std::tuple<StepCase, Phase>>& info)
{
    std::string name = std::get<0>(info.param).procedure;
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name + (std::get<1>(info.param) == Phase::DuringWrite ? "_during_the_write" : "_during_the_read");
}

bool is_first_chunk(const sim::Exchange& x, unsigned char addr, unsigned char op)
{
    const std::string& c = x.command;
    return c.size() >= 3 && static_cast<unsigned char>(c[0]) == 0x0B && static_cast<unsigned char>(c[1]) == addr &&
           static_cast<unsigned char>(c[2]) == op;
}

// Every step, or (unless VORLENZ_UNPLUG_EVERY_STEP=1) for the Upgrade All
// walk the steps up to its second empty address: the 250 empty addresses
// after it are the same two steps each, and cutting at the K-th costs K
// exchanges.
std::size_t steps_to_cut(const std::string& procedure, const std::vector<sim::Exchange>& clean)
{
    const char* every = std::getenv("VORLENZ_UNPLUG_EVERY_STEP");
    if ((every && *every == '1') || procedure != "Upgrade All")
        return clean.size();
    for (std::size_t i = 0; i < clean.size(); ++i)
        if (is_first_chunk(clean[i], 6, 0x00))
            return i;
    return clean.size();
}

// The exchanges of a clean run that lead to a download's failure end, as
// [first, end): an unplug there ends with "Upgrade Failed"; anywhere else
// (a probe, an identification) at no failure end.  A single upgrade's run
// from its start, an Upgrade All device's from the probe's serial number
// request (a device whose serial number fails still gets its download: the
// description decides), each to its end download command's last exchange.
std::vector<std::pair<std::size_t, std::size_t>> downloads(const std::vector<sim::Exchange>& clean)
{
    auto next_transaction = [&](std::size_t i) {
        ++i;
        while (i < clean.size() && clean[i].command == std::string(1, 0x0C))
            ++i;
        return i;
    };
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t i = 0; i < clean.size(); ++i) {
        const std::string& c = clean[i].command;
        // The interface's own end download, a plain command.
        if (c == std::string(1, 0x0A)) {
            out.push_back({0, i + 1});
            continue;
        }
        if (c.size() != 3 || !is_first_chunk(clean[i], static_cast<unsigned char>(c[1]), 0x0A))
            continue;
        const unsigned char addr = static_cast<unsigned char>(c[1]);
        std::size_t first = 0;
        for (std::size_t j = i; j-- > 0;) {
            if (is_first_chunk(clean[j], addr, 0x02)) {
                first = j;
                break;
            }
        }
        out.push_back({first, next_transaction(i)});
    }
    return out;
}

class UnplugAtEveryStepTest : public ProcedureTest, public testing::WithParamInterface<std::tuple<StepCase, Phase>> {
protected:
    void SetUp() override
    {
        build_bus(IMAGE_SEED);
        open_window();
        take_baselines();
        // What stays open with the interface unplugged.
        sim::SimInterface iface = fw->interface();
        iface.unplug();
        ASSERT_TRUE(wait_for_ports({}));
        ASSERT_TRUE(run_until([&] { return iface.open_fds() == 0; }));
        fds_unplugged = count_open_fds();
        plug_back();
    }

    // The interface back as built, and the window where the case starts.
    void plug_back()
    {
        sim::SimInterface iface = fw->interface();
        if (iface.plugged()) {
            iface.unplug();
            ASSERT_TRUE(wait_for_ports({}));
        }
        restore_bus();
        iface.plug();
        ASSERT_TRUE(wait_for_ports({iface.node()}));
        ASSERT_TRUE(settle());
        bus_locked = false;
        {
            SCOPED_TRACE("plugged back in");
            expect_working_identification();
            expect_idle_window();
            expect_nothing_left();
        }
        const StepCase& c = std::get<0>(GetParam());
        if (c.addr != w->addr().get_value_as_int())
            select_address(c.addr);
    }

    void expect_memory_within_image(const sim::LoaderMemory& memory)
    {
        for (const auto& byte : memory.bytes) {
            bool inside = false;
            for (const FwSection& s : images->sections) {
                if (byte.first >= s.address && byte.first < s.address + s.data.size()) {
                    inside = true;
                    EXPECT_EQ(byte.second, static_cast<unsigned char>(s.data[byte.first - s.address]))
                        << "at " << byte.first;
                }
            }
            EXPECT_TRUE(inside) << "a loader holds a byte at " << byte.first << ", in no section";
        }
    }

    ProcedureRun choices() const
    {
        const StepCase& c = std::get<0>(GetParam());
        ProcedureRun r;
        r.target = c.target;
        if (c.image == Image::Any)
            r.image = images->device;
        else if (c.image == Image::Strict)
            r.image = images->device_strict;
        else if (c.image == Image::Interface)
            r.image = images->iface;
        return r;
    }

    int fds_unplugged = -1;
};

TEST_P(UnplugAtEveryStepTest, EachStepEndsAtItsFailureOrWithNoInterface)
{
    const StepCase& c = std::get<0>(GetParam());
    const Phase phase = std::get<1>(GetParam());
    const Procedure& p = procedure(c.procedure);
    sim::SimInterface iface = fw->interface();

    // The clean run: its exchanges are the steps to cut.
    ProcedureRun clean = choices();
    ASSERT_TRUE(run(p, clean));
    ASSERT_TRUE(clean.dialogs.empty()) << testing::PrintToString(clean.dialogs);
    const std::size_t steps = clean.transcript.size();
    ASSERT_GT(steps, 0u);
    // Each loader the image went to holds it, and nothing else.
    auto expect_image = [&](const sim::LoaderMemory& memory, const std::string& whose) {
        for (const FwSection& s : images->sections)
            EXPECT_EQ(memory.read(s.address, s.data.size()), std::optional<std::string>(s.data)) << whose;
        EXPECT_EQ(memory.size(), images->total()) << whose << " holds bytes of no section";
    };
    if (c.image == Image::Any)
        expect_image(fw->memory(0), "device 0");
    if (c.image == Image::Strict)
        for (unsigned char a : {0, 1, 3})
            expect_image(fw->memory(a), "device " + std::to_string(a));
    if (c.image == Image::Interface)
        expect_image(fw->interface_memory(), "the interface");
    const auto cuts = downloads(clean.transcript);
    const std::size_t to_cut = steps_to_cut(c.procedure, clean.transcript);

    for (std::size_t k = 0; k < to_cut; ++k) {
        SCOPED_TRACE("unplugged at exchange " + std::to_string(k) + " of " + std::to_string(steps) + ": " +
                     hex(clean.transcript[k].command));
        plug_back();
        sim::Faults faults;
        faults.unplug_at = static_cast<int>(k);
        faults.unplug_phase = phase;
        iface.set_faults(faults);

        ProcedureRun r = choices();
        r.procedure = p.name;
        iface.clear_transcript();
        ASSERT_TRUE(p.start(*this, r));
        drive(r);
        EXPECT_FALSE(iface.plugged()) << "the run ended before the unplug";
        EXPECT_TRUE(wait_for_ports({})) << "the port list keeps the interface";
        for (Gtk::MessageDialog* dialog : message_dialogs()) {
            r.dialogs.push_back(dialog_text(*dialog));
            answer(*dialog, Gtk::RESPONSE_OK);
        }
        bool failure_end = false;
        for (const auto& d : cuts)
            failure_end = failure_end || (k >= d.first && k < d.second);
        EXPECT_EQ(r.dialogs, failure_end ? std::vector<std::string>{"Upgrade Failed"} : std::vector<std::string>());

        // Whatever reached a loader before the cut is the image's, where
        // the image has it.
        for (unsigned char a = 0; a < 4; ++a)
            expect_memory_within_image(fw->memory(a));
        expect_memory_within_image(fw->interface_memory());

        // "No interface": the window as an identification leaves it.
        EXPECT_FALSE(w->have_device());
        EXPECT_EQ(w->port().get_active_text(), "");
        expect_idle_window();
        r.transcript = iface.transcript();
        expect_writes_within_sections(r);
        EXPECT_TRUE(message_dialogs().empty());
        EXPECT_TRUE(file_choosers().empty());
        EXPECT_TRUE(run_until([&] { return iface.open_fds() == 0; }, 20.0));
        EXPECT_TRUE(run_until([&] { return count_open_fds() == fds_unplugged; }, 20.0))
            << "descriptors open: " << count_open_fds() << ", unplugged before: " << fds_unplugged << "\n"
            << open_fds_listing();
        EXPECT_EQ(main_loop_watches(), watches_baseline) << "a watch is left in the main loop";
        if (HasFatalFailure())
            return;
    }
    plug_back();
}

INSTANTIATE_TEST_SUITE_P(Procedures, UnplugAtEveryStepTest,
                         testing::Combine(testing::ValuesIn(CASES),
                                          testing::Values(Phase::DuringWrite, Phase::DuringRead)),
                         case_name);

} // namespace
