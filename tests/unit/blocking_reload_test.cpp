// Blocking playlist reload: the query's directives, what a playlist says of
// itself, and the decision between answering, holding and refusing.
#include "core/blocking_reload.h"
#include "unit_support.h"

#include <string>

namespace {

// ---------------------------------------------------------------- directives

struct DirectiveRow {
    const char *name;
    const char *query;
    bool msn_given;
    uint64_t msn;
    bool part_given;
    uint64_t part;
    bool malformed;
};

VELLOQ_PRINT_ROW(DirectiveRow)

class Directives : public testing::TestWithParam<DirectiveRow> {};

TEST_P(Directives, AreReadFromTheRawQuery)
{
    const DirectiveRow &row = GetParam();
    const velloq_reload_directives d = velloq_reload_directives_of(row.query, std::strlen(row.query));
    EXPECT_EQ(d.malformed, row.malformed);
    if (row.malformed) return;
    EXPECT_EQ(d.msn_given, row.msn_given);
    EXPECT_EQ(d.part_given, row.part_given);
    if (row.msn_given) {
        EXPECT_EQ(d.msn, row.msn);
    }
    if (row.part_given) {
        EXPECT_EQ(d.part, row.part);
    }
    EXPECT_EQ(d.asked(), row.msn_given || row.part_given);
}

const DirectiveRow directive_rows[] = {
    {"empty", "", false, 0, false, 0, false},
    {"other_parameters", "token=abc&x=1", false, 0, false, 0, false},
    {"msn", "_HLS_msn=12", true, 12, false, 0, false},
    {"msn_and_part", "_HLS_msn=12&_HLS_part=3", true, 12, true, 3, false},
    {"part_first", "_HLS_part=0&_HLS_msn=7", true, 7, true, 0, false},
    {"among_others", "a=b&_HLS_msn=5&&c&_HLS_part=1&d=", true, 5, true, 1, false},
    {"part_alone", "_HLS_part=2", false, 0, true, 2, false},
    {"leading_zeros", "_HLS_msn=0005", true, 5, false, 0, false},
    {"largest", "_HLS_msn=9007199254740991", true, 9007199254740991ull, false, 0, false},
    {"name_case_matters", "_hls_msn=5", false, 0, false, 0, false},
    {"longer_name", "_HLS_msnx=5", false, 0, false, 0, false},
    {"skip_is_not_read_here", "_HLS_skip=YES", false, 0, false, 0, false},
    {"past_largest", "_HLS_msn=9007199254740992", false, 0, false, 0, true},
    {"overflow_of_64_bits", "_HLS_msn=99999999999999999999999", false, 0, false, 0, true},
    {"empty_value", "_HLS_msn=", false, 0, false, 0, true},
    {"no_equals", "_HLS_msn", false, 0, false, 0, true},
    {"sign", "_HLS_msn=+5", false, 0, false, 0, true},
    {"minus", "_HLS_msn=-1", false, 0, false, 0, true},
    {"blank", "_HLS_msn=%205", false, 0, false, 0, true},
    {"trailing_blank", "_HLS_msn=5 ", false, 0, false, 0, true},
    {"encoded_digit", "_HLS_msn=%35", false, 0, false, 0, true},
    {"hex", "_HLS_msn=0x10", false, 0, false, 0, true},
    {"fraction", "_HLS_part=1.0&_HLS_msn=3", false, 0, false, 0, true},
    {"twice", "_HLS_msn=3&_HLS_msn=3", false, 0, false, 0, true},
    {"part_twice", "_HLS_msn=3&_HLS_part=1&_HLS_part=2", false, 0, false, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Reload, Directives, testing::ValuesIn(directive_rows), RowName());

// ---------------------------------------------------------------- playlists

// A low-latency playlist as the test packager writes it: segments 20 and 21
// complete, 21's four parts listed, segment 22 with two parts so far.
const char *const live =
    "#EXTM3U\n"
    "#EXT-X-VERSION:6\n"
    "#EXT-X-TARGETDURATION:2\n"
    "#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=1.500\n"
    "#EXT-X-PART-INF:PART-TARGET=0.500\n"
    "#EXT-X-MEDIA-SEQUENCE:20\n"
    "#EXT-X-MAP:URI=\"llinit.m4s\"\n"
    "#EXT-X-PROGRAM-DATE-TIME:2027-01-01T00:00:00.000Z\n"
    "#EXTINF:2.00000,\n"
    "ll00020.m4s\n"
    "#EXT-X-PROGRAM-DATE-TIME:2027-01-01T00:00:02.000Z\n"
    "#EXT-X-PART:DURATION=0.50000,URI=\"ll00021p0.m4s\",INDEPENDENT=YES\n"
    "#EXT-X-PART:DURATION=0.50000,URI=\"ll00021p1.m4s\"\n"
    "#EXT-X-PART:DURATION=0.50000,URI=\"ll00021p2.m4s\"\n"
    "#EXT-X-PART:DURATION=0.50000,URI=\"ll00021p3.m4s\"\n"
    "#EXTINF:2.00000,\n"
    "ll00021.m4s\n"
    "#EXT-X-PROGRAM-DATE-TIME:2027-01-01T00:00:04.000Z\n"
    "#EXT-X-PART:DURATION=0.50000,URI=\"ll00022p0.m4s\",INDEPENDENT=YES\n"
    "#EXT-X-PART:DURATION=0.50000,URI=\"ll00022p1.m4s\"\n"
    "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"ll00022p2.m4s\"\n";

std::string crlf(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

struct PlaylistRow {
    const char *name;
    std::string text;
    bool well_formed;
    bool blocks;
    uint64_t first_msn, next_msn, pending_parts, last_complete_parts;
    uint64_t target_duration, part_target_us;
    bool ended;
};

VELLOQ_PRINT_ROW(PlaylistRow)

class Playlists : public testing::TestWithParam<PlaylistRow> {};

TEST_P(Playlists, SayHowFarTheyHaveGot)
{
    const PlaylistRow &row = GetParam();
    const velloq_playlist_state p = velloq_playlist_state_of(row.text.data(), row.text.size());
    ASSERT_EQ(p.well_formed, row.well_formed);
    EXPECT_EQ(velloq_playlist_blocks(p), row.blocks);
    if (!row.well_formed) return;
    EXPECT_EQ(p.first_msn, row.first_msn);
    EXPECT_EQ(p.next_msn, row.next_msn);
    EXPECT_EQ(p.pending_parts, row.pending_parts);
    EXPECT_EQ(p.last_complete_parts, row.last_complete_parts);
    EXPECT_EQ(p.target_duration, row.target_duration);
    EXPECT_EQ(p.part_target_us, row.part_target_us);
    EXPECT_EQ(p.ended, row.ended);
}

const std::string plain =
    "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:100\n"
    "#EXTINF:6.0,\na.ts\n#EXTINF:6.0,\nb.ts\n";
const std::string blocking_plain = replaced(plain, "#EXT-X-MEDIA", "#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES\n#EXT-X-MEDIA");

// A file that does not parse: nothing else of the row is looked at.
#define MALFORMED false, false, 0, 0, 0, 0, 0, 0, false

const PlaylistRow playlist_rows[] = {
    {"live", live, true, true, 20, 22, 2, 4, 2, 500000, false},
    {"crlf", crlf(live), true, true, 20, 22, 2, 4, 2, 500000, false},
    {"no_final_newline", replaced(live, "ll00022p2.m4s\"\n", "ll00022p2.m4s\""), true, true, 20, 22, 2, 4, 2, 500000, false},
    {"last_part_of_a_segment_that_completes",
     replaced(live, "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"ll00022p2.m4s\"\n",
              "#EXT-X-PART:DURATION=0.5,URI=\"ll00022p2.m4s\"\n#EXT-X-PART:DURATION=0.5,URI=\"ll00022p3.m4s\"\n"
              "#EXTINF:2.0,\nll00022.m4s\n"),
     true, true, 20, 23, 0, 4, 2, 500000, false},
    {"not_advertised", plain, true, false, 100, 102, 0, 0, 6, 0, false},
    {"advertised_without_parts", blocking_plain, true, true, 100, 102, 0, 0, 6, 0, false},
    {"advertised_no", replaced(live, "CAN-BLOCK-RELOAD=YES", "CAN-BLOCK-RELOAD=NO"), true, false, 20, 22, 2, 4, 2,
     500000, false},
    {"advertised_lower_case", replaced(live, "CAN-BLOCK-RELOAD=YES", "CAN-BLOCK-RELOAD=yes"), true, false, 20, 22, 2,
     4, 2, 500000, false},
    {"advertised_after_a_quoted_comma",
     replaced(live, "CAN-BLOCK-RELOAD=YES", "X-NOTE=\"a,CAN-BLOCK-RELOAD=NO\",CAN-BLOCK-RELOAD=YES"), true, true, 20,
     22, 2, 4, 2, 500000, false},
    {"only_inside_a_quoted_value", replaced(live, "CAN-BLOCK-RELOAD=YES", "X-NOTE=\"CAN-BLOCK-RELOAD=YES\""), true,
     false, 20, 22, 2, 4, 2, 500000, false},
    {"no_target_duration", replaced(live, "#EXT-X-TARGETDURATION:2\n", ""), true, false, 20, 22, 2, 4, 0, 500000,
     false},
    {"target_duration_zero", replaced(live, "TARGETDURATION:2", "TARGETDURATION:0"), true, false, 20, 22, 2, 4, 0,
     500000, false},
    {"target_duration_past_an_hour", replaced(live, "TARGETDURATION:2", "TARGETDURATION:3601"), true, false, 20, 22,
     2, 4, 3601, 500000, false},
    {"no_media_sequence", replaced(live, "#EXT-X-MEDIA-SEQUENCE:20\n", ""), true, true, 0, 2, 2, 4, 2, 500000,
     false},
    {"discontinuities_and_gaps",
     replaced(live, "#EXTINF:2.00000,\nll00021",
              "#EXT-X-DISCONTINUITY\n#EXT-X-GAP\n#EXT-X-BYTERANGE:100@0\n#EXTINF:2.00000,\nll00021"),
     true, true, 20, 22, 2, 4, 2, 500000, false},
    {"blank_lines_and_comments", replaced(live, "#EXTINF:2.00000,\nll00020", "\n# a comment\n#EXTINF:2.0,\n\nll00020"),
     true, true, 20, 22, 2, 4, 2, 500000, false},
    {"skip_counts_its_segments", replaced(live, "#EXT-X-MAP:URI=\"llinit.m4s\"\n", "#EXT-X-SKIP:SKIPPED-SEGMENTS=5\n"),
     true, true, 20, 27, 2, 4, 2, 500000, false},
    {"ended", replaced(live, "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"ll00022p2.m4s\"\n", "#EXT-X-ENDLIST\n"), true, true,
     20, 22, 2, 4, 2, 500000, true},
    {"uri_without_extinf", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nllmedia.m3u8\n", true, false, 0, 0, 0, 0, 0, 0,
     false},
    {"huge_media_sequence", replaced(live, "SEQUENCE:20", "SEQUENCE:9007199254740990"), MALFORMED},
    {"media_sequence_overflow", replaced(live, "SEQUENCE:20", "SEQUENCE:184467440737095516160"), MALFORMED},
    {"media_sequence_signed", replaced(live, "SEQUENCE:20", "SEQUENCE:-1"), MALFORMED},
    {"second_target_duration", replaced(live, "#EXT-X-VERSION:6\n", "#EXT-X-TARGETDURATION:4\n"), MALFORMED},
    {"second_server_control", replaced(live, "#EXT-X-VERSION:6\n", "#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=NO\n"),
     MALFORMED},
    {"part_target_not_a_number", replaced(live, "PART-TARGET=0.500", "PART-TARGET=half"), MALFORMED},
    {"part_target_empty_fraction", replaced(live, "PART-TARGET=0.500", "PART-TARGET=1."), MALFORMED},
    {"unterminated_quote", replaced(live, "PART-HOLD-BACK=1.500", "X=\"open"), true, true, 20, 22, 2, 4, 2, 500000,
     false},
    {"not_a_playlist", "<html>\n", MALFORMED},
    {"empty_file", "", MALFORMED},
    {"byte_order_mark", "\xEF\xBB\xBF" + std::string(live), MALFORMED},
    {"half_written_nul_bytes", std::string(live) + std::string(64, '\0'), MALFORMED},
    {"control_character", replaced(live, "ll00020.m4s", "ll\x01.m4s"), MALFORMED},
};

#undef MALFORMED

INSTANTIATE_TEST_SUITE_P(Reload, Playlists, testing::ValuesIn(playlist_rows), RowName());

TEST(Playlists, LargerThanTheReadLimitIsNotRead)
{
    std::string big = live;
    big.append(VELLOQ_PLAYLIST_READ_MAX, '#');
    EXPECT_FALSE(velloq_playlist_state_of(big.data(), big.size()).well_formed);
    EXPECT_FALSE(velloq_playlist_state_of(nullptr, 0).well_formed);
}

// ---------------------------------------------------------------- decisions

using D = velloq_reload_decision;

struct DecisionRow {
    const char *name;
    std::string playlist;
    const char *query;
    D expected;
};

VELLOQ_PRINT_ROW(DecisionRow)

class Decisions : public testing::TestWithParam<DecisionRow> {};

TEST_P(Decisions, AnswerHoldOrRefuse)
{
    const DecisionRow &row = GetParam();
    const velloq_playlist_state p = velloq_playlist_state_of(row.playlist.data(), row.playlist.size());
    const velloq_reload_directives d = velloq_reload_directives_of(row.query, std::strlen(row.query));
    EXPECT_EQ(static_cast<int>(velloq_reload_decide(p, d)), static_cast<int>(row.expected));
    // What is answered at once is what a hold would wait for, and the other
    // way round.
    if (row.expected == D::hold) {
        EXPECT_FALSE(velloq_reload_satisfied(p, d));
    }
    if (row.expected == D::answer && !p.ended) {
        EXPECT_TRUE(velloq_reload_satisfied(p, d));
    }
}

// Segment 21 complete with parts 0-3, then 22 with two parts: the next part
// is 22.2. A part target of 0.5 s gives an Advance Part Limit of six parts.
const std::string completed = replaced(
    live, "#EXT-X-PART:DURATION=0.50000,URI=\"ll00022p0.m4s\",INDEPENDENT=YES\n"
          "#EXT-X-PART:DURATION=0.50000,URI=\"ll00022p1.m4s\"\n",
    "");
const std::string one_second_parts = replaced(live, "PART-TARGET=0.500", "PART-TARGET=1.0");
const std::string third_second_parts = replaced(live, "PART-TARGET=0.500", "PART-TARGET=0.333333");
const std::string ended = replaced(live, "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"ll00022p2.m4s\"\n", "#EXT-X-ENDLIST\n");

const DecisionRow decision_rows[] = {
    // Not a blocking request, or not a blocking playlist: served as any.
    {"no_directive", live, "x=1", D::ignore},
    {"not_advertised", plain, "_HLS_msn=500", D::ignore},
    {"not_advertised_malformed", plain, "_HLS_msn=abc", D::ignore},
    {"not_advertised_part_alone", plain, "_HLS_part=1", D::ignore},
    // Already there: answered at once.
    {"segment_complete", live, "_HLS_msn=21", D::answer},
    {"segment_left_the_window", live, "_HLS_msn=3", D::answer},
    {"part_listed", live, "_HLS_msn=22&_HLS_part=1", D::answer},
    {"part_of_a_complete_segment", live, "_HLS_msn=21&_HLS_part=3", D::answer},
    {"part_past_a_segment_followed_by_parts", live, "_HLS_msn=21&_HLS_part=9", D::answer},
    {"older_segment_any_part", live, "_HLS_msn=20&_HLS_part=40", D::answer},
    {"ended_never_holds", ended, "_HLS_msn=24", D::answer},
    // Held until the playlist gets there.
    {"next_part", live, "_HLS_msn=22&_HLS_part=2", D::hold},
    {"omitted_part_waits_for_the_whole_segment", live, "_HLS_msn=22", D::hold},
    {"part_index_past_a_completed_segment", completed, "_HLS_msn=21&_HLS_part=4", D::hold},
    {"first_part_of_the_next_segment", completed, "_HLS_msn=22&_HLS_part=0", D::hold},
    {"two_segments_on", live, "_HLS_msn=23", D::hold},
    {"six_parts_on", live, "_HLS_msn=22&_HLS_part=7", D::hold},
    {"next_segment_part_within_the_limit", live, "_HLS_msn=23&_HLS_part=5", D::hold},
    {"three_parts_on_at_one_second", one_second_parts, "_HLS_msn=22&_HLS_part=4", D::hold},
    {"nine_parts_on_at_a_third", third_second_parts, "_HLS_msn=22&_HLS_part=10", D::hold},
    {"plain_segments_next", blocking_plain, "_HLS_msn=102", D::hold},
    {"plain_segments_part", blocking_plain, "_HLS_msn=102&_HLS_part=2", D::hold},
    // Refused at once.
    {"msn_three_past_the_last", live, "_HLS_msn=24", D::bad_request},
    {"msn_far_past", live, "_HLS_msn=9007199254740991", D::bad_request},
    {"part_seven_on", live, "_HLS_msn=22&_HLS_part=8", D::bad_request},
    {"next_segment_part_past_the_limit", live, "_HLS_msn=23&_HLS_part=6", D::bad_request},
    {"four_parts_on_at_one_second", one_second_parts, "_HLS_msn=22&_HLS_part=5", D::bad_request},
    {"ten_parts_on_at_a_third", third_second_parts, "_HLS_msn=22&_HLS_part=11", D::bad_request},
    {"plain_segments_part_past_three", blocking_plain, "_HLS_msn=102&_HLS_part=3", D::bad_request},
    {"huge_part", live, "_HLS_msn=22&_HLS_part=9007199254740991", D::bad_request},
    {"part_without_msn", live, "_HLS_part=1", D::bad_request},
    {"malformed_msn", live, "_HLS_msn=2a", D::bad_request},
    {"malformed_part_with_satisfied_msn", live, "_HLS_msn=1&_HLS_part=x", D::bad_request},
    {"malformed_on_an_ended_playlist", ended, "_HLS_msn=-1", D::bad_request},
};

INSTANTIATE_TEST_SUITE_P(Reload, Decisions, testing::ValuesIn(decision_rows), RowName());

TEST(Decisions, HoldLastsThreeTargetDurations)
{
    const velloq_playlist_state p = velloq_playlist_state_of(live, std::strlen(live));
    EXPECT_EQ(velloq_reload_hold_us(p), 6000000);
}

}  // namespace

// ---------------------------------------------------------------- delta updates

namespace {

// Six 2 s segments, 30 to 35, the last two with their parts, and one part of
// 36: 12.5 s in all. CAN-SKIP-UNTIL=6 skips the segments that start more
// than 6 s before the end: 30 to 33 (33 starts 6.5 s before it, 34 4.5 s).
std::string six_segments(const char *control, const char *version = "#EXT-X-VERSION:6\n")
{
    std::string text = std::string("#EXTM3U\n") + version + "#EXT-X-TARGETDURATION:2\n" + control
                       + "#EXT-X-PART-INF:PART-TARGET=0.5\n#EXT-X-MEDIA-SEQUENCE:30\n"
                         "#EXT-X-MAP:URI=\"init.m4s\"\n";
    for (int msn = 30; msn <= 35; ++msn) {
        text += "#EXT-X-PROGRAM-DATE-TIME:2027-01-01T00:00:" + std::to_string(10 + 2 * (msn - 30)) + ".000Z\n";
        if (msn == 31) text += "#EXT-X-DISCONTINUITY\n#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\n";
        if (msn == 32) text += "#EXT-X-DATERANGE:ID=\"ad\",START-DATE=\"2027-01-01T00:00:14.000Z\"\n";
        if (msn >= 34)
            for (int part = 0; part < 4; ++part)
                text += "#EXT-X-PART:DURATION=0.5,URI=\"s" + std::to_string(msn) + "p" + std::to_string(part) + ".m4s\"\n";
        text += "#EXTINF:2.000,\ns" + std::to_string(msn) + ".m4s\n";
    }
    return text + "#EXT-X-PART:DURATION=0.5,URI=\"s36p0.m4s\"\n#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"s36p1.m4s\"\n";
}

// The same from segment 34 on, as the delta keeps it.
std::string from_34()
{
    const std::string whole = six_segments("");
    return whole.substr(whole.find("#EXT-X-PROGRAM-DATE-TIME:2027-01-01T00:00:18"));
}

const char *const skippable = "#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,CAN-SKIP-UNTIL=6.0\n";

struct DeltaRow {
    const char *name;
    std::string playlist;
    bool delta;
    std::string expected;
};

VELLOQ_PRINT_ROW(DeltaRow)

class Deltas : public testing::TestWithParam<DeltaRow> {};

TEST_P(Deltas, SkipWhatIsOlderThanTheBoundary)
{
    const DeltaRow &row = GetParam();
    std::string out = "untouched";
    ASSERT_EQ(velloq_playlist_delta(row.playlist.data(), row.playlist.size(), &out), row.delta);
    if (!row.delta) {
        EXPECT_EQ(out, "untouched");
        return;
    }
    EXPECT_EQ(out, row.expected);
    // The delta says as much of the playlist's state as the whole does.
    const velloq_playlist_state whole = velloq_playlist_state_of(row.playlist.data(), row.playlist.size());
    const velloq_playlist_state delta = velloq_playlist_state_of(out.data(), out.size());
    EXPECT_TRUE(delta.well_formed);
    EXPECT_EQ(delta.next_msn, whole.next_msn);
    EXPECT_EQ(delta.pending_parts, whole.pending_parts);
}

const std::string header6 = "#EXTM3U\n#EXT-X-VERSION:9\n#EXT-X-TARGETDURATION:2\n";
const std::string rest6 = "#EXT-X-PART-INF:PART-TARGET=0.5\n#EXT-X-MEDIA-SEQUENCE:30\n";
const std::string carried =
    "#EXT-X-SKIP:SKIPPED-SEGMENTS=4\n#EXT-X-MAP:URI=\"init.m4s\"\n#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\n"
    "#EXT-X-DATERANGE:ID=\"ad\",START-DATE=\"2027-01-01T00:00:14.000Z\"\n";

const DeltaRow delta_rows[] = {
    {"skips_four", six_segments(skippable), true, header6 + skippable + rest6 + carried + from_34()},
    {"version_ten_kept", six_segments(skippable, "#EXT-X-VERSION:10\n"), true,
     replaced(header6, "VERSION:9", "VERSION:10") + skippable + rest6 + carried + from_34()},
    {"version_added", six_segments(skippable, ""), true,
     header6 + skippable + rest6 + carried + from_34()},
    {"boundary_before_everything",
     replaced(six_segments(skippable), "CAN-SKIP-UNTIL=6.0", "CAN-SKIP-UNTIL=13"), false, ""},
    {"not_offered", six_segments("#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES\n"), false, ""},
    {"boundary_not_a_number", replaced(six_segments(skippable), "CAN-SKIP-UNTIL=6.0", "CAN-SKIP-UNTIL=x"), false,
     ""},
    {"already_a_delta", replaced(six_segments(skippable), "#EXT-X-MAP", "#EXT-X-SKIP:SKIPPED-SEGMENTS=2\n#EXT-X-MAP"),
     false, ""},
    {"malformed", replaced(six_segments(skippable), "#EXTINF:2.000,\ns31", "#EXTINF:two,\ns31"), false, ""},
    {"crlf", crlf(six_segments(skippable)), true, crlf(header6 + skippable + rest6 + carried + from_34())},
};

INSTANTIATE_TEST_SUITE_P(Reload, Deltas, testing::ValuesIn(delta_rows), RowName());

TEST(Deltas, OneSkippedWhenTheBoundaryIsNearTheStart)
{
    const std::string whole = replaced(six_segments(skippable), "CAN-SKIP-UNTIL=6.0", "CAN-SKIP-UNTIL=10.5");
    std::string out;
    ASSERT_TRUE(velloq_playlist_delta(whole.data(), whole.size(), &out));
    EXPECT_NE(out.find("#EXT-X-SKIP:SKIPPED-SEGMENTS=1\n#EXT-X-MAP:URI=\"init.m4s\"\n#EXT-X-PROGRAM-DATE-TIME"),
              std::string::npos)
        << out;
    // Segment 31's discontinuity and key stay with it.
    EXPECT_NE(out.find("#EXT-X-DISCONTINUITY\n#EXT-X-KEY"), std::string::npos);
}

TEST(Directives, SkipIsReadBesideTheOthers)
{
    const char *q = "_HLS_skip=YES&_HLS_msn=3";
    EXPECT_EQ(velloq_reload_directives_of(q, std::strlen(q)).skip, velloq_skip_request::yes);
    q = "_HLS_skip=v2";
    EXPECT_EQ(velloq_reload_directives_of(q, std::strlen(q)).skip, velloq_skip_request::v2);
    EXPECT_FALSE(velloq_reload_directives_of(q, std::strlen(q)).asked());
    q = "_HLS_skip=yes";
    EXPECT_EQ(velloq_reload_directives_of(q, std::strlen(q)).skip, velloq_skip_request::none);
}

}  // namespace
