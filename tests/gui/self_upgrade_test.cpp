// The interface's own upgrade: the download into the interface's loader as
// plain commands, the window while it runs, and as either end leaves it.
#include "fw_image.h"
#include "gui_util.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <ostream>

namespace {

using sim::Answer;
using sim::Bytes;
using sim::count_reply;
using sim::status_reply;
using Wire = std::vector<Bytes>;
using Knobs = std::function<void(sim::InterfaceModel&)>;

// The text the window's description label shows for the simulated interface; SetUp requires it,
// expect_labels_kept checks that an upgrade leaves it, and image()'s default pattern is its first
// two words, so images written by default match it.
const char* const DESCRIPTION = "Vorlenz Bus Interface";
const char* const SERIAL = "VBI-000001";

// Section data with every kind of byte in it, zero and the loader's opcodes
// included, so that a chunk taken from the wrong offset shows.
Bytes data(std::size_t n, unsigned seed)
{
    // Byte i is (i * 31 + seed) mod 256, so seed 1 gives 1, 32, 63, 94...; because 31 is odd, any
    // 256 consecutive bytes hold each value exactly once.
    Bytes out;
    for (std::size_t i = 0; i < n; ++i)
        out += static_cast<char>((i * 31 + seed) & 0xFF);
    return out;
}

// The interface's commands, byte for byte as its firmware takes them: enter
// loader in its normal firmware, the rest in its loader.
const Bytes ENTER_LOADER = bytes({0x05});
// Loader commands: begin download follows enter loader, and end download follows the final set
// address.
const Bytes BEGIN_DOWNLOAD = bytes({0x09});
const Bytes END_DOWNLOAD = bytes({0x0A});

Bytes set_address(unsigned long long address)
{
    // Opcode 0x06 followed by the address as eight bytes, most significant first
    // (SectionsInFileOrder spells out 0xFEDCBA9876543210 that way), nine bytes in all.
    return bytes({0x06}) + fw_be64(address);
}

// The same bytes as set_address(0); section_status and final_status tell this command from a
// section's set address only by address 0.
const Bytes FINAL_SET_ADDRESS = bytes({0x06, 0, 0, 0, 0, 0, 0, 0, 0});

Bytes write_data(const FwSection& s, std::size_t offset, std::size_t n)
{
    // substr clamps at the end of the data, so the last chunk comes out short: offset 128 and n
    // 128 on 200 bytes give 72 bytes; offset equal to the size gives the opcode alone.
    return bytes({0x08}) + s.data.substr(offset, n);
}

// Takes the left side by value and appends to that copy, so constants such as HEAD + BODY + TAIL
// can be chained without being changed.
Wire operator+(Wire a, const Wire& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A section that the loader takes whole: its set address, then chunks of 128.
Wire section_wire(const FwSection& s)
{
    // An empty section yields its set address and no write at all; 300 bytes yield chunks at 0,
    // 128 and 256 of 128, 128 and 44 bytes.
    Wire out{set_address(s.address)};
    for (std::size_t at = 0; at < s.data.size(); at += 128)
        out.push_back(write_data(s, at, 128));
    return out;
}

const Wire HEAD{ENTER_LOADER, BEGIN_DOWNLOAD};
const Wire TAIL{FINAL_SET_ADDRESS, END_DOWNLOAD};

// The commands expected when every answer takes its step whole: HEAD, each section in the given
// order, then TAIL.
Wire download_wire(const std::vector<FwSection>& sections)
{
    Wire out = HEAD;
    for (const FwSection& s : sections)
        out = out + section_wire(s);
    return out + TAIL;
}

// Sum of the section sizes; it is the expected size of the loader's memory and the progress bar's
// denominator.
unsigned total(const std::vector<FwSection>& sections)
{
    unsigned n = 0;
    for (const FwSection& s : sections)
        n += static_cast<unsigned>(s.data.size());
    return n;
}

// The commands the interface received, against the expected ones, the first
// difference in hex.
testing::AssertionResult same_wire(const Wire& expected, const std::vector<sim::Exchange>& seen)
{
    // Runs to the longer of the two lists so that a missing command and an extra one both show; it
    // returns at the first difference only.
    for (std::size_t i = 0; i < expected.size() || i < seen.size(); ++i) {
        if (i >= seen.size())
            return testing::AssertionFailure()
                   << seen.size() << " commands; command " << i << " never sent: " << hex(expected[i]);
        if (i >= expected.size())
            return testing::AssertionFailure() << "command " << i << " sent past the end: " << hex(seen[i].command);
        // same_bytes supplies the hex of both sides, which is prefixed with the command's index.
        testing::AssertionResult same = same_bytes(expected[i], seen[i].command);
        if (!same)
            return testing::AssertionFailure() << "command " << i << ": " << same.message();
    }
    return testing::AssertionSuccess();
}

// The texts of all message dialogs now up, in the order message_dialogs() gives them.
std::vector<std::string> dialog_texts()
{
    std::vector<std::string> out;
    for (Gtk::MessageDialog* d : message_dialogs())
        out.push_back(dialog_text(*d));
    return out;
}

// Picks `path` in the chooser without answering it yet.
bool select_file(Gtk::FileChooserDialog& chooser, const std::string& path)
{
    // Waits by running the main loop until the chooser reports `path` as its file, and returns
    // false if run_until gives up first.
    chooser.set_filename(path);
    return run_until([&] {
        Glib::RefPtr<Gio::File> file = chooser.get_file();
        return file && file->get_path() == path;
    });
}

// Answers Open and waits for the chooser's handler to take it.
void confirm(Gtk::FileChooserDialog& chooser)
{
    // A fatal assertion inside a void helper only leaves the helper; callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test.
    ASSERT_TRUE(answer(chooser, Gtk::RESPONSE_OK));
}

// One section of 200 bytes: a full chunk and a short one.
const FwSection SECTION{0x102, data(200, 1)};
// Two chunks, 128 + 72 = 200 bytes, so WHOLE is 2 + 3 + 2 = 7 commands, a count the unplug cases
// assert.
const Wire BODY{set_address(0x102), write_data(SECTION, 0, 128), write_data(SECTION, 128, 72)};
const Wire WHOLE = HEAD + BODY + TAIL;

class SelfUpgradeTest : public WindowTest {
protected:
    // The interface is added before SetUp opens the window, so the window finds it on its first
    // identification.
    SelfUpgradeTest() : fw(add_interface()) {}

    ~SelfUpgradeTest() override
    {
        // Nothing of one case stays up for the next.
        for (Gtk::FileChooserDialog* c : file_choosers())
            answer(*c, Gtk::RESPONSE_CANCEL);
        for (Gtk::MessageDialog* d : message_dialogs())
            answer(*d, Gtk::RESPONSE_OK);
    }

    // Each case starts with the interface identified and the bus section usable.
    void SetUp() override
    {
        open_window();
        ASSERT_TRUE(settle());
        ASSERT_EQ(w->cid_desc().get_text(), DESCRIPTION);
        ASSERT_TRUE(w->frame().get_sensitive());
        // Clearing after identification keeps the identify exchanges out of every transcript a
        // case compares.
        fw.interface().clear_transcript();
    }

    void set_knobs(const Knobs& knobs)
    {
        // Copy out, change, set back, so a knob changes only the fields it assigns and the rest of
        // the model stays.
        sim::InterfaceModel model = fw.interface_model();
        knobs(model);
        fw.set_interface(model);
    }

    std::string image(const std::vector<FwSection>& sections,
                      const std::vector<std::string>& patterns = {"Vorlenz Bus"})
    {
        // Every call writes the same file name, so a later image replaces an earlier one.
        return dir.write("interface.fw", patterns, sections);
    }

    // The interface's "Upgrade Device", and `path` opened in its chooser.
    void start(const std::string& path)
    {
        // The click opens the chooser; choose_file both picks `path` and answers Open.
        w->program_self().clicked();
        std::vector<Gtk::FileChooserDialog*> choosers = file_choosers();
        ASSERT_EQ(1u, choosers.size());
        ASSERT_TRUE(choose_file(*choosers[0], path));
    }

    void run(const std::string& path)
    {
        // settle lets the download run to either end before the checks.
        ASSERT_NO_FATAL_FAILURE(start(path));
        ASSERT_TRUE(settle());
    }

    void expect_plain_wire(const Wire& expected)
    {
        // The whole upgrade must be plain commands to the interface itself.
        EXPECT_TRUE(same_wire(expected, fw.interface().transcript()));
        // Nothing went through the tunnel: no chunk, no poll.
        EXPECT_TRUE(fw.interface().children().empty());
    }

    // Controls as the start leaves them.
    void expect_locked()
    {
        // Upgrade button replaced by its progress bar; port selector, bus section and program-all
        // all unusable.
        EXPECT_FALSE(w->program_self().get_visible());
        EXPECT_TRUE(w->program_self_progress().get_visible());
        EXPECT_FALSE(w->port().get_sensitive());
        EXPECT_FALSE(w->frame().get_sensitive());
        EXPECT_FALSE(w->program_all().get_sensitive());
    }

    // Controls as both ends leave them: the interface's button and the
    // port selector back, the bus section still locked.
    void expect_ended()
    {
        // The frame and program-all come back only with a new identification, as
        // TheImageEndsUpInTheInterface shows by switching ports.
        EXPECT_TRUE(w->program_self().get_visible());
        EXPECT_FALSE(w->program_self_progress().get_visible());
        EXPECT_TRUE(w->port().get_sensitive());
        EXPECT_FALSE(w->frame().get_sensitive());
        EXPECT_FALSE(w->program_all().get_sensitive());
    }

    // As a file refused before the start leaves the window: as it was.
    void expect_untouched()
    {
        // The empty transcript means a refused file sends nothing, not even enter loader.
        EXPECT_TRUE(w->program_self().get_visible());
        EXPECT_TRUE(w->program_self().get_sensitive());
        EXPECT_FALSE(w->program_self_progress().get_visible());
        EXPECT_TRUE(w->port().get_sensitive());
        EXPECT_TRUE(w->frame().get_sensitive());
        EXPECT_TRUE(w->program_all().get_sensitive());
        EXPECT_TRUE(fw.interface().transcript().empty());
    }

    void expect_labels_kept()
    {
        EXPECT_EQ(w->cid_desc().get_text(), DESCRIPTION);
        EXPECT_EQ(w->cid_serial().get_text(), SERIAL);
    }

    void expect_in_memory(const std::vector<FwSection>& sections)
    {
        // Each section is read back at its own address; an empty section reads back zero bytes.
        sim::LoaderMemory memory = fw.interface_memory();
        for (const FwSection& s : sections) {
            SCOPED_TRACE(s.address);
            std::optional<Bytes> stored = memory.read(s.address, s.data.size());
            ASSERT_TRUE(stored.has_value());
            EXPECT_BYTES(s.data, *stored);
        }
        // The size check catches bytes written anywhere outside the sections, since the memory
        // must hold exactly their sum.
        EXPECT_EQ(memory.size(), total(sections));
    }

    // Answers the one dialog up, which must show `text`, and sees it go.
    void answer_dialog(const std::string& text, int response = Gtk::RESPONSE_OK)
    {
        // Requires exactly one dialog with exactly `text`; RESPONSE_DELETE_EVENT stands for
        // closing it by its window's button.
        std::vector<Gtk::MessageDialog*> dialogs = message_dialogs();
        ASSERT_EQ(dialog_texts(), std::vector<std::string>{text});
        EXPECT_TRUE(answer(*dialogs[0], response));
        EXPECT_TRUE(message_dialogs().empty());
    }

    FwImageDir dir;
    sim::BusFirmware& fw;
};

// The address statuses of the section's set address commands, in turn (then 0).
Knobs section_status(const std::vector<Answer>& answers)
{
    // The counter sits behind a shared_ptr so every copy of this lambda, as copying the model
    // would make, shares one count; {1, 1, 1} answers status 1 three times and 0 on the fourth, so
    // SA is sent four times.
    return [answers](sim::InterfaceModel& m) {
        auto seen = std::make_shared<unsigned>(0);
        m.loader.address_status = [answers, seen](unsigned, uint64_t address) -> Answer {
            // Address 0 is the final set address; this knob leaves it answering status 0.
            if (address == 0)
                return status_reply(0);
            unsigned k = (*seen)++;
            return k < answers.size() ? answers[k] : Answer(status_reply(0));
        };
    };
}

// The same for the final set address command.
Knobs final_status(const std::vector<Answer>& answers)
{
    return [answers](sim::InterfaceModel& m) {
        auto seen = std::make_shared<unsigned>(0);
        // The mirror of section_status: only address 0 gets the listed answers, in turn, and every
        // other address gets status 0.
        m.loader.address_status = [answers, seen](unsigned, uint64_t address) -> Answer {
            if (address != 0)
                return status_reply(0);
            unsigned k = (*seen)++;
            return k < answers.size() ? answers[k] : Answer(status_reply(0));
        };
    };
}

// Write data command number `n` gets `answer`; the others are taken whole.
Knobs write_answer(unsigned n, const Answer& answer)
{
    return [n, answer](sim::InterfaceModel& m) {
        // k counts the write data commands of the download from 0; the unlisted ones get a count
        // equal to sent's size, so they are taken whole.
        m.loader.write_count = [n, answer](unsigned k, const Bytes& sent) -> Answer {
            return k == n ? answer : Answer(count_reply(static_cast<unsigned>(sent.size())));
        };
    };
}

Knobs replies(const Answer& enter, const Answer& begin, const Answer& end)
{
    // Sets the replies to enter loader, begin download and end download together; std::nullopt in
    // the rows names the step that fails.
    return [enter, begin, end](sim::InterfaceModel& m) {
        m.enter_loader = enter;
        m.loader.begin = begin;
        m.loader.end = end;
    };
}

// One case per answer a step tells apart: the interface's answers, the
// image, what goes over the line, and how the upgrade ends.
struct StepCase {
    // Builder for one row: each setter returns *this so rows chain; the defaults are no knob, the
    // single SECTION image and success with 0 bytes accepted.
    explicit StepCase(const std::string& name_) : name(name_) {}

    StepCase& with(const Knobs& k)
    {
        knobs = k;
        return *this;
    }
    StepCase& image(const std::vector<FwSection>& s)
    {
        sections = s;
        return *this;
    }
    StepCase& sends(const Wire& w)
    {
        wire = w;
        return *this;
    }
    // `n` is the window's total length at the end and the progress bar's numerator.
    StepCase& succeeds(unsigned n)
    {
        fails = false;
        accepted = n;
        return *this;
    }
    StepCase& fails_with(unsigned n)
    {
        fails = true;
        accepted = n;
        return *this;
    }

    std::string name;
    Knobs knobs = [](sim::InterfaceModel&) {};
    std::vector<FwSection> sections{SECTION};
    Wire wire;
    bool fails = false;
    unsigned accepted = 0; // data bytes counted at the end
};

// Lets gtest print a row by its name rather than its bytes.
void PrintTo(const StepCase& c, std::ostream* os)
{
    *os << c.name;
}

// Three edge images: zero bytes, 300 bytes that end in a 44-byte chunk, and an address with every
// one of its eight bytes distinct so a wrong byte order shows.
const FwSection EMPTY_SECTION{0x40, ""};
const FwSection LONG_SECTION{0x1000, data(300, 7)};
const FwSection HIGH_SECTION{0xFEDCBA9876543210ull, data(3, 9)};

std::vector<StepCase> step_cases()
{
    // W0 and W1 are SECTION's two chunks and SA its set address, shorthand for the rows.
    const Bytes W0 = write_data(SECTION, 0, 128);
    const Bytes W1 = write_data(SECTION, 128, 72);
    const Bytes SA = set_address(0x102);
    // As the rows fix it: any reply length to enter, begin and end passes; status 1 repeats a set
    // address; status 2 or 255 fails a section but ends the download at the final address; a short
    // count resends from the count (100 resends bytes 100 to 199), count 0 resends the chunk, a
    // count above the chunk fails, and a write reply of one or three bytes fails; a failure counts
    // only the chunks already taken, 128 on the last chunk.
    return {
        StepCase("EveryAnswerAsExpected").sends(WHOLE).succeeds(200),
        StepCase("EmptyRepliesToEnterLoaderBeginAndEndDownload")
            .with(replies(Bytes(), Bytes(), Bytes()))
            .sends(WHOLE)
            .succeeds(200),
        StepCase("LongRepliesToEnterLoaderBeginAndEndDownload")
            .with(replies(data(3, 0), data(5, 0), data(70, 0)))
            .sends(WHOLE)
            .succeeds(200),
        StepCase("EnterLoaderFails")
            .with(replies(std::nullopt, Bytes(1, '\0'), Bytes()))
            .sends({ENTER_LOADER})
            .fails_with(0),
        StepCase("BeginDownloadFails").with(replies(Bytes(), std::nullopt, Bytes())).sends(HEAD).fails_with(0),
        StepCase("SectionStatusOneRepeats")
            .with(section_status({status_reply(1), status_reply(1), status_reply(1)}))
            .sends(HEAD + Wire{SA, SA, SA, SA, W0, W1} + TAIL)
            .succeeds(200),
        StepCase("SectionStatusTwoFails").with(section_status({status_reply(2)})).sends(HEAD + Wire{SA}).fails_with(0),
        StepCase("SectionStatus255Fails")
            .with(section_status({status_reply(255)}))
            .sends(HEAD + Wire{SA})
            .fails_with(0),
        StepCase("SectionStatusOneThenTwoFails")
            .with(section_status({status_reply(1), status_reply(2)}))
            .sends(HEAD + Wire{SA, SA})
            .fails_with(0),
        StepCase("EmptySectionStatusReplyFails").with(section_status({Bytes()})).sends(HEAD + Wire{SA}).fails_with(0),
        StepCase("TwoByteSectionStatusFails")
            .with(section_status({Bytes(2, '\0')}))
            .sends(HEAD + Wire{SA})
            .fails_with(0),
        StepCase("SectionSetAddressFails")
            .with(section_status({std::nullopt}))
            .sends(HEAD + Wire{SA})
            .fails_with(0),
        StepCase("ShortCountSendsTheRest")
            .with(write_answer(0, count_reply(100)))
            .sends(HEAD + Wire{SA, W0, write_data(SECTION, 100, 100)} + TAIL)
            .succeeds(200),
        StepCase("CountZeroSendsTheSameChunk")
            .with(write_answer(0, count_reply(0)))
            .sends(HEAD + Wire{SA, W0, W0, W1} + TAIL)
            .succeeds(200),
        StepCase("OneByteWriteReplyOnTheFirstChunk")
            .with(write_answer(0, Bytes(1, '\x80')))
            .sends(HEAD + Wire{SA, W0})
            .fails_with(0),
        StepCase("ThreeByteWriteReplyOnTheFirstChunk")
            .with(write_answer(0, count_reply(128) + '\0'))
            .sends(HEAD + Wire{SA, W0})
            .fails_with(0),
        StepCase("FailedWriteOnTheFirstChunk")
            .with(write_answer(0, std::nullopt))
            .sends(HEAD + Wire{SA, W0})
            .fails_with(0),
        StepCase("FailedWriteOnTheLastChunk").with(write_answer(1, std::nullopt)).sends(HEAD + BODY).fails_with(128),
        StepCase("OneByteWriteReplyOnTheLastChunk")
            .with(write_answer(1, Bytes(1, '\x48')))
            .sends(HEAD + BODY)
            .fails_with(128),
        StepCase("ThreeByteWriteReplyOnTheLastChunk")
            .with(write_answer(1, count_reply(72) + '\0'))
            .sends(HEAD + BODY)
            .fails_with(128),
        StepCase("CountAboveTheChunk")
            .with(write_answer(0, count_reply(129)))
            .sends(HEAD + Wire{SA, W0})
            .fails_with(0),
        StepCase("CountAboveTheLastChunk")
            .with(write_answer(1, count_reply(73)))
            .sends(HEAD + BODY)
            .fails_with(128),
        StepCase("LargestCount")
            .with(write_answer(0, count_reply(0xFFFF)))
            .sends(HEAD + Wire{SA, W0})
            .fails_with(0),
        StepCase("FinalStatusOneRepeats")
            .with(final_status({status_reply(1), status_reply(1)}))
            .sends(HEAD + BODY + Wire{FINAL_SET_ADDRESS, FINAL_SET_ADDRESS} + TAIL)
            .succeeds(200),
        StepCase("FinalStatusTwoEndsTheDownload").with(final_status({status_reply(2)})).sends(WHOLE).succeeds(200),
        StepCase("FinalStatus255EndsTheDownload").with(final_status({status_reply(255)})).sends(WHOLE).succeeds(200),
        StepCase("FinalStatusOneThenTwoEndsTheDownload")
            .with(final_status({status_reply(1), status_reply(2)}))
            .sends(HEAD + BODY + Wire{FINAL_SET_ADDRESS} + TAIL)
            .succeeds(200),
        StepCase("EmptyFinalStatusReplyFails")
            .with(final_status({Bytes()}))
            .sends(HEAD + BODY + Wire{FINAL_SET_ADDRESS})
            .fails_with(200),
        StepCase("TwoByteFinalStatusFails")
            .with(final_status({Bytes(2, '\x01')}))
            .sends(HEAD + BODY + Wire{FINAL_SET_ADDRESS})
            .fails_with(200),
        StepCase("FinalSetAddressFails")
            .with(final_status({std::nullopt}))
            .sends(HEAD + BODY + Wire{FINAL_SET_ADDRESS})
            .fails_with(200),
        StepCase("EndDownloadFails").with(replies(Bytes(), Bytes(1, '\0'), std::nullopt)).sends(WHOLE).fails_with(200),
        StepCase("EmptySectionIsPassedOver")
            .image({EMPTY_SECTION, SECTION})
            .sends(HEAD + Wire{set_address(0x40)} + BODY + TAIL)
            .succeeds(200),
        StepCase("NoSections").image({}).sends(HEAD + TAIL).succeeds(0),
        StepCase("OnlyAnEmptySection").image({EMPTY_SECTION}).sends(HEAD + Wire{set_address(0x40)} + TAIL).succeeds(0),
        StepCase("SectionsInFileOrder")
            .image({LONG_SECTION, HIGH_SECTION})
            .sends(HEAD +
                   Wire{set_address(0x1000), write_data(LONG_SECTION, 0, 128), write_data(LONG_SECTION, 128, 128),
                        write_data(LONG_SECTION, 256, 44),
                        bytes({0x06, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}),
                        write_data(HIGH_SECTION, 0, 3)} +
                   TAIL)
            .succeeds(303),
    };
}

// The fixture with a StepCase row as its parameter; each row gets a fresh window from
// SelfUpgradeTest.
class SelfUpgradeStepTest : public SelfUpgradeTest, public testing::WithParamInterface<StepCase> {};

TEST_P(SelfUpgradeStepTest, GoesOnOrEndsAsTheAnswersSay)
{
    const StepCase& c = GetParam();
    // The knob must be set before the run, as the interface answers from the model while the
    // download runs.
    set_knobs(c.knobs);
    // Left over from an earlier run: the start sets the bar and the count.
    w->program_self_progress().set_fraction(0.5);
    w->set_total_length(7777);
    ASSERT_NO_FATAL_FAILURE(run(image(c.sections)));

    expect_plain_wire(c.wire);
    expect_ended();
    expect_labels_kept();
    // The window counts only the bytes the loader took, not those sent.
    EXPECT_EQ(w->total_length(), c.accepted);
    const unsigned all = total(c.sections);
    // fails_with(128) of 200 leaves the bar at 0.64; with no data at all the bar must read 0
    // rather than divide by zero.
    EXPECT_DOUBLE_EQ(w->program_self_progress().get_fraction(), all ? double(c.accepted) / all : 0.0);
    // A failure shows exactly one "Upgrade Failed" dialog; a success shows none, leaves the image
    // in memory and the interface out of its loader.
    if (c.fails) {
        answer_dialog("Upgrade Failed");
    } else {
        EXPECT_TRUE(message_dialogs().empty());
        expect_in_memory(c.sections);
        EXPECT_FALSE(fw.interface_in_loader());
    }
}

// Rows are named by their own names, which must therefore be unique and made only of letters and
// digits for gtest.
INSTANTIATE_TEST_SUITE_P(Rows, SelfUpgradeStepTest, testing::ValuesIn(step_cases()),
                         [](const testing::TestParamInfo<StepCase>& info) { return info.param.name; });

TEST_F(SelfUpgradeTest, TheImageEndsUpInTheInterface)
{
    // Sections in an odd order, one empty, one three bytes long and one near the top of the
    // address range whose 130 bytes still end below the wrap; memory must then hold 300 + 0 + 3 +
    // 130 = 433 bytes.
    const std::vector<FwSection> sections = {LONG_SECTION, EMPTY_SECTION, {0x102, "xyz"},
                                             {0xFFFFFFFFFFFFFF00ull, data(130, 3)}};
    ASSERT_NO_FATAL_FAILURE(run(image(sections)));
    expect_plain_wire(download_wire(sections));
    expect_in_memory(sections);
    EXPECT_FALSE(fw.interface_in_loader());
    EXPECT_TRUE(message_dialogs().empty());
    expect_ended();
    expect_labels_kept();
    // Every byte taken, so the bar is full.
    EXPECT_DOUBLE_EQ(w->program_self_progress().get_fraction(), 1.0);

    // Another interface arriving leaves the selection, and so the window, alone.
    fw.interface().clear_transcript();
    sim::BusFirmware& other = add_interface("1-2", "ttyACM1");
    sim::InterfaceModel model;
    model.description = Bytes("Second Interface");
    other.set_interface(model);
    // The port list grows to two entries once the second interface is seen.
    ASSERT_TRUE(run_until([&] { return entries(w->port()).size() == 2; }));
    ASSERT_TRUE(settle());
    // The selection stays on the upgraded interface, and the transcript check below shows nothing
    // was sent to it.
    EXPECT_EQ(w->port().get_active_text(), fw.interface().node());
    expect_ended();
    expect_labels_kept();
    EXPECT_TRUE(fw.interface().transcript().empty());

    // The next identification brings the bus section back.
    w->port().set_active(1);
    ASSERT_TRUE(settle());
    // Identifying the second interface restores the bus section, which the upgrade had left
    // locked.
    EXPECT_EQ(w->cid_desc().get_text(), "Second Interface");
    EXPECT_TRUE(w->frame().get_sensitive());
    EXPECT_TRUE(w->program_all().get_sensitive());

    // The upgraded interface runs its normal firmware again.
    w->port().set_active(0);
    ASSERT_TRUE(settle());
    // The log of the interface's exchanges must be exactly these five entries.
    EXPECT_EQ(log(fw), (std::vector<std::string>{"00", "01", "02", "dev 00: 00", "06 00"}));
    expect_labels_kept();
    EXPECT_TRUE(w->frame().get_sensitive());
}

TEST_F(SelfUpgradeTest, WhatTheInterfaceRunsAfterTheEndIsItsOwnAffair)
{
    struct Case {
        const char* name;
        bool back_to_normal;
        const char* identified_as; // at the next identification
    };
    // The window ends the upgrade the same way whether or not the loader returns to normal
    // firmware; only the next identification differs.
    const Case cases[] = {
        {"back to its normal firmware", true, DESCRIPTION},
        {"still its loader", false, "No Device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh interface, as the previous one may have left it in its
        // loader.
        fw.reset_interface();
        set_knobs([&](sim::InterfaceModel& m) { m.loader.back_to_normal = c.back_to_normal; });
        fw.interface().clear_transcript();
        ASSERT_NO_FATAL_FAILURE(run(image({SECTION})));
        expect_plain_wire(WHOLE);
        EXPECT_TRUE(message_dialogs().empty());
        EXPECT_EQ(fw.interface_in_loader(), !c.back_to_normal);
        expect_labels_kept();

        // port_changed forces a new identification, which reads "No Device" while the loader still
        // runs.
        w->port_changed();
        ASSERT_TRUE(settle());
        EXPECT_EQ(w->cid_desc().get_text(), c.identified_as);
    }
}

// An Open while a scan runs starts nothing: the link is in use, and the
// interface's loader must not take the scan's next probe.  The scan goes on
// to the next device.
TEST_F(SelfUpgradeTest, AnOpenDuringAScanStartsNothing)
{
    // A device at bus address 2, so the scan has something to reach.
    fw.add_device(2);
    // Late answers keep every request in flight until the main loop runs.
    answer_late(fw);
    // The scan starts and, with late answers, stays running through the Open below.
    w->addr_right().clicked();
    ASSERT_TRUE(w->scanning_right());
    w->program_self().clicked();
    std::vector<Gtk::FileChooserDialog*> choosers = file_choosers();
    ASSERT_EQ(1u, choosers.size());
    ASSERT_TRUE(select_file(*choosers[0], image({SECTION})));
    ASSERT_TRUE(w->scanning_right()) << "the scan ended before the Open";

    // The Open is refused while the scan holds the link: the button stays, no progress bar shows,
    // and the scan keeps running.
    ASSERT_NO_FATAL_FAILURE(confirm(*choosers[0]));
    EXPECT_TRUE(w->program_self().get_visible());
    EXPECT_FALSE(w->program_self_progress().get_visible());
    EXPECT_TRUE(w->scanning_right());
    // The refusal shows as this message.
    answer_dialog("Firmware upgrade doesn't match device");

    // With answers at once the scan finishes and settles on the device at address 2.
    answer_at_once(fw);
    ASSERT_TRUE(settle());
    EXPECT_EQ(w->addr().get_value_as_int(), 2);
    EXPECT_FALSE(w->scanning_right());
    // Enter loader never reached the interface, neither at the Open nor later.
    for (const sim::Exchange& x : fw.interface().transcript())
        EXPECT_NE(x.command, ENTER_LOADER);
    EXPECT_FALSE(fw.interface_in_loader());
    EXPECT_TRUE(w->program_self().get_sensitive());
    EXPECT_TRUE(w->port().get_sensitive());
    EXPECT_TRUE(w->frame().get_sensitive());
    EXPECT_TRUE(w->program_all().get_sensitive());
    expect_labels_kept();
}

TEST_F(SelfUpgradeTest, TheDeviceUpgradesFlagsPlayNoPart)
{
    // Odd values for the device upgrade's flags, none of which may change the interface's upgrade.
    w->set_have_description(false);
    w->set_in_download_mode(true);
    w->set_retry_count(3);
    // A failed write ends it although a retry budget seems to be left.
    set_knobs(write_answer(1, std::nullopt));
    ASSERT_NO_FATAL_FAILURE(run(image({SECTION})));
    expect_plain_wire(HEAD + BODY);
    // The upgrade neither spends the retry count nor clears download mode.
    EXPECT_EQ(w->retry_count(), 3u);
    EXPECT_TRUE(w->in_download_mode());
    answer_dialog("Upgrade Failed");
}

TEST_F(SelfUpgradeTest, AnOpenWhileItRunsIsRefused)
{
    // The loader reports its address not ready until the test lets it go on.
    auto hold = std::make_shared<std::atomic<bool>>(true);
    set_knobs([hold](sim::InterfaceModel& m) {
        m.loader.address_status = [hold](unsigned, uint64_t) { return status_reply(*hold ? 1 : 0); };
    });
    const std::string path = image({SECTION});
    // Two clicks open two choosers before either is answered.
    w->program_self().clicked();
    w->program_self().clicked();
    std::vector<Gtk::FileChooserDialog*> choosers = file_choosers();
    ASSERT_EQ(2u, choosers.size());
    ASSERT_TRUE(choose_file(*choosers[0], path));
    // More than three commands means enter, begin and at least two set addresses: the download is
    // running and held.
    ASSERT_TRUE(run_until([&] { return fw.interface().transcript().size() > 3; }));
    expect_locked();

    // The second Open while the download runs only closes its chooser, with no dialog and no
    // change to the controls.
    ASSERT_TRUE(choose_file(*choosers[1], path));
    EXPECT_TRUE(file_choosers().empty());
    EXPECT_TRUE(message_dialogs().empty());
    expect_locked();

    *hold = false;
    ASSERT_TRUE(settle());
    // One download, its set address repeated while the loader held it.
    std::vector<sim::Exchange> seen = fw.interface().transcript();
    std::size_t repeats = 0;
    for (const sim::Exchange& x : seen)
        repeats += x.command == set_address(0x102);
    ASSERT_GE(repeats, 1u);
    // Five set addresses seen, for example, means four extra before BODY, whose own set address is
    // the fifth.
    Wire held = HEAD + Wire(repeats - 1, set_address(0x102)) + BODY + TAIL;
    expect_plain_wire(held);
    expect_in_memory({SECTION});
    EXPECT_TRUE(message_dialogs().empty());
    expect_ended();
}

TEST_F(SelfUpgradeTest, AnswersThatStartNothing)
{
    struct Case {
        const char* name;
        int response;
    };
    // Both answers close the chooser without starting anything.
    const Case cases[] = {
        {"Cancel", Gtk::RESPONSE_CANCEL},
        {"the chooser's window closed", Gtk::RESPONSE_DELETE_EVENT},
    };
    const std::string path = image({SECTION});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w->program_self().clicked();
        std::vector<Gtk::FileChooserDialog*> choosers = file_choosers();
        ASSERT_EQ(1u, choosers.size());
        ASSERT_TRUE(select_file(*choosers[0], path));
        // Answered directly rather than through choose_file, so no Open reaches the handler.
        choosers[0]->response(c.response);
        ASSERT_TRUE(settle());
        EXPECT_TRUE(file_choosers().empty());
        EXPECT_TRUE(message_dialogs().empty());
        expect_untouched();
    }
}

TEST_F(SelfUpgradeTest, AnOpenWithoutAFileStartsNothing)
{
    w->program_self().clicked();
    std::vector<Gtk::FileChooserDialog*> choosers = file_choosers();
    ASSERT_EQ(1u, choosers.size());
    // The toolkit's chooser keeps an Open with nothing selected to itself...
    choosers[0]->response(Gtk::RESPONSE_OK);
    ASSERT_EQ(file_choosers(), choosers);
    // ...and should one get through, it ends like Cancel.
    w->program_self_2(Gtk::RESPONSE_OK, choosers[0]);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(file_choosers().empty());
    EXPECT_TRUE(message_dialogs().empty());
    expect_untouched();
}

TEST_F(SelfUpgradeTest, ImagesRefusedBeforeTheStart)
{
    struct Case {
        const char* name;
        std::string contents;
        const char* message;
    };
    // The third case shows a pattern must fit the description from its start: the middle words are
    // refused, while "No Dev" is accepted against "No Device" below.
    const Case cases[] = {
        {"not an image", "Vorlenz", "Not a valid firmware upgrade"},
        {"made for bus devices", fw_image({"Vorlenz Device"}, {SECTION}), "Firmware upgrade doesn't match device"},
        {"a pattern for the middle of the description", fw_image({"Bus Interface"}, {SECTION}),
         "Firmware upgrade doesn't match device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Raw contents under another name, so the refusal comes from the file, not from image().
        ASSERT_NO_FATAL_FAILURE(run(dir.write("refused.fw", c.contents)));
        expect_untouched();
        // Closed by its window's close button, the dialog goes just the same.
        answer_dialog(c.message, Gtk::RESPONSE_DELETE_EVENT);
    }
}

// A chooser opened while the interface was there, confirmed after it went:
// the image is matched against "No Device" as the label shows it.
TEST_F(SelfUpgradeTest, AChooserConfirmedAfterTheInterfaceWent)
{
    struct Case {
        const char* name;
        bool unplugged; // else there, but not answering identify
        std::string pattern;
        Wire wire;
        const char* message; // nullptr: none
    };
    // The image is matched against "No Device": unplugged, a fitting image still fails with
    // nothing sent; an image for the interface is refused; with the interface present but silent
    // on identify, the fitting image downloads whole.
    const Case cases[] = {
        {"unplugged, the image fits 'No Device'", true, "No Device", {}, "Upgrade Failed"},
        {"unplugged, the image fits the interface", true, "Vorlenz Bus", {}, "Firmware upgrade doesn't match device"},
        {"there, the image fits 'No Device'", false, "No Dev", WHOLE, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w->program_self().clicked();
        std::vector<Gtk::FileChooserDialog*> choosers = file_choosers();
        ASSERT_EQ(1u, choosers.size());
        // Unplugged, the port goes; otherwise identify stops answering and port_changed makes the
        // window identify again.
        if (c.unplugged) {
            fw.interface().unplug();
        } else {
            set_knobs([](sim::InterfaceModel& m) { m.identify = std::nullopt; });
            w->port_changed();
        }
        // Both roads must leave the label at "No Device" before the chooser is answered.
        ASSERT_TRUE(run_until([&] { return w->cid_desc().get_text() == "No Device"; }));
        ASSERT_TRUE(settle());
        fw.interface().clear_transcript();

        ASSERT_TRUE(choose_file(*choosers[0], image({SECTION}, {c.pattern})));
        ASSERT_TRUE(settle());
        expect_plain_wire(c.wire);
        EXPECT_TRUE(w->program_self().get_visible());
        EXPECT_FALSE(w->program_self_progress().get_visible());
        EXPECT_TRUE(w->port().get_sensitive());
        EXPECT_EQ(w->cid_desc().get_text(), "No Device");
        if (c.message) {
            answer_dialog(c.message);
        } else {
            EXPECT_TRUE(message_dialogs().empty());
        }

        // Back as it was for the next case.
        fw.reset_interface();
        set_knobs([](sim::InterfaceModel& m) { m.identify = Bytes("BUS\0", 4); });
        if (c.unplugged) {
            fw.interface().plug();
        } else {
            w->port_changed();
        }
        ASSERT_TRUE(run_until([&] { return w->cid_desc().get_text() == DESCRIPTION; }));
        ASSERT_TRUE(settle());
        fw.interface().clear_transcript();
    }
}

// The interface unplugged at each exchange of a download: while the window
// writes the command, while it reads the reply, or while it waits for a
// reply that does not come.
enum class Unplug { DuringWrite, DuringRead, WhileWaiting };

// `exchange` indexes WHOLE: 0 is enter loader and 6 end download.
struct UnplugCase {
    std::string name;
    unsigned exchange; // in WHOLE
    Unplug when;
};

void PrintTo(const UnplugCase& c, std::ostream* os)
{
    *os << c.name;
}

// Seven steps, one per command of WHOLE, times three phases gives 21 rows.
std::vector<UnplugCase> unplug_cases()
{
    const char* const steps[] = {"EnterLoader", "BeginDownload", "SetAddress", "FirstWrite",
                                 "NextWrite",   "FinalSetAddress", "EndDownload"};
    std::vector<UnplugCase> out;
    for (unsigned k = 0; k < sizeof steps / sizeof steps[0]; ++k) {
        out.push_back({std::string(steps[k]) + "WhileWritten", k, Unplug::DuringWrite});
        out.push_back({std::string(steps[k]) + "WhileAnswered", k, Unplug::DuringRead});
        out.push_back({std::string(steps[k]) + "WhileUnanswered", k, Unplug::WhileWaiting});
    }
    return out;
}

class SelfUpgradeUnplugTest : public SelfUpgradeTest, public testing::WithParamInterface<UnplugCase> {};

TEST_P(SelfUpgradeUnplugTest, EndsInTheFailureEnd)
{
    const UnplugCase& c = GetParam();
    // Ties the seven step names to the seven commands of WHOLE.
    ASSERT_EQ(WHOLE.size(), 7u);
    const std::string path = image({SECTION});
    // Taken before the start so the port's descriptors can be checked as closed at the end.
    const int fds = count_open_fds();
    // An unplug during the write keeps the kth command off the transcript, otherwise it is
    // recorded: exchange 3 read gives enter, begin, set address and the first write, four
    // commands.
    Wire sent(WHOLE.begin(), WHOLE.begin() + c.exchange + (c.when == Unplug::DuringWrite ? 0 : 1));
    if (c.when == Unplug::WhileWaiting) {
        // Enter loader goes unanswered by the normal firmware, the rest by the loader.
        if (c.exchange == 0) {
            sim::Faults silent;
            silent.silent = true;
            fw.interface().set_faults(silent);
        } else {
            // The loader counts its own exchanges from begin download, which is WHOLE's exchange
            // 1, so it goes silent from index exchange - 1.
            set_knobs([&](sim::InterfaceModel& m) { m.loader.silent_from = static_cast<int>(c.exchange) - 1; });
        }
        ASSERT_NO_FATAL_FAILURE(start(path));
        ASSERT_TRUE(run_until([&] { return fw.interface().transcript().size() == sent.size(); }));
        // It waits as long as the interface keeps silent.
        expect_locked();
        EXPECT_TRUE(message_dialogs().empty());
        // Only the unplug ends the wait.
        fw.interface().unplug();
    } else {
        sim::Faults faults;
        // The fault fires on the given exchange in the chosen phase.
        faults.unplug_at = static_cast<int>(c.exchange);
        faults.unplug_phase = c.when == Unplug::DuringWrite ? sim::Faults::UnplugPhase::DuringWrite
                                                            : sim::Faults::UnplugPhase::DuringRead;
        fw.interface().set_faults(faults);
        ASSERT_NO_FATAL_FAILURE(start(path));
    }

    // Both must happen: the failure dialog and the port gone from the selector.
    ASSERT_TRUE(run_until([&] { return !message_dialogs().empty() && entries(w->port()).empty(); }));
    ASSERT_TRUE(settle());
    expect_plain_wire(sent);
    expect_ended();
    // The port selector followed: nothing to identify.
    EXPECT_EQ(w->cid_desc().get_text(), "No Device");
    // All descriptors opened for the download must be closed again, within run_until's wait.
    EXPECT_TRUE(run_until([&] { return count_open_fds() <= fds; }))
        << count_open_fds() << " descriptors open, " << fds << " before";
    answer_dialog("Upgrade Failed");

    // Plugged back (a power cycle): the port list and the window follow.
    fw.interface().set_faults(sim::Faults());
    fw.reset_interface();
    fw.interface().plug();
    // The port list holds just the interface again before the window's controls are checked.
    ASSERT_TRUE(run_until([&] { return entries(w->port()) == std::vector<std::string>{fw.interface().node()}; }));
    ASSERT_TRUE(settle());
    expect_labels_kept();
    EXPECT_TRUE(w->program_self().get_sensitive());
    EXPECT_TRUE(w->frame().get_sensitive());
    EXPECT_TRUE(w->program_all().get_sensitive());
}

// Unplug rows are named like the step rows, from their generated names.
INSTANTIATE_TEST_SUITE_P(Rows, SelfUpgradeUnplugTest, testing::ValuesIn(unplug_cases()),
                         [](const testing::TestParamInfo<UnplugCase>& info) { return info.param.name; });

} // namespace
