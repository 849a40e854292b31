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

struct StepCase {
    const char* procedure;
    int addr = 0;     // where the user stands when it starts
    int target = -1;  // the address typed in
    bool fitting_image = false;
};

const StepCase CASES[] = {
    {"identification"},
    // Nothing answers at 3 until its speed is reset.
    {"device identification", 0, 3},
    {"scan right", 2},
    // An empty address, then the speed reset at 3.
    {"scan left", 5},
    {"device upgrade", 0, -1, true},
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

// The exchanges of a clean run that belong to its download: an unplug
// there ends at the failure end ("Upgrade Failed"); later (the success
// end's identification) at the success end.  [0, 0) for no download.
std::pair<std::size_t, std::size_t> download_exchanges(const std::string& procedure,
                                                       const std::vector<sim::Exchange>& clean)
{
    if (procedure == "device upgrade") {
        for (std::size_t i = 0; i < clean.size(); ++i) {
            if (!is_first_chunk(clean[i], 0, 0x0A))
                continue;
            // The end download's chunk and polls, up to the next transaction.
            std::size_t end = i + 1;
            while (end < clean.size() && clean[end].command[0] == 0x0C)
                ++end;
            return {0, end};
        }
    }
    return {0, 0};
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

    ProcedureRun choices() const
    {
        const StepCase& c = std::get<0>(GetParam());
        ProcedureRun r;
        r.target = c.target;
        if (c.fitting_image)
            r.image = images->device;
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
    if (c.fitting_image) {
        sim::LoaderMemory memory = fw->memory(0);
        for (const FwSection& s : images->sections)
            EXPECT_EQ(memory.read(s.address, s.data.size()), std::optional<std::string>(s.data));
    }
    const std::pair<std::size_t, std::size_t> download = download_exchanges(c.procedure, clean.transcript);

    for (std::size_t k = 0; k < steps; ++k) {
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
            dialog->response(Gtk::RESPONSE_OK);
        }
        const bool failure_end = k >= download.first && k < download.second;
        EXPECT_EQ(r.dialogs, failure_end ? std::vector<std::string>{"Upgrade Failed"} : std::vector<std::string>());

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
                         testing::Combine(testing::ValuesIn(CASES), testing::Values(Phase::DuringWrite, Phase::DuringRead)),
                         case_name);

} // namespace
