// The identity index against the plain scan it stands in front of: long
// random runs of registrations and reports over one table kept by the scan
// and one kept through the index must give the same answers and the same
// bytes after every step. The runs are drawn so that tables fill, slots
// expire and are reused, zero identities come by, identities share an
// address or a user-agent hash, IPv6 listeners (the unspecified address "::"
// and ones with the very bytes of an IPv4 identity among them) mix with IPv4
// ones, listeners change streams, and the clock now and then goes back.
#include "core/core.h"
#include "unit_support.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct DrawnRun {
    const char *name;
    uint32_t seed;
    int steps;
    int identities;      // size of the pool the registrations draw from
    int32_t ttl;
    int report_every;    // a report pass about once in this many steps
    int clock_back_every;  // the clock goes back about once in this many steps (0: never)
    int popular;         // percent of registrations drawn from the first eighth of the pool
};

VELLOQ_PRINT_ROW(DrawnRun)

// Distinct identities, some of them sharing an address (another user agent)
// or a hash (another address), a few with the zero IPv4 address, and about
// a third IPv6.
std::vector<Identity> pool(std::mt19937 &rng, int n)
{
    std::vector<Identity> out;
    for (int i = 0; i < n; ++i) {
        Identity who{{10, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i & 0xff), 1},
                     static_cast<int32_t>(rng() % 50)};
        switch (rng() % 16) {
        case 0:
            std::memset(who.ip, 0, sizeof who.ip);  // the address text 0.0.0.0 or none at all
            break;
        case 1:
            if (!out.empty()) std::memcpy(who.ip, out.back().ip, sizeof who.ip), who.hash = out.back().hash + 1;
            break;
        case 2:
            if (!out.empty()) who.hash = out.back().hash;
            break;
        case 3:
            std::memset(who.ip, 0, sizeof who.ip);  // "::", which is counted
            who.family = VELLOQ_IPV6;
            break;
        case 4:
            if (!out.empty()) std::memcpy(who.ip, out.back().ip, sizeof who.ip), who.hash = out.back().hash;
            who.family = out.empty() || out.back().family == VELLOQ_IPV4 ? VELLOQ_IPV6 : VELLOQ_IPV4;
            if (who.family == VELLOQ_IPV4) std::memset(who.ip + 4, 0, sizeof who.ip - 4);
            break;
        case 5:
        case 6:
        case 7:
        case 8: {
            const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                    static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i & 0xff)};
            std::memcpy(who.ip, v6, sizeof v6);
            who.family = VELLOQ_IPV6;
            break;
        }
        default:
            break;
        }
        out.push_back(who);
    }
    return out;
}

bool same_report(const velloq_report &a, const velloq_report &b)
{
    return a.connections == b.connections && a.stats == b.stats && a.listenerconnections == b.listenerconnections &&
           a.listeners == b.listeners && a.maxlisteners == b.maxlisteners && a.average == b.average &&
           a.atotal == b.atotal && a.raverage == b.raverage && a.rtotal == b.rtotal && a.nslots == b.nslots &&
           std::memcmp(a.slots, b.slots, sizeof(velloq_directory) * static_cast<size_t>(a.nslots)) == 0;
}

class IndexAgainstScan : public testing::TestWithParam<DrawnRun> {};

TEST_P(IndexAgainstScan, SameAnswersSameBytes)
{
    const DrawnRun &run = GetParam();
    std::mt19937 rng(run.seed);
    const std::vector<Identity> who = pool(rng, run.identities);

    auto scanned = std::make_unique<velloq_information>();
    auto indexed = std::make_unique<velloq_information>();
    auto index = std::make_unique<velloq_index>();   // zero: the index of a reset table
    auto rebuilt = std::make_unique<velloq_index>();
    std::vector<velloq_directory> copy_a(VELLOQ_SLOTS), copy_b(VELLOQ_SLOTS);

    apr_time_t now = 1700000000;
    int outcomes[5] = {0, 0, 0, 0, 0};
    for (int step = 0; step < run.steps; ++step) {
        // Mostly the same second or the next few; now and then a long pause.
        now += rng() % 8 == 0 ? static_cast<apr_time_t>(rng() % std::min(3 * run.ttl + 3, 200)) : rng() % 2;
        if (run.clock_back_every != 0 && rng() % run.clock_back_every == 0) {
            now -= static_cast<apr_time_t>(rng() % (2 * run.ttl + 2));
        }
        if (rng() % run.report_every == 0) {
            velloq_report a{}, b{};
            velloq_aggregate(scanned.get(), now, run.ttl, &a, copy_a.data());
            velloq_aggregate(indexed.get(), index.get(), now, run.ttl, &b, copy_b.data());
            ASSERT_TRUE(same_report(a, b)) << "report at step " << step;
        } else {
            // A skewed draw: a few identities come back often, most rarely.
            const size_t n = who.size();
            // The popular ones come first, so they hold the first slots.
            const size_t popular = n / 8 + 1;
            const Identity &id = static_cast<size_t>(step) < popular ? who[step]
                                 : static_cast<int>(rng() % 100) < run.popular ? who[rng() % popular]
                                                                                : who[rng() % n];
            // A listener's stream is that of its latest request; now and then
            // one beyond the names the table keeps.
            const uint16_t stream = rng() % 16 == 0 ? VELLOQ_STREAM_OTHER : static_cast<uint16_t>(rng() % VELLOQ_STREAMS);
            const velloq_registration expected =
                velloq_register_in(scanned.get(), address_of(id), id.hash, now, run.ttl, stream);
            const velloq_registration got =
                velloq_register_in(indexed.get(), index.get(), address_of(id), id.hash, now, run.ttl, stream);
            ASSERT_EQ(got, expected) << "registration at step " << step;
            ++outcomes[expected];
        }
        ASSERT_TRUE(same_table(*scanned, *indexed))
            << "tables differ after step " << step;

        // An index derived afresh from the table (as after a lock owner died)
        // must agree with the one kept step by step on what comes next.
        if (step % 997 == 0) {
            velloq_index_build(indexed.get(), rebuilt.get());
            ASSERT_EQ(index->taken, rebuilt->taken);
            auto probe_a = std::make_unique<velloq_information>(*indexed);
            auto probe_b = std::make_unique<velloq_information>(*indexed);
            auto kept = std::make_unique<velloq_index>(*index);
            const Identity &id = who[rng() % who.size()];
            ASSERT_EQ(velloq_register_in(probe_a.get(), kept.get(), address_of(id), id.hash, now + 1, run.ttl),
                      velloq_register_in(probe_b.get(), rebuilt.get(), address_of(id), id.hash, now + 1, run.ttl));
            ASSERT_TRUE(same_table(*probe_a, *probe_b));
        }
    }
    // The run went through every outcome it was drawn for.
    EXPECT_GT(outcomes[VELLOQ_CLAIMED], 0);
    EXPECT_GT(outcomes[VELLOQ_REFRESHED], 0);
    if (run.identities > VELLOQ_SLOTS) {
        EXPECT_GT(outcomes[VELLOQ_REUSED], 0);
        EXPECT_GT(outcomes[VELLOQ_NOT_ENTERED], 0);
    }
}

const DrawnRun runs[] = {
    {"few_listeners_long_ttl", 1, 40000, 120, 600, 500, 0, 50},
    {"table_fills_short_ttl", 2, 80000, 900, 6, 300, 0, 50},
    {"table_overfull_no_expiry", 3, 40000, 2000, 100000, 200, 0, 50},
    {"table_overfull_churn", 4, 100000, 1500, 3, 50, 0, 50},
    // The first slots stay live, so the slots to reuse lie far down the table.
    {"early_slots_stay_live", 8, 80000, 1200, 3000, 400, 0, 93},
    {"zero_ttl", 5, 40000, 700, 0, 100, 0, 50},
    {"clock_goes_back", 6, 60000, 800, 5, 100, 40, 50},
    {"many_reports", 7, 30000, 600, 4, 3, 0, 50},
};

INSTANTIATE_TEST_SUITE_P(Index, IndexAgainstScan, testing::ValuesIn(runs), RowName());

TEST(IndexBuild, ZeroIndexIsTheIndexOfAResetTable)
{
    // What the table's size uses of the index reads as a zero-filled one:
    // nothing taken, nothing live, the default buckets.
    auto table = std::make_unique<velloq_information>();
    auto built = std::make_unique<velloq_index>();
    std::memset(built.get(), 0xa5, sizeof *built);
    velloq_index_build(table.get(), built.get());
    EXPECT_EQ(built->taken, 0);
    EXPECT_EQ(built->live, 0);
    EXPECT_EQ(built->live_span, 0u);
    EXPECT_EQ(built->swept_end, 0);
    EXPECT_EQ(built->mask, static_cast<uint32_t>(VELLOQ_BUCKETS - 1));
    for (int i = 0; i < VELLOQ_BUCKETS; ++i) ASSERT_EQ(built->bucket[i], 0u) << i;
    for (int i = 0; i < VELLOQ_SLOTS; ++i) {
        ASSERT_EQ(built->chain[i], 0u) << i;
    }
    for (int w = 0; w < VELLOQ_SLOTS / 64; ++w) ASSERT_EQ(built->expired[w], 0u) << w;
}

}  // namespace
