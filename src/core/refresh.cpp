// The lock-free refresh of a known listener, and the per-slot holds.
#include "refresh.h"

#include "index.h"
#include "sessions.h"
#include "slots.h"
#include "spin.h"
#include "sweep.h"

#include <sched.h>
#include <time.h>

#include <cstring>

namespace {

// The hold word of a slot (velloq_index::pin).
constexpr uint32_t pin_writer = 1u;
constexpr uint32_t pin_reader = 2u;
// Set only once a writer gave up waiting for a dead refresh, whose late
// release, should it come after all, took the count below zero.
constexpr uint32_t pin_broken = 0x80000000u;

// Holds slot i for a lock-free refresh; false when a writer holds it. The
// count is raised only when no writer holds the slot: a refresh that raised
// it first and took it back on finding a writer could take it back after the
// writer's release had cleared the word, from the count of a refresh that
// came in after the release, which the next writer would then not wait for.
bool pin_read(velloq_index *index, int i)
{
    uint32_t &word = index->pin[i];
    // Nobody else holding the slot is the common case: tried first, the
    // exchange takes the line once instead of reading it and then taking it.
    uint32_t old = 0;
    while (!__atomic_compare_exchange_n(&word, &old, old + pin_reader, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        if ((old & (pin_writer | pin_broken)) != 0) return false;
    }
    return true;
}

void unpin_read(velloq_index *index, int i)
{
    __atomic_fetch_sub(&index->pin[i], pin_reader, __ATOMIC_RELEASE);
}

// Links a lock-free walk follows before it leaves the case to the lock: a
// bucket holds about one identity, and a walk misled by links changing
// under it must not go round for ever.
constexpr int walk_limit = 16;

// Whether the slot is counted under the request's stream. The names are
// written under the lock; hash and length, stored last, tell a whole name.
bool same_stream(const velloq_information *table, uint16_t stream, const char *name, size_t length, uint32_t hash)
{
    if (length == 0 || length >= VELLOQ_STREAM_NAME) return stream == VELLOQ_STREAM_OTHER;
    const velloq_streams &names = table->streams;
    return stream < VELLOQ_STREAMS && __atomic_load_n(&names.hash[stream], __ATOMIC_ACQUIRE) == hash &&
           __atomic_load_n(&names.length[stream], __ATOMIC_ACQUIRE) == length &&
           std::memcmp(names.name[stream], name, length) == 0;
}

// Raises a held live slot's ltime to now, when it is still live at now and
// not later than now; the seconds it moved by, or -1 for the lock's case.
// Other refreshes of the slot may be raising it at the same moment: the
// one whose exchange succeeds adds the seconds, the others see now.
int64_t raise_ltime(velloq_directory &slot, apr_time_t now, int32_t ttl)
{
    apr_time_t old = velloq_ltime(slot);
    for (;;) {
        // A revival, or a clock reading older than the slot's (the lock
        // sets ltime back, as the scan does): not this path's to do.
        if (velloq_expired_at(old, now, ttl) || old > now) return -1;
        if (old == now) return 0;
        if (__atomic_compare_exchange_n(&slot.ltime, &old, now, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
            return now - old;
        }
    }
}

}  // namespace

int velloq_slot_give_up_seconds = 1;

void velloq_slot_exclude(velloq_index *index, int i)
{
    uint32_t &word = index->pin[i];
    __atomic_fetch_or(&word, pin_writer, __ATOMIC_ACQUIRE);
    // A refresh holds its slot for a few dozen instructions; one that was
    // preempted meanwhile is waited for by yielding, and one that is still
    // there after a second died inside them.
    auto waiting = [&word] {
        const uint32_t v = __atomic_load_n(&word, __ATOMIC_ACQUIRE);
        return (v & ~pin_writer) != 0 && (v & pin_broken) == 0;
    };
    for (int n = 0; n < 256 && waiting(); ++n) velloq_cpu_relax();
    if (!waiting()) return;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (waiting()) {
        sched_yield();
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        const time_t waited = t.tv_sec - start.tv_sec;
        const time_t limit = velloq_slot_give_up_seconds;
        if (waited > limit || (waited == limit && t.tv_nsec >= start.tv_nsec)) {
            __atomic_store_n(&word, pin_writer, __ATOMIC_RELAXED);
            return;
        }
    }
}

void velloq_slot_release(velloq_index *index, int i)
{
    // No refresh changes the word while a writer holds it, so storing it
    // whole loses no count, and a count a dead refresh left broken starts
    // from nothing again.
    __atomic_store_n(&index->pin[i], 0u, __ATOMIC_RELEASE);
}

bool velloq_refresh_known(velloq_information *table, velloq_index *index, velloq_sessions *sessions,
                          const velloq_address &client, int32_t hash, apr_time_t now, int32_t ttl,
                          const char *stream_name, size_t stream_length, uint32_t stream_hash)
{
    if (!velloq_address_counted(client)) return false;
    uint32_t s = velloq_index_head(index, client, hash);
    for (int hop = 0; s != 0 && hop < walk_limit; ++hop) {
        const int i = static_cast<int>(s) - 1;
        // The index links only slots within the table's size; the arrays'
        // own bound keeps a link read mid-change inside them, and spares
        // this path the table's first line, which the lock shares.
        if (i >= VELLOQ_SLOTS_MAX) return false;
        if (!pin_read(index, i)) return false;
        velloq_directory &slot = table->info[i];
        if (!velloq_same_identity(slot, client, hash)) {
            s = velloq_index_next(index, i);
            unpin_read(index, i);
            continue;
        }
        // Held, the slot's identity, state, session and stream stay as read.
        // Anything but a live slot with an open session and the request's
        // stream changes more than this path writes: the lock's case.
        velloq_session *session = sessions != nullptr ? &sessions->slot[i] : nullptr;
        int64_t moved = -1;
        if (slot.state != 0 && (session == nullptr || session->open != 0) &&
            same_stream(table, slot.stream, stream_name, stream_length, stream_hash)) {
            moved = raise_ltime(slot, now, ttl);
        }
        if (moved >= 0) {
            if (moved > 0) {
                // What the lock's velloq_session_touch_locked adds to a live
                // session, and the span the reports sum.
                velloq_span_add(index, static_cast<uint64_t>(moved));
                if (session != nullptr) {
                    __atomic_fetch_add(&session->listened, static_cast<uint32_t>(moved), __ATOMIC_RELAXED);
                    __atomic_fetch_add(&sessions->seconds[velloq_stream_entry(slot.stream)],
                                       static_cast<uint64_t>(moved), __ATOMIC_RELAXED);
                }
            }
            velloq_bump(slot.hits);
            velloq_share &share = velloq_share_here(table->counters);
            velloq_bump(share.listenerconnections);
            velloq_bump(share.connections);
            __atomic_fetch_add(&share.registrations, 1, __ATOMIC_RELAXED);
        }
        unpin_read(index, i);
        return moved >= 0;
    }
    return false;
}
