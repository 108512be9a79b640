// The identity index's buckets as the lock-free refresh walks them: a
// locked registration may relink them meanwhile, so links are loaded
// whole. A walk that follows a link gone stale lands on a slot it then
// checks under the slot's hold, and at worst misses, which sends it to the
// lock. Any thread; no lock.
#ifndef VELLOQ_CORE_INDEX_H
#define VELLOQ_CORE_INDEX_H

#include "../velloq.h"
#include "identity.h"

#include <cstdint>

// The first slot (plus one; 0: none) of the identity's bucket.
uint32_t velloq_index_head(const velloq_index *index, const velloq_address &client, int32_t hash);

// The slot (plus one) after slot i in its bucket.
inline uint32_t velloq_index_next(const velloq_index *index, int i)
{
    return __atomic_load_n(&index->chain[i], __ATOMIC_RELAXED);
}

#endif
