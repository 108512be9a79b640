// Registration and aggregation over a locked listener table.
#include "table.h"
#include "identity.h"
#include "streams.h"
#include "refresh.h"
#include "sessions.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <cstring>
#include <vector>

namespace {

constexpr size_t address_bytes = sizeof(velloq_directory::ip);

// The counters are printed unsigned; they wrap rather than overflow. Atomic:
// lock-free refreshes add to the same counters and hits.
void bump(int32_t &counter)
{
    __atomic_fetch_add(&counter, 1, __ATOMIC_RELAXED);
}

// The lock-free refresh walks the buckets while a locked registration
// relinks them: links are stored and loaded whole. A refresh that follows a
// link gone stale meanwhile lands on a slot it then checks under its hold,
// and at worst misses, which sends it to the lock.
uint32_t link_load(const uint32_t &link)
{
    return __atomic_load_n(&link, __ATOMIC_RELAXED);
}

void link_store(uint32_t &link, uint32_t value)
{
    __atomic_store_n(&link, value, __ATOMIC_RELAXED);
}

// The hold word of a slot (velloq_index::pin).
constexpr uint32_t pin_writer = 1u;
constexpr uint32_t pin_reader = 2u;
// Set only once a writer gave up waiting for a dead refresh, whose late
// release, should it come after all, took the count below zero.
constexpr uint32_t pin_broken = 0x80000000u;

// Holds slot i for a lock-free refresh; false when a writer holds it.
bool pin_read(velloq_index *index, int i)
{
    const uint32_t old = __atomic_fetch_add(&index->pin[i], pin_reader, __ATOMIC_ACQUIRE);
    if ((old & (pin_writer | pin_broken)) == 0) return true;
    __atomic_fetch_sub(&index->pin[i], pin_reader, __ATOMIC_RELEASE);
    return false;
}

void unpin_read(velloq_index *index, int i)
{
    __atomic_fetch_sub(&index->pin[i], pin_reader, __ATOMIC_RELEASE);
}

inline void cpu_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#else
    asm volatile("" ::: "memory");
#endif
}

// Slot i held for a locked write for as long as the object lives.
struct slot_hold {
    velloq_index *index;
    int i;
    slot_hold(velloq_index *x, int slot) : index(x), i(slot) { velloq_slot_exclude(index, i); }
    ~slot_hold() { velloq_slot_release(index, i); }
    slot_hold(const slot_hold &) = delete;
    slot_hold &operator=(const slot_hold &) = delete;
};

// A copy of a slot for a report: its hits may be growing meanwhile.
void copy_slot(velloq_directory &to, const velloq_directory &from)
{
    std::memcpy(to.ip, from.ip, sizeof to.ip);
    to.ctime = from.ctime;
    to.ltime = from.ltime;
    to.hash = from.hash;
    to.hits = __atomic_load_n(&from.hits, __ATOMIC_RELAXED);
    to.state = from.state;
    to.family = from.family;
    to.unused = from.unused;
    to.stream = from.stream;
}

static_assert(address_bytes == VELLOQ_IP_BYTES, "a slot holds a whole address");

// Claims a slot for the identity. IPv4 0.0.0.0 is written without taking the
// slot: it reads as free (see velloq_address_counted).
void claim(velloq_directory &slot, const velloq_address &client, int32_t hash, apr_time_t now, uint16_t stream)
{
    std::memcpy(slot.ip, client.octets, address_bytes);
    slot.family = velloq_address_counted(client) ? client.family : 0;
    slot.stream = stream;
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

// The identity as the registration compares it: the address bytes and the
// user-agent hash. The scan and the index both ask this one question.
bool same_identity(const velloq_directory &slot, const velloq_address &client, int32_t hash)
{
    return slot.hash == hash && slot.family == client.family &&
           std::memcmp(slot.ip, client.octets, address_bytes) == 0;
}

velloq_address address_in(const velloq_directory &slot)
{
    velloq_address a;
    a.family = slot.family;
    std::memcpy(a.octets, slot.ip, address_bytes);
    return a;
}

// ---- the index -------------------------------------------------------------
// Slot numbers in the index are stored plus one; 0 is none.

uint32_t bucket_mask(const velloq_index *index)
{
    return index->mask != 0 ? index->mask : static_cast<uint32_t>(VELLOQ_BUCKETS - 1);
}

uint32_t bucket_of(const velloq_index *index, const velloq_address &client, int32_t hash)
{
    // FNV-1a over the address bytes, then the hash: user-agent hashes are
    // small sums that collide often, addresses differ in their last bytes.
    uint32_t h = 2166136261u;
    // The family is not hashed: the identities of one bucket are told apart
    // by same_identity, and 102:304:: beside 1.2.3.4 is no real load.
    for (size_t i = 0; i < address_bytes; ++i) h = (h ^ client.octets[i]) * 16777619u;
    uint32_t a = static_cast<uint32_t>(hash);
    for (int i = 0; i < 4; ++i, a >>= 8) h = (h ^ (a & 0xffu)) * 16777619u;
    return (h ^ (h >> 15)) & bucket_mask(index);
}

int find(const velloq_information *table, const velloq_index *index, const velloq_address &client, int32_t hash)
{
    for (uint32_t s = index->bucket[bucket_of(index, client, hash)]; s != 0; s = index->chain[s - 1]) {
        if (same_identity(table->info[s - 1], client, hash)) return s - 1;
    }
    return -1;
}

// Links a lock-free walk follows before it leaves the case to the lock: a
// bucket holds about one identity, and a walk misled by links changing
// under it must not go round for ever.
constexpr int walk_limit = 16;

void bucket_insert(velloq_index *index, int i, const velloq_address &client, int32_t hash)
{
    uint32_t &head = index->bucket[bucket_of(index, client, hash)];
    link_store(index->chain[i], head);
    link_store(head, static_cast<uint32_t>(i + 1));
}

void bucket_remove(velloq_index *index, int i, const velloq_address &client, int32_t hash)
{
    for (uint32_t *link = &index->bucket[bucket_of(index, client, hash)]; *link != 0;
         link = &index->chain[*link - 1]) {
        if (*link == static_cast<uint32_t>(i + 1)) {
            link_store(*link, index->chain[i]);
            link_store(index->chain[i], 0);
            return;
        }
    }
}

void set_expired(velloq_index *index, int i, bool on)
{
    uint64_t bit = uint64_t{1} << (i % 64);
    if (on) {
        index->expired[i / 64] |= bit;
    } else {
        index->expired[i / 64] &= ~bit;
    }
}

int first_expired(const velloq_index *index, int capacity)
{
    for (int w = 0; w < (capacity + 63) / 64; ++w) {
        if (index->expired[w] != 0) return w * 64 + __builtin_ctzll(index->expired[w]);
    }
    return -1;
}

uint64_t span(const velloq_directory &slot)
{
    return static_cast<uint64_t>(slot.ltime) - static_cast<uint64_t>(slot.ctime);
}

// Unlinks a slot from the live list; its times must still be those it was
// linked with.
void live_unlink(const velloq_information *table, velloq_index *index, int i)
{
    index->live -= 1;
    index->live_span -= span(table->info[i]);
    uint32_t older = index->older[i];
    uint32_t newer = index->newer[i];
    if (older != 0) index->newer[older - 1] = newer; else index->oldest = newer;
    if (newer != 0) index->older[newer - 1] = older; else index->newest = older;
    index->older[i] = index->newer[i] = 0;
}

// Keeps the list in ltime order. Registration times only grow while the
// clock does, so the place is nearly always the new end; a clock set back
// walks a little further.
void live_insert(const velloq_information *table, velloq_index *index, int i)
{
    index->live += 1;
    index->live_span += span(table->info[i]);
    const apr_time_t ltime = table->info[i].ltime;
    uint32_t after = index->newest;
    while (after != 0 && table->info[after - 1].ltime > ltime) after = index->older[after - 1];
    uint32_t before = after != 0 ? index->newer[after - 1] : index->oldest;
    const uint32_t self = static_cast<uint32_t>(i + 1);
    index->older[i] = after;
    index->newer[i] = before;
    if (after != 0) index->newer[after - 1] = self; else index->oldest = self;
    if (before != 0) index->older[before - 1] = self; else index->newest = self;
}

// What the scan does to the slots it passes before it stops at slot end:
// each expired one is marked so. Only live slots can change, and the expired
// ones among them are the oldest, so the walk stops at the first live slot
// that has not expired.
void pass(velloq_information *table, velloq_index *index, int end, apr_time_t now, int32_t ttl)
{
    uint32_t s = index->oldest;
    while (s != 0) {
        const int i = s - 1;
        velloq_directory &slot = table->info[i];
        if (!expired(slot, now, ttl)) break;
        s = index->newer[i];
        if (i < end) {
            slot_hold hold(index, i);
            live_unlink(table, index, i);
            slot.state = 0;
            set_expired(index, i, true);
        }
    }
}

// A taken slot about to be written and made live: off the live list or out
// of the expired set, whichever it is in, while its times are still the old.
void take_out(const velloq_information *table, velloq_index *index, int i)
{
    if (table->info[i].state != 0) {
        live_unlink(table, index, i);
    } else {
        set_expired(index, i, false);
    }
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
    bump(table->stats);
    bump(table->connections);

    out->rtotal = rtotal;
    out->atotal = atotal;
    out->listeners = listeners;
    out->maxlisteners = table->maxlisteners;
    out->connections = __atomic_load_n(&table->connections, __ATOMIC_RELAXED);
    out->stats = table->stats;
    out->listenerconnections = __atomic_load_n(&table->listenerconnections, __ATOMIC_RELAXED);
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
            claim(slot, client, hash, now, stream);
            outcome = VELLOQ_CLAIMED;
            break;
        }
        if (same_identity(slot, client, hash)) {
            // A revival raises the number of live listeners as a claim does.
            outcome = slot.state != 0 && !expired(slot, now, ttl) ? VELLOQ_REFRESHED : VELLOQ_REVIVED;
            slot.ltime = now;
            bump(slot.hits);
            slot.state = 1;
            slot.stream = stream;
            break;
        }
        if (expired(slot, now, ttl)) slot.state = 0;
        if (slot.state == 0 && reusable < 0) reusable = i;
    }
    // Slots are never given back, so a full table would refuse every new
    // listener for the rest of the server's life. A full scan has compared
    // the identity with every slot; the first expired one may take it. IPv4
    // 0.0.0.0 reads as free: written there it would end the run of taken
    // slots early, so it is not entered.
    if (outcome == VELLOQ_NOT_ENTERED && reusable >= 0 && velloq_address_counted(client)) {
        claim(table->info[reusable], client, hash, now, stream);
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
    const int capacity = velloq_capacity(table);
    for (; taken < capacity; ++taken) {
        velloq_directory &slot = table->info[taken];
        if (velloq_slot_free(slot)) break;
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
    finish_report(table, listeners, rtotal, atotal, taken, out, copy);
}

velloq_registration velloq_register_in(velloq_information *table, velloq_index *index,
                                       const velloq_address &client, int32_t hash, apr_time_t now, int32_t ttl,
                                       uint16_t stream, velloq_sessions *sessions)
{
    velloq_registration outcome = VELLOQ_NOT_ENTERED;
    // IPv4 0.0.0.0 reads as free and so never matches a taken slot.
    const int found = velloq_address_counted(client) ? find(table, index, client, hash) : -1;
    if (found >= 0) {
        pass(table, index, found, now, ttl);
        velloq_directory &slot = table->info[found];
        outcome = slot.state != 0 && !expired(slot, now, ttl) ? VELLOQ_REFRESHED : VELLOQ_REVIVED;
        // A session the parent closed while this request's clock reading
        // was old (it waited for the lock, or was preempted) is begun anew,
        // or the hit would be in no session.
        const bool closed = sessions != nullptr && sessions->slot[found].open == 0;
        if (outcome == VELLOQ_REFRESHED && slot.ltime == now && !closed) {
            // Refreshed within the same second, the common case of a busy
            // listener: it already has its place in the live list, since no
            // pass ever tells apart slots of the same second there, and its
            // span is unchanged. Leaving the list alone keeps the lock's
            // cache lines to the slot's own.
            // Its session is open and adds no second: nothing to keep.
            // Lock-free refreshes may be adding hits this moment; only a new
            // stream, which they read, waits for them.
            bump(slot.hits);
            if (slot.stream != stream) {
                slot_hold hold(index, found);
                slot.stream = stream;
            }
        } else {
            slot_hold hold(index, found);
            if (sessions != nullptr) velloq_session_touch_locked(sessions, table, found, now, ttl, stream);
            take_out(table, index, found);
            slot.ltime = now;
            bump(slot.hits);
            slot.state = 1;
            slot.stream = stream;
            live_insert(table, index, found);
        }
    } else if (index->taken < velloq_capacity(table)) {
        const int i = index->taken;
        pass(table, index, i, now, ttl);
        slot_hold hold(index, i);
        claim(table->info[i], client, hash, now, stream);
        // IPv4 0.0.0.0 is written to the free slot and leaves it free.
        if (velloq_address_counted(client)) {
            index->taken = i + 1;
            bucket_insert(index, i, client, hash);
            live_insert(table, index, i);
            if (sessions != nullptr) velloq_session_begin_locked(sessions, table, i, now);
        }
        outcome = VELLOQ_CLAIMED;
    } else {
        const int capacity = velloq_capacity(table);
        pass(table, index, capacity, now, ttl);
        const int i = first_expired(index, capacity);
        // Held from before its session is closed: a refresh still adding a
        // hit of the old listener adds it to the session being closed.
        std::unique_ptr<slot_hold> hold;
        if (i >= 0 && velloq_address_counted(client)) hold.reset(new slot_hold(index, i));
        if (i >= 0 && velloq_address_counted(client) &&
            (sessions == nullptr || velloq_session_release_locked(sessions, table, i))) {
            velloq_directory &slot = table->info[i];
            bucket_remove(index, i, address_in(slot), slot.hash);
            take_out(table, index, i);
            claim(slot, client, hash, now, stream);
            bucket_insert(index, i, client, hash);
            live_insert(table, index, i);
            if (sessions != nullptr) velloq_session_begin_locked(sessions, table, i, now);
            outcome = VELLOQ_REUSED;
        }
    }
    bump(table->listenerconnections);
    bump(table->connections);
    return outcome;
}

uint32_t velloq_index_buckets(int capacity)
{
    uint32_t buckets = VELLOQ_BUCKETS;
    while (buckets < 2u * static_cast<uint32_t>(capacity) && buckets < static_cast<uint32_t>(VELLOQ_BUCKETS_MAX)) {
        buckets *= 2;
    }
    return buckets;
}

void velloq_index_build(const velloq_information *table, velloq_index *index)
{
    // Only the parts of the arrays the table's size uses: the rest of the
    // object is never touched (nor reserved).
    const int capacity = velloq_capacity(table);
    const uint32_t buckets = velloq_index_buckets(capacity);
    const size_t slots = static_cast<size_t>(capacity);
    index->taken = 0;
    index->mask = buckets - 1;
    index->oldest = index->newest = 0;
    index->live = 0;
    index->live_span = 0;
    std::memset(index->bucket, 0, sizeof index->bucket[0] * buckets);
    std::memset(index->chain, 0, sizeof index->chain[0] * slots);
    std::memset(index->older, 0, sizeof index->older[0] * slots);
    std::memset(index->newer, 0, sizeof index->newer[0] * slots);
    std::memset(index->expired, 0, sizeof index->expired[0] * ((slots + 63) / 64));
    int taken = 0;
    while (taken < capacity && !velloq_slot_free(table->info[taken])) ++taken;
    index->taken = taken;

    std::vector<uint32_t> live(static_cast<size_t>(taken));
    int nlive = 0;
    for (int i = 0; i < taken; ++i) {
        const velloq_directory &slot = table->info[i];
        const velloq_address held = address_in(slot);
        if (find(table, index, held, slot.hash) < 0) bucket_insert(index, i, held, slot.hash);
        if (slot.state == 0) {
            set_expired(index, i, true);
        } else {
            live[nlive++] = static_cast<uint32_t>(i);
        }
    }
    std::stable_sort(live.begin(), live.begin() + nlive,
                     [table](uint32_t a, uint32_t b) { return table->info[a].ltime < table->info[b].ltime; });
    for (int n = 0; n < nlive; ++n) {
        index->older[live[n]] = n > 0 ? live[n - 1] + 1 : 0;
        index->newer[live[n]] = n + 1 < nlive ? live[n + 1] + 1 : 0;
    }
    index->oldest = nlive > 0 ? live[0] + 1 : 0;
    index->newest = nlive > 0 ? live[nlive - 1] + 1 : 0;
    index->live = nlive;
    for (int n = 0; n < nlive; ++n) index->live_span += span(table->info[live[n]]);
}

// The same pass without visiting every slot: the live list holds exactly the
// slots the pass would count, with their spans summed, and the ones it would
// find expired are at its old end. Only a copy of the slots for the address
// list still costs one pass over the taken slots.
void velloq_aggregate(velloq_information *table, velloq_index *index, apr_time_t now, int32_t ttl,
                      velloq_report *out, velloq_directory *copy)
{
    // A slot that expires in this very pass still counts in the running total.
    const apr_time_t rtotal = static_cast<apr_time_t>(index->live_span);
    while (index->oldest != 0) {
        const int i = index->oldest - 1;
        velloq_directory &slot = table->info[i];
        if (!expired(slot, now, ttl)) break;
        slot_hold hold(index, i);
        live_unlink(table, index, i);
        slot.state = 0;
        set_expired(index, i, true);
    }
    const int32_t listeners = index->live;
    const apr_time_t atotal = static_cast<apr_time_t>(index->live_span);

    // A report is one state of the table: its slots' hits add up to the
    // registrations it counts. Every taken slot is held while it is read, so
    // no lock-free refresh is halfway through its adds meanwhile (the ones
    // that come now wait for the lock); a few atomic operations a slot.
    const int taken = index->taken;
    for (int i = 0; i < taken; ++i) velloq_slot_exclude(index, i);
    finish_report(table, listeners, rtotal, atotal, taken, out, copy);
    for (int i = 0; i < taken; ++i) velloq_slot_release(index, i);
}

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
    for (int n = 0; n < 256 && waiting(); ++n) cpu_pause();
    if (!waiting()) return;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (waiting()) {
        sched_yield();
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        if (t.tv_sec - start.tv_sec >= 2 ||
            (t.tv_sec - start.tv_sec == 1 && t.tv_nsec >= start.tv_nsec)) {
            __atomic_store_n(&word, pin_writer, __ATOMIC_RELAXED);
            return;
        }
    }
}

void velloq_slot_release(velloq_index *index, int i)
{
    // Stored whole rather than cleared, so that a count a dead refresh left
    // broken starts from nothing again.
    __atomic_store_n(&index->pin[i], 0u, __ATOMIC_RELEASE);
}

bool velloq_refresh_known(velloq_information *table, velloq_index *index, const velloq_sessions *sessions,
                          const velloq_address &client,
                          int32_t hash, apr_time_t now, const char *stream_name, size_t stream_length,
                          uint32_t stream_hash)
{
    if (!velloq_address_counted(client)) return false;
    const int capacity = velloq_capacity(table);
    uint32_t s = link_load(index->bucket[bucket_of(index, client, hash)]);
    for (int hop = 0; s != 0 && hop < walk_limit; ++hop) {
        const int i = static_cast<int>(s) - 1;
        if (i >= capacity) return false;
        if (!pin_read(index, i)) return false;
        const velloq_directory &slot = table->info[i];
        if (!same_identity(slot, client, hash)) {
            s = link_load(index->chain[i]);
            unpin_read(index, i);
            continue;
        }
        // Anything but a live slot of this very second with the request's
        // stream changes more than hits: the lock's case.
        bool same = slot.state != 0 && slot.ltime == now && (sessions == nullptr || sessions->slot[i].open != 0);
        if (same) {
            const uint16_t stream = slot.stream;
            if (stream_length == 0 || stream_length >= VELLOQ_STREAM_NAME) {
                same = stream == VELLOQ_STREAM_OTHER;
            } else {
                const velloq_streams &names = table->streams;
                same = stream < VELLOQ_STREAMS &&
                       __atomic_load_n(&names.hash[stream], __ATOMIC_ACQUIRE) == stream_hash &&
                       __atomic_load_n(&names.length[stream], __ATOMIC_ACQUIRE) == stream_length &&
                       std::memcmp(names.name[stream], stream_name, stream_length) == 0;
            }
        }
        if (same) {
            velloq_directory &held = table->info[i];
            bump(held.hits);
            bump(table->listenerconnections);
            bump(table->connections);
            __atomic_fetch_add(&table->counters.registrations, 1, __ATOMIC_RELAXED);
        }
        unpin_read(index, i);
        return same;
    }
    return false;
}
