// Tables of another size than the default: the registration, the index and
// the pages work the same up to the table's capacity and never past it.
#include "core/status.h"
#include "unit_support.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

Identity nth(int n)
{
    return Identity{{10, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}, 7};
}

struct Sized {
    std::unique_ptr<velloq_information> table = std::make_unique<velloq_information>();
    std::unique_ptr<velloq_index> index = std::make_unique<velloq_index>();
    explicit Sized(int capacity)
    {
        table->capacity = capacity;
        // Whatever lies past the capacity must never be read or written.
        std::memset(&table->info[capacity], 0xa5,
                    sizeof(velloq_directory) * static_cast<size_t>(VELLOQ_SLOTS_MAX - capacity));
        velloq_index_build(table.get(), index.get());
    }
    velloq_registration listen(int n, apr_time_t now, int32_t ttl = 60)
    {
        const Identity who = nth(n);
        return velloq_register_in(table.get(), index.get(), address_of(who), who.hash, now, ttl);
    }
};

struct CapacityRow {
    const char *name;
    int capacity;
};

VELLOQ_PRINT_ROW(CapacityRow)

class Capacity : public testing::TestWithParam<CapacityRow> {};

TEST_P(Capacity, HoldsItsSlotsAndTheScanAgrees)
{
    const int capacity = GetParam().capacity;
    Sized t(capacity);
    auto scanned = std::make_unique<velloq_information>(*t.table);
    for (int n = 0; n < capacity; ++n) {
        ASSERT_EQ(t.listen(n, 1000), VELLOQ_CLAIMED) << n;
        const Identity who = nth(n);
        velloq_register_in(scanned.get(), address_of(who), who.hash, 1000, 60);
    }
    EXPECT_EQ(t.index->taken, capacity);
    // Full: a newcomer is not entered while every slot is live...
    EXPECT_EQ(t.listen(capacity, 1001), VELLOQ_NOT_ENTERED);
    velloq_register_in(scanned.get(), address_of(nth(capacity)), 7, 1001, 60);
    // ...everyone is found again...
    for (int n = 0; n < capacity; n += 7) ASSERT_EQ(t.listen(n, 1002), VELLOQ_REFRESHED) << n;
    for (int n = 0; n < capacity; n += 7) velloq_register_in(scanned.get(), address_of(nth(n)), 7, 1002, 60);
    // ...and once they have expired a newcomer takes the first expired slot.
    EXPECT_EQ(t.listen(capacity + 1, 2000), VELLOQ_REUSED);
    velloq_register_in(scanned.get(), address_of(nth(capacity + 1)), 7, 2000, 60);
    EXPECT_TRUE(same_table(*t.table, *scanned));
    // Nothing past the capacity was touched.
    const auto *past = reinterpret_cast<const unsigned char *>(&t.table->info[capacity]);
    for (size_t i = 0; i < sizeof(velloq_directory) * 4 && capacity < VELLOQ_SLOTS_MAX; ++i) {
        ASSERT_EQ(past[i], 0xa5) << i;
    }
    // The index built anew from the table finds the same.
    auto rebuilt = std::make_unique<velloq_index>();
    velloq_index_build(t.table.get(), rebuilt.get());
    EXPECT_EQ(rebuilt->taken, t.index->taken);
    EXPECT_EQ(rebuilt->live, t.index->live);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Capacity,
                         testing::Values(CapacityRow{"one", 1}, CapacityRow{"not_a_multiple_of_64", 1000},
                                         CapacityRow{"twenty_thousand", 20000},
                                         CapacityRow{"largest", VELLOQ_SLOTS_MAX}),
                         RowName());

TEST(Capacity, BucketsGrowWithTheTable)
{
    EXPECT_EQ(velloq_index_buckets(1), static_cast<uint32_t>(VELLOQ_BUCKETS));
    EXPECT_EQ(velloq_index_buckets(VELLOQ_SLOTS), static_cast<uint32_t>(VELLOQ_BUCKETS));
    EXPECT_EQ(velloq_index_buckets(20000), 65536u);
    EXPECT_EQ(velloq_index_buckets(VELLOQ_SLOTS_MAX), static_cast<uint32_t>(VELLOQ_BUCKETS_MAX));
}

TEST(Capacity, ReportsAndPagesShowTheTablesSize)
{
    Sized t(20000);
    for (int n = 0; n < 150; ++n) t.listen(n, 1000);
    velloq_report report{};
    velloq_aggregate(t.table.get(), t.index.get(), 1000, 60, &report, nullptr);
    EXPECT_NE(velloq_render_json(report, false).find("\"max_listeners\":20000}"), std::string::npos);
    EXPECT_NE(velloq_render_xml(report, false).find("<max_listeners>20000</max_listeners>"), std::string::npos);

    std::vector<velloq_directory> copy(20000);
    velloq_status_snapshot s{};
    s.now = 1000;
    s.ttl = 60;
    velloq_status_copy(t.table.get(), 1000, 60, &s, copy.data());
    EXPECT_EQ(s.nslots, 150);
    EXPECT_NE(velloq_render_metrics(s, false).find("velloq_table_slots 20000\n"), std::string::npos);
    const std::string json = velloq_render_status_json(s);
    EXPECT_NE(json.find("\"slots\":20000"), std::string::npos);
    EXPECT_NE(json.find("\"addresses_total\":150"), std::string::npos);
}

TEST(Listed, TheBusiestLiveOnesInSlotOrder)
{
    // 300 listeners: slot i has i % 150 hits; the even slots are live, the
    // odd ones expired.
    std::vector<velloq_directory> slots(300);
    for (int i = 0; i < 300; ++i) {
        velloq_directory &slot = slots[static_cast<size_t>(i)];
        std::memset(&slot, 0, sizeof slot);
        slot.family = VELLOQ_IPV4;
        slot.ip[3] = static_cast<uint8_t>(i);
        slot.hits = i % 150;
        slot.state = 1;
        slot.ltime = i % 2 == 0 ? 1000 : 100;
    }
    velloq_status_snapshot s{};
    s.now = 1000;
    s.ttl = 60;
    s.slots = slots.data();
    s.nslots = 300;
    int listed[VELLOQ_LISTED];
    const int n = velloq_status_listed(s, listed);
    ASSERT_EQ(n, VELLOQ_LISTED);
    // 150 live slots, with the even hit counts 0 to 148 twice each: the 100
    // busiest have 50 hits or more.
    for (int k = 0; k < n; ++k) {
        EXPECT_EQ(listed[k] % 2, 0) << listed[k];
        EXPECT_GE(slots[static_cast<size_t>(listed[k])].hits, 50) << listed[k];
        if (k > 0) {
            EXPECT_LT(listed[k - 1], listed[k]);
        }
    }
    // A small table lists every slot.
    s.nslots = 40;
    EXPECT_EQ(velloq_status_listed(s, listed), 40);
    EXPECT_EQ(listed[39], 39);
}

}  // namespace
