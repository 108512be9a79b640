// The refresh of a listener the table already holds, without the table's
// lock, and the per-slot hold through which it and the locked writers keep
// out of each other's way.
//
// Nearly every request comes from a listener whose slot is live, whose
// session is open and whose stream is the one it asks in: under the lock
// that adds one hit, moves ltime to now and adds the seconds since the
// previous request to the session and the live span, and changes nothing
// else (no expiry mark, no session opened or closed, no stream). That case
// is done here with atomic operations on the slot's own lines, in the same
// second as in a new one. Everything else (a new listener, a revival, a new
// stream, a clock gone back, reuse of an expired slot) still goes through
// the lock, and every locked write of a slot's identity, times, state,
// session or stream first waits out the refreshes holding that slot, so a
// refresh never adds to a slot that was given to another listener, expired
// or closed into a session meanwhile.
#ifndef VELLOQ_CORE_REFRESH_H
#define VELLOQ_CORE_REFRESH_H

#include "table.h"

// Refreshes the identity's slot when it is live at now (whole seconds:
// state 1 and ltime + ttl >= now), was last refreshed at now or before, and
// is counted under the request's stream (the name as velloq_stream_name gave
// it; length 0 for none): one hit on the slot, ltime raised to now, the
// seconds since the previous ltime added to the open session, its stream's
// listened seconds and the live span, and one on the table's connection
// counters and the registrations counter: exactly what a locked
// registration adds in that case. False, with nothing written, for every
// other case: the caller then registers under the lock. Any thread; needs
// no lock. With sessions, a slot whose session the parent has closed
// meanwhile is left to the lock too (a refresh that read its clock long ago).
bool velloq_refresh_known(velloq_information *table, velloq_index *index, velloq_sessions *sessions,
                          const velloq_address &client, int32_t hash, apr_time_t now, int32_t ttl,
                          const char *stream_name, size_t stream_length, uint32_t stream_hash);

// A locked writer's hold of slot i: waits until no lock-free refresh holds
// the slot and keeps new ones out until velloq_slot_release. Only a process
// that died inside a refresh can hold a slot for long: after
// velloq_slot_give_up_seconds its hold is dropped. The lock is held.
void velloq_slot_exclude(velloq_index *index, int i);

// How long a writer waits out a refresh before it takes the slot from it:
// 1. The tests that run under ThreadSanitizer, whose pauses can stop a live
// refresh for longer, make it longer.
extern int velloq_slot_give_up_seconds;
void velloq_slot_release(velloq_index *index, int i);

// Slot i held for a locked write for as long as the object lives.
struct velloq_slot_hold {
    velloq_index *index;
    int i;
    velloq_slot_hold(velloq_index *x, int slot) : index(x), i(slot) { velloq_slot_exclude(index, i); }
    ~velloq_slot_hold() { velloq_slot_release(index, i); }
    velloq_slot_hold(const velloq_slot_hold &) = delete;
    velloq_slot_hold &operator=(const velloq_slot_hold &) = delete;
};

#endif
