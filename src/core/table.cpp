// The registration scan, which the index stands in front of and which the
// tests hold it to, and the aggregation pass of a report, by scan and
// through the index.
#include "table.h"

#include "refresh.h"
#include "slots.h"
#include "streams.h"
#include "sweep.h"

#include <cstring>

namespace {

// A copy of a slot for a report: its hits may be growing meanwhile.
void copy_slot(velloq_directory &to, const velloq_directory &from)
{
    std::memcpy(to.ip, from.ip, sizeof to.ip);
    to.ctime = from.ctime;
    to.ltime = velloq_ltime(from);
    to.hash = from.hash;
    to.hits = __atomic_load_n(&from.hits, __ATOMIC_RELAXED);
    to.state = from.state;
    to.family = from.family;
    to.unused = from.unused;
    to.stream = from.stream;
}

// What both aggregation passes do once they have counted: the table's own
// figures and counters, and the report's copy of them and of the taken slots.
void finish_report(velloq_information *table, int32_t listeners, apr_time_t rtotal, apr_time_t atotal, int taken,
                   velloq_report *out, velloq_directory *copy)
{
    table->listeners = listeners;
    if (listeners > table->maxlisteners) table->maxlisteners = listeners;
    // The running average divides by the peak, not by the slots summed.
    out->raverage = table->maxlisteners != 0 ? rtotal / table->maxlisteners : 0;
    out->average = listeners != 0 ? atotal / listeners : 0;
    velloq_bump(table->stats);
    velloq_bump(table->connections);

    out->rtotal = rtotal;
    out->atotal = atotal;
    out->listeners = listeners;
    out->maxlisteners = table->maxlisteners;
    out->connections = velloq_table_connections(*table);
    out->stats = table->stats;
    out->listenerconnections = velloq_table_listenerconnections(*table);
    out->nslots = taken;
    out->capacity = velloq_capacity(table);
    if (copy != nullptr) {
        for (int i = 0; i < taken; ++i) copy_slot(copy[i], table->info[i]);
        out->slots = copy;
    }
}

}  // namespace

velloq_registration velloq_register_in(velloq_information *table, const velloq_address &client,
                                       int32_t hash, apr_time_t now, int32_t ttl, uint16_t stream)
{
    velloq_registration outcome = VELLOQ_NOT_ENTERED;
    int reusable = -1;
    const int capacity = velloq_capacity(table);
    for (int i = 0; i < capacity; ++i) {
        velloq_directory &slot = table->info[i];
        if (velloq_slot_free(slot)) {
            velloq_claim(slot, client, hash, now, stream);
            outcome = VELLOQ_CLAIMED;
            break;
        }
        if (velloq_same_identity(slot, client, hash)) {
            // A revival raises the number of live listeners as a claim does.
            outcome = slot.state != 0 && !velloq_expired_at(slot.ltime, now, ttl) ? VELLOQ_REFRESHED : VELLOQ_REVIVED;
            slot.ltime = now;
            velloq_bump(slot.hits);
            slot.state = 1;
            slot.stream = stream;
            break;
        }
        if (velloq_expired_at(slot.ltime, now, ttl)) slot.state = 0;
        if (slot.state == 0 && reusable < 0) reusable = i;
    }
    // Slots are never given back, so a full table would refuse every new
    // listener for the rest of the server's life. A full scan has compared
    // the identity with every slot; the first expired one may take it. IPv4
    // 0.0.0.0 reads as free: written there it would end the run of taken
    // slots early, so it is not entered.
    if (outcome == VELLOQ_NOT_ENTERED && reusable >= 0 && velloq_address_counted(client)) {
        velloq_claim(table->info[reusable], client, hash, now, stream);
        outcome = VELLOQ_REUSED;
    }
    velloq_bump(table->listenerconnections);
    velloq_bump(table->connections);
    return outcome;
}

void velloq_aggregate(velloq_information *table, apr_time_t now, int32_t ttl,
                      velloq_report *out, velloq_directory *copy)
{
    int32_t listeners = 0;
    apr_time_t rtotal = 0;
    apr_time_t atotal = 0;
    int taken = 0;
    const int capacity = velloq_capacity(table);
    for (; taken < capacity; ++taken) {
        velloq_directory &slot = table->info[taken];
        if (velloq_slot_free(slot)) break;
        if (slot.state == 0) continue;
        apr_time_t d = slot.ltime - slot.ctime;
        // A slot that expires in this very pass still counts in the running total.
        rtotal += d;
        if (velloq_expired_at(slot.ltime, now, ttl)) {
            slot.state = 0;
        } else {
            ++listeners;
            atotal += d;
        }
    }
    finish_report(table, listeners, rtotal, atotal, taken, out, copy);
}

// The same pass without adding up every slot: the index keeps the number of
// live slots and their spans summed, and the sweep records the expiries the
// pass would find. Only a copy of the slots for the address list still
// costs one pass over the taken slots.
void velloq_aggregate(velloq_information *table, velloq_index *index, apr_time_t now, int32_t ttl,
                      velloq_report *out, velloq_directory *copy)
{
    // A report is one state of the table: its slots' hits add up to the
    // registrations it counts, and its spans to the totals. Every taken
    // slot is held for the whole pass, so no lock-free refresh is halfway
    // through its adds meanwhile (the ones that come now wait for the
    // lock); a few atomic operations a slot.
    const int taken = index->taken;
    for (int i = 0; i < taken; ++i) velloq_slot_exclude(index, i);
    // A slot that expires in this very pass still counts in the running total.
    const apr_time_t rtotal = static_cast<apr_time_t>(index->live_span);
    velloq_sweep_locked(table, index, taken, now, ttl, true);
    const int32_t listeners = index->live;
    const apr_time_t atotal = static_cast<apr_time_t>(index->live_span);
    finish_report(table, listeners, rtotal, atotal, taken, out, copy);
    for (int i = 0; i < taken; ++i) velloq_slot_release(index, i);
}
