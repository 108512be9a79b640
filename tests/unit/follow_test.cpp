// What a file event means for its waiters, and how a follow goes on at the
// end of what is written so far.
#include "core/core.h"
#include "unit_support.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <sys/inotify.h>

namespace {

// A row pairs a raw inotify mask with the complete set of effect bits expected for it. The
// comparison is exact, so an extra bit fails a row just as a missing one does.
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

// One mask may carry several bits, and the end of writing wins over its start: IN_CREATE with
// IN_CLOSE_WRITE gives WAKE | DONE and no WRITING. IN_ISDIR turns a create or delete into 0.
// IN_Q_OVERFLOW means the kernel dropped events, so a missed close cannot be ruled out and the row
// expects DONE. UNWATCHED comes only together with WAKE | DONE.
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

// gtest takes only unique parameter names made of ASCII letters, digits and underscores, so a new
// row's name has to keep to that.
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
    // Any instant will do as long as it exceeds the longest quiet time in the table (60000000), so
    // that now - row.quiet stays positive.
    const apr_time_t now = 1000000000;
    // No row expects -1, so a step that leaves the wait unset fails.
    apr_interval_time_t wait = -1;
    EXPECT_EQ(velloq_follow_next(row.writing, now, now - row.quiet, row.settle, &wait), row.expected);
    EXPECT_EQ(wait, row.wait);
}

// Without a writer the step is DRAIN however long the file has been quiet. With one, the wait is
// what remains of the settle time: 5000000 - 3000000 = 2000000. The limit itself counts as
// settled: at 4999999 there is 1 microsecond to wait, at 5000000 none.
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
    // Equality, not a mere test for the two bits: opens, reads, attribute changes and read-only
    // closes must stay out of the mask even when writes are asked for.
    EXPECT_EQ(velloq_watch_mask(true) & file_events, static_cast<uint32_t>(IN_MODIFY | IN_CLOSE_WRITE));
    for (bool writes : {false, true}) {
        EXPECT_EQ(velloq_watch_mask(writes) & name_events, name_events);
        // With IN_ONLYDIR, inotify_add_watch fails on a path that is not a directory instead of
        // watching a plain file.
        EXPECT_NE(velloq_watch_mask(writes) & IN_ONLYDIR, 0u);
    }
}

TEST(WatchQuiet, TheSettleTimeAfterTheLastSignOfLifeAndASecondAtLeast)
{
    const apr_time_t active = 1000000000;
    EXPECT_EQ(velloq_watch_quiet_at(active, 5000000), active + 5000000);
    EXPECT_EQ(velloq_watch_quiet_at(active, 1000000), active + 1000000);
    // A settle time of 1000 microseconds is raised to 1000000, while the row above shows that
    // exactly one second passes unchanged.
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
    // The result is a length into the unchanged path, not a terminated string, so the directory
    // has to be built from pointer and length.
    const size_t n = velloq_split_dir(row.path, std::strlen(row.path));
    EXPECT_EQ(std::string(row.path, n), row.dir);
}

// A file in the root keeps its slash (length 1), since an empty directory already stands for a
// path with no slash at all.
const DirRow dir_rows[] = {
    {"file", "/srv/live/seg.ts", "/srv/live"},
    {"in_root", "/seg.ts", "/"},
    {"no_slash", "seg.ts", ""},
    {"trailing_slash", "/srv/live/", "/srv/live"},
    {"deep", "/a/b/c/d.m4s", "/a/b/c"},
};

INSTANTIATE_TEST_SUITE_P(Watcher, SplitDir, testing::ValuesIn(dir_rows), RowName());

// The digest of a follow's bytes against its file's final bytes: one value
// however the bytes were cut into reads, another for any change a writer
// can make under a follow.
std::string pattern(size_t n, unsigned seed)
{
    std::string out(n, '\0');
    // The term i >> 8 keeps successive blocks of 256 bytes from being equal: with seed 2, byte 0
    // is 26 and byte 256 is 27. Two seeds one apart differ by 13 at every position.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + seed * 13 + (i >> 8)) & 0xff);
    return out;
}

uint64_t digest_in_pieces(const std::string &data, size_t piece)
{
    velloq_digest d;
    velloq_digest_init(&d);
    // The piece must not be 0, or the loop would never advance through non-empty data. The last
    // piece is shortened to what is left, and empty data goes from init to value without an add.
    for (size_t at = 0; at < data.size(); at += piece)
        velloq_digest_add(&d, data.data() + at, std::min(piece, data.size() - at));
    return velloq_digest_value(&d);
}

TEST(Digest, TheSameBytesInAnyPiecesGiveOneValue)
{
    // The sizes lie on both sides of an 8-byte word, and 512001 leaves a single byte over after a
    // piece of 512000.
    for (size_t size : {0u, 1u, 7u, 8u, 9u, 4095u, 512001u}) {
        const std::string data = pattern(size, 1);
        const uint64_t whole = digest_in_pieces(data, size == 0 ? 1 : size);
        for (size_t piece : {1u, 3u, 7u, 8u, 13u, 4096u, 512000u})
            EXPECT_EQ(digest_in_pieces(data, piece), whole) << "size " << size << " piece " << piece;
    }
}

struct DigestRow {
    const char *name;
    std::string sent;
    std::string final_bytes;
};

VELLOQ_PRINT_ROW(DigestRow)

class DigestChange : public testing::TestWithParam<DigestRow> {};

TEST_P(DigestChange, DiffersFromTheBytesSent)
{
    const DigestRow &row = GetParam();
    // The two sides are cut differently on purpose: 30000 bytes go in as eight pieces on the left
    // and as one on the right. The inequality proves a change of bytes only because the Digest
    // test shows that the cut has no influence.
    EXPECT_NE(digest_in_pieces(row.sent, 4096), digest_in_pieces(row.final_bytes, 512000));
}

// The string is taken by value, so base stays intact for the other rows; at must be below its
// size.
std::string with_byte(std::string s, size_t at, char c)
{
    s[at] = c;
    return s;
}

// This must stay above digest_rows, which reads it during static initialisation: within one source
// file that runs in the order of definition.
const std::string base = pattern(30000, 2);

// The rows aim at weak digests. Swapped words defeat a plain sum or XOR of words, and appended
// zeros defeat padding that ignores the length: 30000 is a multiple of 8, so the zeros there begin
// a new word.
const DigestRow digest_rows[] = {
    // the old first 20000 bytes spliced with the new rest
    {"spliced_rewrite", base.substr(0, 20000) + pattern(30000, 3).substr(20000), pattern(30000, 3)},
    {"one_byte_early", base, with_byte(base, 0, static_cast<char>(base[0] ^ 1))},
    {"one_byte_in_the_middle", base, with_byte(base, 15001, static_cast<char>(base[15001] ^ 0x80))},
    {"one_byte_last", base, with_byte(base, 29999, static_cast<char>(base[29999] + 1))},
    {"zero_bytes_after", base, base + std::string(3, '\0')},
    {"a_zero_word_after", base, base + std::string(8, '\0')},
    {"shorter", base, base.substr(0, 29999)},
    {"empty_and_one_zero", "", std::string(1, '\0')},
    {"two_words_swapped", base.substr(8, 8) + base.substr(0, 8), base.substr(0, 16)},
};

INSTANTIATE_TEST_SUITE_P(Follow, DigestChange, testing::ValuesIn(digest_rows), RowName());

}  // namespace
