// The shared listener table: registration, by scan and through the index.
#ifndef VELLOQ_CORE_TABLE_H
#define VELLOQ_CORE_TABLE_H

#include "../velloq.h"

#include "identity.h"

#include <cstdint>

enum velloq_registration {
    VELLOQ_CLAIMED = 1,      // a free slot now holds the identity
    VELLOQ_REFRESHED = 2,    // the identity's own live slot was refreshed
    VELLOQ_REUSED = 3,       // the table was full; an expired slot was claimed anew
    VELLOQ_REVIVED = 4,      // the identity's own slot had expired and is live again
    VELLOQ_NOT_ENTERED = 0,  // the table is full of live listeners
};

// One registration in a locked table at time now (whole seconds). Slots are
// claimed in index order and never freed, so the first free slot ends the
// scan and every taken slot before it has been compared with the identity
// (family, sixteen octets and hash). Other identities the scan passes are
// marked expired once ltime + ttl < now. When neither a free nor a matching
// slot exists, the first expired slot is claimed for the identity. IPv4
// 0.0.0.0 is written into the first free slot without taking it, so the
// slot still reads as free by its octets; on
// a full table it is not entered (it would cut the run of taken slots
// short). Both registration counters grow in every case.
// The slot that the identity ends in (claimed, refreshed, revived or reused)
// is counted under stream from now on.
velloq_registration velloq_register_in(velloq_information *table, const velloq_address &client,
                                       int32_t hash, apr_time_t now, int32_t ttl,
                                       uint16_t stream = VELLOQ_STREAM_OTHER);

// The same registration through the index: the same outcome, and the table
// left byte for byte as the scan above leaves it (the expiry marks on the
// slots the scan would pass included), with the index kept in step. The
// index must be the one velloq_index_build gives for the table, or the one
// earlier indexed accesses left.
// With sessions, the listening sessions are kept too (core/sessions.h):
// one begins, goes on or is closed into the queue of ended sessions with
// the slot it belongs to. The one difference it makes to the table: a full
// table does not reuse an expired slot whose session the queue, being full,
// cannot take.
velloq_registration velloq_register_in(velloq_information *table, velloq_index *index,
                                       const velloq_address &client, int32_t hash, apr_time_t now, int32_t ttl,
                                       uint16_t stream = VELLOQ_STREAM_OTHER, velloq_sessions *sessions = nullptr);

// Derives the index from the table alone: after a reset, after a process
// died holding the lock, and in tests. An identity found in two slots (only
// a torn write can make one) is indexed at the first, which is where the
// scan finds it.
void velloq_index_build(const velloq_information *table, velloq_index *index);

// The buckets the index of a table of capacity slots uses.
uint32_t velloq_index_buckets(int capacity);

#endif
