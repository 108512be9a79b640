// Registration and aggregation over a locked listener table.
#include "core.h"

#include <cstring>

namespace {

// The counters are printed unsigned; they wrap rather than overflow.
void bump(int32_t &counter)
{
    counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + 1u);
}

void claim(velloq_directory &slot, const uint8_t client[4], int32_t hash, apr_time_t now)
{
    std::memcpy(slot.ip, client, 4);
    slot.ltime = now;
    slot.ctime = now;
    slot.hash = hash;
    slot.hits = 1;
    slot.state = 1;
}

bool expired(const velloq_directory &slot, apr_time_t now, int32_t ttl)
{
    return slot.ltime + static_cast<apr_time_t>(ttl) < now;
}

}  // namespace

velloq_registration velloq_register_in(velloq_information *table, const uint8_t client[4],
                                       int32_t hash, apr_time_t now, int32_t ttl)
{
    velloq_registration outcome = VELLOQ_NOT_ENTERED;
    int reusable = -1;
    for (int i = 0; i < VELLOQ_SLOTS; ++i) {
        velloq_directory &slot = table->info[i];
        if (isnull(slot.ip) == 0) {
            claim(slot, client, hash, now);
            outcome = VELLOQ_CLAIMED;
            break;
        }
        if (slot.hash == hash && std::memcmp(slot.ip, client, 4) == 0) {
            slot.ltime = now;
            bump(slot.hits);
            slot.state = 1;
            outcome = VELLOQ_REFRESHED;
            break;
        }
        if (expired(slot, now, ttl)) slot.state = 0;
        if (slot.state == 0 && reusable < 0) reusable = i;
    }
    // Slots are never given back, so a full table would refuse every new
    // listener for the rest of the server's life. A full scan has compared
    // the identity with every slot; the first expired one may take it. An
    // identity of four zero octets reads as free: written there it would end
    // the run of taken slots early, so it is not entered.
    if (outcome == VELLOQ_NOT_ENTERED && reusable >= 0 && isnull(client) != 0) {
        claim(table->info[reusable], client, hash, now);
        outcome = VELLOQ_REUSED;
    }
    bump(table->listenerconnections);
    bump(table->connections);
    return outcome;
}

void velloq_aggregate(velloq_information *table, apr_time_t now, int32_t ttl,
                      velloq_report *out, velloq_directory *copy)
{
    int32_t listeners = 0;
    apr_time_t rtotal = 0;
    apr_time_t atotal = 0;
    int taken = 0;
    for (; taken < VELLOQ_SLOTS; ++taken) {
        velloq_directory &slot = table->info[taken];
        if (isnull(slot.ip) == 0) break;
        if (slot.state == 0) continue;
        apr_time_t d = slot.ltime - slot.ctime;
        // A slot that expires in this very pass still counts in the running total.
        rtotal += d;
        if (expired(slot, now, ttl)) {
            slot.state = 0;
        } else {
            ++listeners;
            atotal += d;
        }
    }
    table->listeners = listeners;
    if (listeners > table->maxlisteners) table->maxlisteners = listeners;
    // The running average divides by the peak, not by the slots summed.
    out->raverage = table->maxlisteners != 0 ? rtotal / table->maxlisteners : 0;
    out->average = listeners != 0 ? atotal / listeners : 0;
    bump(table->stats);
    bump(table->connections);

    out->rtotal = rtotal;
    out->atotal = atotal;
    out->listeners = listeners;
    out->maxlisteners = table->maxlisteners;
    out->connections = table->connections;
    out->stats = table->stats;
    out->listenerconnections = table->listenerconnections;
    out->nslots = taken;
    if (copy != nullptr) {
        std::memcpy(copy, table->info, sizeof(velloq_directory) * static_cast<size_t>(taken));
        out->slots = copy;
    }
}
