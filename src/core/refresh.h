// The refresh of a listener the table already holds, without the table's
// lock, and the per-slot hold through which it and the locked writers keep
// out of each other's way.
//
// Nearly every request comes from a listener whose slot is live and was
// refreshed within the same second: under the lock that adds one hit and
// changes nothing else (no list, no session, no expiry mark). That case is
// done here with atomic operations on the slot's own lines. Everything
// else (a new listener, a revival, a new second, a new stream, reuse of an
// expired slot) still goes through the lock, and every locked write of a
// slot's identity, times, state or stream first waits out the refreshes
// holding that slot, so a refresh never adds its hit to a slot that was
// given to another listener or closed into a session meanwhile.
#ifndef VELLOQ_CORE_REFRESH_H
#define VELLOQ_CORE_REFRESH_H

#include "table.h"

// Refreshes the identity's slot when it is live, was last refreshed at now
// (whole seconds) and is counted under the request's stream (the name as
// velloq_stream_name gave it; length 0 for none): one hit on the slot, the
// table's connection counters and the registrations counter, exactly what a
// locked registration adds in that case. False, with nothing written, for
// every other case: the caller then registers under the lock. Needs no lock.
// With sessions, a slot whose session the parent has closed meanwhile is
// left to the lock too (a refresh that read its clock long ago).
bool velloq_refresh_known(velloq_information *table, velloq_index *index, const velloq_sessions *sessions,
                          const velloq_address &client,
                          int32_t hash, apr_time_t now, const char *stream_name, size_t stream_length,
                          uint32_t stream_hash);

// A locked writer's hold of slot i: waits until no lock-free refresh holds
// the slot and keeps new ones out until velloq_slot_release. Only a process
// that died inside a refresh can hold a slot for long: after about a second
// its hold is dropped.
void velloq_slot_exclude(velloq_index *index, int i);
void velloq_slot_release(velloq_index *index, int i);

#endif
