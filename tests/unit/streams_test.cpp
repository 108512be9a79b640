// Stream names from request paths, the bounded list of names in the table,
// and the live listeners per stream that the status pages show.
#include "core/status.h"
#include "unit_support.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Table = velloq_information;

std::unique_ptr<Table> fresh_table()
{
    // A plain new gives no promise of zeroed memory, so the memset is what makes the list of names
    // and the slots read as empty at the start of each test.
    std::unique_ptr<Table> t(new Table);
    std::memset(t.get(), 0, sizeof(Table));
    return t;
}

// ---- velloq_stream_name ----------------------------------------------------

struct NameRow {
    const char *name;
    const char *path;
    const char *stream;  // "" for none
};

VELLOQ_PRINT_ROW(NameRow)

class StreamName : public testing::TestWithParam<NameRow> {};

TEST_P(StreamName, IsTheDirectoryOfThePath)
{
    const NameRow &row = GetParam();
    char out[VELLOQ_STREAM_NAME];
    // The buffer starts full of 'x', so a row that expects "" passes only if the function writes
    // the terminator itself, even for a null path or a name that does not fit.
    std::memset(out, 'x', sizeof out);
    size_t n = velloq_stream_name(row.path, out);
    EXPECT_STREQ(out, row.stream);
    EXPECT_EQ(n, std::strlen(row.stream));
}

// These strings are built from the buffer size, so they follow a change of VELLOQ_STREAM_NAME.
// Here 117 letters and two slashes make 119 characters, and the terminator fills the last of 120
// bytes.
const std::string long_dir = "/" + std::string(VELLOQ_STREAM_NAME - 3, 'd') + "/";   // 119 characters
// One letter more gives 120 characters, which leaves no room for the terminator. The expected name
// is then empty, not a shortened one that could be mistaken for another directory.
const std::string too_long = "/" + std::string(VELLOQ_STREAM_NAME - 2, 'd') + "/";   // 120
const std::string long_path = long_dir + "seg.ts";
const std::string too_long_path = too_long + "seg.ts";
// The raw directory has 118 characters and would fit, but its blank becomes the three characters
// %20, which makes 120. The limit therefore applies to the escaped length.
const std::string escaped_too_long = "/" + std::string(VELLOQ_STREAM_NAME - 5, 'd') + " /seg.ts";  // 117 + 3

// The rows keep pointers from c_str(), so the strings above must be defined before this array and
// must not change afterwards. Escaping goes byte by byte: the two bytes of the accented letter
// become %C3%A9, and a percent sign becomes %25, so it cannot be taken for the start of an escape.
const NameRow name_rows[] = {
    {"segment", "/live/ch1/seg-7.ts", "/live/ch1/"},
    {"playlist", "/live/ch1/index.m3u8", "/live/ch1/"},
    {"rendition", "/live/ch1/720p/seg.m4s", "/live/ch1/720p/"},
    {"root", "/seg.ts", "/"},
    {"no_slash", "seg.ts", ""},
    {"null", nullptr, ""},
    {"empty", "", ""},
    {"blank_and_utf8", "/caf\xc3\xa9 tv/seg.ts", "/caf%C3%A9%20tv/"},
    {"quote_backslash_percent", "/a\"b\\c%d/seg.ts", "/a%22b%5Cc%25d/"},
    {"control_bytes", "/a\nb\x01/seg.ts", "/a%0Ab%01/"},
    {"longest_that_fits", long_path.c_str(), long_dir.c_str()},
    {"one_too_long", too_long_path.c_str(), ""},
    {"escape_does_not_fit", escaped_too_long.c_str(), ""},
};

INSTANTIATE_TEST_SUITE_P(Streams, StreamName, testing::ValuesIn(name_rows), RowName());

struct Counts {
    int32_t listeners;
    std::vector<std::pair<std::string, int32_t>> streams;
};

// Reads the streams through the status copy with a lifetime of 60. The table is const here, so
// counting at a later time marks nothing and a test can go on with the same table.
Counts counts(const Table &t, apr_time_t now)
{
    velloq_status_snapshot s{};
    velloq_status_copy(&t, now, 60, &s, nullptr);
    Counts c{s.listeners, {}};
    for (int i = 0; i < s.nstreams; ++i) c.streams.emplace_back(s.streams[i].name, s.streams[i].listeners);
    return c;
}

// ---- velloq_stream_of --------------------------------------------------------

uint16_t stream_of(Table &t, const std::string &name, apr_time_t now = 1000)
{
    // The hash is taken from the same bytes as the name, as a lookup needs to find an earlier
    // entry again. EqualHashesDifferentNames calls the function directly because it has to choose
    // the hash itself.
    return velloq_stream_of(&t, name.c_str(), name.size(), velloq_stream_hash(name.c_str(), name.size()), now, 60);
}

std::string dir(int i)
{
    return "/live/ch" + std::to_string(i) + "/";
}

// Both identities have hash 1, so only the address and the family keep A and B in separate slots.
const Identity A = {{10, 0, 0, 1}, 1};
const Identity B = {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 1, VELLOQ_IPV6};

void enter(Table &t, const Identity &who, const std::string &stream, apr_time_t now)
{
    // The name is resolved first, as an argument, and the listener is then registered with the
    // resulting index. When the list is full, the listener being entered therefore does nothing
    // yet to keep its name in use.
    velloq_register_in(&t, address_of(who), who.hash, now, 60, stream_of(t, stream, now));
}

TEST(StreamOf, NamesAreAddedInOrderAndFoundAgain)
{
    auto t = fresh_table();
    EXPECT_EQ(stream_of(*t, "/a/"), 0);
    EXPECT_EQ(stream_of(*t, "/b/"), 1);
    EXPECT_EQ(stream_of(*t, "/a/"), 0);
    EXPECT_STREQ(t->streams.name[1], "/b/");
    EXPECT_EQ(t->streams.length[1], 3);
    EXPECT_EQ(stream_of(*t, ""), VELLOQ_STREAM_OTHER);
    EXPECT_EQ(t->streams.length[2], 0) << "an empty name took an entry";
}

// Names with the same hash are still told apart by their bytes.
TEST(StreamOf, EqualHashesDifferentNames)
{
    auto t = fresh_table();
    const std::string a = "/a/";
    const std::string b = "/b/";
    // Both names are passed with this one hash. A lookup that trusted the hash alone would return
    // 0 for "/b/" instead of adding it as entry 1.
    const uint32_t h = 7;
    EXPECT_EQ(velloq_stream_of(t.get(), a.c_str(), a.size(), h, 1000, 60), 0);
    EXPECT_EQ(velloq_stream_of(t.get(), b.c_str(), b.size(), h, 1000, 60), 1);
    EXPECT_EQ(velloq_stream_of(t.get(), a.c_str(), a.size(), h, 1000, 60), 0);
}

// With all 64 names in live use a new directory is "other"; once a name has
// had no live listener for the margin, the new directory takes it over.
TEST(StreamOf, FullListTakesOverOnlyNamesOutOfLiveUse)
{
    auto t = fresh_table();
    for (int i = 0; i < VELLOQ_STREAMS; ++i) {
        Identity who = {{172, 16, 0, static_cast<uint8_t>(i + 1)}, 5};
        // Every directory gets one listener of its own. Only the listener of entry 3 is older, so
        // it is the first whose name can fall out of use.
        enter(*t, who, dir(i), i == 3 ? 1050 : 1100);
    }
    EXPECT_EQ(stream_of(*t, "/new/", 1100), VELLOQ_STREAM_OTHER);
    // ch3's only listener was seen at 1050: live up to 1110, then 5 s of margin.
    EXPECT_EQ(stream_of(*t, "/new/", 1115), VELLOQ_STREAM_OTHER);
    // 1050 + 60 + 5 is 1115, so 1116 is the first second at which entry 3 may be taken over. The
    // other 63 listeners were seen at 1100 and are live up to 1160.
    enter(*t, A, "/new/", 1116);
    EXPECT_STREQ(t->streams.name[3], "/new/");
    EXPECT_EQ(stream_of(*t, "/new/", 1116), 3);
    EXPECT_EQ(stream_of(*t, dir(3), 1116), VELLOQ_STREAM_OTHER) << "the old name is gone and nothing is free";
    // The listener still pointing at the old entry is not live, so it is not
    // counted under the new name.
    Counts c = counts(*t, 1116);
    // 64 listeners were entered, the one of ch3 has run out and A has come in, so the total is 64
    // again.
    EXPECT_EQ(c.listeners, VELLOQ_STREAMS);
    ASSERT_EQ(c.streams.size(), static_cast<size_t>(VELLOQ_STREAMS));
    EXPECT_EQ(c.streams[3], (std::pair<std::string, int32_t>{"/new/", 1}));
}

// ---- live listeners per stream in the status copy ----------------------------

TEST(StreamCounts, ListenersMoveWithTheirLatestRequest)
{
    auto t = fresh_table();
    enter(*t, A, "/live/ch1/", 1000);
    enter(*t, B, "/live/ch1/", 1000);
    Counts c = counts(*t, 1000);
    EXPECT_EQ(c.listeners, 2);
    EXPECT_EQ(c.streams, (std::vector<std::pair<std::string, int32_t>>{{"/live/ch1/", 2}}));

    // B keeps its slot and only the stream it points to changes. It therefore leaves the count of
    // ch1 at once instead of being counted under both names.
    enter(*t, B, "/live/ch2/", 1010);  // B zaps to the second channel
    c = counts(*t, 1010);
    EXPECT_EQ(c.streams, (std::vector<std::pair<std::string, int32_t>>{{"/live/ch1/", 1}, {"/live/ch2/", 1}}));

    // A's time runs out; ch1 is no longer listed, and the sum stays the total.
    c = counts(*t, 1061);
    // A was last seen at 1000 and is live up to 1060, so it is gone at 1061. B was seen at 1010
    // and stays live up to 1070.
    EXPECT_EQ(c.listeners, 1);
    EXPECT_EQ(c.streams, (std::vector<std::pair<std::string, int32_t>>{{"/live/ch2/", 1}}));
}

TEST(StreamCounts, OtherIsListedLastAndTheSumIsTheTotal)
{
    auto t = fresh_table();
    for (int i = 0; i < VELLOQ_STREAMS; ++i) {
        Identity who = {{172, 16, 1, static_cast<uint8_t>(i + 1)}, 5};
        enter(*t, who, dir(i), 1000);
    }
    // All 64 names have a live listener at this time, so neither of these directories gets an
    // entry and both listeners fall under "other".
    enter(*t, A, "/overflow/", 1000);
    enter(*t, B, "/also-overflow/", 1000);
    velloq_register_in(t.get(), address_of(Identity{{10, 9, 9, 9}, 3}), 3, 1000, 60);  // no stream given
    Counts c = counts(*t, 1000);
    ASSERT_EQ(c.streams.size(), static_cast<size_t>(VELLOQ_STREAMS + 1));
    EXPECT_EQ(c.streams.back(), (std::pair<std::string, int32_t>{"other", 3}));
    int32_t sum = 0;
    for (const auto &s : c.streams) sum += s.second;
    // A listener without a named stream must still show up in some row, or the rows would add up
    // to less than the total: 64 named listeners plus 3 under "other" make 67.
    EXPECT_EQ(sum, c.listeners);
    EXPECT_EQ(c.listeners, VELLOQ_STREAMS + 3);
}

// ---- renderings -------------------------------------------------------------

velloq_status_snapshot with_streams()
{
    // The value initialisation leaves the seconds and sessions of each stream at zero, which is
    // what the JSON test expects to find for them.
    velloq_status_snapshot s{};
    s.email = s.host = s.location = s.server = s.agent = s.version = "x";
    s.now = 1000;
    s.ttl = 60;
    s.listeners = 3;
    s.nstreams = 2;
    std::strcpy(s.streams[0].name, "/live/a\"b\\c/");  // as no real name is: names come escaped
    s.streams[0].listeners = 2;
    std::strcpy(s.streams[1].name, "other");
    s.streams[1].listeners = 1;
    return s;
}

TEST(StreamRender, MetricsHaveOneSamplePerStream)
{
    for (bool om : {false, true}) {
        std::string text = velloq_render_metrics(with_streams(), om);
        EXPECT_NE(text.find("# TYPE velloq_stream_listeners gauge\n"), std::string::npos) << text;
        // The line breaks in the search text tie the sample to a whole line, so a value of 20
        // would not pass for 2. The quote and the backslash in the label must each come out with a
        // backslash before them.
        EXPECT_NE(text.find("\nvelloq_stream_listeners{stream=\"/live/a\\\"b\\\\c/\"} 2\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nvelloq_stream_listeners{stream=\"other\"} 1\n"), std::string::npos) << text;
    }
}

TEST(StreamRender, JsonListsTheStreamsBesideTheTotal)
{
    std::string json = velloq_render_status_json(with_streams());
    // The streams have 2 and 1 listeners, so the value 3 can only be the total. The comma keeps 30
    // from matching.
    EXPECT_NE(json.find("\"listeners\":3,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"streams\":[{\"stream\":\"/live/a\\\"b\\\\c/\",\"listeners\":2,\"listening_seconds\":0,"
                        "\"listening_seconds_today\":0,\"sessions\":0},"
                        "{\"stream\":\"other\",\"listeners\":1,\"listening_seconds\":0,"
                        "\"listening_seconds_today\":0,\"sessions\":0}]"),
              std::string::npos)
        << json;
    velloq_status_snapshot none = with_streams();
    // The entries themselves stay filled in, so an empty list shows that the renderer goes by
    // nstreams and not by the contents of the array.
    none.nstreams = 0;
    EXPECT_NE(velloq_render_status_json(none).find("\"streams\":[]"), std::string::npos);
}

}  // namespace
