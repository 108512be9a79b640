// Client address texts read as IPv4 or IPv6 identity addresses, and the text
// the reports print for each.
#include "core/core.h"
#include "unit_support.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int32_t HASH = 0x1a2b;

std::string identity_of(const velloq_address &a)
{
    char text[VELLOQ_IDENTITY_TEXT];
    size_t n = velloq_identity_text(text, a.family, a.octets, HASH);
    EXPECT_EQ(n, std::strlen(text));
    return std::string(text, n);
}

// ---- velloq_parse_client ---------------------------------------------------

struct ClientRow {
    const char *name;
    std::string text;
    const char *identity;  // as the reports print it, with the hash 1a2b
    bool counted;
};

VELLOQ_PRINT_ROW(ClientRow)

class ParseClient : public testing::TestWithParam<ClientRow> {};

TEST_P(ParseClient, ReadsTheAddressAndItsFamily)
{
    const ClientRow &row = GetParam();
    velloq_address a;
    std::memset(&a, 0xAA, sizeof a);
    velloq_parse_client(row.text.c_str(), &a);
    EXPECT_EQ(identity_of(a), row.identity) << "text \"" << row.text << "\"";
    EXPECT_EQ(velloq_address_counted(a), row.counted);
    ASSERT_TRUE(a.family == VELLOQ_IPV4 || a.family == VELLOQ_IPV6);
    // The sixteen octets are the whole address: an IPv4 one leaves twelve zeros,
    // so that equal addresses are equal byte for byte.
    if (a.family == VELLOQ_IPV4) {
        for (size_t i = 4; i < VELLOQ_IP_BYTES; ++i) EXPECT_EQ(a.octets[i], 0) << "octet " << i;
    }
}

std::string padded(const std::string &prefix, size_t n, char fill, const std::string &suffix)
{
    return prefix + std::string(n - prefix.size() - suffix.size(), fill) + suffix;
}

const ClientRow client_rows[] = {
    // IPv4 texts keep their reading.
    {"v4_plain", "192.0.2.7", "192.0.2.7:1a2b", true},
    {"v4_list", "203.0.113.9, 2001:db8::1", "203.0.113.9:1a2b", true},
    {"v4_port", "192.0.2.7:8080", "192.0.2.7:1a2b", true},
    {"v4_zero", "0.0.0.0", "0.0.0.0:1a2b", false},
    {"v4_host_name", "proxy", "0.0.0.0:1a2b", false},
    {"v4_empty", "", "0.0.0.0:1a2b", false},
    {"v4_comma_separates_nothing", "1.2.3, 4.5", "1.2.3.5:1a2b", true},
    // IPv6, full and compressed, in RFC 5952 text.
    {"v6_compressed", "2001:db8::1", "[2001:db8::1]:1a2b", true},
    {"v6_full", "2001:0db8:0000:0000:0000:0000:0000:0001", "[2001:db8::1]:1a2b", true},
    {"v6_upper_case", "2001:DB8::ABCD", "[2001:db8::abcd]:1a2b", true},
    {"v6_loopback", "::1", "[::1]:1a2b", true},
    {"v6_unspecified", "::", "[::]:1a2b", true},
    {"v6_other_prefix", "2a00:1450::5", "[2a00:1450::5]:1a2b", true},
    {"v6_all_groups", "1:2:3:4:5:6:7:8", "[1:2:3:4:5:6:7:8]:1a2b", true},
    {"v6_one_zero_group_kept", "2001:db8:0:1:1:1:1:1", "[2001:db8:0:1:1:1:1:1]:1a2b", true},
    {"v6_longest_run_shortened", "2001:0:0:1:0:0:0:1", "[2001:0:0:1::1]:1a2b", true},
    {"v6_first_of_equal_runs", "2001:db8:0:0:1:0:0:1", "[2001:db8::1:0:0:1]:1a2b", true},
    {"v6_run_at_the_end", "2001:db8::", "[2001:db8::]:1a2b", true},
    {"v6_dotted_tail", "64:ff9b::192.0.2.33", "[64:ff9b::c000:221]:1a2b", true},
    {"v6_compatible_not_mapped", "::192.0.2.7", "[::c000:207]:1a2b", true},
    {"v6_same_bytes_as_v4", "102:304::", "[102:304::]:1a2b", true},
    // Framing around the address.
    {"v6_blanks", " \t2001:db8::1 \t", "[2001:db8::1]:1a2b", true},
    {"v6_first_of_list", "2001:db8::1, 10.0.0.1", "[2001:db8::1]:1a2b", true},
    {"v6_list_without_blank", "2001:db8::2,2001:db8::1", "[2001:db8::2]:1a2b", true},
    {"v6_brackets", "[2001:db8::1]", "[2001:db8::1]:1a2b", true},
    {"v6_brackets_port", "[2001:db8::1]:443", "[2001:db8::1]:1a2b", true},
    {"v6_unbracketed_tail_is_address", "2001:db8::1:443", "[2001:db8::1:443]:1a2b", true},
    {"v6_zone", "fe80::1%eth0", "[fe80::1]:1a2b", true},
    {"v6_zone_number", "fe80::1%2", "[fe80::1]:1a2b", true},
    {"v6_zone_bracketed_uri_form", "[fe80::1%25eth0]:80", "[fe80::1]:1a2b", true},
    // IPv4-mapped: the IPv4 listener.
    {"mapped", "::ffff:192.0.2.7", "192.0.2.7:1a2b", true},
    {"mapped_hex", "::ffff:c000:207", "192.0.2.7:1a2b", true},
    {"mapped_bracketed_port", "[::FFFF:192.0.2.7]:80", "192.0.2.7:1a2b", true},
    {"mapped_zero", "::ffff:0.0.0.0", "0.0.0.0:1a2b", false},
    // Garbage with a colon falls back to the IPv4 reading, as before.
    {"garbage_letter", "2001:db8::g", "209.0.0.0:1a2b", true},
    {"garbage_two_runs", "1::2::3", "1.0.0.0:1a2b", true},
    {"garbage_nine_groups", "1:2:3:4:5:6:7:8:9", "1.0.0.0:1a2b", true},
    {"garbage_group_too_long", "12345::1", "57.0.0.0:1a2b", true},
    {"v6_not_mapped_hex_tail", "::ffff:192", "[::ffff:192]:1a2b", true},
    {"garbage_blank_inside", "2001:db8:: 1", "209.0.0.0:1a2b", true},
    {"garbage_open_bracket", "[2001:db8::1", "0.0.0.0:1a2b", false},
    {"garbage_after_bracket", "[2001:db8::1]x", "0.0.0.0:1a2b", false},
    {"garbage_port_letters", "[2001:db8::1]:http", "0.0.0.0:1a2b", false},
    {"garbage_port_six_digits", "[2001:db8::1]:123456", "0.0.0.0:1a2b", false},
    {"garbage_empty_port", "[2001:db8::1]:", "0.0.0.0:1a2b", false},
    {"garbage_empty_brackets", "[]", "0.0.0.0:1a2b", false},
    {"garbage_empty_zone", "fe80::1%", "0.0.0.0:1a2b", false},
    {"garbage_zone_blank", "fe80::1%eth 0", "0.0.0.0:1a2b", false},
    {"garbage_zone_before_brackets", "2001:db8::1%[eth0]", "209.0.0.0:1a2b", true},
    {"garbage_colon_alone", ":", "0.0.0.0:1a2b", false},
    {"garbage_mac_address", "00:1a:2b:3c:4d:5e", "0.0.0.0:1a2b", false},
    // Over-long texts.
    {"v6_max_text_45", "0000:0000:0000:0000:0000:ffff:192.168.100.200", "192.168.100.200:1a2b", true},
    {"v6_text_46", "00000:0000:0000:0000:0000:ffff:192.168.100.200", "0.168.100.200:1a2b", true},
    {"v6_inside_the_cut", padded("", 240, ' ', "2001:db8::1") + ",x", "[2001:db8::1]:1a2b", true},
    {"v6_reaching_the_cut", padded("", 255, ' ', "::1"), "0.0.0.0:1a2b", false},
    {"v6_cut_short", padded("", 250, ' ', "") + "2001:db8::1234", "209.0.0.0:1a2b", true},
    {"v6_ending_before_the_cut", padded("", 254, ' ', "::1"), "[::1]:1a2b", true},
    {"v6_long_zone_dropped", "fe80::1%" + std::string(200, 'z'), "[fe80::1]:1a2b", true},
};

INSTANTIATE_TEST_SUITE_P(Addresses, ParseClient, testing::ValuesIn(client_rows), RowName());

TEST(ParseClientNull, NullTextIsTheZeroIPv4Address)
{
    velloq_address a;
    std::memset(&a, 0xAA, sizeof a);
    velloq_parse_client(nullptr, &a);
    EXPECT_EQ(identity_of(a), "0.0.0.0:1a2b");
    EXPECT_FALSE(velloq_address_counted(a));
}

// Nothing past the 255th character is read, for IPv6 candidates too
// (checked under the sanitizers).
TEST(ParseClientNull, ReadsNoFurtherThan255Characters)
{
    std::vector<char> text(VELLOQ_ADDRESS_MAX, ' ');
    std::memcpy(text.data(), "::1", 3);
    velloq_address a;
    velloq_parse_client(text.data(), &a);
    EXPECT_EQ(a.family, VELLOQ_IPV4);
}

// Distinct addresses keep distinct identities: the IPv6 addresses that the
// old reading merged (2001:db8::1 and 2001:db8::2 were both 209.0.0.0), and
// an IPv6 address whose bytes equal an IPv4 one's.
TEST(ParseClientDistinct, AddressesTheOldReadingMergedStayApart)
{
    const char *texts[] = {"2001:db8::1", "2001:db8::2", "209.0.0.0", "102:304::", "1.2.3.4", "::1", "::"};
    std::vector<velloq_address> seen;
    for (const char *text : texts) {
        velloq_address a;
        velloq_parse_client(text, &a);
        for (const velloq_address &b : seen) {
            bool same = a.family == b.family && std::memcmp(a.octets, b.octets, VELLOQ_IP_BYTES) == 0;
            EXPECT_FALSE(same) << text << " reads as an earlier address";
        }
        seen.push_back(a);
    }
}

// ---- the common shapes against the general reading --------------------------

bool same_address(const velloq_address &a, const velloq_address &b)
{
    return a.family == b.family && std::memcmp(a.octets, b.octets, VELLOQ_IP_BYTES) == 0;
}

// Both readings of one text, each into a record filled with a different
// pattern first, so that an octet either leaves unwritten shows.
::testing::AssertionResult reads_alike(const std::string &text)
{
    velloq_address quick;
    velloq_address general;
    std::memset(&quick, 0xAA, sizeof quick);
    std::memset(&general, 0x55, sizeof general);
    velloq_parse_client(text.c_str(), &quick);
    velloq_parse_client_general(text.c_str(), &general);
    if (same_address(quick, general)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << text << "\" reads as " << identity_of(quick) << ", in general as "
                                         << identity_of(general);
}

// Every text of up to seven characters over digits, hex letters of both
// cases, the colon and the dot: each shape's edges (empty groups, "::" at
// either end or twice, five digits, fields of four digits, a dot in an
// IPv6 text, a trailing dot).
TEST(ParseClientShapes, EveryShortTextReadsAsInGeneral)
{
    const char alphabet[] = {'0', '1', '9', 'f', 'F', ':', '.'};
    constexpr size_t symbols = sizeof alphabet;
    size_t checked = 0;
    for (size_t length = 0; length <= 7; ++length) {
        std::vector<size_t> digit(length, 0);
        std::string text(length, alphabet[0]);
        for (;;) {
            ASSERT_TRUE(reads_alike(text));
            ++checked;
            size_t i = 0;
            while (i < length && ++digit[i] == symbols) {
                digit[i] = 0;
                text[i] = alphabet[0];
                ++i;
            }
            if (i == length) break;
            text[i] = alphabet[digit[i]];
        }
    }
    EXPECT_GT(checked, 900000u);
}

// Random texts near both shapes: whole IPv4 and IPv6 addresses (groups of
// one to four digits, a run of zero groups shortened or not, a dotted
// tail), and the same with a character put in, taken out or changed, from
// an alphabet that holds what the general reading treats apart (blanks,
// commas, brackets, zones, a port).
TEST(ParseClientShapes, RandomAddressesAndNearMissesReadAsInGeneral)
{
    std::mt19937 random(20270101);
    auto below = [&](size_t n) { return static_cast<size_t>(random() % n); };
    const std::string hex = "0123456789abcdefABCDEF";
    const std::string noise = "0123456789aAfFgG:.,[]% \t";
    auto ipv4 = [&] {
        std::string text;
        for (int i = 0; i < 4; ++i) {
            if (i != 0) text += '.';
            text += std::to_string(below(4) == 0 ? below(10000) : below(256));
        }
        return text;
    };
    auto ipv6 = [&] {
        size_t groups = below(4) == 0 ? 6 + below(4) : 8;
        bool tail = below(4) == 0;
        std::vector<std::string> parts;
        for (size_t i = 0; i < groups; ++i) {
            std::string group;
            size_t digits = below(6) == 0 ? 5 : 1 + below(4);
            for (size_t d = 0; d < digits; ++d) group += hex[below(hex.size())];
            if (below(3) == 0) group = "0";
            parts.push_back(group);
        }
        std::string text;
        size_t gap = below(3) == 0 ? groups : below(groups);
        size_t gap_length = 1 + below(4);
        for (size_t i = 0; i < groups; ++i) {
            if (i == gap) {
                text += "::";
                i += gap_length - 1;
                continue;
            }
            if (!text.empty() && text.back() != ':') text += ':';
            text += parts[i];
        }
        if (tail) text += (text.empty() || text.back() == ':' ? "" : ":") + ipv4();
        return text;
    };
    for (int round = 0; round < 200000; ++round) {
        std::string text = below(2) == 0 ? ipv4() : ipv6();
        for (size_t edits = below(3); edits > 0 && !text.empty(); --edits) {
            size_t at = below(text.size() + 1);
            switch (below(3)) {
            case 0: text.insert(at, 1, noise[below(noise.size())]); break;
            case 1: if (at < text.size()) text.erase(at, 1); break;
            default: if (at < text.size()) text[at] = noise[below(noise.size())]; break;
            }
        }
        ASSERT_TRUE(reads_alike(text));
    }
}

// The shapes' boundaries by name.
TEST(ParseClientShapes, BoundariesReadAsInGeneral)
{
    const std::string texts[] = {
        "10.0.0.1", "255.255.255.255", "999.0.0.1", "0.0.0.0", "1.2.3", "1.2.3.4.", "1.2.3.4.5", "1.2.3.04",
        "0001.2.3.4", "1..2.3", ".1.2.3", "1.2.3.4 ", " 1.2.3.4", "1.2.3.4,5.6.7.8", "+1.2.3.4",
        "2001:db8::1", "2001:db8::0:1f4", "::", ":::", "::1", "1::", "1:", ":1", "1:::2", "::1::",
        "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8::", "::1:2:3:4:5:6:7:8",
        "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "12345::", "fffff::", "ffff::ffff", "FFFF:abcd::",
        "::ffff:c000:207", "::ffff:0:0", "0:0:0:0:0:ffff:102:304", "0000:0000:0000:0000:0000:0000:0000:0001",
        "0000:0000:0000:0000:0000:0000:0000:00001", "0000:0000:0000:0000:0000:0000:0000:0000:1",
        std::string(45, ':'), std::string(46, ':'), "0000:0000:0000:0000:0000:0000:000:0001:",
        "abcd", "beef", "",
    };
    for (const std::string &text : texts) EXPECT_TRUE(reads_alike(text));
}

// ---- velloq_identity_text --------------------------------------------------

struct TextRow {
    const char *name;
    uint8_t family;
    uint8_t octets[VELLOQ_IP_BYTES];
    int32_t hash;
    const char *text;
};

VELLOQ_PRINT_ROW(TextRow)

class IdentityText : public testing::TestWithParam<TextRow> {};

TEST_P(IdentityText, PrintsTheReportForm)
{
    const TextRow &row = GetParam();
    char text[VELLOQ_IDENTITY_TEXT];
    std::memset(text, 'x', sizeof text);
    size_t n = velloq_identity_text(text, row.family, row.octets, row.hash);
    EXPECT_STREQ(text, row.text);
    EXPECT_EQ(n, std::strlen(row.text));
}

const TextRow text_rows[] = {
    {"v4", VELLOQ_IPV4, {192, 0, 2, 7}, 801, "192.0.2.7:321"},
    {"v4_zero_hash", VELLOQ_IPV4, {10, 0, 0, 5}, 0, "10.0.0.5:0"},
    {"v4_negative_hash", VELLOQ_IPV4, {255, 255, 255, 255}, -1, "255.255.255.255:ffffffff"},
    {"v6_loopback", VELLOQ_IPV6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 195, "[::1]:c3"},
    {"v6_unspecified", VELLOQ_IPV6, {}, 0, "[::]:0"},
    {"v6_longest", VELLOQ_IPV6,
     {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, INT32_MIN,
     "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:80000000"},
    {"v6_leading_zeros_dropped", VELLOQ_IPV6, {0x20, 0x01, 0x0d, 0xb8, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x0a},
     1, "[2001:db8:1::a]:1"},
    {"v6_run_in_front", VELLOQ_IPV6, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, 1, "[::1:0:0:0:1]:1"},
    {"v6_mapped_bytes_as_given", VELLOQ_IPV6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7}, 1,
     "[::ffff:c000:207]:1"},
};

INSTANTIATE_TEST_SUITE_P(Addresses, IdentityText, testing::ValuesIn(text_rows), RowName());

}  // namespace
