// What the scan, the index, the sweep and the lock-free refresh share about
// one slot: how an identity is compared and claimed, and how the fields
// that change without the lock are read and written.
//
// Without the lock a refresh adds to hits and the counters and moves ltime
// forward (core/refresh.h); so those are read and written atomically
// wherever a refresh may be running, even under the lock. Everything else
// in a slot changes only under the lock and the slot's hold.
#ifndef VELLOQ_CORE_SLOTS_H
#define VELLOQ_CORE_SLOTS_H

#include "../velloq.h"
#include "identity.h"

#include <sched.h>

#include <cstring>

// The counters are printed unsigned; they wrap rather than overflow.
inline void velloq_bump(int32_t &counter)
{
    __atomic_fetch_add(&counter, 1, __ATOMIC_RELAXED);
}

// The share of the counters of the CPU the caller runs on (velloq_share).
// A thread moved to another CPU meanwhile adds to a share another CPU may
// be adding to as well: the adds are atomic, so that costs a line, not a
// count.
inline velloq_share &velloq_share_here(velloq_counters &counters)
{
    const int cpu = sched_getcpu();
    return counters.share[static_cast<unsigned>(cpu) % VELLOQ_SHARES];
}

// A connection counter of the table with its shares (member of
// velloq_share) added in. It wraps as the field does.
inline int32_t velloq_with_shares(const int32_t &field, const velloq_counters &counters,
                                  int32_t velloq_share::*member)
{
    uint32_t sum = static_cast<uint32_t>(__atomic_load_n(&field, __ATOMIC_RELAXED));
    for (const velloq_share &s : counters.share) {
        sum += static_cast<uint32_t>(__atomic_load_n(&(s.*member), __ATOMIC_RELAXED));
    }
    return static_cast<int32_t>(sum);
}

inline int32_t velloq_table_connections(const velloq_information &table)
{
    return velloq_with_shares(table.connections, table.counters, &velloq_share::connections);
}

inline int32_t velloq_table_listenerconnections(const velloq_information &table)
{
    return velloq_with_shares(table.listenerconnections, table.counters, &velloq_share::listenerconnections);
}

inline apr_time_t velloq_ltime(const velloq_directory &slot)
{
    return __atomic_load_n(&slot.ltime, __ATOMIC_RELAXED);
}

inline void velloq_set_ltime(velloq_directory &slot, apr_time_t ltime)
{
    __atomic_store_n(&slot.ltime, ltime, __ATOMIC_RELAXED);
}

inline bool velloq_expired_at(apr_time_t ltime, apr_time_t now, int32_t ttl)
{
    return ltime + static_cast<apr_time_t>(ttl) < now;
}

// The identity as the registration compares it: the address bytes and the
// user-agent hash. The scan and the index both ask this one question.
inline bool velloq_same_identity(const velloq_directory &slot, const velloq_address &client, int32_t hash)
{
    static_assert(sizeof slot.ip == VELLOQ_IP_BYTES, "a slot holds a whole address");
    return slot.hash == hash && slot.family == client.family && std::memcmp(slot.ip, client.octets, sizeof slot.ip) == 0;
}

inline velloq_address velloq_address_in(const velloq_directory &slot)
{
    velloq_address a;
    a.family = slot.family;
    std::memcpy(a.octets, slot.ip, sizeof slot.ip);
    return a;
}

// Claims a slot for the identity. IPv4 0.0.0.0 is written without taking the
// slot: it reads as free (see velloq_address_counted).
inline void velloq_claim(velloq_directory &slot, const velloq_address &client, int32_t hash, apr_time_t now,
                         uint16_t stream)
{
    std::memcpy(slot.ip, client.octets, sizeof slot.ip);
    slot.family = velloq_address_counted(client) ? client.family : 0;
    slot.stream = stream;
    velloq_set_ltime(slot, now);
    slot.ctime = now;
    slot.hash = hash;
    __atomic_store_n(&slot.hits, 1, __ATOMIC_RELAXED);
    slot.state = 1;
}

// ltime - ctime, as the reports sum it (wrapping).
inline uint64_t velloq_span(const velloq_directory &slot)
{
    return static_cast<uint64_t>(velloq_ltime(slot)) - static_cast<uint64_t>(slot.ctime);
}

#endif
