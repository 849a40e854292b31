/*
 * Checks the firmware image reader FWFile against files written into a scratch directory. It
 * covers the byte layout, the verdict text thrown for each broken layout, and how patterns match a
 * description. The layout is an 18-character magic ended by a zero byte, a big-endian 32-bit
 * pattern count with length-prefixed patterns, then a 32-bit section count with sections of a
 * 64-bit address, a 32-bit length and the data. The fixture's load writes the bytes and constructs
 * an FWFile from the Gio file, and outcome turns that into one string so that table-driven cases
 * can compare verdicts. Sections are read back through the image's iterator into FwSection values,
 * whose equality and printing are defined here for the assertions.
 */
#include "fw_file.h"
#include "fw_image.h"
#include "test_util.h"

#include <giomm/error.h>
#include <glibmm/regex.h>

#include <memory>
#include <ostream>
#include <type_traits>

// Sections compare and print as address and bytes.
bool operator==(const FwSection& a, const FwSection& b)
{
    // Sits outside the anonymous namespace, where EXPECT_EQ on single sections and on vectors of
    // them looks for it.
    return a.address == b.address && a.data == b.data;
}

// gtest calls PrintTo to show a section in a failure message: the address in hex, then the bytes
// through hex().
void PrintTo(const FwSection& s, std::ostream* os)
{
    *os << "{0x" << std::hex << s.address << std::dec << ": " << hex(s.data) << "}";
}

namespace {

// Checked at compile time: a Section owns its buffer and can only be moved, which
// OwnsACopyAndMovesIt also checks at run time.
static_assert(!std::is_default_constructible<FWFile::Section>::value, "a section always has its bytes");
static_assert(!std::is_copy_constructible<FWFile::Section>::value, "a copy would free the bytes twice");
static_assert(!std::is_copy_assignable<FWFile::Section>::value, "a copy would free the bytes twice");
static_assert(std::is_nothrow_move_constructible<FWFile::Section>::value, "sections move");
static_assert(!std::is_copy_constructible<FWFile>::value, "images are never copied");

std::string text(const char* s)
{
    // Returning a std::string makes a following + append, where a literal plus '\0' would be
    // pointer arithmetic; the string also keeps zero bytes appended to it.
    return s;
}

// The sample image of one pattern and two sections, written out by hand so
// that the image writer is checked against it too.
const std::string example = text("Vorlenz Firmware 1") +
                            bytes({0x00,                           // end of the magic
                                   0x00, 0x00, 0x00, 0x01,         // one pattern
                                   0x00, 0x00, 0x00, 0x0F}) +      // of 15 bytes
                            "Demo Node v[23]" +
                            bytes({0x00, 0x00, 0x00, 0x02,                           // two sections
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,   // at 0x1000
                                   0x00, 0x00, 0x00, 0x03, 0xA1, 0xA2, 0xA3,         // three bytes
                                   0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00,   // at 0x80000000
                                   0x00, 0x00, 0x00, 0x00});                         // empty

// The smallest image that loads: the magic with its zero, then zero patterns and zero sections, 27
// bytes in all.
const std::string empty_image = fw_magic() + fw_be32(0) + fw_be32(0);

// Copies each section the iterator yields, in file order, into an FwSection of its address and its
// get_length() bytes, so comparisons need nothing from the image afterwards.
std::vector<FwSection> sections_of(FWFile& image)
{
    std::vector<FwSection> out;
    for (FWFile::iterator it = image.begin(); it != image.end(); ++it)
        out.push_back({it->get_address(),
                       std::string(reinterpret_cast<const char*>(it->get_data()), it->get_length())});
    return out;
}

class FwFileTest : public testing::Test {
protected:
    // Each call overwrites image.fw in the fixture's directory, so only the latest contents are
    // read; any format error comes out of this call.
    std::unique_ptr<FWFile> load(const std::string& contents)
    {
        dir.write("image.fw", contents);
        return std::unique_ptr<FWFile>(new FWFile(dir.file("image.fw")));
    }

    // "loads", the text of a std::runtime_error, or the kind of library error.
    std::string outcome(const std::string& contents)
    {
        // The image is dropped at once; only whether load throws, and what, matters. RegexError is
        // caught before Glib::Error, from which it derives, so a bad pattern shows as its own
        // kind.
        try {
            load(contents);
            return "loads";
        } catch (const std::runtime_error& e) {
            return e.what();
        } catch (const Glib::RegexError& e) {
            return "RegexError";
        } catch (const Glib::Error& e) {
            return "Glib::Error " + e.what();
        }
    }

    // Scratch directory that holds the image files written by this fixture.
    FwImageDir dir;
};

TEST_F(FwFileTest, SampleImageLoads)
{
    // 19 bytes of magic, two 4-byte counts, 4 + 15 for the pattern, then 8 + 4 + 3 and 8 + 4 for
    // the sections: 73.
    ASSERT_EQ(73u, example.size());
    // The hand-written bytes and the fw_image writer must agree, so a layout error in either one
    // shows here.
    EXPECT_BYTES(example, fw_image({"Demo Node v[23]"}, {{0x1000, bytes({0xA1, 0xA2, 0xA3})}, {0x80000000, ""}}));

    std::unique_ptr<FWFile> image = load(example);
    const std::vector<FwSection> expected = {{0x1000, bytes({0xA1, 0xA2, 0xA3})}, {0x80000000ULL, ""}};
    EXPECT_EQ(expected, sections_of(*image));
    // The total length sums the data lengths: 3 from the first section plus 0 from the empty one.
    EXPECT_EQ(3u, image->get_total_length());

    // The pattern is anchored at the start only and is case sensitive. So v2 and v3 fit with any
    // trailing text, while v4, lower case, a leading word and the empty description do not.
    const struct {
        const char* desc;
        bool fits;
    } answers[] = {
        {"Demo Node v2", true},
        {"Demo Node v3 rev B", true},
        {"Demo Node v4", false},
        {"demo node v2", false},
        {"A Demo Node v2", false},
        {"", false},
    };
    // Twice over: matching changes nothing.
    for (int round = 0; round < 2; ++round)
        for (const auto& a : answers)
            EXPECT_EQ(a.fits, image->match(a.desc)) << '"' << a.desc << '"';
}

TEST_F(FwFileTest, SampleImageMutations)
{
    std::string space_for_zero = example;
    // Index 18 is the zero byte after the 18-character magic text.
    space_for_zero[18] = 0x20;
    const struct {
        const char* name;
        std::string contents;
        const char* error;
    } cases[] = {
        {"one byte more", example + bytes({0x00}), "Trailing Data"},
        {"last byte cut", example.substr(0, 72), "Short File"},
        {"magic's zero byte a space", space_for_zero, "Invalid Magic"},
    };
    // The extra byte is refused once all sections are read; cutting the last byte leaves the empty
    // section's length field short.
    for (const auto& c : cases)
        EXPECT_EQ(c.error, outcome(c.contents)) << c.name;
}

// Whatever bytes a header holds, the verdict depends on the length and the
// magic alone, in that order.
TEST_F(FwFileTest, HeaderVerdicts)
{
    // A refused load must not leave its file open, so the descriptor count must match before and
    // after.
    const int fds = count_open_fds();
    // Two headers with one magic character changed: the first, at index 0, and the last, at index
    // 17.
    std::string wrong_first = empty_image;
    wrong_first[0] = 'v';
    std::string wrong_last = empty_image;
    wrong_last[17] = '2';

    // Up to 18 bytes the magic cannot be complete, so the file is short whatever it holds, even
    // with a wrong first character or all 0xFF.
    for (std::size_t n = 0; n <= 18; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ("Short File", outcome(empty_image.substr(0, n)));
        EXPECT_EQ("Short File", outcome(std::string(n, '\xFF')));
        EXPECT_EQ("Short File", outcome(wrong_first.substr(0, n)));
    }
    // From 19 bytes the magic with its zero can be checked. A wrong one is refused as Invalid
    // Magic before the missing pattern count makes the file short, while a right one still lacks
    // that count.
    for (std::size_t n = 19; n <= 22; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ("Short File", outcome(empty_image.substr(0, n)));
        EXPECT_EQ("Invalid Magic", outcome(wrong_first.substr(0, n)));
        EXPECT_EQ("Invalid Magic", outcome(wrong_last.substr(0, n)));
        EXPECT_EQ("Invalid Magic", outcome(std::string(n, '\0')));
    }
    // Any byte other than zero at index 18 spoils the magic, even in an otherwise complete image.
    for (int end : {0x01, 0x20, 0x30, 0x80, 0xFF}) {
        SCOPED_TRACE(end);
        std::string image = example;
        image[18] = static_cast<char>(end);
        EXPECT_EQ("Invalid Magic", outcome(image));
    }
    // The pattern count is there, but the section count is cut.
    for (std::size_t n = 23; n <= 26; ++n)
        EXPECT_EQ("Short File", outcome(empty_image.substr(0, n))) << n;
    EXPECT_EQ("loads", outcome(empty_image));
    EXPECT_EQ(fds, count_open_fds());
}

TEST_F(FwFileTest, BrokenLayoutsAreRefused)
{
    const std::string header = fw_magic();
    const std::string no_patterns = header + fw_be32(0);
    // A complete 14-byte section: address 0x1000, length 2, the bytes "ab".
    const std::string good_section = fw_be64(0x1000) + fw_be32(2) + "ab";
    // Counts and lengths of 0xFFFFFFFF, one past the end, or adding up to 2^32 must all end as
    // Short File rather than wrapping. For the wrapping need, the 12-byte section header plus 2^32
    // - 12 is 2^32. Bad pattern text gives RegexError, Zero Byte In Pattern or Pattern Not UTF-8,
    // even after a good pattern.
    const struct {
        const char* name;
        std::string contents;
        const char* outcome;
    } cases[] = {
        {"section count 0, then a byte", empty_image + bytes({0x00}), "Trailing Data"},
        {"a byte after the last section", no_patterns + fw_be32(1) + good_section + "c", "Trailing Data"},
        {"pattern count all ones", header + fw_be32(0xFFFFFFFF) + fw_be32(0), "Short File"},
        {"pattern count past the patterns", header + fw_be32(2) + fw_be32(1) + "a" + fw_be32(0), "Short File"},
        {"pattern length field cut", header + fw_be32(1) + bytes({0, 0, 0}), "Short File"},
        {"pattern length all ones", header + fw_be32(1) + fw_be32(0xFFFFFFFF) + "abc" + fw_be32(0), "Short File"},
        {"pattern length one past the end", header + fw_be32(1) + fw_be32(8) + "abc" + fw_be32(0), "Short File"},
        {"pattern reaching the end, no section count", header + fw_be32(1) + fw_be32(3) + "abc", "Short File"},
        {"section count all ones", no_patterns + fw_be32(0xFFFFFFFF), "Short File"},
        {"section count past the sections", no_patterns + fw_be32(2) + good_section, "Short File"},
        {"section header cut", no_patterns + fw_be32(1) + fw_be64(0) + bytes({0, 0, 0}), "Short File"},
        {"data length all ones", no_patterns + fw_be32(1) + fw_be64(0) + fw_be32(0xFFFFFFFF) + "abc", "Short File"},
        {"data length one past the end", no_patterns + fw_be32(1) + fw_be64(0) + fw_be32(4) + "abc", "Short File"},
        // Position, header and length add up to 2^32: a 32-bit sum wraps to 0.
        {"data length wrapping a 32-bit end", no_patterns + fw_be32(1) + fw_be64(0) + fw_be32(0x100000000 - 39) + "abc",
         "Short File"},
        {"data length wrapping a 32-bit need", no_patterns + fw_be32(1) + fw_be64(0) + fw_be32(0x100000000 - 12) + "abc",
         "Short File"},
        {"second section cut after a good one", no_patterns + fw_be32(2) + good_section + fw_be64(0) + fw_be32(1),
         "Short File"},
        {"cut after good patterns", header + fw_be32(2) + fw_be32(2) + "ab" + fw_be32(1) + "c" + fw_be32(1),
         "Short File"},
        {"lone bracket", fw_image({"["}, {}), "RegexError"},
        {"bad pattern after a good one", fw_image({"Demo", "a(b"}, {{0, "x"}}), "RegexError"},
        {"zero byte inside a pattern", fw_image({text("Demo") + '\0' + "Node"}, {}), "Zero Byte In Pattern"},
        {"zero byte ending a pattern", fw_image({text("Demo") + '\0'}, {}), "Zero Byte In Pattern"},
        {"pattern of one zero byte", fw_image({std::string(1, '\0')}, {}), "Zero Byte In Pattern"},
        {"zero byte in a later pattern", fw_image({"Demo", text("x") + '\0'}, {{0, "ab"}}), "Zero Byte In Pattern"},
        {"byte FF in a pattern", fw_image({"Demo\xFF"}, {}), "Pattern Not UTF-8"},
        {"sequence cut by the pattern's end", fw_image({"Ger\xC3"}, {}), "Pattern Not UTF-8"},
        {"lone continuation byte", fw_image({"\x80x"}, {}), "Pattern Not UTF-8"},
        {"overlong zero", fw_image({"a\xC0\x80"}, {}), "Pattern Not UTF-8"},
        {"surrogate", fw_image({"\xED\xA0\x80"}, {}), "Pattern Not UTF-8"},
        {"beyond U+10FFFF", fw_image({"\xF4\x90\x80\x80"}, {}), "Pattern Not UTF-8"},
    };
    const int fds = count_open_fds();
    for (const auto& c : cases)
        EXPECT_EQ(c.outcome, outcome(c.contents)) << c.name;
    EXPECT_EQ(fds, count_open_fds());
}

TEST_F(FwFileTest, LoaderErrorsPassUnchanged)
{
    const struct {
        const char* name;
        Glib::RefPtr<Gio::File> file;
        Gio::Error::Code code;
    } cases[] = {
        {"missing file", dir.file("missing.fw"), Gio::Error::NOT_FOUND},
        {"a directory", Gio::File::create_for_path(dir.path()), Gio::Error::IS_DIRECTORY},
    };
    for (const auto& c : cases) {
        try {
            // Errors from opening the file reach the caller as the Gio::Error itself, with its
            // code, not as a format verdict.
            FWFile image(c.file);
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const Gio::Error& e) {
            EXPECT_EQ(c.code, e.code()) << c.name << ": " << e.what();
        }
    }
}

TEST_F(FwFileTest, SectionsKeepFileOrderAndValues)
{
    // All 256 byte values, zero included, must come back unchanged.
    std::string every_byte;
    for (int b = 0; b < 256; ++b)
        every_byte += static_cast<char>(b);
    // High address bits check the 64-bit big-endian field, and a length of 0x180 puts 0x01 and
    // 0x80 into the length bytes. The last two cases show sections are kept in file order and
    // never sorted, merged or dropped, even when empty or overlapping.
    const struct {
        const char* name;
        std::vector<FwSection> sections;
    } cases[] = {
        {"none", {}},
        {"address all ones", {{0xFFFFFFFFFFFFFFFFULL, "x"}}},
        {"address with bit 31 set", {{0x0000000080000000ULL, ""}}},
        {"address with bit 63 set", {{0x8000000000000000ULL, "y"}}},
        {"address bytes each in place", {{0x0102030405060708ULL, "z"}, {0x80FF7F0180FF7F01ULL, "w"}}},
        {"length with a byte of 0x80", {{0, std::string(0x180, '\x5A')}, {1, std::string(0x80, '\xA5')}}},
        {"every byte value", {{0x4000, every_byte}}},
        {"out of address order, empty ones in place",
         {{0x2000, "ab"}, {0x1000, ""}, {0x1000, "c"}, {0, ""}, {0x1FFF, "de"}, {0x3000, ""}}},
        {"overlapping", {{0x100, "abcd"}, {0x102, "XY"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<FWFile> image = load(fw_image({}, c.sections));
        EXPECT_EQ(c.sections, sections_of(*image));
        // Sum of the data lengths; for "length with a byte of 0x80" that is 0x180 + 0x80 = 512.
        unsigned int total = 0;
        for (const FwSection& s : c.sections)
            total += s.data.size();
        EXPECT_EQ(total, image->get_total_length());
        EXPECT_EQ(c.sections.empty(), image->begin() == image->end());
        // With no patterns, even the empty description fits nothing.
        EXPECT_FALSE(image->match(""));
    }
}

TEST_F(FwFileTest, PatternsMatchTheStartOfADescription)
{
    // Matching works on UTF-8 characters and is anchored at the start and case sensitive. A dot
    // takes a line break or one whole character, and $ holds only at the very end. Bytes after a
    // zero in the description are seen, and a description that is not UTF-8 fits nothing, even for
    // the empty pattern.
    const struct {
        const char* name;
        std::vector<std::string> patterns;
        std::vector<std::pair<std::string, bool>> answers;
    } cases[] = {
        {"no patterns", {}, {{"", false}, {"Demo Node v2", false}}},
        {"empty pattern", {""}, {{"", true}, {"anything", true}, {"\n", true}}},
        {"anchored at the start", {"Node"}, {{"Node 1", true}, {"Demo Node", false}, {" Node", false}}},
        {"not tied to the end", {"Demo"}, {{"Demo", true}, {"Demo Node v9", true}, {"Dem", false}}},
        {"case counts", {"Demo"}, {{"demo", false}, {"DEMO", false}}},
        {"dot takes line breaks", {"a.b"}, {{"a\nb", true}, {"a\rb", true}, {"ab", false}}},
        {"end anchor not per line", {"a$"}, {{"a", true}, {"a\nb", false}}},
        {"spaces count", {"Demo Node"}, {{"Demo Node", true}, {"DemoNode", false}}},
        {"any fitting pattern fits", {"Alpha", "Beta", ""}, {{"Beta 2", true}, {"Gamma", true}}},
        {"later patterns are tried", {"Alpha", "Beta"}, {{"Beta 2", true}, {"Gamma", false}}},
        {"multi-byte text", {"Ger\xC3\xA4t \xCE\xA9"},
         {{"Ger\xC3\xA4t \xCE\xA9 2", true}, {"Ger\xC3\xA4t", false}, {"Gerat \xCE\xA9", false}}},
        // Characters, not bytes: a dot or a class takes a whole character.
        {"dot takes one character", {"Ger.t"}, {{"Ger\xC3\xA4t", true}, {"Gerat", true}}},
        {"dot does not take a byte", {"Ger..t"}, {{"Ger\xC3\xA4t", false}}},
        {"class of multi-byte characters", {"[\xC3\xA4\xC3\xB6]x"}, {{"\xC3\xB6x", true}, {"\xC3x", false}}},
        {"bytes after a zero byte are seen", {"Demo.Node", "A\\x00B"},
         {{text("Demo") + '\0' + "Node", true}, {text("A") + '\0' + "B", true}, {"A", false}}},
        {"a description that is not UTF-8 fits nothing", {"", "Demo"},
         {{"Demo\xFF", false}, {"\xC3", false}, {"Demo \xED\xA0\x80", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A section after the patterns shows each took exactly its bytes.
        std::unique_ptr<FWFile> image = load(fw_image(c.patterns, {{0x10, "z"}}));
        EXPECT_EQ(std::vector<FwSection>({{0x10, "z"}}), sections_of(*image));
        for (const auto& a : c.answers)
            EXPECT_EQ(a.second, image->match(a.first)) << '"' << hex(a.first) << '"';
    }
}

TEST(FwSectionTest, OwnsACopyAndMovesIt)
{
    unsigned char source[] = {1, 2, 3, 4};
    // Arguments are address, length and data; the bytes are copied, so changing source afterwards
    // leaves the section's bytes as they were.
    FWFile::Section first(0x1234, sizeof source, source);
    source[0] = 0xEE;
    // A distinct pointer shows the section holds its own buffer.
    ASSERT_NE(source, first.get_data());
    EXPECT_BYTES(bytes({1, 2, 3, 4}), std::string(reinterpret_cast<char*>(first.get_data()), first.get_length()));

    unsigned char* const held = first.get_data();
    // Moving hands over the same buffer without copying and leaves the source with null data and
    // zero length.
    FWFile::Section second(std::move(first));
    EXPECT_EQ(held, second.get_data());
    EXPECT_EQ(0x1234u, second.get_address());
    EXPECT_EQ(4u, second.get_length());
    EXPECT_EQ(nullptr, first.get_data());
    EXPECT_EQ(0u, first.get_length());

    // A zero length with a null data pointer is accepted.
    FWFile::Section empty(7, 0, nullptr);
    EXPECT_EQ(0u, empty.get_length());
}

} // namespace
