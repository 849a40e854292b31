// The device upgrade when the interface goes away under it, at every exchange
// of the download, and when the device stops answering at any step.
#include "upgrade_util.h"

namespace {

using Faults = sim::Faults;

const std::vector<FwSection> IMAGE = {{0x4000, std::string(130, 'u')}};

class DeviceUpgradeUnplugTest : public UpgradeTest {
protected:
    void SetUp() override
    {
        fw.add_device(0);
        open_window();
        ASSERT_TRUE(settle());
    }

    void wait_for_ports(const Log& expected)
    {
        ASSERT_TRUE(run_until([&] { return entries(w->port()) == expected; }))
            << "ports: " << testing::PrintToString(entries(w->port()));
        ASSERT_TRUE(settle());
    }

    // The interface back, and a fresh device at address 0 identified.
    void replug()
    {
        if (!fw.interface().plugged()) {
            // One that answers, for the identification the plug starts.
            fw.add_device(0);
            fw.interface().plug();
            wait_for_ports({fw.interface().node()});
        }
        ASSERT_TRUE(w->have_device());
        put_device(0, model);
    }

    // The upgrade ended at its failure end with the interface gone: every
    // upgrade control back, the port released, the list without the port.
    void expect_failure_end(const Run& run, const Log& reference, int fds)
    {
        EXPECT_EQ(Log{"Upgrade Failed"}, run.dialogs);
        ASSERT_LE(run.download.size(), reference.size());
        EXPECT_EQ(Log(reference.begin(), reference.begin() + run.download.size()), run.download)
            << "what went out before the unplug";
        wait_for_ports({});
        for (Gtk::Widget* shown : std::vector<Gtk::Widget*>{&w->program_dev(), &w->program_self(), &w->program_all()})
            EXPECT_TRUE(shown->get_visible()) << G_OBJECT_TYPE_NAME(shown->gobj());
        EXPECT_FALSE(w->program_dev_progress().get_visible());
        EXPECT_FALSE(w->program_self_progress().get_visible());
        EXPECT_FALSE(w->program_all_progress().get_visible());
        EXPECT_TRUE(w->port().get_sensitive());
        EXPECT_TRUE(w->addr().get_sensitive());
        EXPECT_FALSE(w->addr_left().get_sensitive());
        EXPECT_TRUE(w->addr_right().get_sensitive());
        EXPECT_FALSE(w->programming_all());
        // The identification that followed found no interface.
        EXPECT_FALSE(w->have_device());
        EXPECT_EQ("No Device", w->cid_desc().get_text());
        EXPECT_EQ("No Device", w->desc().get_text());
        if (!run.progress.empty())
            expect_progress(run, 130, false);
        EXPECT_DOUBLE_EQ(w->total_length() / 130.0, w->program_dev_progress().get_fraction());
        EXPECT_TRUE(run_until([&] { return count_open_fds() <= fds; }))
            << count_open_fds() << " descriptors open, " << fds << " before";
        answer_dialogs();
        EXPECT_TRUE(message_dialogs().empty());
    }

    sim::DeviceModel model;
};

TEST_F(DeviceUpgradeUnplugTest, UnpluggedAtEveryExchange)
{
    // The exchanges of a whole download, counted once.
    put_device(0, model);
    Run clean = upgrade(IMAGE);
    ASSERT_TRUE(clean.dialogs.empty());
    std::vector<sim::Exchange> wire = fw.interface().transcript();
    std::size_t exchanges = 0;
    while (exchanges < wire.size() && wire[exchanges].command != std::string("\x0B\x00\x0A", 3))
        ++exchanges;
    ASSERT_LT(exchanges, wire.size());
    exchanges += 2; // end download and its poll
    ASSERT_EQ(20u, exchanges);

    for (std::size_t k = 0; k < exchanges; ++k)
        for (Faults::UnplugPhase phase : {Faults::UnplugPhase::DuringWrite, Faults::UnplugPhase::DuringRead}) {
            const bool writing = phase == Faults::UnplugPhase::DuringWrite;
            SCOPED_TRACE(hex(wire[k].command).substr(0, 24) + (writing ? " while written" : " while read"));
            replug();
            const int fds = count_open_fds();
            Faults faults;
            faults.unplug_at = static_cast<int>(k);
            faults.unplug_phase = phase;
            fw.interface().set_faults(faults);
            Run run = upgrade(IMAGE);
            fw.interface().set_faults(Faults());
            expect_failure_end(run, clean.download, fds);
        }
    replug();
    EXPECT_EQ("Vorlenz Device", w->desc().get_text());
    EXPECT_TRUE(w->program_self().get_sensitive());
    EXPECT_TRUE(w->frame().get_sensitive());
}

// A device that stops answering leaves the upgrade waiting, polled for ever;
// pulling the interface then ends it.
TEST_F(DeviceUpgradeUnplugTest, ADeviceThatFallsSilent)
{
    struct Step {
        const char* name;
        int command; // the device's command number within the download
    };
    const Step steps[] = {{"enter loader", 0}, {"identify", 1},     {"loader speed", 2},
                          {"begin download", 3}, {"set address", 4}, {"write data", 5},
                          {"more write data", 6}, {"final set address", 7}, {"end download", 8}};
    const Log reference = {"dev 00: 05", "dev 00: 00", "dev 00: 04 00", "07 00 00", "dev 00: 09",
                           "dev 00: 06 00 00 00 00 00 00 40 00", "dev 00: 08 " + hex(IMAGE[0].data.substr(0, 128)),
                           "dev 00: 08 75 75", "dev 00: 06 00 00 00 00 00 00 00 00", "dev 00: 0A"};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // The identification takes three commands before the download.
        model.silent_from = 3 + s.command;
        replug();
        const int fds = count_open_fds();
        fw.interface().clear_transcript();
        const std::string path = dir.write("silent.fw", {"Vorlenz Device"}, IMAGE);
        w->program_dev().clicked();
        ASSERT_EQ(1u, file_choosers().size());
        ASSERT_TRUE(choose_file(*file_choosers()[0], path));
        // Polled and polled: "not yet" every time.
        ASSERT_TRUE(run_until([&] {
            std::vector<sim::Exchange> x = fw.interface().transcript();
            if (x.size() < 4)
                return false;
            for (std::size_t i = x.size() - 3; i < x.size(); ++i)
                if (x[i].command != "\x0C" || x[i].reply != "\x01")
                    return false;
            return true;
        }));
        EXPECT_TRUE(w->program_dev_progress().get_visible());
        EXPECT_TRUE(message_dialogs().empty());

        fw.interface().unplug();
        ASSERT_TRUE(run_until([&] { return w->program_dev().get_visible() && port_idle(); }));
        Run run;
        run.download = log(fw);
        run.dialogs = dialog_texts();
        EXPECT_EQ(Log(reference.begin(), reference.begin() + (s.command < 3 ? s.command + 1 : s.command + 2)),
                  run.download);
        expect_failure_end(run, reference, fds);
    }
    model.silent_from = -1;
    replug();
    EXPECT_EQ("Vorlenz Device", w->desc().get_text());
}

} // namespace
