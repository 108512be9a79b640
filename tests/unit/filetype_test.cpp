// The file types the dispatcher knows and the lists that directives add.
#include "core/core.h"
#include "unit_support.h"

#include <string>
#include <vector>

namespace {

// ---- what the dispatcher routes by itself ------------------------------------

struct BuiltinRow {
    const char *name;
    const char *filetype;
    velloq_builtin_type kind;
};

VELLOQ_PRINT_ROW(BuiltinRow)

class Builtin : public testing::TestWithParam<BuiltinRow> {};

TEST_P(Builtin, Recognised)
{
    EXPECT_EQ(velloq_builtin_of(GetParam().filetype), GetParam().kind);
    EXPECT_EQ(velloq_type_builtin(GetParam().filetype), GetParam().kind != VELLOQ_BUILTIN_NONE);
}

const BuiltinRow builtin_rows[] = {
    {"ts", "ts", VELLOQ_BUILTIN_SEGMENT},
    {"m4s", "m4s", VELLOQ_BUILTIN_SEGMENT},
    {"m3u8", "m3u8", VELLOQ_BUILTIN_PLAYLIST},
    {"mpd", "mpd", VELLOQ_BUILTIN_PLAYLIST},
    {"stats", "stats", VELLOQ_BUILTIN_STATS},
    {"infos", "infos", VELLOQ_BUILTIN_INFOS},
    {"probe", "probe", VELLOQ_BUILTIN_PROBE},
    {"json", "json", VELLOQ_BUILTIN_JSON},
    {"upper_case", "TS", VELLOQ_BUILTIN_SEGMENT},
    {"mixed_case", "M3u8", VELLOQ_BUILTIN_PLAYLIST},
    {"upper_mpd", "MPD", VELLOQ_BUILTIN_PLAYLIST},
    {"upper_m4s", "M4S", VELLOQ_BUILTIN_SEGMENT},
    {"upper_report", "JSON", VELLOQ_BUILTIN_JSON},
    {"prefix_only", "m3u", VELLOQ_BUILTIN_NONE},
    {"longer", "tsx", VELLOQ_BUILTIN_NONE},
    {"longer_playlist", "m3u8x", VELLOQ_BUILTIN_NONE},
    {"longer_report", "infosx", VELLOQ_BUILTIN_NONE},
    {"first_letter_only", "t", VELLOQ_BUILTIN_NONE},
    {"m_alone", "m", VELLOQ_BUILTIN_NONE},
    {"m_two", "m3", VELLOQ_BUILTIN_NONE},
    {"m4_not_s", "m4a", VELLOQ_BUILTIN_NONE},
    {"m3_three", "m3u", VELLOQ_BUILTIN_NONE},
    {"four_not_m3u8", "m4s8", VELLOQ_BUILTIN_NONE},
    {"dotted", "b.ts", VELLOQ_BUILTIN_NONE},
    {"empty", "", VELLOQ_BUILTIN_NONE},
    {"mp4", "mp4", VELLOQ_BUILTIN_NONE},
    {"key", "key", VELLOQ_BUILTIN_NONE},
    {"same_start_other_word", "shows", VELLOQ_BUILTIN_NONE},
    // Letters only: no locale folds anything else onto a built-in type.
    {"non_ascii", "\xc4\xb1nfos", VELLOQ_BUILTIN_NONE},
};

INSTANTIATE_TEST_SUITE_P(Rows, Builtin, testing::ValuesIn(builtin_rows), RowName());

// ---- adding the words of the two directives, in configuration order -------

enum Which { SEGMENTS, PROTECTED };

struct Step {
    Which list;
    const char *word;
    velloq_type_result result;
};

struct AddRow {
    const char *name;
    std::vector<Step> steps;
    std::vector<std::string> segments;    // the lists afterwards
    std::vector<std::string> protected_;
};

VELLOQ_PRINT_ROW(AddRow)

class Add : public testing::TestWithParam<AddRow> {};

std::vector<std::string> words(const velloq_type_list &list)
{
    return std::vector<std::string>(list.types, list.types + list.count);
}

TEST_P(Add, InConfigurationOrder)
{
    const AddRow &row = GetParam();
    velloq_type_list lists[2] = {};
    for (const Step &step : row.steps) {
        SCOPED_TRACE(step.word);
        velloq_type_list &own = lists[step.list];
        velloq_type_list &other = lists[step.list == SEGMENTS ? PROTECTED : SEGMENTS];
        EXPECT_EQ(velloq_type_add(own, other, step.word), step.result);
    }
    EXPECT_EQ(words(lists[SEGMENTS]), row.segments);
    EXPECT_EQ(words(lists[PROTECTED]), row.protected_);
}

const AddRow add_rows[] = {
    {"modern_list",
     {{SEGMENTS, "mp4", VELLOQ_TYPE_ADDED}, {SEGMENTS, "m4a", VELLOQ_TYPE_ADDED},
      {SEGMENTS, "vtt", VELLOQ_TYPE_ADDED}, {PROTECTED, "key", VELLOQ_TYPE_ADDED}},
     {"mp4", "m4a", "vtt"}, {"key"}},
    {"leading_dot_dropped", {{SEGMENTS, ".mp4", VELLOQ_TYPE_ADDED}, {SEGMENTS, "mp4", VELLOQ_TYPE_ALREADY_LISTED}},
     {"mp4"}, {}},
    {"case_kept_but_ignored", {{SEGMENTS, "MP4", VELLOQ_TYPE_ADDED}, {SEGMENTS, "mp4", VELLOQ_TYPE_ALREADY_LISTED}},
     {"MP4"}, {}},
    {"inner_dot_is_a_type", {{SEGMENTS, "tar.gz", VELLOQ_TYPE_ADDED}}, {"tar.gz"}, {}},
    // A type belongs to one class: whichever list comes second refuses it.
    {"segment_then_protected", {{SEGMENTS, "key", VELLOQ_TYPE_ADDED}, {PROTECTED, "key", VELLOQ_TYPE_IN_OTHER_LIST}},
     {"key"}, {}},
    {"protected_then_segment", {{PROTECTED, "key", VELLOQ_TYPE_ADDED}, {SEGMENTS, "KEY", VELLOQ_TYPE_IN_OTHER_LIST}},
     {}, {"key"}},
    {"other_list_with_dot", {{PROTECTED, "key", VELLOQ_TYPE_ADDED}, {SEGMENTS, ".key", VELLOQ_TYPE_IN_OTHER_LIST}},
     {}, {"key"}},
    // What the dispatcher knows already, in either list and any case.
    {"builtin_segment", {{SEGMENTS, "ts", VELLOQ_TYPE_BUILTIN}, {PROTECTED, "M4S", VELLOQ_TYPE_BUILTIN}}, {}, {}},
    {"builtin_playlist", {{SEGMENTS, "m3u8", VELLOQ_TYPE_BUILTIN}, {PROTECTED, ".mpd", VELLOQ_TYPE_BUILTIN}}, {}, {}},
    {"builtin_report",
     {{SEGMENTS, "stats", VELLOQ_TYPE_BUILTIN}, {SEGMENTS, "Infos", VELLOQ_TYPE_BUILTIN},
      {PROTECTED, "probe", VELLOQ_TYPE_BUILTIN}, {PROTECTED, "JSON", VELLOQ_TYPE_BUILTIN}},
     {}, {}},
    {"empty", {{SEGMENTS, "", VELLOQ_TYPE_EMPTY}, {PROTECTED, ".", VELLOQ_TYPE_EMPTY}}, {}, {}},
    {"not_a_type",
     {{SEGMENTS, "live/seg.ts", VELLOQ_TYPE_NOT_A_TYPE}, {SEGMENTS, "a b", VELLOQ_TYPE_NOT_A_TYPE},
      {SEGMENTS, "a\tb", VELLOQ_TYPE_NOT_A_TYPE}, {PROTECTED, "k\x7f", VELLOQ_TYPE_NOT_A_TYPE},
      {PROTECTED, "..key", VELLOQ_TYPE_ADDED}},
     {}, {".key"}},
    // A refused word leaves what came before in place.
    {"refusal_keeps_the_rest",
     {{SEGMENTS, "mp4", VELLOQ_TYPE_ADDED}, {SEGMENTS, "ts", VELLOQ_TYPE_BUILTIN},
      {SEGMENTS, "vtt", VELLOQ_TYPE_ADDED}},
     {"mp4", "vtt"}, {}},
};

INSTANTIATE_TEST_SUITE_P(Rows, Add, testing::ValuesIn(add_rows), RowName());

TEST(AddFull, TheListHoldsItsRoomAndNoMore)
{
    velloq_type_list own = {};
    velloq_type_list other = {};
    std::vector<std::string> names;
    for (int i = 0; i <= VELLOQ_EXTRA_TYPES; ++i) names.push_back("t" + std::to_string(i));
    for (int i = 0; i < VELLOQ_EXTRA_TYPES; ++i)
        EXPECT_EQ(velloq_type_add(own, other, names[i].c_str()), VELLOQ_TYPE_ADDED);
    EXPECT_EQ(velloq_type_add(own, other, names.back().c_str()), VELLOQ_TYPE_LIST_FULL);
    // A type that is there already is still no error.
    EXPECT_EQ(velloq_type_add(own, other, "T0"), VELLOQ_TYPE_ALREADY_LISTED);
    EXPECT_EQ(own.count, VELLOQ_EXTRA_TYPES);
    EXPECT_TRUE(velloq_type_listed(own, "t31"));
    EXPECT_FALSE(velloq_type_listed(own, "t32"));
}

// ---- matching a request's file type against a list -----------------------------

struct ListedRow {
    const char *name;
    const char *filetype;
    bool listed;
};

VELLOQ_PRINT_ROW(ListedRow)

class Listed : public testing::TestWithParam<ListedRow> {};

TEST_P(Listed, AsTheDispatcherCompares)
{
    velloq_type_list list = {};
    velloq_type_list none = {};
    for (const char *word : {"mp4", "WebVTT", "cmfv"}) ASSERT_EQ(velloq_type_add(list, none, word), VELLOQ_TYPE_ADDED);
    EXPECT_EQ(velloq_type_listed(list, GetParam().filetype), GetParam().listed);
}

const ListedRow listed_rows[] = {
    {"exact", "mp4", true},
    {"upper_request", "MP4", true},
    {"lower_request_upper_word", "webvtt", true},
    {"last_entry", "cmfv", true},
    {"prefix_of_entry", "mp", false},
    {"entry_is_prefix", "mp4x", false},
    // The type is all after the first dot: "a.b.mp4" has the type "b.mp4".
    {"second_dot", "b.mp4", false},
    {"directory_dot", "beta/live/init.mp4", false},
    {"empty", "", false},
    {"other_type", "vtt", false},
};

INSTANTIATE_TEST_SUITE_P(Rows, Listed, testing::ValuesIn(listed_rows), RowName());

TEST(ListedEmpty, MatchesNothing)
{
    velloq_type_list list = {};
    EXPECT_FALSE(velloq_type_listed(list, ""));
    EXPECT_FALSE(velloq_type_listed(list, "mp4"));
}

}  // namespace
