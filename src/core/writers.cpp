// The shared table of known writers; see writers.h.
#include "core/writers.h"

namespace {

constexpr int time_bits = 24;
constexpr uint64_t time_mask = (uint64_t{1} << time_bits) - 1;
constexpr apr_time_t unit = 16000;   // microseconds

uint64_t stamp(apr_time_t now)
{
    return static_cast<uint64_t>(now / unit) & time_mask;
}

uint64_t key_of(uint64_t word)
{
    return word & ~time_mask;
}

// How long before now the slot's write was, in units: negative for a write
// stamped a moment later than this now (another thread or process read its
// clock after this one), which is as fresh as can be. The stamps wrap, so
// an age is only told within half their range, about 37 hours.
int64_t age_of(uint64_t word, apr_time_t now)
{
    const uint64_t d = (stamp(now) - (word & time_mask)) & time_mask;
    return d >= (uint64_t{1} << (time_bits - 1)) ? static_cast<int64_t>(d) - (int64_t{1} << time_bits)
                                                  : static_cast<int64_t>(d);
}

// Whether a slot's write is within the settle time of now. Rounded so that
// a write counts for the settle time at least: one unit more for the
// truncation of either time.
bool fresh(uint64_t word, apr_time_t now, apr_interval_time_t settle)
{
    return age_of(word, now) <= settle / unit + 1;
}

size_t first_slot(uint64_t key)
{
    // The key's high bits are a hash already; mix them down.
    uint64_t h = key >> time_bits;
    h ^= h >> 17;
    h *= 0x9e3779b97f4a7c15ULL;
    return static_cast<size_t>(h >> 40) % velloq_writers_slots;
}

// FNV-1a over the bytes, then mixed: a 64-bit hash of the identity.
uint64_t mix(uint64_t h, uint64_t v)
{
    for (int i = 0; i < 8; ++i) {
        h ^= (v >> (8 * i)) & 0xff;
        h *= 0x100000001b3ULL;
    }
    return h;
}

}  // namespace

uint64_t velloq_writers_key(uint64_t dev, uint64_t ino, const char *name, size_t length)
{
    uint64_t h = 0xcbf29ce484222325ULL;
    h = mix(h, dev);
    h = mix(h, ino);
    for (size_t i = 0; i < length; ++i) {
        h ^= static_cast<unsigned char>(name[i]);
        h *= 0x100000001b3ULL;
    }
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 32;
    uint64_t key = h & ~time_mask;
    // 0 is a free slot's word: no key may be all zero bits.
    if (key == 0) key = uint64_t{1} << time_bits;
    return key;
}

void velloq_writers_init(velloq_writers *t)
{
    t->full_at.store(0, std::memory_order_relaxed);
    for (auto &s : t->slot) s.store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
}

bool velloq_writers_wrote(velloq_writers *t, uint64_t key, apr_time_t now)
{
    const uint64_t word = key | stamp(now);
    const size_t first = first_slot(key);
    for (;;) {
        // The key's own slot first, wherever it is in the row.
        bool raced = false;
        for (size_t i = 0; i < velloq_writers_probe_length; ++i) {
            auto &s = t->slot[(first + i) % velloq_writers_slots];
            uint64_t old = s.load(std::memory_order_acquire);
            if (key_of(old) != key || old == 0) continue;
            if (s.compare_exchange_strong(old, word, std::memory_order_acq_rel)) return true;
            raced = true;
            break;
        }
        if (raced) continue;
        // Else a free slot, or one whose write is older than can matter: a
        // name unwritten for 18 hours is nobody's concern (far beyond any
        // settle time).
        for (size_t i = 0; i < velloq_writers_probe_length; ++i) {
            auto &s = t->slot[(first + i) % velloq_writers_slots];
            uint64_t old = s.load(std::memory_order_acquire);
            const bool stale = old != 0 && age_of(old, now) > apr_time_from_sec(18 * 3600) / unit;
            if (old != 0 && !stale) continue;
            if (s.compare_exchange_strong(old, word, std::memory_order_acq_rel)) return true;
            raced = true;
            break;
        }
        if (raced) continue;
        t->full_at.store(now, std::memory_order_release);
        return false;
    }
}

void velloq_writers_done(velloq_writers *t, uint64_t key)
{
    const size_t first = first_slot(key);
    for (size_t i = 0; i < velloq_writers_probe_length; ++i) {
        auto &s = t->slot[(first + i) % velloq_writers_slots];
        uint64_t old = s.load(std::memory_order_acquire);
        // A slot that another key claims meanwhile is that key's now.
        while (old != 0 && key_of(old) == key && !s.compare_exchange_weak(old, 0, std::memory_order_acq_rel)) {
        }
    }
}

velloq_writers_answer velloq_writers_look(const velloq_writers *t, uint64_t key, apr_time_t now,
                                          apr_interval_time_t settle)
{
    // The stamps tell ages up to 18 hours apart: a longer settle time is
    // taken as that.
    if (settle > apr_time_from_sec(18 * 3600)) settle = apr_time_from_sec(18 * 3600);
    const size_t first = first_slot(key);
    for (size_t i = 0; i < velloq_writers_probe_length; ++i) {
        const uint64_t word = t->slot[(first + i) % velloq_writers_slots].load(std::memory_order_acquire);
        if (word != 0 && key_of(word) == key && fresh(word, now, settle)) return VELLOQ_WRITERS_WRITING;
    }
    const apr_time_t full = t->full_at.load(std::memory_order_acquire);
    if (full != 0 && now - full <= settle) return VELLOQ_WRITERS_UNKNOWN;
    return VELLOQ_WRITERS_NONE;
}
