// Listening sessions kept by the indexed registration and closed by the
// parent's pass: each session is closed, counted and handed out once.
#include "core/sessions.h"
#include "unit_support.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int32_t ttl = 10;

struct World {
    std::unique_ptr<velloq_information> table = std::make_unique<velloq_information>();
    std::unique_ptr<velloq_index> index = std::make_unique<velloq_index>();
    std::unique_ptr<velloq_sessions> sessions = std::make_unique<velloq_sessions>();

    velloq_registration listen(uint8_t last, apr_time_t now, const char *dir = "/live/")
    {
        const Identity who{{10, 0, 0, last}, 7};
        const size_t length = std::strlen(dir);
        const uint16_t stream = velloq_stream_of(table.get(), dir, length, velloq_stream_hash(dir, length), now, ttl,
                                                 sessions.get());
        return velloq_register_in(table.get(), index.get(), address_of(who), who.hash, now, ttl, stream,
                                  sessions.get());
    }

    std::vector<velloq_session_record> collect(apr_time_t now, bool all = false)
    {
        std::vector<velloq_session_record> out;
        velloq_sessions_collect_locked(table.get(), sessions.get(), index->taken, now, ttl, all, &out);
        return out;
    }

    uint64_t seconds(int stream = 0) const { return sessions->seconds[stream]; }
};

// One row: the request times of one listener, and the sessions they make
// once every time to live has passed (first, last, seconds, hits each).
struct SessionRow {
    const char *name;
    std::vector<apr_time_t> requests;
    std::vector<std::vector<int64_t>> sessions;
};

VELLOQ_PRINT_ROW(SessionRow)

class Sessions : public testing::TestWithParam<SessionRow> {};

TEST_P(Sessions, ComeOutOnceEach)
{
    const SessionRow &row = GetParam();
    World w;
    std::vector<velloq_session_record> closed;
    for (apr_time_t t : row.requests) {
        // The parent's pass may run at any moment between two requests; a
        // session it has not closed yet is closed by the registration.
        for (auto &r : w.collect(t - 1)) closed.push_back(r);
        w.listen(1, t);
    }
    for (auto &r : w.collect(row.requests.back() + ttl + 1)) closed.push_back(r);
    EXPECT_TRUE(w.collect(row.requests.back() + 10 * ttl, true).empty()) << "closed twice";
    ASSERT_EQ(closed.size(), row.sessions.size());
    uint64_t listened = 0;
    for (size_t i = 0; i < closed.size(); ++i) {
        EXPECT_EQ(closed[i].first, row.sessions[i][0]) << i;
        EXPECT_EQ(closed[i].last, row.sessions[i][1]) << i;
        EXPECT_EQ(closed[i].listened, static_cast<uint32_t>(row.sessions[i][2])) << i;
        EXPECT_EQ(closed[i].hits, row.sessions[i][3]) << i;
        EXPECT_STREQ(closed[i].name, "/live/");
        listened += closed[i].listened;
    }
    // The counters agree with what was handed out.
    EXPECT_EQ(w.seconds(), listened);
    EXPECT_EQ(w.sessions->closed[0], closed.size());
    uint64_t counted = 0;
    for (uint64_t b : w.sessions->length_buckets) counted += b;
    EXPECT_EQ(counted, closed.size());
    EXPECT_EQ(w.sessions->length_sum, listened);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Sessions,
    testing::Values(
        SessionRow{"one_request", {100}, {{100, 100, 0, 1}}},
        SessionRow{"three_within_ttl", {100, 105, 112}, {{100, 112, 12, 3}}},
        SessionRow{"same_second", {100, 100, 100}, {{100, 100, 0, 3}}},
        SessionRow{"gap_of_ttl_still_one", {100, 110}, {{100, 110, 10, 2}}},
        SessionRow{"gap_past_ttl_two", {100, 111}, {{100, 100, 0, 1}, {111, 111, 0, 1}}},
        SessionRow{"second_session_counts_its_own_hits", {100, 101, 200, 203, 205},
                   {{100, 101, 1, 2}, {200, 205, 5, 3}}},
        SessionRow{"clock_set_back_adds_nothing", {100, 104, 102}, {{100, 102, 4, 3}}}),
    RowName());

TEST(Sessions, ExpiredOneIsClosedByTheRegistrationThatRevivesIt)
{
    World w;
    w.listen(1, 100);
    w.listen(1, 200);   // no pass of the parent in between
    EXPECT_EQ(w.sessions->head - w.sessions->tail, 1u);
    auto closed = w.collect(201);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].first, 100);
    EXPECT_EQ(closed[0].ended, VELLOQ_ENDED_TTL);
    EXPECT_EQ(w.sessions->head, w.sessions->tail);
}

TEST(Sessions, FullQueueCarriesTheSessionOverTheGap)
{
    World w;
    w.listen(1, 100);
    w.sessions->head = w.sessions->tail + VELLOQ_ENDED;   // as if the parent had not run
    w.listen(1, 200);
    w.sessions->head = w.sessions->tail;
    auto closed = w.collect(300);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].first, 100);
    EXPECT_EQ(closed[0].last, 200);
    EXPECT_EQ(closed[0].listened, 100u);
    EXPECT_EQ(closed[0].hits, 2);
}

TEST(Sessions, ReuseOfAFullTableClosesTheOldSessionFirst)
{
    World full;
    for (int i = 0; i < VELLOQ_SLOTS; ++i) {
        const Identity who{{10, 1, static_cast<uint8_t>(i / 250), static_cast<uint8_t>(i % 250)}, 7};
        velloq_register_in(full.table.get(), full.index.get(), address_of(who), who.hash, 100, ttl, 0,
                           full.sessions.get());
    }
    ASSERT_EQ(full.index->taken, VELLOQ_SLOTS);
    // All expired, none closed by the parent yet: a newcomer reuses slot 0.
    const Identity newcomer{{10, 2, 0, 1}, 7};
    EXPECT_EQ(velloq_register_in(full.table.get(), full.index.get(), address_of(newcomer), 7, 200, ttl, 0,
                                 full.sessions.get()),
              VELLOQ_REUSED);
    auto closed = full.collect(200);
    // The reused slot's old session came through the queue, the rest through the pass.
    ASSERT_EQ(closed.size(), static_cast<size_t>(VELLOQ_SLOTS));
    EXPECT_EQ(closed[0].ip[1], 1);
    EXPECT_EQ(closed[0].ip[3], 0);
    // With the queue full, no slot is reused and no session is lost.
    const Identity another{{10, 2, 0, 2}, 7};
    for (int i = 1; i < VELLOQ_SLOTS; ++i) full.sessions->slot[i].open = 1;
    full.sessions->head = full.sessions->tail + VELLOQ_ENDED;
    EXPECT_EQ(velloq_register_in(full.table.get(), full.index.get(), address_of(another), 7, 300, ttl, 0,
                                 full.sessions.get()),
              VELLOQ_NOT_ENTERED);
}

TEST(Sessions, TableEndClosesEveryOpenSession)
{
    World w;
    w.listen(1, 100);
    w.listen(2, 100);
    w.listen(2, 103);
    auto closed = w.collect(104, true);
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[0].ended, VELLOQ_ENDED_TABLE);
    EXPECT_EQ(closed[1].listened, 3u);
    EXPECT_TRUE(w.collect(500, true).empty());
}

TEST(Sessions, NameWithAnOpenSessionIsNotTakenOver)
{
    World w;
    // Every name in use, each by one listener whose time to live has passed.
    for (int i = 0; i < VELLOQ_STREAMS; ++i) {
        const std::string dir = "/s" + std::to_string(i) + "/";
        w.listen(static_cast<uint8_t>(i + 1), 100, dir.c_str());
    }
    // Their sessions are still open: a new directory is counted as "other".
    w.listen(200, 200, "/new/");
    EXPECT_EQ(w.table->info[VELLOQ_STREAMS].stream, VELLOQ_STREAM_OTHER);
    // Once the parent closed them, the name is free, and its counters start anew.
    w.sessions->seconds[0] = 42;
    w.collect(200);
    w.listen(201, 201, "/newer/");
    EXPECT_EQ(w.table->info[VELLOQ_STREAMS + 1].stream, 0);
    EXPECT_EQ(w.seconds(0), 0u);
    EXPECT_EQ(w.sessions->closed[0], 0u);
}

TEST(Sessions, LineCarriesTheSessionAsTheReportsShowTheAddress)
{
    velloq_session_record r{};
    r.family = VELLOQ_IPV4;
    r.ip[0] = 192;
    r.ip[2] = 2;
    r.ip[3] = 7;
    r.hash = 0x1a2b;
    r.first = 1700000000;
    r.last = 1700000020;
    r.listened = 20;
    r.hits = 11;
    r.ended = VELLOQ_ENDED_TTL;
    std::strcpy(r.name, "/live/a\"b/");
    EXPECT_EQ(velloq_session_line(r),
              "{\"address\":\"192.0.2.7:1a2b\",\"stream\":\"/live/a\\\"b/\",\"first\":1700000000,"
              "\"last\":1700000020,\"seconds\":20,\"hits\":11,\"ended\":\"ttl\"}\n");
    r.name[0] = '\0';
    r.ended = VELLOQ_ENDED_TABLE;
    const std::string line = velloq_session_line(r);
    EXPECT_NE(line.find("\"stream\":\"other\""), std::string::npos);
    EXPECT_NE(line.find("\"ended\":\"table\""), std::string::npos);
}

TEST(History, KeepsOneSampleAStepOverTenMinutes)
{
    auto s = std::make_unique<velloq_sessions>();
    for (apr_time_t t = 1000; t < 1000 + 1200; ++t) velloq_history_record_locked(s.get(), t, static_cast<int32_t>(t));
    velloq_history_sample out[VELLOQ_HISTORY];
    const apr_time_t now = 1000 + 1199;
    const int n = velloq_history_take(s.get(), now, out);
    EXPECT_EQ(n, VELLOQ_HISTORY);
    for (int i = 1; i < n; ++i) EXPECT_EQ(out[i].time - out[i - 1].time, VELLOQ_HISTORY_STEP);
    EXPECT_GE(out[0].time, now - 600);
    EXPECT_EQ(out[n - 1].listeners, out[n - 1].time);
    // Nothing older than ten minutes, nothing from the future.
    EXPECT_EQ(velloq_history_take(s.get(), now + 700, out), 0);
    EXPECT_EQ(velloq_history_take(s.get(), 900, out), 0);
}

TEST(SessionBuckets, BoundsAreInclusive)
{
    EXPECT_EQ(velloq_session_bucket(0), 0);
    EXPECT_EQ(velloq_session_bucket(10), 0);
    EXPECT_EQ(velloq_session_bucket(11), 1);
    EXPECT_EQ(velloq_session_bucket(43200), VELLOQ_SESSION_BUCKETS - 2);
    EXPECT_EQ(velloq_session_bucket(43201), VELLOQ_SESSION_BUCKETS - 1);
}

}  // namespace
