// What a file event means for its waiters, and how a follow goes on at the
// end of what is written so far.
#include "core/core.h"
#include "unit_support.h"

#include <cstring>
#include <sys/inotify.h>

namespace {

struct EventRow {
    const char *name;
    uint32_t mask;
    unsigned expected;
};

VELLOQ_PRINT_ROW(EventRow)

class EventEffect : public testing::TestWithParam<EventRow> {};

TEST_P(EventEffect, SaysWhatTheWaitersLearn)
{
    EXPECT_EQ(velloq_event_effect(GetParam().mask), GetParam().expected);
}

constexpr unsigned WAKE = VELLOQ_EVENT_WAKE;
constexpr unsigned WRITING = VELLOQ_EVENT_WRITING;
constexpr unsigned DONE = VELLOQ_EVENT_DONE;
constexpr unsigned UNWATCHED = VELLOQ_EVENT_UNWATCHED;

const EventRow event_rows[] = {
    {"created", IN_CREATE, WAKE | WRITING},
    {"created_and_closed", IN_CREATE | IN_CLOSE_WRITE, WAKE | DONE},
    {"modified", IN_MODIFY, WAKE | WRITING},
    {"closed_after_writing", IN_CLOSE_WRITE, WAKE | DONE},
    {"renamed_onto", IN_MOVED_TO, WAKE | DONE},
    {"renamed_away", IN_MOVED_FROM, WAKE | DONE},
    {"deleted", IN_DELETE, WAKE | DONE},
    {"modified_and_closed", IN_MODIFY | IN_CLOSE_WRITE, WAKE | DONE},
    {"closed_by_a_reader", IN_CLOSE_NOWRITE, 0},
    {"read", IN_ACCESS, 0},
    {"opened", IN_OPEN, 0},
    {"attributes", IN_ATTRIB, 0},
    {"subdirectory_created", IN_CREATE | IN_ISDIR, 0},
    {"subdirectory_deleted", IN_DELETE | IN_ISDIR, 0},
    {"queue_overflow", IN_Q_OVERFLOW, WAKE | DONE},
    {"watch_dropped", IN_IGNORED, WAKE | DONE | UNWATCHED},
    {"directory_deleted", IN_DELETE_SELF, WAKE | DONE | UNWATCHED},
    {"directory_moved", IN_MOVE_SELF, WAKE | DONE | UNWATCHED},
    {"unmounted", IN_UNMOUNT, WAKE | DONE | UNWATCHED},
};

INSTANTIATE_TEST_SUITE_P(Watcher, EventEffect, testing::ValuesIn(event_rows), RowName());

struct FollowRow {
    const char *name;
    bool writing;
    apr_time_t quiet;              // microseconds since the file last grew
    apr_interval_time_t settle;
    velloq_follow_step expected;
    apr_interval_time_t wait;
};

VELLOQ_PRINT_ROW(FollowRow)

class FollowNext : public testing::TestWithParam<FollowRow> {};

TEST_P(FollowNext, EndsWithTheWriterOrAfterTheSettleTime)
{
    const FollowRow &row = GetParam();
    const apr_time_t now = 1000000000;
    apr_interval_time_t wait = -1;
    EXPECT_EQ(velloq_follow_next(row.writing, now, now - row.quiet, row.settle, &wait), row.expected);
    EXPECT_EQ(wait, row.wait);
}

const FollowRow follow_rows[] = {
    {"no_writer", false, 0, 5000000, VELLOQ_FOLLOW_DRAIN, 0},
    {"no_writer_long_quiet", false, 9000000, 5000000, VELLOQ_FOLLOW_DRAIN, 0},
    {"writer_just_wrote", true, 0, 5000000, VELLOQ_FOLLOW_WAIT, 5000000},
    {"writer_quiet_a_while", true, 3000000, 5000000, VELLOQ_FOLLOW_WAIT, 2000000},
    {"writer_one_short", true, 4999999, 5000000, VELLOQ_FOLLOW_WAIT, 1},
    {"writer_settled", true, 5000000, 5000000, VELLOQ_FOLLOW_SETTLED, 0},
    {"writer_long_gone", true, 60000000, 5000000, VELLOQ_FOLLOW_SETTLED, 0},
    {"shortest_settle", true, 1000, 1000, VELLOQ_FOLLOW_SETTLED, 0},
};

INSTANTIATE_TEST_SUITE_P(Watcher, FollowNext, testing::ValuesIn(follow_rows), RowName());

// The events the kernel reports to a directory's watch about its files
// (rather than about its names): asking for any of them makes every read of
// every file in the directory look the directory up.
constexpr uint32_t file_events = IN_ACCESS | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_OPEN;
constexpr uint32_t name_events = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

TEST(WatchMask, NamesAloneAskForNothingAFileReportsAndWritesAskForWritesAndCloses)
{
    EXPECT_EQ(velloq_watch_mask(false) & file_events, 0u);
    EXPECT_EQ(velloq_watch_mask(true) & file_events, static_cast<uint32_t>(IN_MODIFY | IN_CLOSE_WRITE));
    for (bool writes : {false, true}) {
        EXPECT_EQ(velloq_watch_mask(writes) & name_events, name_events);
        EXPECT_NE(velloq_watch_mask(writes) & IN_ONLYDIR, 0u);
    }
}

TEST(WatchQuiet, TheSettleTimeAfterTheLastSignOfLifeAndASecondAtLeast)
{
    const apr_time_t active = 1000000000;
    EXPECT_EQ(velloq_watch_quiet_at(active, 5000000), active + 5000000);
    EXPECT_EQ(velloq_watch_quiet_at(active, 1000000), active + 1000000);
    EXPECT_EQ(velloq_watch_quiet_at(active, 1000), active + 1000000);
}

struct DirRow {
    const char *name;
    const char *path;
    const char *dir;
};

VELLOQ_PRINT_ROW(DirRow)

class SplitDir : public testing::TestWithParam<DirRow> {};

TEST_P(SplitDir, CutsAtTheLastSlash)
{
    const DirRow &row = GetParam();
    const size_t n = velloq_split_dir(row.path, std::strlen(row.path));
    EXPECT_EQ(std::string(row.path, n), row.dir);
}

const DirRow dir_rows[] = {
    {"file", "/srv/live/seg.ts", "/srv/live"},
    {"in_root", "/seg.ts", "/"},
    {"no_slash", "seg.ts", ""},
    {"trailing_slash", "/srv/live/", "/srv/live"},
    {"deep", "/a/b/c/d.m4s", "/a/b/c"},
};

INSTANTIATE_TEST_SUITE_P(Watcher, SplitDir, testing::ValuesIn(dir_rows), RowName());

}  // namespace
