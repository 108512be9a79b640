// The expiry sweep over the taken slots, and its bounds.
#include "sweep.h"

#include "refresh.h"
#include "slots.h"

#include <algorithm>

namespace {

// Slot i's expiry recorded: the registration scan's mark, and the index's
// live figures. The slot is held.
void mark(velloq_information *table, velloq_index *index, int i)
{
    velloq_directory &slot = table->info[i];
    index->live -= 1;
    velloq_span_add(index, uint64_t{0} - velloq_span(slot));
    slot.state = 0;
    velloq_expired_mark(index, i, true);
}

}  // namespace

void velloq_sweep_reset_locked(velloq_index *index, apr_time_t earliest)
{
    index->earliest = earliest;
    index->swept_now = 0;
    index->swept_low = VELLOQ_NO_LIVE_SLOT;
    index->swept_end = 0;
}

void velloq_sweep_locked(velloq_information *table, velloq_index *index, int end, apr_time_t now, int32_t ttl,
                         bool held)
{
    // What was swept holds for one time to live (a table is used with one);
    // earliest, a bound of ltimes alone, holds for any.
    if (index->ttl != ttl) {
        index->ttl = ttl;
        velloq_sweep_reset_locked(index, index->earliest);
    }
    if (!velloq_expired_at(index->earliest, now, ttl)) return;
    if (now > index->swept_now) {
        index->swept_now = now;
        index->swept_end = 0;
        index->swept_low = VELLOQ_NO_LIVE_SLOT;
    }
    // A slot expired at an earlier now had expired at swept_now too, so
    // [0, swept_end) is done for any now up to swept_now; but only the
    // second swept_now itself extends what is done.
    const bool extends = now == index->swept_now;
    apr_time_t low = VELLOQ_NO_LIVE_SLOT;
    for (int i = index->swept_end; i < end; ++i) {
        velloq_directory &slot = table->info[i];
        if (slot.state == 0) continue;
        apr_time_t ltime = velloq_ltime(slot);
        if (velloq_expired_at(ltime, now, ttl)) {
            if (!held) velloq_slot_exclude(index, i);
            ltime = velloq_ltime(slot);
            const bool over = velloq_expired_at(ltime, now, ttl);
            if (over) mark(table, index, i);
            if (!held) velloq_slot_release(index, i);
            if (over) continue;
        }
        low = std::min(low, ltime);
    }
    if (extends && end > index->swept_end) {
        index->swept_low = std::min(index->swept_low, low);
        index->swept_end = end;
        // Every taken slot gone through at this second: the bound is exact
        // again, and no sweep is due before its slot can expire.
        if (end >= index->taken) index->earliest = index->swept_low;
    }
}

void velloq_sweep_note_locked(velloq_index *index, int i, apr_time_t ltime)
{
    index->earliest = std::min(index->earliest, ltime);
    index->swept_low = std::min(index->swept_low, ltime);
    // A clock reading older than the sweep's (a request that waited for the
    // lock) may already be expired at swept_now: that slot is to be swept
    // again.
    if (i < index->swept_end && velloq_expired_at(ltime, index->swept_now, index->ttl)) index->swept_end = i;
}
