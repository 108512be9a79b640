// The waiter limit (its setting, the limits it gives, the per-process count
// and the server-wide slots under racing threads) and the verdict on a
// waiting request's connection.
#include "core/waiters.h"
#include "unit_support.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <poll.h>
#include <set>
#include <thread>
#include <vector>

namespace {

// ---- the directive's argument ------------------------------------------------

struct SettingRow {
    const char *name;
    const char *arg;
    bool accepted;
    int32_t setting;
};
VELLOQ_PRINT_ROW(SettingRow)

class ParseWaiters : public testing::TestWithParam<SettingRow> {};

TEST_P(ParseWaiters, Row)
{
    const SettingRow &row = GetParam();
    int32_t setting = 12345;
    EXPECT_EQ(velloq_parse_waiters(row.arg, &setting), row.accepted);
    EXPECT_EQ(setting, row.accepted ? row.setting : 12345) << "a refused word leaves the setting alone";
}

INSTANTIATE_TEST_SUITE_P(Waiters, ParseWaiters, testing::Values(
    SettingRow{"auto", "auto", true, VELLOQ_WAITERS_AUTO},
    SettingRow{"auto_upper", "AUTO", true, VELLOQ_WAITERS_AUTO},
    SettingRow{"off", "off", true, VELLOQ_WAITERS_OFF},
    SettingRow{"off_mixed", "Off", true, VELLOQ_WAITERS_OFF},
    SettingRow{"zero", "0", true, 0},
    SettingRow{"count", "250", true, 250},
    SettingRow{"leading_zero", "007", true, 7},
    SettingRow{"largest", "1048576", true, VELLOQ_WAITERS_MAX},
    SettingRow{"too_large", "1048577", false, 0},
    SettingRow{"overflow", "99999999999999999999", false, 0},
    SettingRow{"negative", "-1", false, 0},
    SettingRow{"plus", "+5", false, 0},
    SettingRow{"blank_before", " 5", false, 0},
    SettingRow{"unit", "5k", false, 0},
    SettingRow{"empty", "", false, 0},
    SettingRow{"null", nullptr, false, 0},
    SettingRow{"on", "on", false, 0}), RowName());

// ---- the limits a setting gives ----------------------------------------------

struct LimitsRow {
    const char *name;
    int32_t setting;
    int32_t daemons;
    int32_t threads;
    int32_t server;
    int32_t process;
};
VELLOQ_PRINT_ROW(LimitsRow)

class WaiterLimits : public testing::TestWithParam<LimitsRow> {};

TEST_P(WaiterLimits, Row)
{
    const LimitsRow &row = GetParam();
    velloq_waiter_limits got = velloq_waiter_limits_for(row.setting, row.daemons, row.threads);
    EXPECT_EQ(got.server, row.server);
    EXPECT_EQ(got.process, row.process);
}

INSTANTIATE_TEST_SUITE_P(Waiters, WaiterLimits, testing::Values(
    // Debian's event defaults: 6 processes of 25 threads
    LimitsRow{"event_debian_auto", VELLOQ_WAITERS_AUTO, 6, 25, 75, 19},
    LimitsRow{"event_64_auto", VELLOQ_WAITERS_AUTO, 2, 32, 32, 24},
    // prefork: one worker per process, so only the server count protects
    LimitsRow{"prefork_150_auto", VELLOQ_WAITERS_AUTO, 150, 1, 75, 1},
    LimitsRow{"prefork_1_auto", VELLOQ_WAITERS_AUTO, 1, 1, 1, 1},
    LimitsRow{"event_count", 10, 4, 16, 10, 10},
    LimitsRow{"event_count_over_a_process", 20, 4, 16, 20, 12},
    LimitsRow{"count_below_a_process", 3, 4, 16, 3, 3},
    LimitsRow{"two_threads", VELLOQ_WAITERS_AUTO, 8, 2, 8, 1},
    LimitsRow{"three_threads", VELLOQ_WAITERS_AUTO, 8, 3, 12, 2},
    LimitsRow{"odd_threads", 100, 2, 25, 100, 19},
    LimitsRow{"count_above_workers", 1000, 2, 32, 1000, 24},
    LimitsRow{"zero_waits_nowhere", 0, 4, 16, 0, 0},
    LimitsRow{"off", VELLOQ_WAITERS_OFF, 4, 16, -1, -1},
    LimitsRow{"mpm_unknown", VELLOQ_WAITERS_AUTO, 0, 0, 1, 1}), RowName());

TEST(WaiterLimits, AutoNeverLetsEveryWorkerWait)
{
    for (int32_t daemons = 1; daemons <= 64; ++daemons) {
        for (int32_t threads = 1; threads <= 64; ++threads) {
            velloq_waiter_limits got = velloq_waiter_limits_for(VELLOQ_WAITERS_AUTO, daemons, threads);
            const int32_t workers = daemons * threads;
            ASSERT_GE(got.server, 1);
            if (workers > 1) {
                ASSERT_LT(got.server, workers) << daemons << " x " << threads;
            }
            if (threads > 1) {
                ASSERT_LT(got.process, threads) << daemons << " x " << threads;
            }
        }
    }
}

// ---- waits without a thread -------------------------------------------------

struct ParkedRow {
    const char *name;
    int32_t setting;
    int32_t daemons;
    int32_t threads;
    int32_t factor;
    int64_t descriptors;
    int32_t server;
    int32_t process;
};
VELLOQ_PRINT_ROW(ParkedRow)

class ParkedLimit : public testing::TestWithParam<ParkedRow> {};

TEST_P(ParkedLimit, Row)
{
    const ParkedRow &row = GetParam();
    const velloq_waiter_limits got =
        velloq_parked_limits_for(row.setting, row.daemons, row.threads, row.factor, row.descriptors);
    EXPECT_EQ(got.server, row.server);
    EXPECT_EQ(got.process, row.process);
}

INSTANTIATE_TEST_SUITE_P(Waiters, ParkedLimit, testing::Values(
    // the server: the room the factor adds beyond the threads of every
    // process the MPM may run; a process: all the room it has with every
    // thread idle, as the MPM itself stops accepting there
    ParkedRow{"debian_defaults", VELLOQ_WAITERS_AUTO, 6, 25, 2, 8192, 300, 75},
    ParkedRow{"two_processes", VELLOQ_WAITERS_AUTO, 2, 32, 2, 20000, 128, 96},
    ParkedRow{"one_process_keeps_its_threads_room", VELLOQ_WAITERS_AUTO, 1, 25, 2, 8192, 50, 50},
    ParkedRow{"factor_raised", VELLOQ_WAITERS_AUTO, 2, 32, 320, 40000, 20480, 10272},
    ParkedRow{"descriptors_bind", VELLOQ_WAITERS_AUTO, 2, 32, 1000, 4096, 64000, 3840},
    ParkedRow{"descriptors_unbounded", VELLOQ_WAITERS_AUTO, 2, 32, 1000, -1, 64000, 32032},
    ParkedRow{"descriptors_below_reserve", VELLOQ_WAITERS_AUTO, 2, 32, 2, 100, 128, 0},
    ParkedRow{"one_thread_factor_one", VELLOQ_WAITERS_AUTO, 1, 1, 1, 1024, 1, 1},
    ParkedRow{"nothing_known", VELLOQ_WAITERS_AUTO, 0, 0, 0, 1024, 1, 1},
    // a number caps every wait, whatever the MPM's room
    ParkedRow{"count", 3, 2, 32, 2, 20000, 3, 3},
    ParkedRow{"count_over_room", 100000, 2, 32, 2, 20000, 100000, 19744},
    ParkedRow{"zero", 0, 2, 32, 2, 20000, 0, 0},
    ParkedRow{"off", VELLOQ_WAITERS_OFF, 2, 32, 2, 300, -1, -1}), RowName());

struct FactorRow {
    const char *name;
    const char *text;
    int32_t factor;
};
VELLOQ_PRINT_ROW(FactorRow)

class AsyncFactor : public testing::TestWithParam<FactorRow> {};

TEST_P(AsyncFactor, Row)
{
    EXPECT_EQ(velloq_async_factor(GetParam().text), GetParam().factor);
}

INSTANTIATE_TEST_SUITE_P(Waiters, AsyncFactor, testing::Values(
    FactorRow{"absent", nullptr, 2},
    FactorRow{"whole", "200", 200},
    FactorRow{"fraction_cut", "2.9", 2},
    FactorRow{"blanks", " 8 ", 8},
    FactorRow{"below_one", "0.5", 2},
    FactorRow{"zero", "0", 2},
    FactorRow{"negative", "-3", 2},
    FactorRow{"word", "many", 2},
    FactorRow{"empty", "", 2},
    FactorRow{"huge", "99999999999", VELLOQ_WAITERS_MAX}), RowName());

struct H2Row {
    const char *name;
    int32_t threads;
    const char *min_workers;
    const char *max_workers;
    int32_t waiters;
};
VELLOQ_PRINT_ROW(H2Row)

class H2StreamWaiters : public testing::TestWithParam<H2Row> {};

TEST_P(H2StreamWaiters, Row)
{
    const H2Row &row = GetParam();
    EXPECT_EQ(velloq_h2_stream_waiters(row.threads, row.min_workers, row.max_workers), row.waiters);
}

INSTANTIATE_TEST_SUITE_P(Waiters, H2StreamWaiters, testing::Values(
    // Debian's event settings: 25 threads, so 25 to 37 workers; 9 kept
    H2Row{"stock", 25, nullptr, nullptr, 28},
    H2Row{"min_workers_set", 25, "40", nullptr, 45},
    H2Row{"max_workers_set", 25, nullptr, "8", 6},
    H2Row{"max_over_min", 25, "100", "10", 8},
    H2Row{"few_threads_at_least_four", 1, nullptr, nullptr, 3},
    H2Row{"one_worker", 25, nullptr, "1", 0},
    H2Row{"atoi_like", 25, nullptr, " 12workers", 9},
    H2Row{"zero_is_unset", 25, nullptr, "0", 28},
    H2Row{"negative_is_unset", 25, "-5", nullptr, 28},
    H2Row{"word_is_unset", 25, nullptr, "many", 28},
    H2Row{"threads_unknown", 0, nullptr, nullptr, 3},
    H2Row{"huge", 25, nullptr, "99999999999", VELLOQ_WAITERS_MAX - VELLOQ_WAITERS_MAX / 4}), RowName());

struct MoodStep {
    char event;        // 'r': a waiting stream reset; 'a': a wait answered
    int64_t started;   // ms, of an answered wait
    int64_t at;        // ms
};

struct MoodRow {
    const char *name;
    std::vector<MoodStep> steps;
    int32_t limit;
    int32_t places;    // of at most 2
};
VELLOQ_PRINT_ROW(MoodRow)

class H2Mood : public testing::TestWithParam<MoodRow> {};

TEST_P(H2Mood, FollowsModHttp2sLimit)
{
    velloq_h2_mood mood = {VELLOQ_H2_FRESH_LIMIT, 0};
    for (const MoodStep &step : GetParam().steps) {
        if (step.event == 'r') velloq_h2_mood_reset(mood, step.at * 1000);
        else velloq_h2_mood_answered(mood, step.started * 1000, step.at * 1000);
    }
    EXPECT_EQ(mood.limit, GetParam().limit);
    EXPECT_EQ(velloq_h2_wait_places(mood, 2), GetParam().places);
}

INSTANTIATE_TEST_SUITE_P(Waiters, H2Mood, testing::Values(
    MoodRow{"fresh", {}, 6, 2},
    MoodRow{"one_reset", {{'r', 0, 500}}, 4, 2},
    MoodRow{"two_resets", {{'r', 0, 500}, {'r', 0, 700}}, 2, 1},
    MoodRow{"never_below_two", {{'r', 0, 500}, {'r', 0, 700}, {'r', 0, 900}}, 2, 1},
    MoodRow{"answered_after_the_resets", {{'r', 0, 500}, {'r', 0, 700}, {'a', 800, 1500}}, 4, 2},
    MoodRow{"answered_but_started_before", {{'r', 0, 500}, {'r', 0, 700}, {'a', 600, 1500}}, 2, 1},
    MoodRow{"answered_too_soon", {{'r', 0, 500}, {'r', 0, 700}, {'a', 750, 780}}, 2, 1},
    MoodRow{"grows_to_the_ceiling", {{'a', 1, 200}, {'a', 300, 400}, {'a', 500, 600}}, 16, 2},
    MoodRow{"from_the_ceiling", {{'a', 1, 200}, {'a', 300, 400}, {'r', 0, 500}}, 8, 2}), RowName());

// ---- the per-process count ---------------------------------------------------

TEST(WaiterCount, AdmitsUpToTheLimitAndAgainAfterLeave)
{
    std::atomic<int32_t> count{0};
    EXPECT_TRUE(velloq_count_admit(count, 2));
    EXPECT_TRUE(velloq_count_admit(count, 2));
    EXPECT_FALSE(velloq_count_admit(count, 2));
    EXPECT_EQ(count.load(), 2) << "a refusal takes nothing";
    velloq_count_leave(count);
    EXPECT_TRUE(velloq_count_admit(count, 2));
    std::atomic<int32_t> none{0};
    EXPECT_FALSE(velloq_count_admit(none, 0));
    std::atomic<int32_t> unlimited{0};
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(velloq_count_admit(unlimited, -1));
}

// Many threads admit and leave at once; the number inside never passes the
// limit, and every refusal happened while the limit was reached.
TEST(WaiterCount, ExactUnderRacingThreads)
{
    constexpr int32_t limit = 5;
    std::atomic<int32_t> count{0};
    std::atomic<int32_t> inside{0};
    std::atomic<int32_t> most{0};
    std::atomic<int64_t> admitted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                if (!velloq_count_admit(count, limit)) continue;
                int32_t now = inside.fetch_add(1) + 1;
                int32_t seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {}
                ++admitted;
                inside.fetch_sub(1);
                velloq_count_leave(count);
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_LE(most.load(), limit);
    EXPECT_GT(admitted.load(), 0);
    EXPECT_EQ(count.load(), 0);
}

// ---- the server-wide slots ---------------------------------------------------

struct Slots {
    explicit Slots(int32_t capacity) : owners(new std::atomic<int32_t>[capacity]), last(0)
    {
        for (int32_t i = 0; i < capacity; ++i) owners[i] = 0;
        view = {owners.get(), capacity, &last};
    }
    int32_t taken() const
    {
        int32_t n = 0;
        for (int32_t i = 0; i < view.capacity; ++i) n += owners[i].load() != 0;
        return n;
    }
    std::unique_ptr<std::atomic<int32_t>[]> owners;
    std::atomic<int64_t> last;
    velloq_waiter_slots view;
};

TEST(WaiterSlots, EverySlotOnceThenRefused)
{
    Slots s(4);
    std::set<int32_t> got;
    for (uint32_t start : {7u, 7u, 0u, 3u}) got.insert(velloq_slot_claim(s.view, 100, start));
    EXPECT_EQ(got, (std::set<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(velloq_slot_claim(s.view, 100, 0), -1);
    velloq_slot_release(s.view, 2, 100);
    EXPECT_EQ(velloq_slot_claim(s.view, 200, 0), 2) << "the scan finds the one free slot";
    EXPECT_EQ(s.owners[2].load(), 200);
}

TEST(WaiterSlots, ReleaseOnlyFreesItsOwnersSlot)
{
    Slots s(2);
    int32_t mine = velloq_slot_claim(s.view, 100, 0);
    velloq_slot_release(s.view, mine, 101);
    EXPECT_EQ(s.owners[mine].load(), 100) << "another owner's release leaves it";
    velloq_slot_release(s.view, -1, 100);
    velloq_slot_release(s.view, 2, 100);
    EXPECT_EQ(s.taken(), 1) << "out-of-range indexes change nothing";
}

TEST(WaiterSlots, NoSlotsOrNoOwnerClaimsNothing)
{
    Slots s(1);
    EXPECT_EQ(velloq_slot_claim(s.view, 0, 0), -1) << "0 marks a free slot, it can own nothing";
    velloq_waiter_slots empty = {nullptr, 0, &s.last};
    EXPECT_EQ(velloq_slot_claim(empty, 100, 0), -1);
}

bool odd_alive(int32_t owner) { return owner % 2 == 1; }

TEST(WaiterSlots, SweepFreesDeadOwnersOncePerPeriod)
{
    Slots s(6);
    for (int32_t owner : {11, 12, 13, 14}) velloq_slot_claim(s.view, owner, 0);
    EXPECT_EQ(velloq_slot_sweep(s.view, 100, 10, odd_alive), 2);
    EXPECT_EQ(s.taken(), 2);
    velloq_slot_claim(s.view, 16, 0);
    EXPECT_EQ(velloq_slot_sweep(s.view, 109, 10, odd_alive), 0) << "within the period: no sweep";
    EXPECT_EQ(s.taken(), 3);
    EXPECT_EQ(velloq_slot_sweep(s.view, 110, 10, odd_alive), 1);
    EXPECT_EQ(s.taken(), 2);
}

// Threads claim and release as waiting requests do; at no moment do more
// than `capacity` hold a slot, no two hold the same one, and all is free at
// the end.
TEST(WaiterSlots, ExactUnderRacingThreads)
{
    constexpr int32_t capacity = 8;
    Slots s(capacity);
    std::atomic<int32_t> holders[capacity];
    for (auto &h : holders) h = 0;
    std::atomic<int32_t> inside{0};
    std::atomic<int32_t> most{0};
    std::atomic<bool> shared{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            const int32_t owner = 1000 + t;
            for (int i = 0; i < 20000; ++i) {
                int32_t index = velloq_slot_claim(s.view, owner, static_cast<uint32_t>(t * 7 + i));
                if (index < 0) continue;
                if (holders[index].fetch_add(1) != 0) shared = true;
                int32_t now = inside.fetch_add(1) + 1;
                int32_t seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {}
                inside.fetch_sub(1);
                holders[index].fetch_sub(1);
                velloq_slot_release(s.view, index, owner);
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_FALSE(shared.load());
    EXPECT_LE(most.load(), capacity);
    EXPECT_EQ(s.taken(), 0);
}

// ---- what the connection says ------------------------------------------------

struct VerdictRow {
    const char *name;
    short revents;
    long peeked;
    int error;
    velloq_client_state state;
};
VELLOQ_PRINT_ROW(VerdictRow)

class ClientVerdict : public testing::TestWithParam<VerdictRow> {};

TEST_P(ClientVerdict, Row)
{
    const VerdictRow &row = GetParam();
    EXPECT_EQ(velloq_client_verdict(row.revents, row.peeked, row.error), row.state);
}

INSTANTIATE_TEST_SUITE_P(Waiters, ClientVerdict, testing::Values(
    VerdictRow{"timeout", 0, -1, 0, VELLOQ_CLIENT_QUIET},
    VerdictRow{"fin", POLLIN | POLLRDHUP, 0, 0, VELLOQ_CLIENT_GONE},
    VerdictRow{"fin_without_rdhup", POLLIN, 0, 0, VELLOQ_CLIENT_GONE},
    VerdictRow{"hangup", POLLIN | POLLHUP, 0, 0, VELLOQ_CLIENT_GONE},
    VerdictRow{"reset", POLLIN | POLLERR | POLLHUP, -1, ECONNRESET, VELLOQ_CLIENT_GONE},
    VerdictRow{"error_epipe", POLLERR, -1, EPIPE, VELLOQ_CLIENT_GONE},
    VerdictRow{"pipelined", POLLIN, 1, 0, VELLOQ_CLIENT_UNWATCHABLE},
    VerdictRow{"pipelined_then_fin", POLLIN | POLLRDHUP, 1, 0, VELLOQ_CLIENT_UNWATCHABLE},
    VerdictRow{"spurious_eagain", POLLIN, -1, EAGAIN, VELLOQ_CLIENT_QUIET},
    VerdictRow{"interrupted", POLLIN, -1, EINTR, VELLOQ_CLIENT_QUIET},
    VerdictRow{"invalid_descriptor", POLLNVAL, -1, EBADF, VELLOQ_CLIENT_UNWATCHABLE}), RowName());

}  // namespace
