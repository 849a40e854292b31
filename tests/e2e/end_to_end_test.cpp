// The real program, end to end: started under vorlenz-sim on a display and
// a session bus of its own and driven as a user drives it, through the
// accessibility bus (run-e2e, drive.py); afterwards the simulator's dump
// (every exchange, what every loader stored) is checked.  Screenshots are
// left in build/<kind>/tests/e2e/<case>/.
#include "bus_firmware.h"
#include "fw_image.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string exe_dir()
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return ".";
    std::string path(self, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/'));
}

std::string source_dir()
{
    std::string here(__FILE__);
    return here.substr(0, here.rfind('/'));
}

struct Result {
    int status = -1;
    std::string out, err;
};

Result run(const std::vector<std::string>& args, gchar** env)
{
    std::vector<gchar*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<gchar*>(a.c_str()));
    argv.push_back(nullptr);
    Result r;
    gchar* out = nullptr;
    gchar* err = nullptr;
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, argv.data(), env, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &r.status,
                      &error)) {
        r.err = error->message;
        g_error_free(error);
        return r;
    }
    r.out = out ? out : "";
    r.err = err ? err : "";
    g_free(out);
    g_free(err);
    return r;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

bool has_line(const std::vector<std::string>& all, const std::string& line)
{
    return std::find(all.begin(), all.end(), line) != all.end();
}

std::string hex(const std::string& bytes, const char* gap = " ")
{
    std::string out;
    char piece[4];
    for (unsigned char c : bytes) {
        std::snprintf(piece, sizeof piece, "%02X", c);
        if (!out.empty())
            out += gap;
        out += piece;
    }
    return out;
}

std::string hex_byte(unsigned a)
{
    char text[4];
    std::snprintf(text, sizeof text, "%02X", a & 0xFF);
    return text;
}

std::string from_hex(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// What vorlenz-sim --dump wrote.
struct Dump {
    std::vector<std::string> exchanges;           // the bus log
    std::vector<std::string> commands;            // every exchange's command, polls included
    std::map<std::string, std::string> devices;   // "05" -> "normal VD-000105"
    std::string interface;                        // "normal" or "loader"
    std::map<std::string, sim::LoaderMemory> memory; // "05" or "interface"

    static Dump read(const std::string& path)
    {
        Dump d;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string kind, owner, rest;
            fields >> kind;
            if (kind == "exchange") {
                d.exchanges.push_back(line.substr(kind.size() + 1));
            } else if (kind == "raw") {
                d.commands.push_back(line.substr(kind.size() + 1, line.find(" ->") - kind.size() - 1));
            } else if (kind == "device") {
                fields >> owner >> std::ws;
                std::getline(fields, rest);
                d.devices[owner] = rest;
            } else if (kind == "interface") {
                fields >> d.interface;
            } else if (kind == "memory") {
                std::string address, bytes;
                fields >> owner >> address >> bytes;
                uint64_t at = std::stoull(address, nullptr, 16);
                for (unsigned char c : from_hex(bytes))
                    d.memory[owner].bytes[at++] = c;
            }
        }
        return d;
    }

    std::size_t count(const std::string& exchange) const
    {
        return static_cast<std::size_t>(std::count(exchanges.begin(), exchanges.end(), exchange));
    }

    // Where `run` follows in `in` (the bus log unless named), one exchange
    // after the other; npos when it does not.
    std::size_t find(const std::vector<std::string>& run) const { return find(exchanges, run); }
    static std::size_t find(const std::vector<std::string>& in, const std::vector<std::string>& run)
    {
        auto it = std::search(in.begin(), in.end(), run.begin(), run.end());
        return it == in.end() ? std::string::npos : static_cast<std::size_t>(it - in.begin());
    }

    static std::string list(const std::vector<std::string>& in)
    {
        std::string out;
        for (const std::string& x : in)
            out += "  " + (x.size() > 100 ? x.substr(0, 100) + "..." : x) + "\n";
        return out;
    }
    std::string log() const { return list(exchanges); }
};

// One run of the program: what the driver printed and the simulator's dump.
struct E2e {
    bool ok = false;
    std::vector<std::string> seen;
    std::string out; // everything, for failure messages
    Dump dump;
    std::string dir;
    std::vector<std::string> warnings; // GLib warnings and criticals of the program

    bool saw(const std::string& line) const { return has_line(seen, line); }
};

// The program lived to the end of the run (criticals end it: the runs
// inherit G_DEBUG=fatal-criticals); drive() has already failed the case for
// every warning.
void expect_sound(const E2e& e)
{
    EXPECT_TRUE(e.saw("program=running")) << e.out;
}

std::string case_name()
{
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::replace(name.begin(), name.end(), '/', '.');
    return name;
}

// Runs the program under vorlenz-sim with `sim_options` and drives it
// through `steps` (see drive.py); output in build/.../tests/e2e/<case>/.
// Every GLib warning or critical the program printed fails the case here,
// whatever the case goes on to check.
E2e drive(const std::vector<std::string>& sim_options, const std::vector<std::string>& steps)
{
    const std::string build = exe_dir();
    E2e e;
    e.dir = build + "/e2e/" + case_name();
    std::vector<std::string> args = {source_dir() + "/run-e2e", build + "/vorlenz-sim", build + "/../vorlenz", e.dir};
    args.insert(args.end(), sim_options.begin(), sim_options.end());
    args.push_back("--");
    args.insert(args.end(), steps.begin(), steps.end());
    gchar** env = g_get_environ();
    Result r = run(args, env);
    g_strfreev(env);
    e.ok = g_spawn_check_wait_status(r.status, nullptr);
    e.seen = lines(r.out);
    e.out = r.out + r.err;
    e.dump = Dump::read(e.dir + "/bus.dump");
    std::ifstream log(e.dir + "/vorlenz.log");
    for (std::string line; std::getline(log, line);)
        if (line.find("-WARNING **") != std::string::npos || line.find("-CRITICAL **") != std::string::npos)
            e.warnings.push_back(line);
    for (const std::string& w : e.warnings)
        ADD_FAILURE() << "the program said: " << w;
    return e;
}

// The bytes an image puts at their load addresses.
sim::LoaderMemory image_memory(const std::vector<FwSection>& sections)
{
    sim::LoaderMemory m;
    for (const FwSection& s : sections)
        for (std::size_t i = 0; i < s.data.size(); ++i)
            m.bytes[s.address + i] = static_cast<unsigned char>(s.data[i]);
    return m;
}

// Equal memories, or where they first differ.
testing::AssertionResult same_memory(const sim::LoaderMemory& expected, const sim::LoaderMemory& actual)
{
    if (expected.bytes == actual.bytes)
        return testing::AssertionSuccess();
    auto e = expected.bytes.begin();
    auto a = actual.bytes.begin();
    while (e != expected.bytes.end() && a != actual.bytes.end() && *e == *a)
        ++e, ++a;
    char where[160];
    std::snprintf(where, sizeof where, "%zu bytes expected, %zu stored; first difference: expected %s, stored %s",
                  expected.size(), actual.size(),
                  e == expected.bytes.end() ? "nothing" : (std::to_string(e->first) + "=" + hex_byte(e->second)).c_str(),
                  a == actual.bytes.end() ? "nothing" : (std::to_string(a->first) + "=" + hex_byte(a->second)).c_str());
    return testing::AssertionFailure() << where;
}

// Data bytes that differ from byte to byte and from section to section.
std::string pattern(std::size_t length, unsigned seed)
{
    std::string out;
    for (std::size_t i = 0; i < length; ++i)
        out += static_cast<char>((i * 7 + seed * 31 + (i >> 8)) & 0xFF);
    return out;
}

// The loader commands of one download of `sections` (every write taken
// whole), each as `prefix` + its bytes: "dev 05: " for a bus device, "" for
// the interface itself.
std::vector<std::string> loader_commands(const std::string& prefix, const std::vector<FwSection>& sections)
{
    std::vector<std::string> out;
    for (const FwSection& s : sections) {
        out.push_back(prefix + hex(std::string(1, '\x06') + fw_be64(s.address)));
        for (std::size_t at = 0; at < s.data.size(); at += 128)
            out.push_back(prefix + hex("\x08" + s.data.substr(at, 128)));
    }
    out.push_back(prefix + hex(std::string(1, '\x06') + fw_be64(0)));
    out.push_back(prefix + "0A");
    return out;
}

// The file typed in the chooser's location entry and Open pressed by its
// click action; choose_click: Open clicked with the pointer; pick: the file
// selected in the chooser's list, Open by its click action.
std::string choose(const std::string& path)
{
    return "choose=" + path;
}

std::string choose_click(const std::string& path)
{
    return "choose-click=" + path;
}

std::string pick(const std::string& path)
{
    return "pick=" + path;
}

// The device section's and the interface section's buttons share a text.
const char* const UPGRADE_INTERFACE = "click=Upgrade Device#1";
const char* const UPGRADE_DEVICE = "click=Upgrade Device#2";

TEST(EndToEnd, TheWindowShowsTheInterfaceAndTheDeviceAtAddressZero)
{
    E2e e = drive({"--device", "0"}, {"wait=Vorlenz Bus Interface", "wait=VBI-000001", "wait=Vorlenz Device 0",
                                      "wait=VD-000100", "shot=vorlenz-window"});
    EXPECT_TRUE(e.ok) << e.out;
    EXPECT_TRUE(e.saw("window=Vorlenz Utility Program")) << e.out;
    for (const char* text : {"Port:", "Description:", "Serial Nr:", "Vorlenz Bus Interface", "VBI-000001",
                             "Vorlenz Device 0", "VD-000100"})
        EXPECT_TRUE(e.saw(std::string("label=") + text)) << text << "\n" << e.out;
    // The address edit row stays hidden, no bar shows.
    EXPECT_FALSE(e.saw("label=Address:")) << e.out;
    EXPECT_TRUE(e.saw("button=Change Address#1 showing=1 sensitive=1")) << e.out;
    for (const char* bar : {"interface-bar", "device-bar", "run-bar"})
        EXPECT_TRUE(e.saw(std::string("bar=") + bar + " showing=0")) << e.out;
    expect_sound(e);
    EXPECT_TRUE(e.saw("shot=" + e.dir + "/vorlenz-window.png")) << e.out;
    // The interface, then the device at address 0.
    EXPECT_NE(e.dump.find({"00", "01", "02", "dev 00: 00", "dev 00: 01", "dev 00: 02"}), std::string::npos)
        << e.dump.log();
}

TEST(EndToEnd, ADeviceUpgradePickedInTheChooserFillsTheDeviceAndIdentifiesItAgain)
{
    // Speeds 1 and 3 offered: the download runs at 3, and the identification
    // afterwards finds the device deaf at that speed until it is set back.
    const std::vector<FwSection> sections = {{0x00001000, pattern(300, 1)}, {0x00020000, pattern(7, 2)}};
    FwImageDir dir;
    const std::string image = dir.write("sensor.fw", {"Vorlenz Sensor S.*"}, sections);
    E2e e = drive({"--device", "0", "--description", "5=Vorlenz Sensor S2", "--serial", "5=VS-2000",
                   "--loader-speeds", "5=0x0005"},
                  {"address=5", "wait=Vorlenz Sensor S2", UPGRADE_DEVICE, pick(image), "idle",
                   "wait=Vorlenz Sensor S2", "wait=VS-2000"});
    ASSERT_TRUE(e.ok) << e.out;
    EXPECT_TRUE(same_memory(image_memory(sections), e.dump.memory["05"]));
    EXPECT_EQ(e.dump.devices["05"], "normal VS-2000");
    EXPECT_TRUE(e.dump.memory["00"].bytes.empty());

    std::vector<std::string> download = {"dev 05: 05", "dev 05: 00", "dev 05: 04 03", "07 05 03", "dev 05: 09"};
    for (const std::string& c : loader_commands("dev 05: ", sections))
        download.push_back(c);
    // Identified again: deaf at speed 3, so the speed goes back to 0 first.
    for (const char* c : {"dev 05: 00", "06 05", "07 05 00", "dev 05: 00", "dev 05: 01", "dev 05: 02"})
        download.push_back(c);
    EXPECT_NE(e.dump.find(download), std::string::npos) << e.dump.log();
    EXPECT_EQ(e.dump.count("dev 05: 05"), 1u) << e.dump.log();

    EXPECT_TRUE(e.saw("address=5")) << e.out;
    EXPECT_TRUE(e.saw("label=Vorlenz Sensor S2")) << e.out;
    EXPECT_TRUE(e.saw("label=VS-2000")) << e.out;
    for (const char* button : {"Upgrade Device#1", "Upgrade Device#2", "Upgrade All#1", "Change Address#1"})
        EXPECT_TRUE(e.saw(std::string("button=") + button + " showing=1 sensitive=1")) << button << "\n" << e.out;
    expect_sound(e);
}

TEST(EndToEnd, AnInterfaceSelfUpgradeFillsTheInterfaceItself)
{
    const std::vector<FwSection> sections = {{0x0000, pattern(200, 7)}, {0x4000, pattern(64, 8)}};
    FwImageDir dir;
    const std::string image = dir.write("interface.fw", {"Vorlenz Bus Interface"}, sections);
    E2e e = drive({"--device", "0"}, {"wait=VD-000100", UPGRADE_INTERFACE, choose_click(image), "idle"});
    ASSERT_TRUE(e.ok) << e.out;
    EXPECT_TRUE(same_memory(image_memory(sections), e.dump.memory["interface"]));
    EXPECT_EQ(e.dump.interface, "normal");
    EXPECT_TRUE(e.dump.memory["00"].bytes.empty());
    // Plain commands to the interface, its loader from enter loader on.
    std::vector<std::string> download = {"05", "09"};
    for (const std::string& c : loader_commands("", sections))
        download.push_back(c);
    EXPECT_NE(Dump::find(e.dump.commands, download), std::string::npos) << Dump::list(e.dump.commands);
    // The interface keeps what it showed; the device section waits for the
    // next identification of the interface.
    EXPECT_TRUE(e.saw("label=Vorlenz Bus Interface")) << e.out;
    EXPECT_TRUE(e.saw("button=Upgrade Device#1 showing=1 sensitive=1")) << e.out;
    EXPECT_TRUE(e.saw("button=Upgrade All#1 showing=1 sensitive=0")) << e.out;
    EXPECT_TRUE(e.saw("bar=interface-bar showing=0")) << e.out;
    expect_sound(e);
}

TEST(EndToEnd, UpgradeAllFillsEveryDeviceTheImageFitsAndNoOther)
{
    // The image fits the devices at 3 and at 7 (7 already in its loader,
    // holding its download half-way, so that the window is caught with both
    // bars showing), not the one at 5; nothing answers anywhere else.
    const std::vector<FwSection> sections = {{0x0000, pattern(256, 5)}, {0x8000, pattern(144, 6)}};
    FwImageDir dir;
    const std::string image = dir.write("sensor.fw", {"Vorlenz Sensor S.*"}, sections);
    E2e e = drive({"--description", "3=Vorlenz Sensor S2", "--serial", "3=VS-2003",
                   "--description", "5=Vorlenz Lamp L1", "--serial", "5=VL-1005",
                   "--description", "7=Vorlenz Sensor S2", "--serial", "7=VS-2007", "--in-loader", "7",
                   "--hold", "7=200"},
                  {"wait=Vorlenz Bus Interface", "click=Upgrade All", choose(image), "held", "device-bar",
                   "run-bar", "address-is=7", "wait=VS-2007", "shot=upgrade-all", "release", "idle",
                   "address-is=0", "wait=No Device"});
    ASSERT_TRUE(e.ok) << e.out;
    EXPECT_TRUE(same_memory(image_memory(sections), e.dump.memory["03"]));
    EXPECT_TRUE(same_memory(image_memory(sections), e.dump.memory["07"]));
    EXPECT_TRUE(e.dump.memory["05"].bytes.empty());
    EXPECT_EQ(e.dump.devices["03"], "normal VS-2003");
    EXPECT_EQ(e.dump.devices["05"], "normal VL-1005");
    EXPECT_EQ(e.dump.devices["07"], "normal VS-2007");
    EXPECT_EQ(e.dump.devices.size(), 3u);

    // Every address probed once, in order.
    std::vector<std::string> probes;
    for (const std::string& x : e.dump.exchanges)
        if (x.size() == 10 && x.compare(0, 4, "dev ") == 0 && x.compare(6, 4, ": 00") == 0 &&
            (probes.empty() || probes.back() != x))
            probes.push_back(x);
    std::size_t walk = Dump::find(probes, {"dev 00: 00", "dev 01: 00", "dev 02: 00", "dev 03: 00"});
    ASSERT_NE(walk, std::string::npos) << Dump::list(probes);
    for (unsigned a = 0; a < 256; ++a)
        EXPECT_NE(std::find(probes.begin() + static_cast<std::ptrdiff_t>(walk), probes.end(),
                            "dev " + hex_byte(a) + ": 00"),
                  probes.end())
            << "address " << a << " not probed";

    // At 3 the whole download, then straight on with 4; the device in its
    // loader gets no enter loader; the other is only asked who it is.
    std::vector<std::string> at3 = {"dev 03: 05", "dev 03: 00", "dev 03: 04 00", "07 03 00", "dev 03: 09"};
    for (const std::string& c : loader_commands("dev 03: ", sections))
        at3.push_back(c);
    at3.push_back("dev 04: 00");
    EXPECT_NE(e.dump.find(at3), std::string::npos) << e.dump.log();
    EXPECT_NE(e.dump.find({"dev 07: 0A", "dev 08: 00"}), std::string::npos) << e.dump.log();
    EXPECT_EQ(e.dump.count("dev 07: 05"), 0u) << e.dump.log();
    for (const std::string& x : e.dump.exchanges) {
        if (x.rfind("dev 05: ", 0) == 0) {
            EXPECT_TRUE(x == "dev 05: 00" || x == "dev 05: 01" || x == "dev 05: 02") << x;
        }
    }

    // The window back, at address 0, where nothing answers.
    EXPECT_TRUE(e.saw("address=0")) << e.out;
    EXPECT_TRUE(e.saw("label=No Device")) << e.out;
    for (const char* bar : {"device-bar", "run-bar"})
        EXPECT_TRUE(e.saw(std::string("bar=") + bar + " showing=0")) << e.out;
    for (const char* button : {"Upgrade Device#1", "Upgrade All#1"})
        EXPECT_TRUE(e.saw(std::string("button=") + button + " showing=1 sensitive=1")) << button << "\n" << e.out;
    EXPECT_TRUE(e.saw("shot=" + e.dir + "/upgrade-all.png")) << e.out;
    expect_sound(e);
}

TEST(EndToEnd, AnAddressChangeMovesTheDeviceAndTheWindowFindsItThere)
{
    E2e e = drive({"--device", "0", "--description", "5=Vorlenz Sensor S2", "--serial", "5=VS-2000"},
                  {"address=5", "wait=VS-2000", "click=Change Address", "wait=Address:", "new-address=9",
                   "act=OK", "address-is=9", "gone=Address:", "wait=VS-2000",
                   // Away and back, as a user checks it.
                   "address=5", "wait=No Device", "address=9", "wait=VS-2000"});
    ASSERT_TRUE(e.ok) << e.out;
    EXPECT_EQ(e.dump.devices.count("05"), 0u);
    EXPECT_EQ(e.dump.devices["09"], "normal VS-2000");
    std::size_t moved = e.dump.find({"dev 05: 03 09", "dev 09: 00", "dev 09: 01", "dev 09: 02"});
    EXPECT_NE(moved, std::string::npos) << e.dump.log();
    EXPECT_EQ(e.dump.count("dev 05: 03 09"), 1u) << e.dump.log();
    EXPECT_TRUE(e.saw("address=9")) << e.out;
    EXPECT_TRUE(e.saw("label=Vorlenz Sensor S2")) << e.out;
    EXPECT_TRUE(e.saw("button=Change Address#1 showing=1 sensitive=1")) << e.out;
    EXPECT_TRUE(e.saw("button=OK#1 showing=0 sensitive=1")) << e.out;
    expect_sound(e);
}

// A file the user picks that ends in a dialog before anything is sent; a
// chooser cancelled before it sends nothing either.
struct Refusal {
    const char* name;
    std::string contents;
    const char* message;
};

void PrintTo(const Refusal& c, std::ostream* out)
{
    *out << c.name;
}

class EndToEndRefused : public testing::TestWithParam<Refusal> {};

TEST_P(EndToEndRefused, TheDialogSaysWhyAndNothingIsSent)
{
    const Refusal& c = GetParam();
    FwImageDir dir;
    const std::string file = dir.write("picked.fw", c.contents);
    E2e e = drive({"--device", "0", "--description", "5=Vorlenz Sensor S2", "--serial", "5=VS-2000"},
                  {"address=5", "wait=VS-2000", UPGRADE_DEVICE, "cancel", UPGRADE_DEVICE, pick(file),
                   std::string("dialog=") + c.message, "shot=dialog", "answer", "click=Change Address",
                   "wait=Address:", "act=Cancel", "gone=Address:"});
    ASSERT_TRUE(e.ok) << e.out;
    EXPECT_TRUE(e.saw(std::string("dialog=") + c.message)) << e.out;
    // Nothing but identifications went to the device.
    for (const std::string& x : e.dump.exchanges) {
        if (x.rfind("dev 05: ", 0) == 0) {
            EXPECT_TRUE(x == "dev 05: 00" || x == "dev 05: 01" || x == "dev 05: 02") << x;
        }
    }
    EXPECT_EQ(e.dump.devices["05"], "normal VS-2000");
    EXPECT_TRUE(e.dump.memory["05"].bytes.empty());
    for (const char* button : {"Upgrade Device#1", "Upgrade Device#2", "Upgrade All#1", "Change Address#1"})
        EXPECT_TRUE(e.saw(std::string("button=") + button + " showing=1 sensitive=1")) << button << "\n" << e.out;
    EXPECT_TRUE(e.saw("window=Vorlenz Utility Program")) << e.out;
    EXPECT_FALSE(e.saw("window=Error")) << e.out;
    expect_sound(e);
}

INSTANTIATE_TEST_SUITE_P(
    Files, EndToEndRefused,
    testing::Values(Refusal{"NotAnImage", "Vorlenz Firmware 2 is not what this is", "Not a valid firmware upgrade"},
                    Refusal{"ForAnotherDevice", fw_image({"Vorlenz Lamp .*"}, {{0x1000, pattern(40, 3)}}),
                            "Firmware upgrade doesn't match device"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST(EndToEnd, AFailedDownloadSaysUpgradeFailedAndTheNextUpgradeWorks)
{
    // The loader fails its first five write data commands: four retries,
    // then the fifth failure ends the download, the device left in its
    // loader.
    const std::vector<FwSection> sections = {{0x2000, pattern(200, 4)}};
    FwImageDir dir;
    const std::string image = dir.write("sensor.fw", {"Vorlenz Sensor S.*"}, sections);
    E2e e = drive({"--device", "0", "--description", "5=Vorlenz Sensor S2", "--serial", "5=VS-2000",
                   "--fail-writes", "5=5"},
                  {"address=5", "wait=VS-2000", UPGRADE_DEVICE, choose(image), "dialog=Upgrade Failed",
                   "shot=upgrade-failed", "answer", "idle", UPGRADE_DEVICE, choose_click(image), "idle",
                   "wait=VS-2000"});
    ASSERT_TRUE(e.ok) << e.out;
    EXPECT_TRUE(e.saw("dialog=Upgrade Failed")) << e.out;
    EXPECT_TRUE(same_memory(image_memory(sections), e.dump.memory["05"]));
    EXPECT_EQ(e.dump.devices["05"], "normal VS-2000");
    const std::string first_write = "dev 05: " + hex("\x08" + sections[0].data.substr(0, 128));
    // Five tries of the first chunk, then (the device found in its loader)
    // the second upgrade without enter loader.
    EXPECT_EQ(e.dump.count(first_write), 6u) << e.dump.log();
    EXPECT_EQ(e.dump.count("dev 05: 05"), 1u) << e.dump.log();
    std::vector<std::string> again = {"dev 05: 00", "dev 05: 04 00", "07 05 00", "dev 05: 09"};
    for (const std::string& c : loader_commands("dev 05: ", sections))
        again.push_back(c);
    EXPECT_NE(e.dump.find(again), std::string::npos) << e.dump.log();
    for (const char* button : {"Upgrade Device#1", "Upgrade Device#2", "Upgrade All#1", "Change Address#1"})
        EXPECT_TRUE(e.saw(std::string("button=") + button + " showing=1 sensitive=1")) << button << "\n" << e.out;
    EXPECT_FALSE(e.saw("window=Error")) << e.out;
    expect_sound(e);
}

TEST(EndToEnd, WithoutTheDeviceListTheProgramSaysWhyAndEnds)
{
    // A testbed whose /sys cannot be read: the first enumeration fails.
    gchar* bed = g_dir_make_tmp("vorlenz-nosys-XXXXXX", nullptr);
    ASSERT_NE(bed, nullptr);
    std::string sys = std::string(bed) + "/sys";
    ASSERT_TRUE(g_file_set_contents(sys.c_str(), "", 0, nullptr));
    gchar** env = g_get_environ();
    env = g_environ_setenv(env, "UMOCKDEV_DIR", bed, TRUE);
    Result r = run({exe_dir() + "/../vorlenz"}, env);
    g_strfreev(env);
    g_unlink(sys.c_str());
    g_rmdir(bed);
    g_free(bed);

    ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
    EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.err;
    std::vector<std::string> err = lines(r.err);
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_NE(err[0].find("cannot list the bus interfaces"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
}

} // namespace
