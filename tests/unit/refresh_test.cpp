// The lock-free refresh of a known listener beside the locked registration.
// One thread: a registration that tries the refresh first gives the answers
// and the slots the plain scan gives. Many threads in many processes over
// one shared mapping, with the clock going on, expiry, reuse and the
// parent's closing of sessions: every request's hit is in exactly one
// session of its own listener (none lost, none doubled), every second a
// session was carried on by is counted once, no listener is in two slots,
// and the index's figures and every report add up to the slots.
#include "core/core.h"
#include "core/refresh.h"
#include "core/sessions.h"
#include "core/slots.h"
#include "core/spin.h"
#include "core/status.h"
#include "unit_support.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <pthread.h>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// Distinct counted identities: IPv4 and IPv6, some sharing an address or a
// user-agent hash, so that buckets hold more than one of them now and then.
std::vector<Identity> identities(uint32_t seed, int n)
{
    std::mt19937 rng(seed);
    std::vector<Identity> out;
    for (int i = 0; i < n; ++i) {
        Identity who{{10, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i & 0xff), 1},
                     static_cast<int32_t>(rng() % 40)};
        if (i % 3 == 0) {
            const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                    static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i & 0xff)};
            std::memcpy(who.ip, v6, sizeof v6);
            who.family = VELLOQ_IPV6;
        } else if (i % 7 == 1) {
            std::memcpy(who.ip, out.back().ip, sizeof who.ip);
            who.family = out.back().family;
            who.hash = out.back().hash + 1;
        }
        out.push_back(who);
    }
    return out;
}

const char *const stream_names[] = {"/live/a/", "/live/b/", "/live/c/", "/radio/", "/"};
constexpr int nstreams = sizeof stream_names / sizeof stream_names[0];

struct Name {
    const char *text;
    size_t length;
    uint32_t hash;
};

Name name_of(int i)
{
    // One in nstreams + 1 requests has no stream name at all.
    if (i >= nstreams) return {"", 0, velloq_stream_hash("", 0)};
    const size_t length = std::strlen(stream_names[i]);
    return {stream_names[i], length, velloq_stream_hash(stream_names[i], length)};
}

using Key = std::tuple<std::string, uint8_t, int32_t>;

Key key_of(const uint8_t *ip, uint8_t family, int32_t hash)
{
    return Key(std::string(reinterpret_cast<const char *>(ip), VELLOQ_IP_BYTES), family, hash);
}

// A slot as the scan's and the index's registrations must both leave it; the
// state is compared as what it means at now, since the refresh, as the
// index does, records an expiry later than the scan would.
bool same_slots(const velloq_information &a, const velloq_information &b, apr_time_t now, int32_t ttl,
                std::string *why)
{
    if (velloq_table_listenerconnections(a) != velloq_table_listenerconnections(b) ||
        velloq_table_connections(a) != velloq_table_connections(b)) {
        *why = "connection counters";
        return false;
    }
    for (int i = 0; i < velloq_capacity(&a); ++i) {
        const velloq_directory &x = a.info[i];
        const velloq_directory &y = b.info[i];
        const bool live_x = x.state != 0 && x.ltime + ttl >= now;
        const bool live_y = y.state != 0 && y.ltime + ttl >= now;
        if (std::memcmp(x.ip, y.ip, sizeof x.ip) != 0 || x.family != y.family || x.hash != y.hash ||
            x.hits != y.hits || x.ctime != y.ctime || x.ltime != y.ltime || x.stream != y.stream ||
            live_x != live_y) {
            *why = "slot " + std::to_string(i);
            return false;
        }
    }
    return true;
}

TEST(RefreshAgainstScan, SameAnswersAndSlotsInOneThread)
{
    struct Run {
        uint32_t seed;
        int capacity;
        int identities;
        int32_t ttl;
    };
    const Run runs[] = {{11, 64, 40, 3}, {12, 64, 150, 1}, {13, 128, 400, 0}, {14, 512, 300, 20}};
    for (const Run &run : runs) {
        SCOPED_TRACE("seed " + std::to_string(run.seed));
        std::mt19937 rng(run.seed);
        const std::vector<Identity> who = identities(run.seed, run.identities);
        auto scanned = std::make_unique<velloq_information>();
        auto indexed = std::make_unique<velloq_information>();
        scanned->capacity = indexed->capacity = run.capacity;
        auto index = std::make_unique<velloq_index>();
        velloq_index_build(indexed.get(), index.get());
        std::vector<velloq_directory> copy_a(static_cast<size_t>(run.capacity)), copy_b(copy_a.size());

        apr_time_t now = 1700000000;
        int fast = 0;
        int locked = 0;
        for (int step = 0; step < 60000; ++step) {
            if (rng() % 64 == 0) now += 1 + static_cast<apr_time_t>(rng() % (run.ttl + 2));
            const Identity &id = who[rng() % 100 < 70 ? rng() % (who.size() / 8 + 1) : rng() % who.size()];
            // A listener mostly stays with its stream.
            const Name name = name_of(rng() % 32 == 0 ? static_cast<int>(rng() % (nstreams + 1))
                                                      : static_cast<int>(id.hash % nstreams));
            const velloq_address client = address_of(id);
            const uint16_t s1 = velloq_stream_of(scanned.get(), name.text, name.length, name.hash, now, run.ttl);
            const velloq_registration expected = velloq_register_in(scanned.get(), client, id.hash, now, run.ttl, s1);
            velloq_registration got = VELLOQ_REFRESHED;
            if (velloq_refresh_known(indexed.get(), index.get(), nullptr, client, id.hash, now, run.ttl, name.text,
                                     name.length, name.hash)) {
                ++fast;
            } else {
                ++locked;
                const uint16_t s2 =
                    velloq_stream_of(indexed.get(), name.text, name.length, name.hash, now, run.ttl);
                got = velloq_register_in(indexed.get(), index.get(), client, id.hash, now, run.ttl, s2);
            }
            ASSERT_EQ(got, expected) << "step " << step;
            std::string why;
            ASSERT_TRUE(same_slots(*scanned, *indexed, now, run.ttl, &why)) << why << " after step " << step;
            if (step % 500 == 0) {
                velloq_report a{}, b{};
                velloq_aggregate(scanned.get(), now, run.ttl, &a, copy_a.data());
                velloq_aggregate(indexed.get(), index.get(), now, run.ttl, &b, copy_b.data());
                ASSERT_EQ(a.listeners, b.listeners) << "step " << step;
                ASSERT_EQ(a.nslots, b.nslots);
                ASSERT_EQ(a.connections, b.connections) << "step " << step;
                ASSERT_EQ(a.listenerconnections, b.listenerconnections) << "step " << step;
                ASSERT_EQ(std::memcmp(copy_a.data(), copy_b.data(), sizeof copy_a[0] * static_cast<size_t>(a.nslots)),
                          0)
                    << "report's slots at step " << step;
            }
        }
        // Both ways were taken, many times each.
        EXPECT_GT(fast, 1000);
        EXPECT_GT(locked, 1000);
    }
}

// ---- many threads in many processes ------------------------------------------

constexpr int pool_size = 600;
constexpr int capacity = 256;

// What the workers count beside the table, in the same shared mapping.
struct Tally {
    int64_t clock;
    uint64_t requests[pool_size];
    uint64_t not_entered[pool_size];
    uint64_t session_hits[pool_size];
    uint64_t sessions[pool_size];
    int64_t last_clock[pool_size];  // the clock reading of each listener's latest request
    uint64_t fast;
    uint64_t new_second;     // a frequent listener's requests in a later second than its previous one
    uint64_t fast_new_second;  // ...of them refreshed without the lock
    uint64_t listened;       // seconds in the closed sessions
    uint64_t short_sessions; // a session listened for less than its first to last request
    uint64_t twice;          // a listener found in two slots
    uint64_t strangers;      // a closed session of no listener of the pool
    uint64_t torn;           // a figure of the index or a report that the slots do not add up to
};

struct Arena {
    pthread_mutex_t mutex;
    int32_t ttl;
    velloq_information table;
    velloq_index index;
    velloq_sessions sessions;
    Tally tally;
};

template <class T>
void add(T &counter, T n)
{
    __atomic_fetch_add(&counter, n, __ATOMIC_RELAXED);
}

void count_records(Arena *a, const std::vector<velloq_session_record> &records, const std::map<Key, int> &which)
{
    for (const velloq_session_record &r : records) {
        auto it = which.find(key_of(r.ip, r.family, r.hash));
        if (it == which.end()) {
            add(a->tally.strangers, uint64_t{1});
            continue;
        }
        add(a->tally.session_hits[it->second], static_cast<uint64_t>(static_cast<uint32_t>(r.hits)));
        add(a->tally.sessions[it->second], uint64_t{1});
        add(a->tally.listened, static_cast<uint64_t>(r.listened));
        // Its seconds are the steps forward of its ltime: at least last - first.
        if (static_cast<apr_time_t>(r.listened) < r.last - r.first) add(a->tally.short_sessions, uint64_t{1});
    }
}

// Under the lock, every taken slot held: no identity in two taken slots,
// and the index's live count and span are those of the slots.
void check_slots(Arena *a)
{
    std::map<Key, int> seen;
    int32_t live = 0;
    uint64_t span = 0;
    for (int i = 0; i < a->index.taken; ++i) velloq_slot_exclude(&a->index, i);
    for (int i = 0; i < a->index.taken; ++i) {
        const velloq_directory &slot = a->table.info[i];
        if (!seen.emplace(key_of(slot.ip, slot.family, slot.hash), i).second) add(a->tally.twice, uint64_t{1});
        if (slot.state != 0) {
            ++live;
            span += static_cast<uint64_t>(slot.ltime - slot.ctime);
        }
    }
    if (live != a->index.live || span != a->index.live_span) add(a->tally.torn, uint64_t{1});
    for (int i = 0; i < a->index.taken; ++i) velloq_slot_release(&a->index, i);
}

// A report is one state of the table: its listeners and totals are those of
// the slots it copied.
void check_report(Arena *a, const velloq_report &report)
{
    int32_t live = 0;
    apr_time_t atotal = 0;
    for (int i = 0; i < report.nslots; ++i) {
        const velloq_directory &slot = report.slots[i];
        if (slot.state == 0) continue;
        ++live;
        atotal += slot.ltime - slot.ctime;
    }
    if (live != report.listeners || atotal != report.atotal) add(a->tally.torn, uint64_t{1});
}

void work(Arena *a, const std::vector<Identity> &who, const std::map<Key, int> &which, uint32_t seed, int rounds,
          bool drives_clock, bool collects)
{
    std::mt19937 rng(seed);
    std::vector<velloq_directory> copy(capacity);
    std::vector<velloq_session_record> records;
    for (int round = 0; round < rounds; ++round) {
        if (drives_clock && round % 25 == 0) add(a->tally.clock, int64_t{1});
        if (collects && round % 50 == 0) {
            const apr_time_t now = __atomic_load_n(&a->tally.clock, __ATOMIC_RELAXED);
            records.clear();
            pthread_mutex_lock(&a->mutex);
            velloq_sessions_collect_locked(&a->table, &a->sessions, a->index.taken, now, a->ttl, false, &records,
                                           &a->index);
            // A report now and then, which records the expiries too: the
            // parent's pass alone leaves them to the next registration.
            if (round % 3 == 0) {
                velloq_report report{};
                velloq_aggregate(&a->table, &a->index, now, a->ttl, &report, copy.data());
                check_report(a, report);
            }
            check_slots(a);
            pthread_mutex_unlock(&a->mutex);
            count_records(a, records, which);
        }
        const int k = static_cast<int>(rng() % 100 < 60 ? rng() % (pool_size / 5) : rng() % pool_size);
        const Identity &id = who[static_cast<size_t>(k)];
        const Name name = name_of(rng() % 16 == 0 ? static_cast<int>(rng() % (nstreams + 1))
                                                  : static_cast<int>(id.hash % nstreams));
        const velloq_address client = address_of(id);
        const apr_time_t now = __atomic_load_n(&a->tally.clock, __ATOMIC_RELAXED);
        // A request preempted between its clock reading and its registration:
        // the clock, the parent and the other requests go on meanwhile.
        if (rng() % 128 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        add(a->tally.requests[k], uint64_t{1});
        // Among the listeners that come often, so that they hold their slots.
        const bool later =
            __atomic_exchange_n(&a->tally.last_clock[k], now, __ATOMIC_RELAXED) < now && k < pool_size / 5;
        if (later) add(a->tally.new_second, uint64_t{1});
        if (velloq_refresh_known(&a->table, &a->index, &a->sessions, client, id.hash, now, a->ttl, name.text, name.length,
                                 name.hash)) {
            add(a->tally.fast, uint64_t{1});
            if (later) add(a->tally.fast_new_second, uint64_t{1});
            continue;
        }
        pthread_mutex_lock(&a->mutex);
        const uint16_t stream =
            velloq_stream_of(&a->table, name.text, name.length, name.hash, now, a->ttl, &a->sessions);
        const velloq_registration how =
            velloq_register_in(&a->table, &a->index, client, id.hash, now, a->ttl, stream, &a->sessions);
        pthread_mutex_unlock(&a->mutex);
        if (how == VELLOQ_NOT_ENTERED) add(a->tally.not_entered[k], uint64_t{1});
    }
}

int env_number(const char *name, int fallback)
{
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// A writer takes a slot from a refresh still holding it after a second, as
// from one that died there. Under ThreadSanitizer the sanitizer's own pauses
// can stop a live refresh for longer: these tests give it a minute.
struct PatientWriters {
    const int before = velloq_slot_give_up_seconds;
    PatientWriters() { velloq_slot_give_up_seconds = 60; }
    ~PatientWriters() { velloq_slot_give_up_seconds = before; }
};

class RefreshConcurrent : public testing::TestWithParam<int32_t> {};

// With a time to live of one second nearly every listener expires and is
// revived or replaced between its requests; with four, most are carried on
// from second to second without the lock.
TEST_P(RefreshConcurrent, EveryHitInOneSessionNoListenerTwice)
{
    // Smaller under ThreadSanitizer, which runs the same code ten times slower.
    const int processes = env_number("VELLOQ_REFRESH_PROCESSES", 4);
    const int threads = env_number("VELLOQ_REFRESH_THREADS", 4);
    const int rounds = env_number("VELLOQ_REFRESH_ROUNDS", 60000);
    const PatientWriters patient;

    void *mapping = mmap(nullptr, sizeof(Arena), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    auto *a = static_cast<Arena *>(mapping);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutex_init(&a->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    a->table.capacity = capacity;
    a->ttl = GetParam();
    velloq_index_build(&a->table, &a->index);
    a->tally.clock = 1700000000;

    const std::vector<Identity> who = identities(21, pool_size);
    std::map<Key, int> which;
    for (int k = 0; k < pool_size; ++k) {
        which.emplace(key_of(who[k].ip, who[k].family, who[k].hash), k);
    }

    auto run_process = [&](int p) {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            const bool first = p == 0 && t == 0;
            pool.emplace_back(work, a, std::cref(who), std::cref(which), static_cast<uint32_t>(1000 * p + t + 1),
                              rounds, first, t == 1 || threads == 1);
        }
        for (std::thread &t : pool) t.join();
    };
    std::vector<pid_t> children;
    for (int p = 1; p < processes; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            run_process(p);
            _exit(0);
        }
        children.push_back(pid);
    }
    run_process(0);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    // The table ends: every open session is closed.
    std::vector<velloq_session_record> records;
    pthread_mutex_lock(&a->mutex);
    check_slots(a);
    velloq_sessions_collect_locked(&a->table, &a->sessions, a->index.taken, a->tally.clock, a->ttl, true, &records,
                                   &a->index);
    for (uint32_t i = 0; i < static_cast<uint32_t>(capacity); ++i) ASSERT_EQ(a->index.pin[i], 0u) << i;
    pthread_mutex_unlock(&a->mutex);
    count_records(a, records, which);

    const Tally &t = a->tally;
    EXPECT_EQ(t.twice, 0u);
    EXPECT_EQ(t.strangers, 0u);
    EXPECT_EQ(t.torn, 0u);
    // Every second a session was carried on by is in its stream's counter.
    uint64_t counted = 0;
    for (int i = 0; i <= VELLOQ_STREAMS; ++i) counted += a->sessions.seconds[i];
    EXPECT_EQ(counted, t.listened);
    EXPECT_EQ(t.short_sessions, 0u);
    uint64_t total = 0;
    uint64_t refused = 0;
    uint64_t reused = 0;
    for (int k = 0; k < pool_size; ++k) {
        EXPECT_EQ(t.session_hits[k], t.requests[k] - t.not_entered[k]) << "listener " << k;
        total += t.requests[k];
        refused += t.not_entered[k];
        reused += t.sessions[k];
    }
    EXPECT_EQ(total, static_cast<uint64_t>(processes) * threads * rounds);
    EXPECT_EQ(static_cast<uint64_t>(static_cast<uint32_t>(velloq_table_listenerconnections(a->table))), total);
    // Every refresh without the lock counted its registration once, in the
    // share of whichever CPU its thread ran on.
    velloq_counters whole{};
    velloq_counters_total(a->table.counters, &whole);
    EXPECT_EQ(whole.registrations, t.fast);
    // The run went through what it was drawn for: most requests refreshed
    // without the lock, a full table refused some, listeners came and went.
    EXPECT_GT(t.fast, total / 4);
    // A listener's first request in a new second is among them, once it
    // mostly finds itself still live.
    if (a->ttl > 1) {
        EXPECT_GT(t.fast_new_second, t.new_second / 2);
    }
    std::printf("ttl %d: %llu requests, %llu without the lock; %llu in a new second, %llu of them without the lock\n",
                a->ttl, static_cast<unsigned long long>(total), static_cast<unsigned long long>(t.fast),
                static_cast<unsigned long long>(t.new_second), static_cast<unsigned long long>(t.fast_new_second));
    EXPECT_GT(refused, 0u);
    EXPECT_GT(reused, static_cast<uint64_t>(pool_size));
    munmap(mapping, sizeof(Arena));
}

INSTANTIATE_TEST_SUITE_P(Ttl, RefreshConcurrent, testing::Values(1, 4));

// Refreshes of one listener from many threads, against a writer that holds
// and releases its slot over and over: while the writer holds the slot, no
// refresh may add to it, including one that came in just after a refresh
// which found the slot held and had not yet stepped back out.
TEST(RefreshKnown, HeldSlotTakesNoHitsFromRefreshesAroundTheRelease)
{
    const PatientWriters patient;
    auto table = std::make_unique<velloq_information>();
    auto index = std::make_unique<velloq_index>();
    table->capacity = 64;
    velloq_index_build(table.get(), index.get());
    const Identity id{{10, 0, 0, 9}, 4242};
    const velloq_address client = address_of(id);
    const Name n = name_of(0);
    const apr_time_t now = 1700000000;
    const int32_t ttl = 60;
    const uint16_t stream = velloq_stream_of(table.get(), n.text, n.length, n.hash, now, ttl);
    ASSERT_EQ(velloq_register_in(table.get(), index.get(), client, id.hash, now, ttl, stream), VELLOQ_CLAIMED);
    const int32_t &hits = table->info[0].hits;

    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    const int nreaders = std::max(2, std::min(6, static_cast<int>(std::thread::hardware_concurrency()) - 1));
    for (int t = 0; t < nreaders; ++t) {
        readers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                velloq_refresh_known(table.get(), index.get(), nullptr, client, id.hash, now, ttl, n.text, n.length,
                                     n.hash);
            }
        });
    }
    int broken = 0;
    // A few seconds at most where the readers outnumber the CPUs, and a
    // writer waits for preempted ones.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int round = 0; round < 200000; ++round) {
        if (round % 1024 == 0 && std::chrono::steady_clock::now() > deadline) break;
        velloq_slot_exclude(index.get(), 0);
        const int32_t before = __atomic_load_n(&hits, __ATOMIC_RELAXED);
        for (int spin = 0; spin < 20; ++spin) velloq_cpu_relax();
        if (__atomic_load_n(&hits, __ATOMIC_RELAXED) != before) ++broken;
        velloq_slot_release(index.get(), 0);
    }
    stop = true;
    for (std::thread &t : readers) t.join();
    EXPECT_EQ(broken, 0) << "holds a refresh added to";
    EXPECT_EQ(index->pin[0], 0u);
}

TEST(RefreshKnown, LeavesNewRevivedAndMovingListenersToTheLock)
{
    auto table = std::make_unique<velloq_information>();
    auto index = std::make_unique<velloq_index>();
    auto sessions = std::make_unique<velloq_sessions>();
    table->capacity = 64;
    velloq_index_build(table.get(), index.get());
    const Identity id{{10, 0, 0, 5}, 801};
    const velloq_address client = address_of(id);
    const Name a = name_of(0);
    const Name b = name_of(1);
    const Name none = name_of(nstreams);
    const apr_time_t now = 1700000000;
    const int32_t ttl = 5;
    auto refresh = [&](apr_time_t at, const Name &n) {
        return velloq_refresh_known(table.get(), index.get(), sessions.get(), client, id.hash, at, ttl, n.text,
                                    n.length, n.hash);
    };
    auto locked = [&](apr_time_t at, const Name &n) {
        const uint16_t s = velloq_stream_of(table.get(), n.text, n.length, n.hash, at, ttl, sessions.get());
        return velloq_register_in(table.get(), index.get(), client, id.hash, at, ttl, s, sessions.get());
    };
    const velloq_directory &slot = table->info[0];
    EXPECT_FALSE(refresh(now, a));                 // a new listener
    EXPECT_EQ(locked(now, a), VELLOQ_CLAIMED);
    EXPECT_TRUE(refresh(now, a));                  // the same second, the same stream
    EXPECT_EQ(slot.hits, 2);
    EXPECT_FALSE(refresh(now, b));                 // another stream
    EXPECT_FALSE(refresh(now, none));
    EXPECT_FALSE(refresh(now - 1, a));             // a clock reading older than the slot's
    // A new second: ltime moves, and the session, its stream and the live
    // span take the seconds since the previous request, as under the lock.
    EXPECT_TRUE(refresh(now + 2, a));
    EXPECT_EQ(slot.ltime, now + 2);
    EXPECT_EQ(sessions->slot[0].listened, 2u);
    EXPECT_EQ(sessions->seconds[slot.stream], 2u);
    EXPECT_EQ(index->live_span, 2u);
    EXPECT_FALSE(refresh(now + 2 + ttl + 1, a));   // expired by then: a revival
    EXPECT_TRUE(refresh(now + 2 + ttl, a));        // live to the last second
    EXPECT_EQ(sessions->slot[0].listened, 2u + ttl);
    // The parent closed the session (its time to live passed by its clock):
    // a refresh with an old clock reading goes to the lock, which begins a
    // new session for it.
    std::vector<velloq_session_record> out;
    velloq_sessions_collect_locked(table.get(), sessions.get(), index->taken, now + 20, ttl, false, &out,
                                   index.get());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].hits, 4);
    EXPECT_EQ(out[0].listened, 2u + ttl);
    EXPECT_FALSE(refresh(now + 7, a));
    EXPECT_EQ(locked(now + 7, a), VELLOQ_REFRESHED);
    EXPECT_EQ(sessions->slot[0].open, 1);
    EXPECT_EQ(table->info[0].hits - sessions->slot[0].basehits, 1);
    // A slot held by a writer is left to the lock.
    velloq_slot_exclude(index.get(), 0);
    EXPECT_FALSE(refresh(now + 8, a));
    velloq_slot_release(index.get(), 0);
    EXPECT_TRUE(refresh(now + 8, a));
    EXPECT_EQ(index->pin[0], 0u);
    EXPECT_EQ(velloq_table_listenerconnections(*table), 6);
}

}  // namespace
