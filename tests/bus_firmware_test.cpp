// The simulated bus firmware itself, where a window test could not tell a
// fault of the simulator from one of the window.
#include "bus_firmware.h"
#include "link_util.h"
#include "test_util.h"

namespace {

class BusFirmwareTest : public LinkTest {
protected:
    sim::BusFirmware fw{iface};

    // One child command to `addr`; whether it succeeded.
    bool child(unsigned char addr, const std::string& cmd)
    {
        Outcome out;
        port.send_child(addr, cmd, record(port, Kind::Child, out));
        EXPECT_TRUE(run_until([&] { return out.calls == 1; }));
        return out.ok;
    }
};

// A device the interface talks to at another speed hears nothing, also not
// the command whose refused chunk the tunnel still takes whole.
TEST_F(BusFirmwareTest, ADeviceAtAnotherSpeedDoesNotActOnACommand)
{
    fw.add_device(5);
    fw.set_speed(5, 3);
    EXPECT_FALSE(child(5, std::string(1, '\x05')));
    EXPECT_FALSE(fw.in_loader(5));
    fw.set_speed(5, 0);
    EXPECT_TRUE(child(5, std::string(1, '\x05')));
    EXPECT_TRUE(fw.in_loader(5));
}

// A command the device fails is taken once: the loader's numbering of set
// address commands counts it once.
TEST_F(BusFirmwareTest, AFailedCommandIsTakenOnce)
{
    sim::DeviceModel model;
    model.in_loader = true;
    std::vector<unsigned> seen;
    model.loader.address_status = [&seen](unsigned n, uint64_t) -> sim::Answer {
        seen.push_back(n);
        if (n == 0)
            return std::nullopt;
        return sim::status_reply(0);
    };
    fw.add_device(5, model);
    std::string set_address = bytes({0x06, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_FALSE(child(5, set_address));
    EXPECT_TRUE(child(5, set_address));
    EXPECT_EQ((std::vector<unsigned>{0, 1}), seen);
}

} // namespace
