// The identity index: its buckets, its derivation from the table, and the
// registration through it, which leaves the table as the scan does.
#include "index.h"

#include "refresh.h"
#include "sessions.h"
#include "slots.h"
#include "sweep.h"
#include "table.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// Slot numbers in the index are stored plus one; 0 is none.

uint32_t bucket_mask(const velloq_index *index)
{
    return index->mask != 0 ? index->mask : static_cast<uint32_t>(VELLOQ_BUCKETS - 1);
}

uint32_t bucket_of(const velloq_index *index, const velloq_address &client, int32_t hash)
{
    // FNV-1a over the address bytes, then the hash: user-agent hashes are
    // small sums that collide often, addresses differ in their last bytes.
    uint32_t h = 2166136261u;
    // The family is not hashed: the identities of one bucket are told apart
    // by velloq_same_identity, and 102:304:: beside 1.2.3.4 is no real load.
    for (size_t i = 0; i < VELLOQ_IP_BYTES; ++i) h = (h ^ client.octets[i]) * 16777619u;
    uint32_t a = static_cast<uint32_t>(hash);
    for (int i = 0; i < 4; ++i, a >>= 8) h = (h ^ (a & 0xffu)) * 16777619u;
    return (h ^ (h >> 15)) & bucket_mask(index);
}

// Links are stored whole: the lock-free refresh walks them meanwhile.
void link_store(uint32_t &link, uint32_t value)
{
    __atomic_store_n(&link, value, __ATOMIC_RELAXED);
}

int find(const velloq_information *table, const velloq_index *index, const velloq_address &client, int32_t hash)
{
    for (uint32_t s = index->bucket[bucket_of(index, client, hash)]; s != 0; s = index->chain[s - 1]) {
        if (velloq_same_identity(table->info[s - 1], client, hash)) return s - 1;
    }
    return -1;
}

void bucket_insert(velloq_index *index, int i, const velloq_address &client, int32_t hash)
{
    uint32_t &head = index->bucket[bucket_of(index, client, hash)];
    link_store(index->chain[i], head);
    link_store(head, static_cast<uint32_t>(i + 1));
}

void bucket_remove(velloq_index *index, int i, const velloq_address &client, int32_t hash)
{
    for (uint32_t *link = &index->bucket[bucket_of(index, client, hash)]; *link != 0;
         link = &index->chain[*link - 1]) {
        if (*link == static_cast<uint32_t>(i + 1)) {
            link_store(*link, index->chain[i]);
            link_store(index->chain[i], 0);
            return;
        }
    }
}

int first_expired(const velloq_index *index, int capacity)
{
    for (int w = 0; w < (capacity + 63) / 64; ++w) {
        if (index->expired[w] != 0) return w * 64 + __builtin_ctzll(index->expired[w]);
    }
    return -1;
}

// A claimed slot enters the live figures. Lock and hold held.
void went_live(velloq_index *index, int i, apr_time_t now)
{
    index->live += 1;
    velloq_sweep_note_locked(index, i, now);
}

}  // namespace

uint32_t velloq_index_head(const velloq_index *index, const velloq_address &client, int32_t hash)
{
    return __atomic_load_n(&index->bucket[bucket_of(index, client, hash)], __ATOMIC_RELAXED);
}

velloq_registration velloq_register_in(velloq_information *table, velloq_index *index,
                                       const velloq_address &client, int32_t hash, apr_time_t now, int32_t ttl,
                                       uint16_t stream, velloq_sessions *sessions)
{
    velloq_registration outcome = VELLOQ_NOT_ENTERED;
    // IPv4 0.0.0.0 reads as free and so never matches a taken slot.
    const int found = velloq_address_counted(client) ? find(table, index, client, hash) : -1;
    if (found >= 0) {
        velloq_sweep_locked(table, index, found, now, ttl, false);
        // Held throughout: no lock-free refresh moves its ltime meanwhile.
        velloq_slot_hold hold(index, found);
        velloq_directory &slot = table->info[found];
        const bool live = slot.state != 0;
        outcome = live && !velloq_expired_at(slot.ltime, now, ttl) ? VELLOQ_REFRESHED : VELLOQ_REVIVED;
        // A closed session (the parent closed it while this request's clock
        // reading was old) is begun anew, or the hit would be in no session.
        if (sessions != nullptr) velloq_session_touch_locked(sessions, table, found, now, ttl, stream);
        if (live) {
            velloq_span_add(index, static_cast<uint64_t>(now) - static_cast<uint64_t>(slot.ltime));
        } else {
            velloq_expired_mark(index, found, false);
        }
        velloq_set_ltime(slot, now);
        velloq_bump(slot.hits);
        slot.state = 1;
        slot.stream = stream;
        if (live) {
            velloq_sweep_note_locked(index, found, now);
        } else {
            velloq_span_add(index, velloq_span(slot));
            went_live(index, found, now);
        }
    } else if (index->taken < velloq_capacity(table)) {
        const int i = index->taken;
        velloq_sweep_locked(table, index, i, now, ttl, false);
        velloq_slot_hold hold(index, i);
        velloq_claim(table->info[i], client, hash, now, stream);
        // IPv4 0.0.0.0 is written to the free slot and leaves it free.
        if (velloq_address_counted(client)) {
            index->taken = i + 1;
            bucket_insert(index, i, client, hash);
            went_live(index, i, now);
            if (sessions != nullptr) velloq_session_begin_locked(sessions, table, i, now);
        }
        outcome = VELLOQ_CLAIMED;
    } else {
        const int capacity = velloq_capacity(table);
        velloq_sweep_locked(table, index, capacity, now, ttl, false);
        const int i = first_expired(index, capacity);
        // Held from before its session is closed: a refresh still adding a
        // hit of the old listener adds it to the session being closed.
        std::unique_ptr<velloq_slot_hold> hold;
        if (i >= 0 && velloq_address_counted(client)) hold.reset(new velloq_slot_hold(index, i));
        if (i >= 0 && velloq_address_counted(client) &&
            (sessions == nullptr || velloq_session_release_locked(sessions, table, i))) {
            velloq_directory &slot = table->info[i];
            bucket_remove(index, i, velloq_address_in(slot), slot.hash);
            velloq_expired_mark(index, i, false);
            velloq_claim(slot, client, hash, now, stream);
            bucket_insert(index, i, client, hash);
            went_live(index, i, now);
            if (sessions != nullptr) velloq_session_begin_locked(sessions, table, i, now);
            outcome = VELLOQ_REUSED;
        }
    }
    velloq_bump(table->listenerconnections);
    velloq_bump(table->connections);
    return outcome;
}

uint32_t velloq_index_buckets(int capacity)
{
    uint32_t buckets = VELLOQ_BUCKETS;
    while (buckets < 2u * static_cast<uint32_t>(capacity) && buckets < static_cast<uint32_t>(VELLOQ_BUCKETS_MAX)) {
        buckets *= 2;
    }
    return buckets;
}

void velloq_index_build(const velloq_information *table, velloq_index *index)
{
    // Only the parts of the arrays the table's size uses: the rest of the
    // object is never touched (nor reserved).
    const int capacity = velloq_capacity(table);
    const uint32_t buckets = velloq_index_buckets(capacity);
    const size_t slots = static_cast<size_t>(capacity);
    index->taken = 0;
    index->mask = buckets - 1;
    index->live = 0;
    index->live_span = 0;
    index->ttl = 0;
    std::memset(index->bucket, 0, sizeof index->bucket[0] * buckets);
    std::memset(index->chain, 0, sizeof index->chain[0] * slots);
    std::memset(index->expired, 0, sizeof index->expired[0] * ((slots + 63) / 64));
    int taken = 0;
    while (taken < capacity && !velloq_slot_free(table->info[taken])) ++taken;
    index->taken = taken;

    apr_time_t earliest = VELLOQ_NO_LIVE_SLOT;
    for (int i = 0; i < taken; ++i) {
        const velloq_directory &slot = table->info[i];
        const velloq_address held = velloq_address_in(slot);
        // An identity found in two slots (only a torn write can make one) is
        // indexed at the first, which is where the scan finds it.
        if (find(table, index, held, slot.hash) < 0) bucket_insert(index, i, held, slot.hash);
        if (slot.state == 0) {
            velloq_expired_mark(index, i, true);
        } else {
            index->live += 1;
            index->live_span += velloq_span(slot);
            earliest = std::min(earliest, velloq_ltime(slot));
        }
    }
    velloq_sweep_reset_locked(index, earliest);
}
