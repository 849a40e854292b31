// The device upgrade's write data commands: chunks of at most 128 bytes, the
// next one where the loader's count says, the retry budget of failed write
// exchanges, and the progress bar that follows the counts.
#include "upgrade_util.h"

#include <functional>

namespace {

using sim::Answer;
using sim::Bytes;

const char* const SET_4000 = "dev 00: 06 00 00 00 00 00 00 40 00";
const char* const SET_8000 = "dev 00: 06 00 00 00 00 00 00 80 00";
const Log HEAD = {"dev 00: 05", "dev 00: 00", "dev 00: 04 00", "07 00 00", "dev 00: 09", SET_4000};
const Log TAIL = {"dev 00: 06 00 00 00 00 00 00 00 00", "dev 00: 0A"};

// The loader's answer to one write data command, given its data.
using WriteReply = std::function<Answer(const Bytes& data)>;

const WriteReply ALL = [](const Bytes& data) { return Answer(sim::count_reply(static_cast<unsigned>(data.size()))); };
const WriteReply FAIL = [](const Bytes&) { return Answer(); };

WriteReply count(unsigned n)
{
    return [n](const Bytes&) { return Answer(sim::count_reply(n)); };
}

WriteReply reply(const Bytes& bytes)
{
    return [bytes](const Bytes&) { return Answer(bytes); };
}

// A count this much above the bytes just sent.
WriteReply over(unsigned extra)
{
    return [extra](const Bytes& data) { return Answer(sim::count_reply(static_cast<unsigned>(data.size()) + extra)); };
}

// One write data command: which section, and the data from where, how many.
struct Write {
    unsigned section;
    unsigned offset;
    unsigned length;
};

struct Case {
    const char* name;
    std::vector<WriteReply> replies; // to write data commands in turn; ALL after them
    std::vector<Write> writes;       // as they go out
    bool succeeds;
    unsigned retries;                // retry_count at the end
    // The loader keeps what it counted; a count above the chunk leaves it
    // holding more than the window sent again.
    bool check_memory;
};

std::string pattern(std::size_t n, int step)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += static_cast<char>((i * step + 1) & 0xFF);
    return out;
}

class DeviceDownloadTest : public UpgradeTest {
protected:
    void SetUp() override
    {
        fw.add_device(0);
        open_window();
        ASSERT_TRUE(settle());
    }

    const std::vector<FwSection> image = {{0x4000, pattern(300, 7)}, {0x8000, "QRSTU"}};

    Log wire(const std::vector<Write>& writes, bool complete) const
    {
        Log out = HEAD;
        bool second = false;
        for (const Write& w : writes) {
            if (w.section == 1 && !second) {
                out.push_back(SET_8000);
                second = true;
            }
            out.push_back("dev 00: 08 " + hex(image[w.section].data.substr(w.offset, w.length)));
        }
        if (complete) {
            if (!second)
                out.push_back(SET_8000);
            out.insert(out.end(), TAIL.begin(), TAIL.end());
        }
        return out;
    }
};

TEST_F(DeviceDownloadTest, ChunksCountsAndRetries)
{
    const WriteReply ONE_BYTE = reply(Bytes(1, '\0'));
    const WriteReply THREE_BYTES = reply(Bytes(3, '\0'));
    const std::vector<Write> plain = {{0, 0, 128}, {0, 128, 128}, {0, 256, 44}, {1, 0, 5}};
    const std::vector<Write> first_again = {{0, 0, 128}, {0, 0, 128}, {0, 128, 128}, {0, 256, 44}, {1, 0, 5}};
    const Case cases[] = {
        {"every byte accepted: 128, 128, 44, then the next section", {}, plain, true, 0, true},
        {"count 100: the next chunk starts at 100 and carries 128",
         {count(100)},
         {{0, 0, 128}, {0, 100, 128}, {0, 228, 72}, {1, 0, 5}},
         true, 0, true},
        {"count 0: the same chunk again, no retry", {count(0)}, first_again, true, 0, true},
        {"a short count on a section's last chunk",
         {ALL, ALL, count(10), ALL, count(2)},
         {{0, 0, 128}, {0, 128, 128}, {0, 256, 44}, {0, 266, 34}, {1, 0, 5}, {1, 2, 3}},
         true, 0, true},
        {"a failed write exchange is retried", {FAIL}, first_again, true, 1, true},
        {"a count of 1 byte is retried", {ONE_BYTE}, first_again, true, 1, true},
        {"a count of 3 bytes is retried", {THREE_BYTES}, first_again, true, 1, true},
        {"a count of 129 for 128 bytes is retried", {over(1)}, first_again, true, 1, false},
        {"a count of FFFF is retried", {count(0xFFFF)}, first_again, true, 1, false},
        {"a count of 45 for the last 44 bytes is retried",
         {ALL, ALL, over(1)},
         {{0, 0, 128}, {0, 128, 128}, {0, 256, 44}, {0, 256, 44}, {1, 0, 5}},
         true, 1, true},
        {"four failed exchanges anywhere, over both sections",
         {FAIL, ALL, ONE_BYTE, count(0), ALL, ALL, THREE_BYTES, over(1)},
         {{0, 0, 128}, {0, 0, 128}, {0, 128, 128}, {0, 128, 128}, {0, 128, 128}, {0, 256, 44}, {1, 0, 5},
          {1, 0, 5}, {1, 0, 5}},
         true, 4, true},
        {"the fifth failed exchange ends the upgrade",
         {FAIL, ALL, ONE_BYTE, count(0), ALL, ALL, THREE_BYTES, FAIL, FAIL},
         {{0, 0, 128}, {0, 0, 128}, {0, 128, 128}, {0, 128, 128}, {0, 128, 128}, {0, 256, 44}, {1, 0, 5},
          {1, 0, 5}, {1, 0, 5}},
         false, 4, false},
        {"five failed exchanges of one chunk",
         {FAIL, FAIL, FAIL, FAIL, FAIL},
         {{0, 0, 128}, {0, 0, 128}, {0, 0, 128}, {0, 0, 128}, {0, 0, 128}},
         false, 4, false},
        {"counts of 0 take nothing of the budget",
         {count(0), FAIL, count(0), FAIL, FAIL, count(0), FAIL},
         {{0, 0, 128}, {0, 0, 128}, {0, 0, 128}, {0, 0, 128}, {0, 0, 128}, {0, 0, 128}, {0, 0, 128}, {0, 0, 128},
          {0, 128, 128}, {0, 256, 44}, {1, 0, 5}},
         true, 4, true},
        {"five failed exchanges with counts of 0 between them",
         {FAIL, count(0), FAIL, count(0), FAIL, count(0), FAIL, count(0), FAIL},
         {{0, 0, 128}, {0, 0, 128}, {0, 0, 128}, {0, 0, 128}, {0, 0, 128}, {0, 0, 128}, {0, 0, 128}, {0, 0, 128},
          {0, 0, 128}},
         false, 4, false},
        {"every chunk counted short by one",
         {count(127), count(127), count(45), count(1), count(4), count(1)},
         {{0, 0, 128}, {0, 127, 128}, {0, 254, 46}, {0, 299, 1}, {1, 0, 5}, {1, 4, 1}},
         true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::DeviceModel model;
        const std::vector<WriteReply> replies = c.replies;
        model.loader.write_count = [replies](unsigned n, const Bytes& data) {
            return n < replies.size() ? replies[n](data) : ALL(data);
        };
        put_device(0, model);
        Run run = upgrade(image);
        EXPECT_EQ(wire(c.writes, c.succeeds), run.download);
        EXPECT_EQ(c.retries, w->retry_count());
        EXPECT_EQ(c.succeeds ? Log() : Log{"Upgrade Failed"}, run.dialogs);
        if (c.succeeds) {
            EXPECT_EQ(305u, w->total_length());
            EXPECT_EQ(1.0, w->program_dev_progress().get_fraction());
        }
        if (c.succeeds && c.check_memory)
            expect_written(0, image);
        expect_restored();
        expect_progress(run, 305);
        answer_dialogs();
    }
}

// The bar over a whole download: one step per write data reply, by the
// bytes the loader counted.
TEST_F(DeviceDownloadTest, TheBarFollowsTheCounts)
{
    sim::DeviceModel model;
    model.loader.write_count = [](unsigned n, const Bytes& data) {
        const WriteReply replies[] = {count(100), count(0), FAIL, ALL};
        return n < 4 ? replies[n](data) : ALL(data);
    };
    put_device(0, model);
    Run run = upgrade(image);
    ASSERT_TRUE(run.dialogs.empty());
    std::vector<double> bar;
    for (const Progress& p : run.progress)
        bar.push_back(p.fraction);
    // 100, 0, failed, then 128, 72 of the first section and 5 of the second.
    const std::vector<double> expected = {0.0,           100.0 / 305.0, 100.0 / 305.0, 100.0 / 305.0,
                                          228.0 / 305.0, 300.0 / 305.0, 1.0};
    ASSERT_EQ(expected.size(), bar.size());
    for (std::size_t i = 0; i < bar.size(); ++i)
        EXPECT_DOUBLE_EQ(expected[i], bar[i]) << i;
    expect_progress(run, 305);
}

// A count above the chunk is never counted: the bar stays at what was
// counted before, also when every write is answered so.
TEST_F(DeviceDownloadTest, ACountAboveTheChunkNeverMovesTheBar)
{
    sim::DeviceModel model;
    model.loader.write_count = [](unsigned n, const Bytes& data) {
        return n == 0 ? ALL(data) : over(200)(data);
    };
    put_device(0, model);
    Run run = upgrade({{0x4000, pattern(130, 3)}});
    EXPECT_EQ(Log{"Upgrade Failed"}, run.dialogs);
    EXPECT_EQ(128u, w->total_length());
    EXPECT_DOUBLE_EQ(128.0 / 130.0, w->program_dev_progress().get_fraction());
    for (const Progress& p : run.progress)
        EXPECT_LE(p.total_length, 128u);
    expect_progress(run, 130);
    answer_dialogs();
}

} // namespace
