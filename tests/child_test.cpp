// Child transactions through the interface's tunnel, byte for byte on the wire.
#include "link_util.h"
#include "port.h"
#include "sim_bus.h"
#include "test_util.h"

#include <algorithm>
#include <optional>

using sim::Event;
using sim::Exchange;
using sim::Faults;
using sim::Reply;

namespace {

class ChildTest : public LinkTest {
protected:
    // Starts a child transaction inside calls.run so the recorded Outcome can tell whether the
    // callback ran within the send_child call itself. The then argument goes to record and lets a
    // test act from inside the callback, as CallbackStartsTheNextTransaction does to start a
    // second transaction.
    void send_child(unsigned char addr, const std::string& cmd, Outcome& out,
                    std::function<void()> then = std::function<void()>())
    {
        calls.run([&] { port.send_child(addr, cmd, record(port, Kind::Child, out, &calls, iface.node(), then)); });
    }

    // The plain exchanges on the wire: command and reply of each.
    std::vector<std::pair<std::string, std::string>> wire() const
    {
        // Keeps only the command and reply of each Exchange, so comparisons ignore whatever else
        // the transcript holds.
        std::vector<std::pair<std::string, std::string>> out;
        for (const Exchange& e : iface.transcript())
            out.emplace_back(e.command, e.reply);
        return out;
    }

    void expect_wire(const std::vector<std::pair<std::string, std::string>>& expected)
    {
        auto got = wire();
        // Checks the count first, then compares the exchanges both lists have, so a missing or
        // extra exchange still shows which earlier ones differ.
        EXPECT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < std::min(got.size(), expected.size()); ++i) {
            SCOPED_TRACE("exchange " + std::to_string(i));
            EXPECT_BYTES(expected[i].first, got[i].first);
            EXPECT_BYTES(expected[i].second, got[i].second);
        }
    }
};

// Byte i is (i * 13 + salt) mod 256. Because 13 is odd, no byte repeats within 256 positions, so a
// chunk cut at the wrong offset compares unequal. For example, pattern(3, 1) gives 0x01, 0x0E,
// 0x1B.
std::string pattern(std::size_t n, int salt = 0)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 13 + salt) & 0xFF);
    return s;
}

TEST_F(ChildTest, IdentifyAtAddressFive)
{
    // The length argument keeps the embedded NUL, so the reply is six bytes long.
    const std::string reply = std::string("DEV\0\x12\x34", 6);
    sim::SimDevice dev = iface.add_device(5);
    dev.set_rule([reply](const sim::Bytes&) { return reply; });
    // One busy poll comes before the reply, so the wire shows a status 1 poll ahead of the status
    // 0 one.
    dev.set_busy_polls(1);
    Outcome out;
    send_child(5, bytes({0x00}), out);
    ASSERT_TRUE(run_until([&] { return out.calls > 0; }));
    EXPECT_EQ(out.calls, 1);
    ASSERT_TRUE(out.ok) << out.what;
    EXPECT_BYTES(reply, out.reply);
    EXPECT_TRUE(out.port_free);
    // The single 0x0B chunk of opcode, address and command byte is answered with a two-byte count
    // of 2, meaning the address and command byte were taken. Then comes a poll answered 0x01
    // (busy) and a poll answered 0x00 followed by the reply.
    expect_wire({
        {bytes({0x0B, 0x05, 0x00}), bytes({0x00, 0x02})},
        {bytes({0x0C}), bytes({0x01})},
        {bytes({0x0C}), bytes({0x00}) + reply},
    });
    // The device sees the command without the tunnel's opcode and address.
    ASSERT_EQ(dev.commands().size(), 1u);
    EXPECT_BYTES(bytes({0x00}), dev.commands()[0]);
}

// A 300-byte child command to address 0x10, with the interface's counts
// varied per chunk.
TEST_F(ChildTest, LongCommandInChunks)
{
    const std::string p = pattern(300);
    const std::string reply = "done";
    const std::string addr = bytes({0x10});
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> counts; // per chunk index; nullopt: accept all
        std::vector<std::string> chunks;                // expected on the wire
    };
    // The 300 bytes split as 126 after the opcode and address, then 127, then the last 47. In the
    // second case, chunk exchange 1 takes 0x0064 = 100 of the 127 bytes at 126..252. The next
    // chunk therefore starts at 226, and its 74 bytes fit in one last 0x09 chunk. In the third
    // case, a count of 0 makes the tunnel send the first chunk again whole.
    const Case cases[] = {
        {"all accepted", {},
         {bytes({0x0A}) + addr + p.substr(0, 126), bytes({0x08}) + p.substr(126, 127),
          bytes({0x09}) + p.substr(253, 47)}},
        {"second chunk accepted in part", {std::nullopt, bytes({0x00, 0x64})},
         {bytes({0x0A}) + addr + p.substr(0, 126), bytes({0x08}) + p.substr(126, 127),
          bytes({0x09}) + p.substr(226, 74)}},
        {"first chunk not accepted", {bytes({0x00, 0x00})},
         {bytes({0x0A}) + addr + p.substr(0, 126), bytes({0x0A}) + addr + p.substr(0, 126),
          bytes({0x08}) + p.substr(126, 127), bytes({0x09}) + p.substr(253, 47)}},
    };
    sim::SimDevice dev = iface.add_device(0x10);
    dev.set_rule([reply](const sim::Bytes&) { return reply; });
    dev.set_busy_polls(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        iface.clear_transcript();
        // The rule gets its own copy of the counts. The index counts chunk exchanges as sent, so a
        // chunk sent again takes the next index.
        auto counts = c.counts;
        iface.set_chunk_rule([counts](unsigned index, const sim::Bytes&, unsigned) -> std::optional<sim::Bytes> {
            return index < counts.size() ? counts[index] : std::nullopt;
        });
        Outcome out;
        send_child(0x10, p, out);
        ASSERT_TRUE(run_until([&] { return out.calls > 0; }));
        ASSERT_TRUE(out.ok) << out.what;
        EXPECT_BYTES(reply, out.reply);
        auto got = wire();
        // Two polls follow the chunks: one busy, then one carrying the reply.
        ASSERT_EQ(got.size(), c.chunks.size() + 2);
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            SCOPED_TRACE("chunk " + std::to_string(i));
            EXPECT_BYTES(c.chunks[i], got[i].first);
        }
        // The first chunk is opcode, address and 126 command bytes.
        EXPECT_EQ(c.chunks[0].size(), 128u);
        EXPECT_BYTES(bytes({0x0C}), got[c.chunks.size()].first);
        EXPECT_BYTES(bytes({0x01}), got[c.chunks.size()].second);
        EXPECT_BYTES(bytes({0x0C}), got[c.chunks.size() + 1].first);
        EXPECT_BYTES(bytes({0x00}) + reply, got[c.chunks.size() + 1].second);
    }
}

TEST_F(ChildTest, ChunkBoundaries)
{
    struct Case {
        const char* name;
        std::string cmd;
        std::vector<std::string> chunks;
    };
    const std::string a = bytes({0x21});
    const std::string c126 = pattern(126, 1), c127 = pattern(127, 2);
    const std::string write_data = bytes({0x08}) + pattern(128, 3);
    // A first chunk holds at most 126 command bytes after the opcode and address. So 126 bytes
    // still fit one 0x0B chunk of 128. 127 bytes need a 0x0A chunk and a 0x09 chunk of opcode plus
    // 1 byte. The 129-byte write data ends with a 0x09 chunk of opcode plus 3 bytes.
    const Case cases[] = {
        {"empty child command", "", {bytes({0x0B}) + a}},
        {"126 bytes: one chunk of 128", c126, {bytes({0x0B}) + a + c126}},
        {"127 bytes: 128 then 2", c127, {bytes({0x0A}) + a + c127.substr(0, 126), bytes({0x09}) + c127.substr(126)}},
        {"write data of 128 bytes: 128 then 4", write_data,
         {bytes({0x0A}) + a + write_data.substr(0, 126), bytes({0x09}) + write_data.substr(126)}},
    };
    sim::SimDevice dev = iface.add_device(0x21);
    // Answering with the command's length shows the device got all of it, the empty command
    // included.
    dev.set_rule([](const sim::Bytes& cmd) { return "n=" + std::to_string(cmd.size()); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        iface.clear_transcript();
        Outcome out;
        send_child(0x21, c.cmd, out);
        ASSERT_TRUE(run_until([&] { return out.calls > 0; }));
        ASSERT_TRUE(out.ok) << out.what;
        EXPECT_EQ(out.reply, "n=" + std::to_string(c.cmd.size()));
        auto got = wire();
        // No busy polls are set, so a single poll follows the chunks.
        ASSERT_EQ(got.size(), c.chunks.size() + 1);
        for (std::size_t i = 0; i < c.chunks.size(); ++i)
            EXPECT_BYTES(c.chunks[i], got[i].first);
        ASSERT_FALSE(dev.commands().empty());
        // The device keeps its commands across cases; the last one is this case's.
        EXPECT_BYTES(c.cmd, dev.commands().back());
    }
}

TEST_F(ChildTest, CountPastTheEndGoesOnToPolling)
{
    sim::SimDevice dev = iface.add_device(3);
    dev.set_rule([](const sim::Bytes&) { return std::string("r"); });
    const std::string p = pattern(200);
    iface.set_chunk_rule([](unsigned index, const sim::Bytes&, unsigned) -> std::optional<sim::Bytes> {
        if (index == 0)
            return bytes({0x01, 0x00}); // 256: past the end of 201 bytes
        return std::nullopt;
    });
    Outcome out;
    send_child(3, p, out);
    ASSERT_TRUE(run_until([&] { return out.calls > 0; }));
    auto got = wire();
    // Only the first chunk and one poll go out. A count beyond the 201 bytes sent ends the
    // chunking instead of sending the remaining 74 command bytes.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_BYTES(bytes({0x0A, 0x03}) + p.substr(0, 126), got[0].first);
    EXPECT_BYTES(bytes({0x0C}), got[1].first);
}

TEST_F(ChildTest, PollDataAndStatuses)
{
    struct Case {
        const char* name;
        unsigned busy;
        std::string busy_data;
        int final_status; // -1: 0
        bool ok;
        std::string reply;
    };
    // Busy polls may carry data, which goes ahead of the final data in the reply. Two status 1
    // polls with "ab" and a final "XY" give "ababXY". Statuses 2 and 0xFF fail the transaction
    // even when data came.
    const Case cases[] = {
        {"done with no data", 0, "", -1, true, ""},
        {"data that comes with status 1 goes first", 2, "ab", -1, true, "ababXY"},
        {"status 2 fails whatever came", 0, "", 2, false, ""},
        {"status 0xFF fails", 1, "z", 0xFF, false, ""},
    };
    sim::SimDevice dev = iface.add_device(9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the successful case with an empty reply gets no final data. The failing cases get
        // "XY", so the failure is seen to drop data that did arrive.
        const std::string final_data = c.reply.empty() && c.ok ? "" : "XY";
        dev.set_rule([final_data](const sim::Bytes&) { return final_data; });
        dev.set_busy_polls(c.busy, c.busy_data);
        // A final status of -1 in the table means status 0.
        dev.set_final_status(c.final_status < 0 ? 0 : static_cast<unsigned char>(c.final_status));
        iface.clear_transcript();
        Outcome out;
        send_child(9, bytes({0x01}), out);
        ASSERT_TRUE(run_until([&] { return out.calls > 0; }));
        EXPECT_EQ(out.calls, 1);
        EXPECT_EQ(out.ok, c.ok);
        if (c.ok)
            EXPECT_BYTES(c.reply, out.reply);
        else
            EXPECT_EQ(out.what, "Failed");
        // One chunk, then the busy polls, then the final poll.
        EXPECT_EQ(wire().size(), 1 + c.busy + 1);
    }
}

// The interface's whole firmware scripted: every way a transaction fails.
TEST_F(ChildTest, FailuresEndTheTransactionOnce)
{
    struct Case {
        const char* name;
        std::vector<Reply> replies; // one per exchange, in order
    };
    // The case names mark a failed exchange with true. A count must be exactly two bytes, so one,
    // three or none fail the transaction, as does an empty poll reply or a status 2 poll.
    const Case cases[] = {
        {"chunk exchange fails", {{bytes({0x00, 0x02}), true}}},
        {"count of one byte", {{bytes({0x02}), false}}},
        {"count of three bytes", {{bytes({0x00, 0x02, 0x00}), false}}},
        {"empty count", {{"", false}}},
        {"poll exchange fails", {{bytes({0x00, 0x02}), false}, {bytes({0x00}), true}}},
        {"empty poll reply", {{bytes({0x00, 0x02}), false}, {"", false}}},
        {"poll status 2 with data", {{bytes({0x00, 0x02}), false}, {bytes({0x02, 0x41}), false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Held through shared pointers so every copy of the rule inside its std::function steps
        // the same counter through the script.
        auto replies = std::make_shared<std::vector<Reply>>(c.replies);
        auto next = std::make_shared<std::size_t>(0);
        iface.set_rule([replies, next](const sim::Bytes&) {
            // Past the script, every exchange answers busy. Anything sent after the failure would
            // then keep polling and lengthen the transcript.
            return *next < replies->size() ? (*replies)[(*next)++] : Reply{bytes({0x01}), false};
        });
        iface.clear_transcript();
        Outcome out;
        send_child(5, bytes({0x00}), out);
        ASSERT_TRUE(run_until([&] { return out.calls > 0; }));
        EXPECT_EQ(out.calls, 1);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.what, "Failed");
        EXPECT_TRUE(out.port_free);
        EXPECT_EQ(wire().size(), c.replies.size()) << "nothing may follow the failing exchange";
        // The link is idle: a plain request runs at once.
        Outcome plain;
        iface.set_rule([](const sim::Bytes&) { return Reply{"idle", false}; });
        // A plain command must go straight out after the failure and must not call the old
        // callback again.
        calls.run([&] { port.send_command(bytes({0x01}), record(port, Kind::Plain, plain, &calls)); });
        ASSERT_TRUE(run_until([&] { return plain.calls > 0; }));
        EXPECT_TRUE(plain.ok);
        EXPECT_EQ(out.calls, 1);
    }
}

TEST_F(ChildTest, NoTransactionWithoutAPort)
{
    Port unset;
    Outcome out;
    // A default Port: the callback runs at once, inside send_child, with failure.
    calls.run([&] { unset.send_child(1, bytes({0x00}), record(unset, Kind::Child, out, &calls)); });
    EXPECT_EQ(out.calls, 1);
    EXPECT_TRUE(out.inside_call);
    EXPECT_FALSE(out.ok);
}

// A transaction that polls for ever is ended by the next request of either
// kind; its callback runs once, inside that call, and nothing of it follows.
TEST_F(ChildTest, NewRequestsEndARunningTransaction)
{
    for (Kind next : {Kind::Child, Kind::Plain}) {
        SCOPED_TRACE(next == Kind::Child ? "new child request" : "new plain request");
        // Clears any scripted rule so the devices added below answer.
        iface.clear_rule();
        sim::SimDevice silent = iface.add_device(7);
        // The silent device keeps the transaction polling until a new request ends it.
        silent.set_silent(true);
        sim::SimDevice quick = iface.add_device(8);
        quick.set_rule([](const sim::Bytes&) { return std::string("quick"); });
        iface.set_command_rule([](const sim::Bytes&) { return Reply{"plain", false}; });
        iface.clear_transcript();

        Outcome old;
        send_child(7, bytes({0x00}), old);
        // The chunk plus at least three polls means the old transaction is in the middle of
        // polling.
        ASSERT_TRUE(run_until([&] { return iface.transcript().size() >= 4; })); // chunk and a few polls
        EXPECT_EQ(old.calls, 0);
        const std::size_t before = iface.transcript().size();

        Outcome fresh;
        if (next == Kind::Child)
            send_child(8, bytes({0x02}), fresh);
        else
            calls.run([&] { port.send_command(bytes({0x01}), record(port, Kind::Plain, fresh, &calls)); });
        // The new request ends the old transaction before send_child or send_command returns.
        EXPECT_EQ(old.calls, 1);
        EXPECT_TRUE(old.inside_call);
        EXPECT_FALSE(old.ok);
        EXPECT_TRUE(old.port_free);
        ASSERT_TRUE(run_until([&] { return fresh.calls > 0; }));
        EXPECT_TRUE(fresh.ok) << fresh.what;
        EXPECT_EQ(fresh.reply, next == Kind::Child ? "quick" : "plain");
        EXPECT_EQ(old.calls, 1);

        auto got = wire();
        // The exchange the old transaction had running when it was ended may
        // be on the wire; after it only the new request's exchanges.
        std::size_t first_new = before;
        // Skips poll exchanges; at most one may belong to the old transaction, which the check
        // below enforces.
        while (first_new < got.size() && got[first_new].first == bytes({0x0C}))
            ++first_new;
        ASSERT_LT(first_new, got.size());
        EXPECT_LE(first_new, before + 1);
        if (next == Kind::Child) {
            EXPECT_BYTES(bytes({0x0B, 0x08, 0x02}), got[first_new].first);
            for (std::size_t i = first_new + 1; i < got.size(); ++i)
                EXPECT_BYTES(bytes({0x0C}), got[i].first);
            EXPECT_BYTES(bytes({0x00}) + "quick", got.back().second);
        } else {
            EXPECT_EQ(got.size(), first_new + 1);
            EXPECT_BYTES(bytes({0x01}), got[first_new].first);
        }
        // Removed so the next iteration can add devices at the same addresses.
        iface.remove_device(7);
        iface.remove_device(8);
    }
}

TEST_F(ChildTest, CallbackStartsTheNextTransaction)
{
    sim::SimDevice a = iface.add_device(1);
    a.set_rule([](const sim::Bytes&) { return std::string("one"); });
    sim::SimDevice b = iface.add_device(2);
    b.set_rule([](const sim::Bytes&) { return std::string("two"); });
    Outcome first, second;
    // The second transaction starts from the first one's callback, while the first is finishing.
    send_child(1, bytes({0x01}), first, [&] {
        port.send_child(2, bytes({0x02}), record(port, Kind::Child, second, &calls, iface.node()));
    });
    ASSERT_TRUE(run_until([&] { return second.calls > 0; }));
    EXPECT_EQ(first.calls, 1);
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.reply, "one");
    EXPECT_EQ(second.calls, 1);
    EXPECT_TRUE(second.ok) << second.what;
    EXPECT_EQ(second.reply, "two");
    EXPECT_TRUE(second.port_free);
}

// Address of a local in the transaction's callback.
std::uintptr_t depth_after(Port& port, unsigned char addr)
{
    // If each exchange ended inside the previous one's callback, the address of the local taken
    // here would move further down the stack with every exchange. The ok flag stays false if
    // get_child_response throws.
    std::uintptr_t where = 0;
    bool done = false;
    bool ok = false;
    port.send_child(addr, bytes({0x00}), [&] {
        // volatile keeps the local in memory, so its address is a real stack position.
        volatile char mark = 0;
        where = reinterpret_cast<std::uintptr_t>(&mark);
        try {
            port.get_child_response();
            ok = true;
        } catch (...) {
        }
        done = true;
    });
    EXPECT_TRUE(run_until([&] { return done; }, 300));
    EXPECT_TRUE(ok);
    return where;
}

// Hundreds of polls or refused chunks whose replies are all there at once:
// each exchange ends inside the previous one's callback, which must not
// deepen the stack.
TEST_F(ChildTest, LongRunsDoNotDeepenTheStack)
{
    sim::SimDevice dev = iface.add_device(4);
    dev.set_rule([](const sim::Bytes&) { return std::string("ok"); });
    // The absolute difference of two unsigned addresses, whichever is larger.
    auto apart = [](std::uintptr_t x, std::uintptr_t y) { return x > y ? x - y : y - x; };

    dev.set_busy_polls(2);
    std::uintptr_t few = depth_after(port, 4);
    dev.set_busy_polls(300);
    std::uintptr_t many = depth_after(port, 4);
    // Two polls are compared with 300. The bound allows small differences between runs, but not a
    // stack that deepens with each poll.
    EXPECT_LT(apart(few, many), 4096u) << "the stack grew with the number of polls";

    dev.set_busy_polls(0);
    // The first 300 chunk exchanges answer a count of 0, so the first chunk is sent 301 times
    // before polling starts.
    iface.set_chunk_rule([](unsigned index, const sim::Bytes&, unsigned) -> std::optional<sim::Bytes> {
        if (index < 300)
            return bytes({0x00, 0x00});
        return std::nullopt;
    });
    std::uintptr_t refused = depth_after(port, 4);
    EXPECT_LT(apart(few, refused), 4096u) << "the stack grew with the number of refused chunks";
}

} // namespace
