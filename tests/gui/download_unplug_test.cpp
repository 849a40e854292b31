// A download whose interface is pulled out while another interface stays
// attached: the selector moves to the other one and the window identifies
// it, and nothing of the download may reach it or a device behind it.
//
// Each case pulls the interface out at one step of one download and lets
// the window meet the two halves of an unplug in one order: the line's end
// first (the exchange fails; the remove events are read later), or the
// remove events first (read while the exchange is still in flight on a
// line whose end the window has not seen yet).
#include "upgrade_util.h"

#include <memory>

namespace {

using sim::Bytes;
using Parts = sim::Faults::UnplugParts;
using Phase = sim::Faults::UnplugPhase;

enum class Download { Device, UpgradeAll, Self };
// The pause is the 100 ms after begin download.
enum class Step { Pause, SetAddress, WriteData, FinalSetAddress, EndDownload };
enum class Order { LineFirst, EventsFirst };

struct UnplugCase {
    Download download;
    Step step;
    Order order;
    bool other = true; // another interface stays attached
};

std::string name_of(Download d)
{
    switch (d) {
    case Download::Device:
        return "DeviceUpgrade";
    case Download::UpgradeAll:
        return "UpgradeAll";
    case Download::Self:
        return "SelfUpgrade";
    }
    return "";
}

std::string name_of(Step s)
{
    switch (s) {
    case Step::Pause:
        return "Pause";
    case Step::SetAddress:
        return "SetAddress";
    case Step::WriteData:
        return "WriteData";
    case Step::FinalSetAddress:
        return "FinalSetAddress";
    case Step::EndDownload:
        return "EndDownload";
    }
    return "";
}

std::string name_of(const UnplugCase& c)
{
    return name_of(c.download) + "_" + name_of(c.step) + "_" +
           (c.order == Order::LineFirst ? "LineFirst" : "EventsFirst") + (c.other ? "" : "_NoOtherInterface");
}

void PrintTo(const UnplugCase& c, std::ostream* os)
{
    *os << name_of(c);
}

std::vector<UnplugCase> cases()
{
    std::vector<UnplugCase> out;
    for (Download d : {Download::Device, Download::UpgradeAll, Download::Self})
        for (Step s : {Step::Pause, Step::SetAddress, Step::WriteData, Step::FinalSetAddress, Step::EndDownload})
            for (Order o : {Order::LineFirst, Order::EventsFirst})
                out.push_back(UnplugCase{d, s, o});
    // With nothing else attached the selector empties: every request fails
    // at once, and the retries are where that shows.
    for (Download d : {Download::Device, Download::UpgradeAll})
        for (Order o : {Order::LineFirst, Order::EventsFirst})
            out.push_back(UnplugCase{d, Step::WriteData, o, false});
    return out;
}

// One section: two write data commands (128 and 2 bytes), so that the
// first one's retry would have a whole chunk to carry.
const std::vector<FwSection> IMAGE = {{0x4000, std::string(130, 'u')}};
const unsigned char ADDRESS = 0; // of the device upgraded, on either bus

const Bytes BEGIN_DOWNLOAD = bytes({0x09});
const Bytes SET_ADDRESS = bytes({0x06}) + fw_be64(IMAGE[0].address);
const Bytes WRITE_DATA = bytes({0x08}) + IMAGE[0].data.substr(0, 128);
const Bytes FINAL_SET_ADDRESS = bytes({0x06, 0, 0, 0, 0, 0, 0, 0, 0});
const Bytes END_DOWNLOAD = bytes({0x0A});

// The first exchange that carries `command` on the wire: the command itself
// to the interface's own loader, or the first tunnel chunk of it.
Bytes first_exchange(Download d, const Bytes& command)
{
    if (d == Download::Self)
        return command;
    const Bytes child = Bytes(1, static_cast<char>(ADDRESS)) + command;
    const bool last = child.size() <= 127;
    return Bytes(1, static_cast<char>(0x08 | 0x02 | (last ? 0x01 : 0x00))) + child.substr(0, 127);
}

// Accepts the exchange `later` exchanges after the first one whose command
// is `command` (0: that one); asked once per exchange, in order.
std::function<bool(const Bytes&)> exchange_after(const Bytes& command, unsigned later)
{
    auto seen = std::make_shared<long>(-1);
    return [=](const Bytes& c) {
        if (*seen >= 0)
            ++*seen;
        else if (c == command)
            *seen = 0;
        return *seen == static_cast<long>(later);
    };
}

// Where the case cuts: its step's exchange, or for the pause the exchange
// that brings the begin download reply (the tunnel's poll after the chunk).
std::function<bool(const Bytes&)> cut_of(const UnplugCase& c)
{
    switch (c.step) {
    case Step::Pause:
        return exchange_after(first_exchange(c.download, BEGIN_DOWNLOAD), c.download == Download::Self ? 0 : 1);
    case Step::SetAddress:
        return exchange_after(first_exchange(c.download, SET_ADDRESS), 0);
    case Step::WriteData:
        return exchange_after(first_exchange(c.download, WRITE_DATA), 0);
    case Step::FinalSetAddress:
        return exchange_after(first_exchange(c.download, FINAL_SET_ADDRESS), 0);
    case Step::EndDownload:
        return exchange_after(first_exchange(c.download, END_DOWNLOAD), 0);
    }
    return nullptr;
}

const char* const OTHER_DESCRIPTION = "Other Interface";
const char* const OTHER_SERIAL = "VBI-000002";
const char* const OTHER_DEVICE_SERIAL = "VD-000100";

class DownloadUnplugTest : public UpgradeTest, public testing::WithParamInterface<UnplugCase> {
protected:
    void SetUp() override
    {
        const UnplugCase& c = GetParam();
        fw.add_device(ADDRESS);
        if (c.other) {
            // Listed after the first interface: the window starts on that one.
            other = &add_interface("1-2", "ttyACM1");
            sim::InterfaceModel model;
            model.description = Bytes(OTHER_DESCRIPTION);
            model.serial = Bytes(OTHER_SERIAL);
            other->set_interface(model);
            // In its loader: any load command that reached it would be stored.
            sim::DeviceModel device;
            device.in_loader = true;
            device.serial = Bytes(OTHER_DEVICE_SERIAL);
            other->add_device(ADDRESS, device);
        }
        open_window();
        ASSERT_TRUE(settle());
        ASSERT_EQ(w->port().get_active_text(), fw.interface().node());
        ASSERT_EQ(w->desc().get_text(), "Vorlenz Device");
        fw.interface().clear_transcript();
        if (other)
            other->interface().clear_transcript();
    }

    // The user confirms the image in the chooser of the case's download.
    void start(const UnplugCase& c)
    {
        Gtk::Button& button = c.download == Download::Device       ? w->program_dev()
                              : c.download == Download::UpgradeAll ? w->program_all()
                                                                   : w->program_self();
        const std::string path =
            dir.write("image.fw", {c.download == Download::Self ? "Vorlenz Bus Interface" : "Vorlenz Device"}, IMAGE);
        ASSERT_TRUE(button.is_sensitive());
        button.clicked();
        ASSERT_EQ(1u, file_choosers().size());
        ASSERT_TRUE(choose_file(*file_choosers()[0], path));
    }

    std::vector<std::string> ports_left() const
    {
        if (other)
            return {other->interface().node()};
        return {};
    }

    sim::BusFirmware* other = nullptr;
};

TEST_P(DownloadUnplugTest, StopsWithItsInterface)
{
    const UnplugCase& c = GetParam();
    sim::SimInterface gone = fw.interface();
    const bool line_first = c.order == Order::LineFirst;
    sim::Faults faults;
    faults.unplug_on = cut_of(c);
    faults.unplug_phase = c.step == Step::Pause ? Phase::AfterReply : Phase::DuringRead;
    faults.unplug_parts = line_first ? Parts::LineOnly : Parts::EventsOnly;
    gone.set_faults(faults);

    start(c);
    // Over, whichever end it took (a download that went on elsewhere ends too).
    auto ended = [&] {
        return !w->program_dev_progress().get_visible() && !w->program_self_progress().get_visible() &&
               !w->program_all_progress().get_visible() && port_idle();
    };
    if (line_first) {
        ASSERT_TRUE(run_until([&] { return !gone.plugged() && ended(); }));
        // The download ended on the dead line alone: nothing announced yet.
        std::vector<std::string> both = {gone.node()};
        for (const std::string& node : ports_left())
            both.push_back(node);
        EXPECT_EQ(entries(w->port()), both);
        EXPECT_EQ(w->port().get_active_text(), gone.node());
        EXPECT_EQ(dialog_texts(), Log{"Upgrade Failed"});
        gone.announce_removal();
        gone.remove_entries();
    } else {
        ASSERT_TRUE(run_until([&] { return entries(w->port()) == ports_left() && ended(); }));
        // The window moved on while the line was still there.
        EXPECT_TRUE(gone.plugged());
        gone.hang_up();
        gone.remove_entries();
    }
    ASSERT_TRUE(run_until([&] { return entries(w->port()) == ports_left() && port_idle(); }));
    EXPECT_EQ(dialog_texts(), Log{"Upgrade Failed"});
    answer_dialogs();
    ASSERT_TRUE(settle());
    EXPECT_TRUE(message_dialogs().empty());

    // What went to the interface pulled out: the download up to the cut,
    // and after it only the set address that follows the pause, sent before
    // the window has read the events and never answered.
    const std::vector<sim::Exchange> sent = gone.transcript();
    std::function<bool(const Bytes&)> cut = cut_of(c);
    std::size_t at = 0;
    while (at < sent.size() && !cut(sent[at].command))
        ++at;
    ASSERT_LT(at, sent.size()) << "the download never reached its step";
    const bool held_after_pause = c.step == Step::Pause && !line_first;
    ASSERT_EQ(sent.size() - at - 1, held_after_pause ? 1u : 0u) << testing::PrintToString(log(fw));
    if (held_after_pause) {
        EXPECT_BYTES(first_exchange(c.download, SET_ADDRESS), sent.back().command);
    }

    // The other interface saw its identification, and nothing else.
    if (other) {
        EXPECT_EQ(log(*other), (Log{"00", "01", "02", "dev 00: 00", "dev 00: 01", "dev 00: 02"}));
        EXPECT_EQ(other->memory(ADDRESS).size(), 0u) << "the other bus's device stored bytes";
        EXPECT_EQ(other->interface_memory().size(), 0u) << "the other interface's loader stored bytes";
        EXPECT_TRUE(other->in_loader(ADDRESS));
        EXPECT_FALSE(other->interface_in_loader());
    }

    // The failure end, and the identification of what is left after it.
    for (Gtk::Widget* shown : std::vector<Gtk::Widget*>{&w->program_dev(), &w->program_self(), &w->program_all()})
        EXPECT_TRUE(shown->get_visible()) << G_OBJECT_TYPE_NAME(shown->gobj());
    EXPECT_FALSE(w->program_dev_progress().get_visible());
    EXPECT_FALSE(w->program_self_progress().get_visible());
    EXPECT_FALSE(w->program_all_progress().get_visible());
    EXPECT_FALSE(w->programming_all());
    EXPECT_TRUE(w->port().get_sensitive());
    EXPECT_TRUE(w->addr().get_sensitive());
    EXPECT_EQ(w->addr().get_value_as_int(), 0);
    EXPECT_FALSE(w->addr_left().get_sensitive());
    EXPECT_TRUE(w->addr_right().get_sensitive());
    if (other) {
        EXPECT_EQ(w->port().get_active_text(), other->interface().node());
        EXPECT_TRUE(w->have_device());
        EXPECT_TRUE(w->is_bus());
        EXPECT_EQ(w->cid_desc().get_text(), OTHER_DESCRIPTION);
        EXPECT_EQ(w->cid_serial().get_text(), OTHER_SERIAL);
        EXPECT_TRUE(w->program_self().get_sensitive());
        EXPECT_TRUE(w->frame().get_sensitive());
        EXPECT_TRUE(w->program_all().get_sensitive());
        EXPECT_TRUE(w->have_child());
        EXPECT_TRUE(w->in_download_mode());
        EXPECT_EQ(w->desc().get_text(), "Vorlenz Device");
        EXPECT_EQ(w->serial().get_text(), OTHER_DEVICE_SERIAL);
        EXPECT_TRUE(w->change_addr().get_sensitive());
        EXPECT_TRUE(w->program_dev().get_sensitive());
    } else {
        EXPECT_EQ(w->port().get_active_text(), "");
        EXPECT_FALSE(w->have_device());
        EXPECT_EQ(w->cid_desc().get_text(), "No Device");
        EXPECT_EQ(w->cid_serial().get_text(), "No Device");
        EXPECT_FALSE(w->program_self().get_sensitive());
        EXPECT_FALSE(w->frame().get_sensitive());
        EXPECT_FALSE(w->have_child());
        EXPECT_EQ(w->desc().get_text(), "No Device");
    }
    // Retries only while the window still takes the line for its own: a
    // write data exchange that failed on the dead line is retried there
    // (each retry fails at once), one that an identification of whatever
    // is left ended is not.
    const bool retried = c.download != Download::Self && c.step == Step::WriteData && line_first;
    EXPECT_EQ(w->retry_count(), retried ? 4u : 0u);

    EXPECT_TRUE(run_until([&] { return gone.open_fds() == 0; }));
    if (other) {
        EXPECT_TRUE(run_until([&] { return other->interface().open_fds() == 0; }));
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, DownloadUnplugTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<UnplugCase>& info) { return name_of(info.param); });

} // namespace
