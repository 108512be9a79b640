// The writers that some process's watcher knows of, in memory every process
// maps: a process that started while a file was being written has seen none
// of its writer's events, and learns from here what the others saw.
//
// One slot is one 64-bit word: the key of a file's name (its directory's
// device and inode, and the name) in the high 40 bits, and in the low 24
// the time of the writer's last write seen, in units of 16 ms (wrapping
// after about 74 hours; a settle time is taken as 18 hours at most). A slot is free when it is 0. Every change is one
// compare-and-swap on one word, so a process killed at any point leaves
// nothing half written and nobody waiting.
//
// A key has probe_length slots in a row, from its hash on; every look
// scans all of them (a free slot does not end the scan: slots are freed in
// any order). Two watchers that see a first write at once may each claim a
// slot for one key: a look finds either, a close clears both.
//
// What may be wrong, and in which direction: a write seen and not yet
// cleared, whose close nobody saw (no watcher ran at that moment), lists the
// name for the settle time after that write: a look takes it for written,
// and its follow ends at the settle time. A write that found no slot (every
// one of its row held by a writer of the settle time) marks the table full:
// until the settle time after that, a name not found may be being written.
// A look never answers "nobody writes" for a name written in the settle time
// before, as far as a watcher saw it.
#ifndef VELLOQ_CORE_WRITERS_H
#define VELLOQ_CORE_WRITERS_H

#include <apr_time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr size_t velloq_writers_slots = 512;
constexpr size_t velloq_writers_probe_length = 16;

struct velloq_writers {
    // The last time a write found no slot (0: never), in microseconds.
    std::atomic<int64_t> full_at;
    std::atomic<uint64_t> slot[velloq_writers_slots];
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the table's slots are changed across processes");
static_assert(std::atomic<int64_t>::is_always_lock_free, "the table's slots are changed across processes");

// The key of the name in the directory (dev, ino): never 0, high 40 bits.
uint64_t velloq_writers_key(uint64_t dev, uint64_t ino, const char *name, size_t length);

// Empties the table: memory just mapped, before any process uses it.
void velloq_writers_init(velloq_writers *t);

// A watcher saw a write of the name at now: it is listed, with that time.
// False when no slot was free; the table counts as full then.
bool velloq_writers_wrote(velloq_writers *t, uint64_t key, apr_time_t now);

// A watcher saw that nobody writes the name any more (closed, removed,
// renamed over or away): every slot of the key is freed.
void velloq_writers_done(velloq_writers *t, uint64_t key);

enum velloq_writers_answer {
    VELLOQ_WRITERS_NONE,      // no write of the name was seen within the settle time
    VELLOQ_WRITERS_WRITING,   // a write was seen within the settle time, no close since
    VELLOQ_WRITERS_UNKNOWN,   // not listed, but a write found the table full meanwhile
};
velloq_writers_answer velloq_writers_look(const velloq_writers *t, uint64_t key, apr_time_t now,
                                          apr_interval_time_t settle);

#endif
