// A playlist's pace, and the Retry-After a refused wait is answered with.
#include "core/core.h"
#include "unit_support.h"

#include <cstring>

namespace {

constexpr int64_t S = 1000000;
constexpr int64_t MS = 1000;

struct PlaylistRow {
    const char *name;
    const char *text;
    int64_t target_duration;
    int64_t part_target;
};

VELLOQ_PRINT_ROW(PlaylistRow)

class PlaylistCadence : public testing::TestWithParam<PlaylistRow> {};

TEST_P(PlaylistCadence, ReadsThePace)
{
    const PlaylistRow &row = GetParam();
    const velloq_cadence c = velloq_playlist_cadence(row.text, strlen(row.text));
    EXPECT_EQ(c.target_duration, row.target_duration);
    EXPECT_EQ(c.part_target, row.part_target);
}

const PlaylistRow playlist_rows[] = {
    {"ffmpeg_live", "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:7\n"
                    "#EXTINF:2.000000,\nseg7.ts\n", 2 * S, 0},
    {"crlf", "#EXTM3U\r\n#EXT-X-TARGETDURATION:6\r\n", 6 * S, 0},
    {"blank_after_value_malformed", "#EXTM3U\n#EXT-X-TARGETDURATION:4 \n", 0, 0},
    {"low_latency", "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=1.5\n"
                    "#EXT-X-PART-INF:PART-TARGET=0.5\n", 4 * S, 500 * MS},
    {"part_target_among_attributes", "#EXTM3U\n#EXT-X-PART-INF:FOO=1,PART-TARGET=0.33334\n", 0, 333340},
    {"part_target_whole", "#EXTM3U\n#EXT-X-PART-INF:PART-TARGET=1\n", 0, S},
    {"part_target_in_another_name", "#EXTM3U\n#EXT-X-PART-INF:X-PART-TARGET=0.5\n", 0, 0},
    {"part_target_zero", "#EXTM3U\n#EXT-X-PART-INF:PART-TARGET=0\n", 0, 0},
    {"part_target_junk", "#EXTM3U\n#EXT-X-PART-INF:PART-TARGET=0.5s\n", 0, 0},
    {"second_target_duration_malformed", "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXT-X-TARGETDURATION:9\n", 0, 0},
    {"target_duration_that_does_not_parse_malformed", "#EXTM3U\n#EXT-X-TARGETDURATION:x\n#EXT-X-TARGETDURATION:3\n",
     0, 0},
    {"bad_part_target_hides_the_target_duration", "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-PART-INF:PART-TARGET=x\n",
     0, 0},
    {"control_character_malformed", "#EXTM3U\n#EXT-X-TARGETDURATION:4\n\x01\n", 0, 0},
    {"fraction_refused", "#EXTM3U\n#EXT-X-TARGETDURATION:2.5\n", 0, 0},
    {"zero_refused", "#EXTM3U\n#EXT-X-TARGETDURATION:0\n", 0, 0},
    {"negative_refused", "#EXTM3U\n#EXT-X-TARGETDURATION:-2\n", 0, 0},
    {"longer_than_a_day_refused", "#EXTM3U\n#EXT-X-TARGETDURATION:86401\n", 0, 0},
    {"a_day", "#EXTM3U\n#EXT-X-TARGETDURATION:86400\n", 86400 * S, 0},
    {"huge_refused", "#EXTM3U\n#EXT-X-TARGETDURATION:99999999999999999999\n", 0, 0},
    {"empty_value", "#EXTM3U\n#EXT-X-TARGETDURATION:\n", 0, 0},
    {"cut_line_ignored", "#EXTM3U\n#EXT-X-TARGETDURATION:6", 0, 0},
    {"cut_line_after_the_header_ignored", "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXT-X-SKIP:SKIPPED-SEG", 6 * S, 0},
    {"not_a_playlist", "#EXT-X-TARGETDURATION:6\n", 0, 0},
    {"master_playlist", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\nlow.m3u8\n", 0, 0},
    {"empty", "", 0, 0},
    {"indented_tag_ignored", "#EXTM3U\n #EXT-X-TARGETDURATION:6\n", 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Cadence, PlaylistCadence, testing::ValuesIn(playlist_rows), RowName());

struct RetryRow {
    const char *name;
    int64_t target_duration;
    int64_t part_target;
    int64_t updated;     // relative to now
    int32_t wait_timeout;
    int32_t expected;
};

VELLOQ_PRINT_ROW(RetryRow)

class RetryAfter : public testing::TestWithParam<RetryRow> {};

TEST_P(RetryAfter, ComesBackWhenTheNextFileIsDue)
{
    const RetryRow &row = GetParam();
    const int64_t now = 1767225600 * S;
    const velloq_cadence c = {row.target_duration, row.part_target};
    EXPECT_EQ(velloq_retry_after_seconds(c, now + row.updated, now, row.wait_timeout), row.expected);
}

const RetryRow retry_rows[] = {
    {"unknown_pace", 0, 0, 0, 30, 1},
    {"just_updated", 2 * S, 0, 0, 30, 2},
    {"half_way", 2 * S, 0, -1 * S, 30, 1},
    {"rounded_up", 4 * S, 0, -500 * MS, 30, 4},
    {"rounded_up_below_a_second", 2 * S, 0, -1900 * MS, 30, 1},
    {"overdue", 2 * S, 0, -5 * S, 30, 1},
    {"due_now", 2 * S, 0, -2 * S, 30, 1},
    {"long_segments_capped", 10 * S, 0, 0, 30, VELLOQ_RETRY_AFTER_MAX},
    {"never_past_the_wait_timeout", 4 * S, 0, 0, 3, 3},
    {"wait_timeout_zero", 4 * S, 0, 0, 0, 1},
    {"parts_of_a_low_latency_stream", 4 * S, 500 * MS, 0, 30, 1},
    {"long_parts", 6 * S, 2 * S, 0, 30, 2},
    {"updated_in_the_future", 2 * S, 0, 10 * S, 30, 2},
};

INSTANTIATE_TEST_SUITE_P(Cadence, RetryAfter, testing::ValuesIn(retry_rows), RowName());

}  // namespace
