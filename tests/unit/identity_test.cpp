// Directive arguments, the file-type cut, the listener identity, the chunk
// size line and the type rule of the segment wait.
#include "core/core.h"
#include "unit_support.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// ---- velloq_flag_word ------------------------------------------------------

struct FlagRow {
    const char *name;
    const char *arg;
    int expected;
};

VELLOQ_PRINT_ROW(FlagRow)

class FlagWord : public testing::TestWithParam<FlagRow> {};

TEST_P(FlagWord, IsOnExactlyForOnInAnyCase)
{
    const FlagRow &row = GetParam();
    EXPECT_EQ(velloq_flag_word(row.arg), row.expected) << "argument \"" << row.arg << "\"";
}

const FlagRow flag_rows[] = {
    {"on", "on", 1},
    {"On", "On", 1},
    {"ON", "ON", 1},
    {"oN", "oN", 1},
    {"off", "off", 0},
    {"OFF", "OFF", 0},
    {"one", "1", 0},
    {"yes", "yes", 0},
    {"true", "true", 0},
    {"empty", "", 0},
    {"o_alone", "o", 0},
    {"onn", "onn", 0},
    {"leading_blank", " on", 0},
    {"trailing_blank", "on ", 0},
};

INSTANTIATE_TEST_SUITE_P(Rows, FlagWord, testing::ValuesIn(flag_rows), RowName());

// ---- velloq_number ---------------------------------------------------------

struct NumberRow {
    const char *name;
    std::string arg;
    int32_t expected;
};

VELLOQ_PRINT_ROW(NumberRow)

class Number : public testing::TestWithParam<NumberRow> {};

TEST_P(Number, ReadsLikeAtoiAndSaturates)
{
    const NumberRow &row = GetParam();
    EXPECT_EQ(velloq_number(row.arg.c_str()), row.expected) << "argument \"" << row.arg << "\"";
}

const NumberRow number_rows[] = {
    {"ninety_s", "90s", 90},
    {"abc", "abc", 0},
    {"minus_five", "-5", -5},
    {"blank_seven", " 7", 7},
    {"plus_three", "+3", 3},
    {"all_blanks", "\t\n\v\f\r 8", 8},
    {"empty", "", 0},
    {"minus_alone", "-", 0},
    {"plus_alone", "+", 0},
    {"two_signs", "+-3", 0},
    {"double_minus", "--3", 0},
    {"blank_after_sign", "- 3", 0},
    {"leading_zeros", "007", 7},
    {"minus_zero", "-0", 0},
    {"stops_at_blank", "12 34", 12},
    {"hex_prefix", "0x10", 0},
    {"exponent", "1e3", 1},
    {"int32_max", "2147483647", INT32_MAX},
    {"int32_max_plus_1", "2147483648", INT32_MAX},
    {"int32_min", "-2147483648", INT32_MIN},
    {"int32_min_minus_1", "-2147483649", INT32_MIN},
    {"uint32_wrap_would_be_5", "4294967301", INT32_MAX},
    {"huge", "99999999999999999999999999", INT32_MAX},
    {"huge_negative", "-99999999999999999999999999", INT32_MIN},
    {"hundred_nines", std::string(100, '9'), INT32_MAX},
    {"fifty_zeros_then_5", std::string(50, '0') + "5", 5},
    {"minus_fifty_zeros_then_5", "-" + std::string(50, '0') + "5", -5},
};

INSTANTIATE_TEST_SUITE_P(Rows, Number, testing::ValuesIn(number_rows), RowName());

// ---- velloq_cut_filetype ---------------------------------------------------

struct CutRow {
    const char *name;
    const char *path;
    const char *filetype;
    const char *head;  // what the copy reads as after the cut
};

VELLOQ_PRINT_ROW(CutRow)

class CutFiletype : public testing::TestWithParam<CutRow> {};

TEST_P(CutFiletype, CutsAtTheFirstDotOfTheWholePath)
{
    const CutRow &row = GetParam();
    std::vector<char> copy(row.path, row.path + std::strlen(row.path) + 1);
    char *filetype = velloq_cut_filetype(copy.data());
    EXPECT_STREQ(filetype, row.filetype);
    EXPECT_STREQ(copy.data(), row.head);
    // The file type lies inside the copy: right after the dot, or at its end.
    const char *dot = std::strchr(row.path, '.');
    size_t offset = dot != nullptr ? static_cast<size_t>(dot - row.path) + 1 : std::strlen(row.path);
    EXPECT_EQ(filetype, copy.data() + offset);
    // The dispatcher's reading without a copy finds the same place.
    EXPECT_EQ(velloq_filetype_of(row.path), row.path + offset);
    // Only the dot itself was overwritten.
    for (size_t i = 0; i < copy.size(); ++i) {
        if (dot != nullptr && i + 1 == offset) {
            EXPECT_EQ(copy[i], '\0');
        } else {
            EXPECT_EQ(copy[i], row.path[i]) << "byte " << i;
        }
    }
}

const CutRow cut_rows[] = {
    {"playlist", "/srv/live/stream.m3u8", "m3u8", "/srv/live/stream"},
    {"segment_in_capitals", "/srv/live/SEG001.TS", "TS", "/srv/live/SEG001"},
    {"two_dots_in_name", "/srv/live/a.b.ts", "b.ts", "/srv/live/a"},
    {"dot_in_directory", "/srv/site.beta/live/seg.ts", "beta/live/seg.ts", "/srv/site"},
    {"no_dot", "/srv/live/playlist", "", "/srv/live/playlist"},
    {"report", "/srv/live/any.stats", "stats", "/srv/live/any"},
    {"report_in_capitals", "/srv/live/any.STATS", "STATS", "/srv/live/any"},
    {"trailing_dot", "/srv/live/name.", "", "/srv/live/name"},
    {"dot_first", ".hidden", "hidden", ""},
    {"dot_alone", ".", "", ""},
    {"empty_path", "", "", ""},
    {"relative_dot_dir", "./live/seg.ts", "/live/seg.ts", ""},
};

INSTANTIATE_TEST_SUITE_P(Rows, CutFiletype, testing::ValuesIn(cut_rows), RowName());

// ---- velloq_parse_address --------------------------------------------------

struct AddressRow {
    const char *name;
    std::string text;
    uint8_t octets[4];
};

VELLOQ_PRINT_ROW(AddressRow)

class ParseAddress : public testing::TestWithParam<AddressRow> {};

TEST_P(ParseAddress, GivesTheFourOctets)
{
    const AddressRow &row = GetParam();
    const std::string before = row.text;
    // Garbage in the octets must be overwritten, whatever number of fields there is.
    uint8_t octets[4] = {0xAA, 0xBB, 0xCC, 0xDD};
    velloq_parse_address(row.text.c_str(), octets);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(static_cast<unsigned>(octets[i]), static_cast<unsigned>(row.octets[i])) << "octet " << i;
    }
    EXPECT_EQ(row.text, before) << "the address text is not changed";
}

// The reading of client addresses keeps every one of these IPv4 results but
// two: the rows that are IPv6 addresses, which it mends. They read as the
// addresses they are (more in the address tests).
TEST_P(ParseAddress, ClientReadingKeepsTheIPv4Result)
{
    const AddressRow &row = GetParam();
    const std::string name = row.name;
    velloq_address a;
    std::memset(&a, 0xAA, sizeof a);
    velloq_parse_client(row.text.c_str(), &a);
    uint8_t expected[VELLOQ_IP_BYTES] = {};
    uint8_t family = VELLOQ_IPV4;
    if (name == "ipv6") {
        const uint8_t v6[VELLOQ_IP_BYTES] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        std::memcpy(expected, v6, sizeof v6);
        family = VELLOQ_IPV6;
    } else if (name == "ipv4_mapped_ipv6") {
        const uint8_t v4[4] = {192, 0, 2, 7};
        std::memcpy(expected, v4, 4);
    } else {
        std::memcpy(expected, row.octets, 4);
    }
    EXPECT_EQ(a.family, family);
    for (size_t i = 0; i < VELLOQ_IP_BYTES; ++i) {
        EXPECT_EQ(static_cast<unsigned>(a.octets[i]), static_cast<unsigned>(expected[i])) << "octet " << i;
    }
}

// A text of exactly n characters: prefix, padded with fill, then suffix.
std::string padded(const std::string &prefix, size_t n, char fill, const std::string &suffix)
{
    return prefix + std::string(n - prefix.size() - suffix.size(), fill) + suffix;
}

const AddressRow address_rows[] = {
    // What proxies and clients really send, and what each gives.
    {"plain", "192.0.2.7", {192, 0, 2, 7}},
    {"list_of_two", "203.0.113.9, 10.0.0.1", {203, 0, 113, 9}},
    {"comma_separates_nothing", "1.2.3, 4.5", {1, 2, 3, 5}},
    {"field_over_255", "300.1.2.3", {44, 1, 2, 3}},
    {"negative_field", "-1.2.3.4", {255, 2, 3, 4}},
    {"leading_blank", " 10.0.0.1", {10, 0, 0, 1}},
    {"empty_field", "1..2.3", {1, 0, 2, 3}},
    {"ipv6", "2001:db8::1", {209, 0, 0, 0}},
    {"ipv4_mapped_ipv6", "::ffff:192.0.2.7", {0, 0, 2, 7}},
    {"host_name", "proxy", {0, 0, 0, 0}},
    // Further cases.
    {"empty_text", "", {0, 0, 0, 0}},
    {"all_zero", "0.0.0.0", {0, 0, 0, 0}},
    {"trailing_dot", "1.2.", {1, 2, 0, 0}},
    {"three_fields", "1.2.3", {1, 2, 3, 0}},
    {"six_fields", "1.2.3.4.5.6", {1, 2, 3, 4}},
    {"long_list", "10.0.0.1, 10.0.0.2, 10.0.0.3, 10.0.0.4", {10, 0, 0, 1}},
    {"field_256", "256.257.511.512", {0, 1, 255, 0}},
    {"minus_256", "-256.-255.-129.-128", {0, 1, 127, 128}},
    {"plus_sign", "+1.+2.+3.+4", {1, 2, 3, 4}},
    {"blanks_inside", "1. 2.\t3.\n4", {1, 2, 3, 4}},
    {"blank_before_dot", "1 .2 .3 .4", {1, 2, 3, 4}},
    {"port_suffix", "192.0.2.7:8080", {192, 0, 2, 7}},
    {"leading_zeros", "010.001.000.007", {10, 1, 0, 7}},
    {"dots_only", "...", {0, 0, 0, 0}},
    // Over-long texts are cut at 255 characters before the split.
    {"exactly_255", padded("1.2.3.", 255, '0', "45"), {1, 2, 3, 45}},
    {"cut_inside_last_field", padded("1.2.3.", 256, '0', "123"), {1, 2, 3, 12}},
    {"cut_before_fourth_dot", padded("1.2.3", 255, ' ', "") + ".4", {1, 2, 3, 0}},
    {"cut_before_all_digits", padded("1.2.3.", 255, '0', "") + "9", {1, 2, 3, 0}},
    {"very_long", padded("8.7.6.5", 100000, ' ', ".4"), {8, 7, 6, 5}},
};

INSTANTIATE_TEST_SUITE_P(Rows, ParseAddress, testing::ValuesIn(address_rows), RowName());

TEST(ParseAddressNull, NullTextGivesZeroOctets)
{
    uint8_t octets[4] = {1, 2, 3, 4};
    velloq_parse_address(nullptr, octets);
    EXPECT_EQ(isnull(octets), 0);
}

// The text need not be NUL-terminated within VELLOQ_ADDRESS_MAX characters:
// nothing past the 255th character is read (checked under the sanitizers).
TEST(ParseAddressNull, ReadsNoFurtherThan255Characters)
{
    std::vector<char> text(VELLOQ_ADDRESS_MAX);
    std::memset(text.data(), '1', text.size());
    text[0] = '9';
    text[1] = '.';
    uint8_t octets[4];
    velloq_parse_address(text.data(), octets);
    EXPECT_EQ(octets[0], 9);
}

// ---- velloq_agent_hash -----------------------------------------------------

struct HashRow {
    const char *name;
    const char *agent;
    int32_t expected;
};

VELLOQ_PRINT_ROW(HashRow)

class AgentHash : public testing::TestWithParam<HashRow> {};

TEST_P(AgentHash, SumsSignedBytes)
{
    const HashRow &row = GetParam();
    EXPECT_EQ(velloq_agent_hash(row.agent), row.expected);
}

const HashRow hash_rows[] = {
    {"ab", "ab", 195},
    {"ba_is_an_anagram", "ba", 195},
    {"e_acute_utf8", "\xC3\xA9", -148},
    {"null", nullptr, 0},
    {"empty", "", 0},
    {"one_A", "A", 65},
    {"byte_7f", "\x7f", 127},
    {"byte_80", "\x80", -128},
    {"byte_ff", "\xff", -1},
    {"curl", "curl/8.5.0", 'c' + 'u' + 'r' + 'l' + '/' + '8' + '.' + '5' + '.' + '0'},
};

INSTANTIATE_TEST_SUITE_P(Rows, AgentHash, testing::ValuesIn(hash_rows), RowName());

// Long agents wrap in 32 bits instead of overflowing.
TEST(AgentHashWrap, WrapsInThirtyTwoBits)
{
    struct Row {
        const char *name;
        char byte;
        size_t count;
    };
    const Row rows[] = {
        {"exactly_INT32_MIN", '\x80', size_t{1} << 24},         // -128 * 2^24 = -2^31
        {"one_past_INT32_MIN", '\x80', (size_t{1} << 24) + 1},  // wraps to 2^31 - 128
        {"past_INT32_MAX", '\x7f', 16909321},                    // 127 * n > 2^31 - 1
        {"no_wrap", '\x01', size_t{1} << 24},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string agent(row.count, row.byte);
        int64_t sum = static_cast<int64_t>(static_cast<signed char>(row.byte)) * static_cast<int64_t>(row.count);
        int32_t expected = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(sum)));
        EXPECT_EQ(velloq_agent_hash(agent.c_str()), expected);
    }
    EXPECT_EQ(velloq_agent_hash(std::string(size_t{1} << 24, '\x80').c_str()), INT32_MIN);
    EXPECT_EQ(velloq_agent_hash(std::string((size_t{1} << 24) + 1, '\x80').c_str()), INT32_MAX - 127);
}

// The sum of the bytes one by one, over agents of every length up to 40 at
// every offset from an aligned start, of random bytes (half of them 0x80
// and up) and of runs of one byte value.
TEST(AgentHashBytes, EqualsTheSumByteByByte)
{
    std::mt19937 random(7);
    std::vector<char> buffer(64);
    auto by_byte = [](const char *p) {
        uint32_t sum = 0;
        for (; *p != '\0'; ++p) sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
        return static_cast<int32_t>(sum);
    };
    for (int round = 0; round < 2000; ++round) {
        for (size_t offset = 0; offset < 8; ++offset) {
            for (size_t length = 0; length <= 40; ++length) {
                const int kind = round % 3;
                for (size_t i = 0; i < length; ++i) {
                    char c = static_cast<char>(random() % 255 + 1);
                    if (kind == 1) c = static_cast<char>(round % 255 + 1);
                    if (kind == 2) c = static_cast<char>((random() % 2 == 0 ? 0x80 : 0x20) | (random() % 0x5f + 1));
                    buffer[offset + i] = c;
                }
                buffer[offset + length] = '\0';
                const char *agent = buffer.data() + offset;
                ASSERT_EQ(velloq_agent_hash(agent), by_byte(agent)) << "length " << length << ", offset " << offset;
            }
        }
    }
}

// ---- isnull ----------------------------------------------------------------

struct IsnullRow {
    const char *name;
    uint8_t ip[4];
    int expected;
};

VELLOQ_PRINT_ROW(IsnullRow)

class Isnull : public testing::TestWithParam<IsnullRow> {};

TEST_P(Isnull, IsTheOrOfTheFourOctets)
{
    const IsnullRow &row = GetParam();
    EXPECT_EQ(isnull(row.ip), row.expected);
}

const IsnullRow isnull_rows[] = {
    {"all_zero", {0, 0, 0, 0}, 0},
    {"last_octet", {0, 0, 0, 1}, 1},
    {"first_octet", {10, 0, 0, 0}, 10},
    {"private_address", {192, 168, 1, 20}, 253},
    {"all_ones", {255, 255, 255, 255}, 255},
    {"second_octet_high_bit", {0, 128, 0, 0}, 128},
    {"third_octet", {0, 0, 7, 0}, 7},
};

INSTANTIATE_TEST_SUITE_P(Rows, Isnull, testing::ValuesIn(isnull_rows), RowName());

// ---- velloq_chunk_line -----------------------------------------------------

struct ChunkRow {
    const char *name;
    size_t bytes;
    const char *expected;
};

VELLOQ_PRINT_ROW(ChunkRow)

class ChunkLine : public testing::TestWithParam<ChunkRow> {};

TEST_P(ChunkLine, WritesTheSizeLine)
{
    const ChunkRow &row = GetParam();
    char buffer[32];
    std::memset(buffer, '#', sizeof buffer);
    size_t length = velloq_chunk_line(buffer, row.bytes);
    EXPECT_EQ(std::string(buffer, length), row.expected);
    EXPECT_EQ(length, std::strlen(row.expected));
    EXPECT_EQ(buffer[length], '\0');
    // Nothing is written past the terminating NUL, and everything fits in 16 bytes.
    for (size_t i = length + 1; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], '#') << "byte " << i;
    EXPECT_LT(length, 16u);
}

const ChunkRow chunk_rows[] = {
    {"three", 3, "3\r\n"},
    {"block", 512000, "7d000\r\n"},
    {"last_chunk", 0, "0\r\n\r\n"},
    {"one", 1, "1\r\n"},
    {"fifteen", 15, "f\r\n"},
    {"sixteen", 16, "10\r\n"},
    {"block_minus_one", 511999, "7cfff\r\n"},
    {"uint32_max", 0xffffffffu, "ffffffff\r\n"},
    {"two_pow_32_plus_5", (size_t{1} << 32) + 5, "5\r\n"},
    // Low 32 bits are 0 but the count is not: a size line, not the last chunk.
    {"two_pow_32", size_t{1} << 32, "0\r\n"},
    {"size_max", SIZE_MAX, "ffffffff\r\n"},
};

INSTANTIATE_TEST_SUITE_P(Rows, ChunkLine, testing::ValuesIn(chunk_rows), RowName());

// ---- velloq_type_admitted --------------------------------------------------

struct TypeRow {
    const char *name;
    apr_filetype_e type;
    bool present;
};

VELLOQ_PRINT_ROW(TypeRow)

class TypeAdmitted : public testing::TestWithParam<TypeRow> {};

TEST_P(TypeAdmitted, FollowsTheTypeTable)
{
    const TypeRow &row = GetParam();
    EXPECT_EQ(velloq_type_admitted(row.type), row.present) << "type value " << static_cast<int>(row.type);
}

const TypeRow type_rows[] = {
    {"NOFILE", APR_NOFILE, false},
    {"REG", APR_REG, true},
    {"DIR", APR_DIR, false},
    {"CHR", APR_CHR, false},
    {"BLK", APR_BLK, true},
    {"PIPE", APR_PIPE, true},
    {"LNK", APR_LNK, false},
    {"SOCK", APR_SOCK, false},
    {"UNKFILE", APR_UNKFILE, false},
};

INSTANTIATE_TEST_SUITE_P(Rows, TypeAdmitted, testing::ValuesIn(type_rows), RowName());

TEST(TypeValues, MatchTheTypeNumbering)
{
    EXPECT_EQ(static_cast<int>(APR_NOFILE), 0);
    EXPECT_EQ(static_cast<int>(APR_REG), 1);
    EXPECT_EQ(static_cast<int>(APR_DIR), 2);
    EXPECT_EQ(static_cast<int>(APR_CHR), 3);
    EXPECT_EQ(static_cast<int>(APR_BLK), 4);
    EXPECT_EQ(static_cast<int>(APR_PIPE), 5);
    EXPECT_EQ(static_cast<int>(APR_LNK), 6);
    EXPECT_EQ(static_cast<int>(APR_SOCK), 7);
    EXPECT_EQ(static_cast<int>(APR_UNKFILE), 127);
}

}  // namespace
