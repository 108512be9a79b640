// The registration, with the reuse of expired slots in a full table, and the
// aggregation pass of the reports, over a plain in-memory table.
#include "core/core.h"
#include "unit_support.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

using Table = velloq_information;

std::unique_ptr<Table> fresh_table()
{
    return std::make_unique<Table>();  // value-initialised: all zero, as after a reset
}

const Identity A = {{10, 0, 0, 5}, 801};
const Identity B = {{192, 168, 1, 20}, 915};
const Identity C = {{10, 0, 0, 5}, 900};   // same address as A, another user agent
const Identity D = {{10, 0, 0, 6}, 801};   // same hash as A, another address
const Identity ZERO = {{0, 0, 0, 0}, 77};  // the address text 0.0.0.0

// A distinct identity per index, none equal to A, B, C, D or ZERO.
Identity other(int i)
{
    return Identity{{172, 16, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i & 0xff)}, 5000 + i};
}

// Every slot taken by a distinct live identity, registered at ltime.
void fill(Table &t, apr_time_t ltime)
{
    // put takes ctime, ltime, hits and state in this order, so fill(t, 990) gives each slot ctime
    // 980, ltime 990, one hit and state 1. Tests then overwrite single slots to place an expired
    // one or a match.
    for (int i = 0; i < VELLOQ_SLOTS; ++i) put(t, i, other(i), ltime - 10, ltime, 1, 1);
}

// Compares field by field, so padding bytes play no part. A field added to velloq_directory is
// compared only once it is listed here.
bool same_slot(const velloq_directory &a, const velloq_directory &b)
{
    return std::memcmp(a.ip, b.ip, VELLOQ_IP_BYTES) == 0 && a.family == b.family && a.ctime == b.ctime && a.ltime == b.ltime && a.hash == b.hash &&
           a.hits == b.hits && a.state == b.state;
}

std::string describe(const velloq_directory &s)
{
    char identity[VELLOQ_IDENTITY_TEXT];
    velloq_identity_text(identity, s.family, s.ip, s.hash);
    return std::string(identity) + " family " + std::to_string(s.family) + " ctime " + std::to_string(s.ctime) +
           " ltime " + std::to_string(s.ltime) + " hits " + std::to_string(s.hits) + " state " +
           std::to_string(s.state);
}

void expect_slot(const Table &t, int i, const Identity &who, apr_time_t ctime, apr_time_t ltime, int32_t hits,
                 int32_t state)
{
    const velloq_directory &s = t.info[i];
    SCOPED_TRACE("slot " + std::to_string(i) + ": " + describe(s));
    EXPECT_EQ(std::memcmp(s.ip, who.ip, VELLOQ_IP_BYTES), 0);
    // An identity whose address is not counted, such as ZERO, is expected with family 0 in its
    // slot, whatever family it came with. Any other identity must keep its own.
    EXPECT_EQ(s.family, velloq_address_counted(address_of(who)) ? who.family : 0);
    EXPECT_EQ(s.hash, who.hash);
    EXPECT_EQ(s.ctime, ctime);
    EXPECT_EQ(s.ltime, ltime);
    EXPECT_EQ(s.hits, hits);
    EXPECT_EQ(s.state, state);
}

// Adds in unsigned arithmetic because signed overflow is undefined in C++. INT32_MAX becomes
// INT32_MIN and -1 becomes 0, which the rows with wrapping counters depend on.
int32_t plus_one(int32_t counter)
{
    return static_cast<int32_t>(static_cast<uint32_t>(counter) + 1u);
}

// ---- velloq_register_in ----------------------------------------------------

struct RegisterRow {
    const char *name;
    // Fills the zeroed table before the call. It may be null, as may verify, and the test checks
    // for that because calling an empty std::function throws.
    std::function<void(Table &)> setup;
    Identity who;
    apr_time_t now;
    int32_t ttl;
    velloq_registration outcome;
    // The test does not compare these slots at all, so a row that lists one should check it in
    // verify.
    std::set<int> changed;  // slots that may differ afterwards; every other slot stays as it was
    std::function<void(const Table &before, const Table &after)> verify;
};

VELLOQ_PRINT_ROW(RegisterRow)

class RegisterIn : public testing::TestWithParam<RegisterRow> {};

TEST_P(RegisterIn, Scenario)
{
    const RegisterRow &row = GetParam();
    auto table = fresh_table();
    if (row.setup) row.setup(*table);
    // Taken after the setup and before the call, this copy serves both as the reference for
    // unchanged slots and as the starting table for the run with the index.
    auto before = std::make_unique<Table>(*table);

    // First the overload without an index, a plain scan over the slots. Its result is what the run
    // with the index is measured against further down.
    EXPECT_EQ(velloq_register_in(table.get(), address_of(row.who), row.who.hash, row.now, row.ttl), row.outcome);

    // Both registration counters grow in every outcome; the report counters do not move.
    EXPECT_EQ(table->listenerconnections, plus_one(before->listenerconnections));
    EXPECT_EQ(table->connections, plus_one(before->connections));
    EXPECT_EQ(table->stats, before->stats);
    EXPECT_EQ(table->listeners, before->listeners);
    EXPECT_EQ(table->maxlisteners, before->maxlisteners);
    for (int i = 0; i < VELLOQ_SLOTS; ++i) {
        if (row.changed.count(i) != 0) continue;
        EXPECT_TRUE(same_slot(table->info[i], before->info[i]))
            << "slot " << i << " changed: " << describe(before->info[i]) << " -> " << describe(table->info[i]);
    }
    if (row.verify) row.verify(*before, *table);

    // The index, built from the same starting table, gives the same outcome
    // and leaves the same bytes.
    auto indexed = std::make_unique<Table>(*before);
    auto index = std::make_unique<velloq_index>();
    // The index must describe the table it is used with, so it is built from the fresh copy and
    // not from the table that the first call has already changed.
    velloq_index_build(indexed.get(), index.get());
    EXPECT_EQ(velloq_register_in(indexed.get(), index.get(), address_of(row.who), row.who.hash, row.now, row.ttl),
              row.outcome);
    EXPECT_TRUE(same_table(*indexed, *table)) << "the index left another table";
}

// A slot is live while ltime + ttl is not less than now. With now 1000 and ttl 60, an ltime of 940
// is the last live one and 939 the first expired. Several rows sit exactly on this edge.
const RegisterRow register_rows[] = {
    {"claim_on_empty_table", nullptr, A, 1000, 60, VELLOQ_CLAIMED, {0},
     [](const Table &, const Table &t) {
         expect_slot(t, 0, A, 1000, 1000, 1, 1);
         EXPECT_EQ(t.listenerconnections, 1);
         EXPECT_EQ(t.connections, 1);
         EXPECT_TRUE(velloq_slot_free(t.info[1]));
     }},
    {"refresh_in_same_second", [](Table &t) { put(t, 0, A, 1000, 1000, 1, 1); }, A, 1000, 60, VELLOQ_REFRESHED, {0},
     [](const Table &, const Table &t) { expect_slot(t, 0, A, 1000, 1000, 2, 1); }},
    {"refresh_later_keeps_ctime", [](Table &t) { put(t, 0, A, 900, 950, 5, 1); }, A, 1000, 60, VELLOQ_REFRESHED, {0},
     [](const Table &, const Table &t) { expect_slot(t, 0, A, 900, 1000, 6, 1); }},
    {"revive_expired_own_slot", [](Table &t) { put(t, 0, A, 100, 200, 3, 0); }, A, 1000, 60, VELLOQ_REVIVED, {0},
     [](const Table &, const Table &t) { expect_slot(t, 0, A, 100, 1000, 4, 1); }},
    {"refresh_own_slot_past_ttl_not_yet_marked", [](Table &t) { put(t, 0, A, 100, 200, 3, 1); }, A, 1000, 60,
     VELLOQ_REVIVED, {0}, [](const Table &, const Table &t) { expect_slot(t, 0, A, 100, 1000, 4, 1); }},
    {"refresh_own_slot_at_ttl_edge_stays_live", [](Table &t) { put(t, 0, A, 100, 940, 3, 1); }, A, 1000, 60,
     VELLOQ_REFRESHED, {0}, [](const Table &, const Table &t) { expect_slot(t, 0, A, 100, 1000, 4, 1); }},
    {"refresh_behind_other_slots", [](Table &t) {
         // B differs from A in address and hash, while C has A's address and only another hash.
         // The scan must pass both and match on the whole identity in slot 2, where the hits go
         // from 7 to 8.
         put(t, 0, B, 900, 990, 2, 1);
         put(t, 1, C, 900, 990, 2, 1);
         put(t, 2, A, 800, 990, 7, 1);
     },
     A, 1000, 60, VELLOQ_REFRESHED, {2}, [](const Table &, const Table &t) { expect_slot(t, 2, A, 800, 1000, 8, 1); }},
    {"other_at_equality_stays_live", [](Table &t) { put(t, 0, B, 900, 940, 2, 1); }, A, 1000, 60, VELLOQ_CLAIMED, {1},
     [](const Table &, const Table &t) {
         // 940 + 60 equals 1000 and does not fall short of it, so B keeps state 1 and slot 0 is
         // left as it was.
         expect_slot(t, 0, B, 900, 940, 2, 1);
         expect_slot(t, 1, A, 1000, 1000, 1, 1);
     }},
    {"other_one_second_past_expires", [](Table &t) { put(t, 0, B, 900, 939, 2, 1); }, A, 1000, 60, VELLOQ_CLAIMED,
     {0, 1},
     [](const Table &, const Table &t) {
         // 939 + 60 is 999, so the passing scan sets B's state to 0. Only the state changes, and A
         // goes to the free slot 1 instead of taking B's place.
         expect_slot(t, 0, B, 900, 939, 2, 0);
         expect_slot(t, 1, A, 1000, 1000, 1, 1);
     }},
    {"other_already_expired_untouched", [](Table &t) { put(t, 0, B, 100, 200, 2, 0); }, A, 1000, 60, VELLOQ_CLAIMED,
     {1}, [](const Table &, const Table &t) { expect_slot(t, 1, A, 1000, 1000, 1, 1); }},
    {"negative_ttl_expires_a_fresh_other", [](Table &t) { put(t, 0, B, 1000, 1000, 1, 1); }, A, 1000, -1,
     VELLOQ_CLAIMED, {0, 1}, [](const Table &, const Table &t) { expect_slot(t, 0, B, 1000, 1000, 1, 0); }},
    {"ttl_int32_max_keeps_old_other_live", [](Table &t) { put(t, 0, B, 1, 1, 1, 1); }, A, 2000000000, INT32_MAX,
     VELLOQ_CLAIMED, {1}, nullptr},
    {"scan_stops_at_refreshed_slot", [](Table &t) {
         put(t, 0, B, 100, 200, 2, 1);         // expired, before the match: marked
         put(t, 1, A, 100, 990, 4, 1);         // the match
         put(t, 2, other(2), 100, 200, 2, 1);  // expired, behind the match: not aged
     },
     A, 1000, 60, VELLOQ_REFRESHED, {0, 1},
     [](const Table &, const Table &t) {
         // Slots 0 and 2 are equally old, yet only slot 0 is marked, because the scan ends at its
         // match. State 1 therefore does not prove that a slot is live: its ltime has to be looked
         // at too.
         EXPECT_EQ(t.info[0].state, 0);
         expect_slot(t, 1, A, 100, 1000, 5, 1);
         EXPECT_EQ(t.info[2].state, 1);
     }},
    {"scan_stops_at_claimed_slot", [](Table &t) {
         put(t, 1, B, 100, 200, 2, 1);  // behind the first free slot: never visited
     },
     A, 1000, 60, VELLOQ_CLAIMED, {0},
     [](const Table &, const Table &t) {
         expect_slot(t, 0, A, 1000, 1000, 1, 1);
         EXPECT_EQ(t.info[1].state, 1);
     }},
    {"two_agents_behind_one_address", [](Table &t) { put(t, 0, A, 900, 990, 3, 1); }, C, 1000, 60, VELLOQ_CLAIMED,
     {1}, [](const Table &, const Table &t) { expect_slot(t, 1, C, 1000, 1000, 1, 1); }},
    {"same_hash_other_address", [](Table &t) { put(t, 0, A, 900, 990, 3, 1); }, D, 1000, 60, VELLOQ_CLAIMED, {1},
     [](const Table &, const Table &t) { expect_slot(t, 1, D, 1000, 1000, 1, 1); }},
    {"zero_identity_is_written_but_reads_free", nullptr, ZERO, 1000, 60, VELLOQ_CLAIMED, {0},
     [](const Table &, const Table &t) {
         // The registration reports a claim and writes the slot, but what it writes still reads as
         // free. That is why the next two rows can claim slot 0 again, even for the same identity.
         expect_slot(t, 0, ZERO, 1000, 1000, 1, 1);
         EXPECT_TRUE(velloq_slot_free(t.info[0]));
     }},
    {"next_registration_claims_over_zero_identity", [](Table &t) { put(t, 0, ZERO, 900, 900, 1, 1); }, A, 1000, 60,
     VELLOQ_CLAIMED, {0}, [](const Table &, const Table &t) { expect_slot(t, 0, A, 1000, 1000, 1, 1); }},
    {"zero_identity_is_never_found_again", [](Table &t) { put(t, 0, ZERO, 900, 900, 1, 1); }, ZERO, 1000, 60,
     VELLOQ_CLAIMED, {0}, [](const Table &, const Table &t) { expect_slot(t, 0, ZERO, 1000, 1000, 1, 1); }},
    {"full_table_of_live_listeners_refuses", [](Table &t) { fill(t, 990); }, A, 1000, 60, VELLOQ_NOT_ENTERED, {},
     nullptr},
    {"full_table_at_equality_still_refuses", [](Table &t) {
         fill(t, 990);
         put(t, 5, other(5), 900, 940, 1, 1);  // 940 + 60 == 1000: live
     },
     A, 1000, 60, VELLOQ_NOT_ENTERED, {}, nullptr},
    {"full_table_still_refreshes_its_own", [](Table &t) {
         fill(t, 990);
         // The match is in the last slot, so the scan has to pass 511 live listeners before it
         // finds it. A table without room must not keep a known listener from being refreshed.
         put(t, 511, A, 500, 990, 9, 1);
     },
     A, 1000, 60, VELLOQ_REFRESHED, {511},
     [](const Table &, const Table &t) { expect_slot(t, 511, A, 500, 1000, 10, 1); }},
    // A full table gives its first expired slot to a new identity.
    {"full_table_reuses_slot_with_state_0", [](Table &t) {
         fill(t, 990);
         // Slot 7 is the only one out of use. Its 33 hits and its ctime of 100 must not pass to
         // the new listener, who starts with one hit and ctime 1000.
         put(t, 7, other(7), 100, 200, 33, 0);
     },
     A, 1000, 60, VELLOQ_REUSED, {7}, [](const Table &, const Table &t) { expect_slot(t, 7, A, 1000, 1000, 1, 1); }},
    {"full_table_reuses_slot_marked_by_this_scan", [](Table &t) {
         fill(t, 990);
         // The state is still 1 here, but 200 + 60 is below 1000. The scan marks the slot and the
         // same call may then give it away, so no earlier report is needed to free it.
         put(t, 20, other(20), 100, 200, 33, 1);
     },
     A, 1000, 60, VELLOQ_REUSED, {20}, [](const Table &, const Table &t) { expect_slot(t, 20, A, 1000, 1000, 1, 1); }},
    {"full_table_reuses_first_expired_marked_first", [](Table &t) {
         fill(t, 990);
         put(t, 1, other(1), 100, 200, 2, 1);  // marked 0 by this scan: first
         // An ltime of 990 would be live by the clock, but state 0 alone makes the slot a
         // candidate. Slot 1 still wins because it comes first, and slot 3 stays untouched.
         put(t, 3, other(3), 100, 990, 2, 0);  // state already 0
     },
     A, 1000, 60, VELLOQ_REUSED, {1}, [](const Table &, const Table &t) {
         expect_slot(t, 1, A, 1000, 1000, 1, 1);
         expect_slot(t, 3, other(3), 100, 990, 2, 0);
     }},
    {"full_table_reuses_first_expired_state_0_first", [](Table &t) {
         fill(t, 990);
         put(t, 2, other(2), 100, 200, 2, 0);  // state already 0: first
         // The scan goes on after it has found a candidate in slot 2, since A's own slot could
         // still lie further back. That is why slot 9 gets its mark as well.
         put(t, 9, other(9), 100, 200, 2, 1);  // marked 0 by the scan, kept
     },
     A, 1000, 60, VELLOQ_REUSED, {2, 9}, [](const Table &, const Table &t) {
         expect_slot(t, 2, A, 1000, 1000, 1, 1);
         expect_slot(t, 9, other(9), 100, 200, 2, 0);
     }},
    {"full_table_all_expired_reuses_slot_0_marks_all", [](Table &t) { fill(t, 200); }, A, 1000, 60, VELLOQ_REUSED,
     [] {
         // The lambda is called on the spot and builds the set of all slot numbers: slot 0 gets a
         // new owner and the other 511 lose their state.
         std::set<int> all;
         for (int i = 0; i < VELLOQ_SLOTS; ++i) all.insert(i);
         return all;
     }(),
     [](const Table &before, const Table &t) {
         expect_slot(t, 0, A, 1000, 1000, 1, 1);
         // Behind the reused slot only the state may change. The old identities, times and hits
         // stay, so a returning listener can still be revived in its own slot.
         for (int i = 1; i < VELLOQ_SLOTS; ++i) {
             SCOPED_TRACE(i);
             EXPECT_EQ(t.info[i].state, 0);
             EXPECT_EQ(t.info[i].hash, before.info[i].hash);
             EXPECT_EQ(t.info[i].ltime, before.info[i].ltime);
             EXPECT_EQ(t.info[i].hits, before.info[i].hits);
         }
     }},
    {"full_table_match_beats_reuse", [](Table &t) {
         // Slot 3 could be reused, but A already lives in slot 400. If the scan took the first
         // expired slot it met, A would hold two slots and its history would be split.
         fill(t, 990);
         put(t, 3, other(3), 100, 200, 2, 1);  // expired before the match: marked, not taken
         put(t, 400, A, 50, 100, 6, 0);        // the identity's own expired slot
     },
     A, 1000, 60, VELLOQ_REVIVED, {3, 400}, [](const Table &, const Table &t) {
         expect_slot(t, 3, other(3), 100, 200, 2, 0);
         // The own slot had state 0, so the outcome is a revival: ctime 50 is kept, ltime moves to
         // 1000 and the hits go from 6 to 7.
         expect_slot(t, 400, A, 50, 1000, 7, 1);
     }},
    // A 0.0.0.0 identity reads as free: given an expired slot in the middle of a
    // full table it would punch a hole in the run of taken slots, hiding every
    // slot behind it from the reports and letting an identity that lives behind
    // it be entered a second time. It is not entered; the scan's marks stand.
    {"full_table_zero_identity_not_entered", [](Table &t) {
         fill(t, 990);
         put(t, 5, other(5), 100, 200, 3, 1);  // marked 0 by the scan, kept
         put(t, 6, other(6), 100, 200, 3, 0);
     },
     ZERO, 1000, 60, VELLOQ_NOT_ENTERED, {5}, [](const Table &, const Table &t) {
         // Slot 5 has changed only in its state, and slot 6, which was expired from the start, is
         // as it was. Both were candidates and neither was given to ZERO.
         expect_slot(t, 5, other(5), 100, 200, 3, 0);
         for (int i = 0; i < VELLOQ_SLOTS; ++i) EXPECT_FALSE(velloq_slot_free(t.info[i])) << "slot " << i << " reads free";
     }},
    {"free_slot_left_no_reuse", [](Table &t) {
         // Slots 0 to 9 are taken, so slot 10 is the first free one. Reuse is only for a table
         // without any free slot, and the two expired slots in front of it must keep their owners.
         for (int i = 0; i < 10; ++i) put(t, i, other(i), 900, 990, 1, 1);
         put(t, 2, other(2), 100, 200, 5, 0);  // expired long ago: stays as it is
         put(t, 4, other(4), 100, 200, 5, 1);  // marked 0 by the scan, kept
     },
     A, 1000, 60, VELLOQ_CLAIMED, {4, 10}, [](const Table &, const Table &t) {
         expect_slot(t, 2, other(2), 100, 200, 5, 0);
         expect_slot(t, 4, other(4), 100, 200, 5, 0);
         expect_slot(t, 10, A, 1000, 1000, 1, 1);
     }},
    {"free_last_slot_no_reuse", [](Table &t) {
         // One free slot at the very end is enough to rule out reuse, even with 511 expired slots
         // before it. They have state 0 already, so the scan changes none of them.
         for (int i = 0; i < VELLOQ_SLOTS - 1; ++i) put(t, i, other(i), 100, 200, 1, 0);
     },
     A, 1000, 60, VELLOQ_CLAIMED, {511},
     [](const Table &, const Table &t) { expect_slot(t, 511, A, 1000, 1000, 1, 1); }},
    {"counters_wrap", [](Table &t) {
         // The two counters start at different edges: one goes from INT32_MAX to INT32_MIN, the
         // other from -1 to 0.
         t.listenerconnections = INT32_MAX;
         t.connections = -1;
     },
     A, 1000, 60, VELLOQ_CLAIMED, {0}, [](const Table &, const Table &t) {
         EXPECT_EQ(t.listenerconnections, INT32_MIN);
         EXPECT_EQ(t.connections, 0);
     }},
};

INSTANTIATE_TEST_SUITE_P(Rows, RegisterIn, testing::ValuesIn(register_rows), RowName());

// The run of taken slots stays unbroken after a 0.0.0.0 identity meets a full
// table with expired slots: reports still see all 512 and an identity is
// still found in its own slot.
TEST(RegisterSequence, ZeroIdentityOnAFullTableLeavesNoHole)
{
    auto t = fresh_table();
    fill(*t, 990);
    // This expired slot is what ZERO could have been given. A sits behind it in slot 300, where a
    // hole at slot 5 would cut it off.
    put(*t, 5, other(5), 100, 200, 3, 0);
    put(*t, 300, A, 900, 990, 4, 1);
    EXPECT_EQ(velloq_register_in(t.get(), address_of(ZERO), ZERO.hash, 1000, 60), VELLOQ_NOT_ENTERED);
    velloq_report out{};
    velloq_aggregate(t.get(), 1000, 60, &out, nullptr);
    // With a hole at slot 5 the pass would end there and report 5 slots. The 511 listeners counted
    // next are all but the expired one in slot 5.
    EXPECT_EQ(out.nslots, 512);
    EXPECT_EQ(out.listeners, 511);
    // A is refreshed in slot 300 although slot 5 is expired and lies before it, so the match is
    // still reached.
    EXPECT_EQ(velloq_register_in(t.get(), address_of(A), A.hash, 1001, 60), VELLOQ_REFRESHED);
    expect_slot(*t, 300, A, 900, 1001, 5, 1);
    expect_slot(*t, 5, other(5), 100, 200, 3, 0);
}

// IPv6 identities are whole: "::" and "::1" take slots like any address (the
// old all-zero marker would have swallowed "::"), an IPv6 address with the
// bytes of an IPv4 one is another listener, and IPv4 0.0.0.0 still reads free.
const Identity V6_ANY = {{}, 77, VELLOQ_IPV6};
// Hashes are shared on purpose: 77 with ZERO, and 801 with A for the ones below. Only the address
// bytes, or the family alone in the case of V6_LIKE_A, can keep these identities apart.
const Identity V6_LOOPBACK = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 77, VELLOQ_IPV6};
const Identity V6_LIKE_A = {{10, 0, 0, 5}, 801, VELLOQ_IPV6};  // a00:5:: with A's bytes and hash
const Identity V6_DOC_1 = {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 801, VELLOQ_IPV6};
const Identity V6_DOC_2 = {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 801, VELLOQ_IPV6};

TEST(RegisterSequence, IPv6IdentitiesTakeSlotsOfTheirOwn)
{
    auto t = fresh_table();
    // The order matters, because each claim takes the first free slot. Entry i of this array must
    // therefore end up in slot i, which the loop with expect_slot relies on.
    const Identity order[] = {V6_ANY, V6_LOOPBACK, A, V6_LIKE_A, V6_DOC_1, V6_DOC_2};
    apr_time_t now = 1000;
    for (const Identity &who : order) {
        EXPECT_EQ(velloq_register_in(t.get(), address_of(who), who.hash, now, 60), VELLOQ_CLAIMED);
    }
    // ZERO comes after the six others and is written to slot 6. As that slot still reads free, the
    // report below ends there with 6 slots.
    EXPECT_EQ(velloq_register_in(t.get(), address_of(ZERO), ZERO.hash, now, 60), VELLOQ_CLAIMED);
    EXPECT_TRUE(velloq_slot_free(t->info[6])) << "0.0.0.0 took a slot";
    for (const Identity &who : order) {
        EXPECT_EQ(velloq_register_in(t.get(), address_of(who), who.hash, now + 1, 60), VELLOQ_REFRESHED);
    }
    for (int i = 0; i < 6; ++i) expect_slot(*t, i, order[i], now, now + 1, 2, 1);
    velloq_report out{};
    std::vector<velloq_directory> copy(VELLOQ_SLOTS);
    velloq_aggregate(t.get(), now + 1, 60, &out, copy.data());
    EXPECT_EQ(out.nslots, 6);
    EXPECT_EQ(out.listeners, 6);
    // Six claims, one registration of ZERO and six refreshes make 13. A registration counts even
    // when its identity cannot be found again.
    EXPECT_EQ(t->listenerconnections, 13);
}

// A full table of expired listeners hands its first expired slot to "::"
// (which is counted), not to 0.0.0.0 (which is not).
TEST(RegisterSequence, FullTableReusesForIPv6Unspecified)
{
    auto t = fresh_table();
    // 900 + 60 is 960, so at 1000 every slot has run out and slot 0 is the first to be reused.
    fill(*t, 900);
    // The refusal changes no owner, so slot 0 is still there for "::" in the next call, which has
    // the same hash 77 but is a counted address.
    EXPECT_EQ(velloq_register_in(t.get(), address_of(ZERO), ZERO.hash, 1000, 60), VELLOQ_NOT_ENTERED);
    EXPECT_EQ(velloq_register_in(t.get(), address_of(V6_ANY), V6_ANY.hash, 1000, 60), VELLOQ_REUSED);
    expect_slot(*t, 0, V6_ANY, 1000, 1000, 1, 1);
    EXPECT_EQ(velloq_register_in(t.get(), address_of(V6_ANY), V6_ANY.hash, 1001, 60), VELLOQ_REFRESHED);
    expect_slot(*t, 0, V6_ANY, 1000, 1001, 2, 1);
}

TEST(RegisterSequence, SameIdentityFromTwoClientsSharesOneSlot)
{
    // A arrives three times and C once. A's requests add up to 3 hits in slot 0, with the ctime of
    // the first and the ltime of the last, while C gets slot 1 for its other hash.
    auto t = fresh_table();
    EXPECT_EQ(velloq_register_in(t.get(), address_of(A), A.hash, 1000, 60), VELLOQ_CLAIMED);
    EXPECT_EQ(velloq_register_in(t.get(), address_of(A), A.hash, 1001, 60), VELLOQ_REFRESHED);
    EXPECT_EQ(velloq_register_in(t.get(), address_of(C), C.hash, 1001, 60), VELLOQ_CLAIMED);
    EXPECT_EQ(velloq_register_in(t.get(), address_of(A), A.hash, 1002, 60), VELLOQ_REFRESHED);
    expect_slot(*t, 0, A, 1000, 1002, 3, 1);
    expect_slot(*t, 1, C, 1001, 1001, 1, 1);
    EXPECT_TRUE(velloq_slot_free(t->info[2]));
    EXPECT_EQ(t->listenerconnections, 4);
    EXPECT_EQ(t->connections, 4);
}

// ---- velloq_aggregate ------------------------------------------------------

struct AggregateRow {
    const char *name;
    std::function<void(Table &)> setup;
    apr_time_t now;
    int32_t ttl;
    // Slots with state 1 whose time has not run out at now, the moment of the pass.
    int32_t listeners;
    // The highest number of live listeners so far. It is kept in the table, is raised when
    // listeners exceeds it and never falls in a pass.
    int32_t maxlisteners;
    // Sum of ltime - ctime over the slots that had state 1 when the pass reached them, including
    // those it marks as expired.
    apr_time_t rtotal;
    // rtotal divided by maxlisteners in whole numbers, with the peak already updated by this pass,
    // or 0 while the peak is 0.
    apr_time_t raverage;
    // The same sum as rtotal, but over the listeners still live after the pass. average divides it
    // by listeners and is 0 when there are none.
    apr_time_t atotal;
    apr_time_t average;
    int nslots;
    std::vector<int32_t> states;  // state of the first slots after the pass
    std::function<void(const Table &before, const Table &after)> verify;
};

VELLOQ_PRINT_ROW(AggregateRow)

class Aggregate : public testing::TestWithParam<AggregateRow> {};

TEST_P(Aggregate, Scenario)
{
    const AggregateRow &row = GetParam();
    auto table = fresh_table();
    if (row.setup) row.setup(*table);
    auto before = std::make_unique<Table>(*table);

    // One element more than the table has slots, so there is still an entry to check behind the
    // copied ones when all 512 are taken. The filler 0xEE shows any byte written there.
    std::vector<velloq_directory> copy(VELLOQ_SLOTS + 1);
    std::memset(static_cast<void *>(copy.data()), 0xEE, sizeof(velloq_directory) * copy.size());
    velloq_report out{};
    velloq_aggregate(table.get(), row.now, row.ttl, &out, copy.data());

    EXPECT_EQ(out.listeners, row.listeners);
    EXPECT_EQ(out.maxlisteners, row.maxlisteners);
    EXPECT_EQ(out.rtotal, row.rtotal);
    EXPECT_EQ(out.raverage, row.raverage);
    EXPECT_EQ(out.atotal, row.atotal);
    EXPECT_EQ(out.average, row.average);
    EXPECT_EQ(out.nslots, row.nslots);

    // The header of the table as the pass leaves it, and the report's copy of it.
    EXPECT_EQ(table->listeners, row.listeners);
    EXPECT_EQ(table->maxlisteners, row.maxlisteners);
    EXPECT_EQ(table->stats, plus_one(before->stats));
    // A report counts as a connection but not as a listener connection, so connections grows here
    // while listenerconnections must stay the same.
    EXPECT_EQ(table->connections, plus_one(before->connections));
    EXPECT_EQ(table->listenerconnections, before->listenerconnections);
    EXPECT_EQ(out.stats, table->stats);
    EXPECT_EQ(out.connections, table->connections);
    EXPECT_EQ(out.listenerconnections, table->listenerconnections);

    // Only the state of visited slots may change; slots behind the pass are not touched.
    for (int i = 0; i < VELLOQ_SLOTS; ++i) {
        velloq_directory expected = before->info[i];
        // The expected slot is the old one with only its state replaced. A change to the times,
        // hits or identity during a pass therefore fails the comparison.
        if (i < static_cast<int>(row.states.size())) expected.state = row.states[static_cast<size_t>(i)];
        if (i >= row.nslots) {
            EXPECT_TRUE(same_slot(table->info[i], before->info[i])) << "slot " << i << " behind the pass changed";
        } else if (i < static_cast<int>(row.states.size())) {
            EXPECT_TRUE(same_slot(table->info[i], expected)) << "slot " << i << ": " << describe(table->info[i]);
        } else {
            // For a visited slot whose state the row does not list, only the address and ltime are
            // compared with the earlier table.
            EXPECT_EQ(std::memcmp(table->info[i].ip, before->info[i].ip, VELLOQ_IP_BYTES), 0) << "slot " << i;
            EXPECT_EQ(table->info[i].ltime, before->info[i].ltime) << "slot " << i;
        }
    }

    // The copy holds exactly the taken slots, as the pass left them.
    EXPECT_EQ(out.slots, copy.data());
    // The copy is compared with the table after the pass, so a slot that has just expired must
    // appear in it with state 0.
    for (int i = 0; i < row.nslots; ++i) {
        EXPECT_TRUE(same_slot(copy[static_cast<size_t>(i)], table->info[i])) << "copy of slot " << i;
    }
    // Looks at the first entry behind the copied ones as raw bytes, so that padding is covered as
    // well.
    const unsigned char *tail = reinterpret_cast<const unsigned char *>(&copy[static_cast<size_t>(row.nslots)]);
    for (size_t b = 0; b < sizeof(velloq_directory); ++b) EXPECT_EQ(tail[b], 0xEE) << "copy written past nslots";

    if (row.verify) row.verify(*before, *table);
}

const AggregateRow aggregate_rows[] = {
    {"worked_example", worked_example, 400, 60, 1, 3, 390, 130, 190, 190, 2, {1, 0},
     [](const Table &, const Table &t) {
         // Only the two report counters have moved, from 4 to 5 and from 250 to 251. The other
         // figures of the row are 390 / 3 = 130 for the running average and 190 / 1 for the live
         // one.
         EXPECT_EQ(t.stats, 5);
         EXPECT_EQ(t.connections, 251);
         EXPECT_EQ(t.listenerconnections, 245);
     }},
    {"empty_table", nullptr, 400, 60, 0, 0, 0, 0, 0, 0, 0, {},
     [](const Table &, const Table &t) {
         EXPECT_EQ(t.stats, 1);
         EXPECT_EQ(t.connections, 1);
     }},
    {"empty_table_keeps_peak", [](Table &t) { t.maxlisteners = 4; }, 400, 60, 0, 4, 0, 0, 0, 0, 0, {}, nullptr},
    {"equality_is_live", [](Table &t) { put(t, 0, A, 300, 340, 5, 1); }, 400, 60, 1, 1, 40, 40, 40, 40, 1, {1},
     nullptr},
    {"one_second_later_expires", [](Table &t) { put(t, 0, A, 300, 340, 5, 1); }, 401, 60, 0, 0, 40, 0, 0, 0, 1, {0},
     nullptr},
    {"expiring_slot_counts_in_rtotal_only", [](Table &t) {
         // The running total is 10 + 100 = 110, while the live total has only the 10 of A. The
         // peak rises to 1 in this pass, so raverage is 110 as well.
         put(t, 0, A, 390, 400, 5, 1);  // live, d 10
         put(t, 1, B, 100, 200, 5, 1);  // expires in this pass, d 100
     },
     400, 60, 1, 1, 110, 110, 10, 10, 2, {1, 0}, nullptr},
    {"already_expired_slot_counts_nowhere", [](Table &t) {
         // A pass goes by the stored state and brings no slot back to life, however recent its
         // ltime. Only a registration of the same identity does that. A's 50 seconds are thus
         // missing from both totals.
         put(t, 0, A, 350, 400, 5, 0);  // state 0 although its time is fresh
         put(t, 1, B, 390, 400, 5, 1);
     },
     400, 60, 1, 1, 10, 10, 10, 10, 2, {0, 1}, nullptr},
    {"peak_holds_and_divides_rtotal", [](Table &t) {
         // The old peak of 3 stays and divides the running total, so raverage is 10 / 3 = 3, while
         // average is 10 / 1 = 10.
         t.maxlisteners = 3;
         put(t, 0, A, 390, 400, 5, 1);  // d 10, live
         put(t, 1, B, 100, 200, 5, 0);
         put(t, 2, C, 100, 200, 5, 0);
     },
     400, 60, 1, 3, 10, 3, 10, 10, 3, {1, 0, 0}, nullptr},
    {"peak_is_raised", [](Table &t) {
         // The durations are 100, 50 and 1, together 151. The peak must go from 1 to 3 before the
         // division: 151 / 3 gives 50, while the old peak would give 151.
         t.maxlisteners = 1;
         put(t, 0, A, 300, 400, 1, 1);
         put(t, 1, B, 350, 400, 1, 1);
         put(t, 2, C, 399, 400, 1, 1);
     },
     400, 60, 3, 3, 151, 50, 151, 50, 3, {1, 1, 1}, nullptr},
    {"pass_ends_at_first_free_slot", [](Table &t) { put(t, 1, B, 100, 200, 5, 1); }, 400, 60, 0, 0, 0, 0, 0, 0, 0, {},
     nullptr},
    {"zero_identity_slot_reads_free", [](Table &t) {
         // Slot 0 reads free, so the pass ends before it has visited anything. B in slot 1 is live
         // by its time but is neither counted nor copied.
         put(t, 0, ZERO, 100, 390, 5, 1);
         put(t, 1, B, 100, 390, 5, 1);
     },
     400, 60, 0, 0, 0, 0, 0, 0, 0, {}, nullptr},
    {"ttl_int32_max_keeps_old_slot_live", [](Table &t) { put(t, 0, A, 1, 2, 1, 1); }, 2000000000, INT32_MAX, 1, 1, 1,
     1, 1, 1, 1, {1}, nullptr},
    {"negative_ttl_expires_everything", [](Table &t) { put(t, 0, A, 390, 400, 1, 1); }, 400, -1, 0, 0, 10, 0, 0, 0,
     1, {0}, nullptr},
    {"all_512_live_counted_and_copied", [](Table &t) {
         // The durations run through 0 to 6 over and over. 73 full rounds of 21 make 1533, the
         // last slot adds 0, and 1533 / 512 is 2 in whole numbers.
         for (int i = 0; i < VELLOQ_SLOTS; ++i) put(t, i, other(i), 400 - i % 7, 400, 1, 1);
     },
     400, 60, 512, 512,
     [] {
         apr_time_t sum = 0;
         for (int i = 0; i < VELLOQ_SLOTS; ++i) sum += i % 7;
         return sum;
     }(),
     [] {
         apr_time_t sum = 0;
         for (int i = 0; i < VELLOQ_SLOTS; ++i) sum += i % 7;
         // The peak and the live count are both 512 here, so the running and the live average use
         // the same divisor and come out equal.
         return sum / 512;
     }(),
     [] {
         apr_time_t sum = 0;
         for (int i = 0; i < VELLOQ_SLOTS; ++i) sum += i % 7;
         return sum;
     }(),
     [] {
         apr_time_t sum = 0;
         for (int i = 0; i < VELLOQ_SLOTS; ++i) sum += i % 7;
         return sum / 512;
     }(),
     512, std::vector<int32_t>(VELLOQ_SLOTS, 1), nullptr},
    {"all_512_expiring", [](Table &t) {
         // The peak is set beforehand because no listener is live in this pass. Each slot adds 2
         // seconds, so rtotal is 1024 and raverage 1024 / 512 = 2, while the live average is 0
         // rather than a division by zero.
         t.maxlisteners = 512;
         for (int i = 0; i < VELLOQ_SLOTS; ++i) put(t, i, other(i), 100, 102, 1, 1);
     },
     400, 60, 0, 512, 1024, 2, 0, 0, 512, std::vector<int32_t>(VELLOQ_SLOTS, 0), nullptr},
    {"report_counters_wrap", [](Table &t) {
         t.stats = INT32_MAX;
         t.connections = -1;
     },
     400, 60, 0, 0, 0, 0, 0, 0, 0, {}, [](const Table &, const Table &t) {
         // Even a pass over an empty table raises both counters, here across their edges.
         EXPECT_EQ(t.stats, INT32_MIN);
         EXPECT_EQ(t.connections, 0);
     }},
};

INSTANTIATE_TEST_SUITE_P(Rows, Aggregate, testing::ValuesIn(aggregate_rows), RowName());

// Without a buffer the pass must do all its work on the table and leave the slots pointer alone.
// nslots still tells how many slots were taken.
TEST(AggregateNoCopy, StillSetsNslotsAndUpdatesTheTable)
{
    auto t = fresh_table();
    worked_example(*t);
    velloq_report out{};
    out.slots = nullptr;
    velloq_aggregate(t.get(), 400, 60, &out, nullptr);
    EXPECT_EQ(out.nslots, 2);
    EXPECT_EQ(out.slots, nullptr);
    EXPECT_EQ(out.listeners, 1);
    EXPECT_EQ(out.raverage, 130);
    EXPECT_EQ(t->info[1].state, 0);
    EXPECT_EQ(t->stats, 5);
    EXPECT_EQ(t->connections, 251);
}

// The same slot goes through three passes. At 400 it is live, as 340 + 60 is 400. At 401 it
// expires and adds its 40 seconds one last time. At 402 its state is already 0 and it adds
// nothing.
TEST(AggregateSequence, EqualityLiveThenExpiredThenCountedNowhere)
{
    auto t = fresh_table();
    put(*t, 0, A, 300, 340, 5, 1);
    velloq_report out{};
    velloq_aggregate(t.get(), 400, 60, &out, nullptr);
    EXPECT_EQ(out.listeners, 1);
    EXPECT_EQ(t->info[0].state, 1);

    velloq_aggregate(t.get(), 401, 60, &out, nullptr);
    EXPECT_EQ(out.listeners, 0);
    EXPECT_EQ(out.maxlisteners, 1);
    EXPECT_EQ(out.rtotal, 40);  // expired in this pass: still in the running total
    // The peak of 1 from the first pass is still there to divide by. In the row
    // one_second_later_expires there was no earlier peak, so the same slot gives 0.
    EXPECT_EQ(out.raverage, 40);
    EXPECT_EQ(out.atotal, 0);
    EXPECT_EQ(t->info[0].state, 0);

    velloq_aggregate(t.get(), 402, 60, &out, nullptr);
    EXPECT_EQ(out.rtotal, 0);
    EXPECT_EQ(out.raverage, 0);
    // An expired slot is still taken, so it remains part of the run that the pass visits.
    EXPECT_EQ(out.nslots, 1);
}

TEST(AggregateSequence, PeakHoldsAcrossReports)
{
    auto t = fresh_table();
    // A has a duration of 250, B and C have 200 each. At 350 all three are live, and at 400 B and
    // C are past their limit of 360 while A lasts until 410.
    put(*t, 0, A, 100, 350, 1, 1);
    put(*t, 1, B, 100, 300, 1, 1);
    put(*t, 2, C, 100, 300, 1, 1);
    velloq_report out{};
    velloq_aggregate(t.get(), 350, 60, &out, nullptr);
    EXPECT_EQ(out.listeners, 3);
    EXPECT_EQ(out.maxlisteners, 3);

    velloq_aggregate(t.get(), 400, 60, &out, nullptr);  // B and C expire now
    EXPECT_EQ(out.listeners, 1);
    EXPECT_EQ(out.maxlisteners, 3);
    EXPECT_EQ(out.rtotal, 250 + 200 + 200);
    EXPECT_EQ(out.raverage, 650 / 3);
    EXPECT_EQ(out.atotal, 250);
    EXPECT_EQ(out.average, 250);

    velloq_aggregate(t.get(), 401, 60, &out, nullptr);
    EXPECT_EQ(out.maxlisteners, 3);
    // B and C were marked by the pass before, so their 400 seconds have dropped out. The divisor
    // stays at the peak of 3, which gives 250 / 3 = 83.
    EXPECT_EQ(out.rtotal, 250);
    EXPECT_EQ(out.raverage, 250 / 3);
}

// Both reports use the same moment, so the counters follow the number of calls and not the time. A
// report therefore writes to the table and cannot be run on a const one.
TEST(AggregateSequence, EveryReportAddsOneToStatsAndConnections)
{
    auto t = fresh_table();
    worked_example(*t);
    velloq_report first{};
    velloq_report second{};
    velloq_aggregate(t.get(), 400, 60, &first, nullptr);
    velloq_aggregate(t.get(), 400, 60, &second, nullptr);
    EXPECT_EQ(first.stats, 5);
    EXPECT_EQ(first.connections, 251);
    EXPECT_EQ(second.stats, 6);
    EXPECT_EQ(second.connections, 252);
    EXPECT_EQ(second.listenerconnections, 245);
}

// Slot reuse end to end: after 512 distinct listeners have come and gone,
// a new listener is counted again.
TEST(AggregateSequence, FullTableOfGoneListenersCountsANewOne)
{
    auto t = fresh_table();
    for (int i = 0; i < VELLOQ_SLOTS; ++i) {
        Identity who = other(i);
        // An assertion and not an expectation, because the rest of the test makes sense only if
        // each of the 512 identities got a slot of its own.
        ASSERT_EQ(velloq_register_in(t.get(), address_of(who), who.hash, 1000, 60), VELLOQ_CLAIMED);
    }
    // At 1000 all 512 listeners are live, so A is turned away. The attempt still counts as a
    // registration in the sums at the end.
    EXPECT_EQ(velloq_register_in(t.get(), address_of(A), A.hash, 1000, 60), VELLOQ_NOT_ENTERED);
    velloq_report out{};
    velloq_aggregate(t.get(), 1000, 60, &out, nullptr);
    EXPECT_EQ(out.listeners, 512);

    // The old listeners were live up to 1060, so 1061 is the first second at which their slots can
    // be reused. A gets slot 0, and B then gets slot 1 because slot 0 is live again.
    EXPECT_EQ(velloq_register_in(t.get(), address_of(A), A.hash, 1061, 60), VELLOQ_REUSED);
    EXPECT_EQ(velloq_register_in(t.get(), address_of(B), B.hash, 1061, 60), VELLOQ_REUSED);
    EXPECT_EQ(velloq_register_in(t.get(), address_of(A), A.hash, 1062, 60), VELLOQ_REFRESHED);
    std::vector<velloq_directory> copy(VELLOQ_SLOTS);
    velloq_aggregate(t.get(), 1062, 60, &out, copy.data());
    EXPECT_EQ(out.listeners, 2);
    EXPECT_EQ(out.maxlisteners, 512);
    // The 510 listeners that have gone are still in their slots with state 0, so the table stays
    // full although only two listeners count.
    EXPECT_EQ(out.nslots, 512);
    expect_slot(*t, 0, A, 1061, 1062, 2, 1);
    expect_slot(*t, 1, B, 1061, 1061, 1, 1);
    // The four extra registrations are A refused, A and B entered in reused slots, and A
    // refreshed. connections has two more, one for each report.
    EXPECT_EQ(t->listenerconnections, 512 + 4);
    EXPECT_EQ(t->connections, 512 + 4 + 2);
}

}  // namespace
