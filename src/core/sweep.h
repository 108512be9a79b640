// Expiry through the index: the sweep that records, as the registration
// scan does on its way, the expiry of the slots whose time to live has
// passed, and the bounds that let it skip nearly every time.
//
// A live slot's ltime moves forward without the lock (core/refresh.h), so
// no structure can stay ordered by it. The sweep goes through the taken
// slots instead, and only when one of them can have expired: earliest (a
// lower bound of every live slot's ltime, which lock-free refreshes only
// raise) says when that can be, and the slots gone through for one second
// are not gone through again in that second. So the lock pays a pass over
// the taken slots at most once a second, and otherwise a comparison.
#ifndef VELLOQ_CORE_SWEEP_H
#define VELLOQ_CORE_SWEEP_H

#include "../velloq.h"

// Marks every live slot of [0, end) that has expired at now (whole seconds)
// as the registration scan passing them would: state 0, in the expired set,
// off the live count and span. end is at most the taken slots. The lock is
// held; with held, the caller also holds every taken slot
// (velloq_slot_exclude), else each slot is held while it is marked, and its
// ltime is read again under the hold (a refresh may just have moved it).
void velloq_sweep_locked(velloq_information *table, velloq_index *index, int end, apr_time_t now, int32_t ttl,
                         bool held);

// A locked writer has just made slot i live with ltime: the sweep's bounds
// take it in. The lock and the slot's hold are held.
void velloq_sweep_note_locked(velloq_index *index, int i, apr_time_t ltime);

// Starts the sweep's figures afresh for a table whose live slots' ltimes
// are at least earliest (velloq_index_build).
void velloq_sweep_reset_locked(velloq_index *index, apr_time_t earliest);

// The value of earliest when no slot is live: later than any clock, and
// still far from overflowing with a time to live added.
constexpr apr_time_t VELLOQ_NO_LIVE_SLOT = INT64_MAX / 4;

// The expired set: a bit per taken slot with state 0. Lock held.
inline void velloq_expired_mark(velloq_index *index, int i, bool on)
{
    const uint64_t bit = uint64_t{1} << (i % 64);
    if (on) {
        index->expired[i / 64] |= bit;
    } else {
        index->expired[i / 64] &= ~bit;
    }
}

// The live span, which lock-free refreshes add to: wrapping, atomic.
inline void velloq_span_add(velloq_index *index, uint64_t delta)
{
    __atomic_fetch_add(&index->live_span, delta, __ATOMIC_RELAXED);
}

#endif
