// Types shared by every part of mod_velloq: the process-wide configuration
// record and the layout of the listener table kept in POSIX shared memory.
#ifndef VELLOQ_H
#define VELLOQ_H

#include "core/server_description.h"
#include "core/signed_token.h"

#include <apr_time.h>

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Listener slots in the shared table unless velloqMaxListeners says
// otherwise; the reports print the table's size as the maximum number of
// listeners. The table is laid out for VELLOQ_SLOTS_MAX slots, and only the
// pages its configured size uses are reserved and ever touched.
constexpr int VELLOQ_SLOTS = 512;
constexpr int VELLOQ_SLOTS_MAX = 65536;

struct velloq_shared;

// Room in each of the two lists of file types that directives add to the
// dispatcher's segment and protected classes.
constexpr int VELLOQ_EXTRA_TYPES = 32;

// The file types one directive added, in configuration order, each once.
// The words point at directive arguments held in the configuration pool.
struct velloq_type_list {
    int32_t count;
    const char *types[VELLOQ_EXTRA_TYPES];
};

// One process-wide record: directive values, built-in names, runtime handles.
// Text fields point at constant text in the module or at directive arguments
// held in the configuration pool, which outlives every request.
struct velloq_configuration : velloq_server_identity {
    const char *memory;
    const char *cookie;
    const char *secret;
    int32_t ttl;
    int32_t enabled;
    int32_t debug;
    int32_t handle;
    int32_t protected_;
    int32_t hlsprotected;
    apr_time_t started;          // whole seconds, not microseconds
    velloq_shared *shared;       // this configuration's mapping of the object, or null
    velloq_type_list segments;          // served like ts and m4s
    velloq_type_list protected_types;   // served like m3u8 and mpd, token included
    // 1: the client is the connection's address as httpd sees it
    // (r->useragent_ip, which mod_remoteip rewrites for trusted proxies only);
    // 0: the X-Forwarded-For value when there is one.
    int32_t connectionaddress;
    int32_t watch;               // 1: file notification wakes waits and drives follows
    int32_t settle;              // milliseconds a followed file may stay unchanged
    int32_t suspend;             // 1: waits under the event MPM hold no thread
    int32_t maxlisteners;        // slots of the table made at the next start
    // Where ended listening sessions are written: a file (relative to the
    // server root) or "|program" as httpd's own piped logs; null: nowhere.
    const char *sessionlog;
    int32_t wait_timeout;        // seconds a request may wait for its file
    int32_t token;               // VELLOQ_TOKEN_SECRET or VELLOQ_TOKEN_SIGNED
    int32_t tokensegments;       // 1: under the signed form, segments need the token too
    // The keys of the signed form, read from their files in the parent while
    // the configuration is read; each restart reads them anew.
    velloq_token_keys keys;
};

// The forms of the access token (velloqToken).
constexpr int32_t VELLOQ_TOKEN_SECRET = 0;   // cookie name "=" secret at the start of a header
constexpr int32_t VELLOQ_TOKEN_SIGNED = 1;   // a signed token in a query field or a cookie

extern velloq_configuration Velloq;

// One listener slot. Times are whole seconds since the epoch.
// A family of 0 marks a free slot. No address can collide with that marker:
// "::" and "::1" are taken slots like any other. (The octets alone could not
// tell: IPv4 0.0.0.0 is all zero, and reads as free.)
struct velloq_directory {
    uint8_t ip[16];              // IPv6 in full; IPv4 in the first four, the rest zero
    apr_time_t ctime;
    apr_time_t ltime;
    int32_t hash;
    int32_t hits;
    int32_t state;               // 1 live, 0 expired or never used
    uint8_t family;              // 0 free, 4 IPv4, 6 IPv6
    uint8_t unused;
    uint16_t stream;             // index into the stream names, or VELLOQ_STREAM_OTHER
};

// Streams: the directories of the listeners' latest playlist or segment
// requests, as names the status pages count listeners by. A fixed number of
// names; once all are in use, a new directory takes over the first name that
// no live listener is counted under, or else its listeners are counted as
// "other".
constexpr int VELLOQ_STREAMS = 64;
constexpr size_t VELLOQ_STREAM_NAME = 120;       // longest name plus its NUL
constexpr uint16_t VELLOQ_STREAM_OTHER = 0xFFFF;

struct velloq_streams {
    uint32_t hash[VELLOQ_STREAMS];               // scanned first: four cache lines for all 64
    uint16_t length[VELLOQ_STREAMS];             // 0: the name is not in use
    char name[VELLOQ_STREAMS][VELLOQ_STREAM_NAME];  // NUL-terminated
};

// How a request through the segment wait ended. X(enumerator, label): the
// label is the value of the "outcome" label of the requests metric. A new
// outcome is one more line here; counters, metrics and the dashboard follow.
#define VELLOQ_OUTCOMES(X)                                          \
    X(VELLOQ_OUTCOME_READY, "ready")       /* ready at the first check */ \
    X(VELLOQ_OUTCOME_WAITED, "waited")     /* became ready while waiting */ \
    X(VELLOQ_OUTCOME_DEADLINE, "deadline") /* declined when the wait ran out */ \
    X(VELLOQ_OUTCOME_REFUSED, "refused")   /* declined at once: velloqMaxWaiters were waiting */ \
    X(VELLOQ_OUTCOME_GONE, "gone")         /* the client hung up during the wait */

enum velloq_outcome : int {
#define VELLOQ_OUTCOME_ENUMERATOR(name, label) name,
    VELLOQ_OUTCOMES(VELLOQ_OUTCOME_ENUMERATOR)
#undef VELLOQ_OUTCOME_ENUMERATOR
    VELLOQ_OUTCOME_COUNT
};

// Upper bounds, in microseconds, of the buckets of the wait histogram; a last
// bucket beyond them takes the rest (+Inf). A request ready at once waited 0.
#define VELLOQ_WAIT_BOUNDS                                                               \
    { 5000, 50000, 250000, 500000, 1000000, 2000000, 4000000, 8000000, 16000000, 32000000 }
constexpr int VELLOQ_WAIT_BUCKETS = 11;

// Token refusals are counted by status: 401, 403 and 500, in this order.
constexpr int VELLOQ_REFUSAL_STATUSES = 3;

constexpr size_t VELLOQ_CACHE_LINE = 64;

// One CPU's share of what a request of a live listener ready at once adds
// to the counters: the registration, its outcome and its wait bucket, and
// the table's two connection counters. Such a request adds to the share of
// the CPU it runs on, a line that CPU most likely wrote last, where adding
// to the fields themselves took every request's line from the CPU that
// counted before it. A figure is its field plus the field's sum over the
// shares (velloq_counters_total, velloq_table_connections), so it stays
// exact, and grows the moment a request is counted. The locked paths add
// their registrations and connections to the fields themselves; an outcome
// ready at once goes to the share wherever it is counted.
constexpr int VELLOQ_SHARES = 32;
struct velloq_share {
    uint64_t registrations;         // velloq_counters::registrations
    uint64_t ready;                 // requests[VELLOQ_OUTCOME_READY] and wait_buckets[0]
    int32_t connections;            // velloq_information::connections
    int32_t listenerconnections;    // velloq_information::listenerconnections
    uint8_t unused[VELLOQ_CACHE_LINE - 24];
};
static_assert(sizeof(velloq_share) == VELLOQ_CACHE_LINE, "a share is one cache line");

// Counters every process adds to, kept after the slots. The object is created
// zeroed at every start and restart, so they count from the start of the
// table. Each field is only ever written with __atomic builtins, so a writer
// that does not hold the table lock (a rare path) cannot tear a value; the
// registration's own counters are written inside its locked section.
// The shares come first, each on a line of its own (see velloq_shared).
struct velloq_counters {
    velloq_share share[VELLOQ_SHARES];
    uint64_t registrations;
    uint64_t requests[VELLOQ_OUTCOME_COUNT];
    uint64_t wait_buckets[VELLOQ_WAIT_BUCKETS];  // per bucket, not cumulative
    apr_time_t started;                          // microseconds since the epoch
    uint64_t reports;
    uint64_t wait_sum;                           // microseconds
    uint64_t refusals[VELLOQ_REFUSAL_STATUSES];
    int32_t peak;                                // most live listeners seen as they arrived
    int32_t reserved;
};

// The shared table. Only processes of one build of the module map it, so the
// natural layout of the declarations is the format.
struct velloq_information {
    int32_t listeners;
    int32_t maxlisteners;
    int32_t connections;
    int32_t stats;
    int32_t listenerconnections;
    // Slots in use as the table: [0, capacity) of info. 0 reads as
    // VELLOQ_SLOTS (velloq_capacity), as in a table made zeroed.
    int32_t capacity;
    velloq_directory info[VELLOQ_SLOTS_MAX];
    velloq_counters counters;
    velloq_streams streams;
};

// Buckets of the identity index: a power of two, at least twice the slots
// (and 1024 at least), so that a bucket holds about one identity at most.
constexpr int VELLOQ_BUCKETS = 1024;
constexpr int VELLOQ_BUCKETS_MAX = 2 * VELLOQ_SLOTS_MAX;

// The identity index in front of the registration scan: it finds an
// identity's slot, the end of the run of taken slots and the slots whose
// expiry the scan would record, touching a few cache lines instead of up to
// every slot. It is derived from the table alone (velloq_index_build) and
// kept in step with it by every access; the table stays exactly what the
// plain scan would leave. Slot numbers are stored plus one, so that 0 means
// none and a zero-filled index is the index of a freshly reset table.
//
// A live slot's ltime moves without the lock (core/refresh.h), so nothing
// here is ordered by it. Expiry is found by a sweep over the taken slots
// instead, which a lower bound of the live slots' ltimes lets the lock skip
// until one of them can have expired, and which is done at most once a
// second: the slots it has gone through at the second it was made for are
// remembered (core/sweep.h).
struct velloq_index {
    int32_t taken;                       // slots [0, taken) hold an identity; the rest are free
    uint32_t mask;                       // buckets in use less one; 0 reads as VELLOQ_BUCKETS - 1
    int32_t live;                        // taken slots with state 1
    int32_t ttl;                         // the time to live the sweep's figures below hold for
    // Sum of ltime - ctime over the live slots, wrapping. Lock-free
    // refreshes add to it as they move an ltime; written atomically.
    uint64_t live_span;
    // At most the ltime of every live slot (while ttl holds): no slot can
    // have expired while earliest + ttl >= now.
    apr_time_t earliest;
    // Every slot of [0, swept_end) that had expired at swept_now has state
    // 0; swept_low is at most the ltime of each live one among them.
    apr_time_t swept_now;
    apr_time_t swept_low;
    int32_t swept_end;
    int32_t unused;
    // Each array is used up to the table's capacity (the buckets up to mask).
    uint32_t bucket[VELLOQ_BUCKETS_MAX]; // first slot of each identity bucket
    uint32_t chain[VELLOQ_SLOTS_MAX];    // next slot in the same bucket
    uint64_t expired[VELLOQ_SLOTS_MAX / 64]; // one bit per taken slot with state 0
    // Per slot: how many lock-free refreshes are reading it (in steps of 2),
    // and bit 0 while a writer holding the lock rewrites it. A refresh that
    // holds its slot this way sees the identity, state, session and stream
    // as one whole; a writer waits out the refreshes under way before it
    // changes them (core/refresh.h).
    uint32_t pin[VELLOQ_SLOTS_MAX];
};

// ---- listening sessions ------------------------------------------------------
// A session is one listener's listening from its first request until its time
// to live passes with no request (or the table ends). The slot keeps the
// identity and its times; the session's own bookkeeping sits beside the
// slots, so that a refresh of a live listener within one second, the common
// case, writes nothing here.
//
// Who writes what:
// - a registration under the lock opens a session (claim, revival of a
//   closed one, reuse), and closes an expired one it is about to revive or
//   reuse into `ended`;
// - a registration of a live listener with an open session adds the seconds
//   since the listener's previous request to it (`listened`, atomically, and
//   its stream's `seconds`), under the lock or without it (core/refresh.h),
//   in the same step as it moves the slot's ltime, which the gap is
//   measured from; holding the slot keeps that step out of the way of the
//   writers below;
// - httpd's parent alone (its monitor hook, every ten seconds or so, and at
//   the table's end) closes, under the lock and the slot's hold, the
//   sessions whose time to live has passed, drains `ended`, and writes the
//   session log. So every session is closed, counted and written exactly
//   once, whichever worker dies or restarts.
struct velloq_session {
    apr_time_t first;            // whole seconds: the session's first request
    uint32_t listened;           // seconds: the gaps between its requests, summed
    int32_t basehits;            // the slot's hits before the session began
    uint8_t open;                // 1 while the session has not been closed
    uint8_t unused[7];
};

// A closed session waiting for the parent to write it. The stream name is
// copied: once the session is closed its name may go to another directory.
struct velloq_session_record {
    uint8_t ip[16];
    uint8_t family;
    uint8_t ended;               // VELLOQ_ENDED_*
    uint16_t stream;
    int32_t hash;
    apr_time_t first;
    apr_time_t last;
    uint32_t listened;
    int32_t hits;
    char name[VELLOQ_STREAM_NAME];
};
constexpr uint8_t VELLOQ_ENDED_TTL = 1;     // its time to live passed
constexpr uint8_t VELLOQ_ENDED_TABLE = 2;   // the table ended (restart or stop)

// Room for sessions that registrations close between two passes of the
// parent's monitor. When it is full, a registration that would close one
// carries the session on instead (a revival) or leaves the slot (a reuse).
constexpr int VELLOQ_ENDED = 1024;

// Upper bounds, in seconds, of the buckets of the session-length histogram;
// a last bucket takes the rest (+Inf).
#define VELLOQ_SESSION_BOUNDS { 10, 60, 300, 900, 1800, 3600, 7200, 14400, 43200 }
constexpr int VELLOQ_SESSION_BUCKETS = 10;

// The listener history the dashboard opens with: one sample every
// VELLOQ_HISTORY_STEP seconds over the last ten minutes, taken by the parent.
constexpr int VELLOQ_HISTORY_STEP = 5;
constexpr int VELLOQ_HISTORY = 600 / VELLOQ_HISTORY_STEP;

struct velloq_history_sample {
    apr_time_t time;             // whole seconds; 0: no sample yet
    int32_t listeners;
    int32_t unused;
};

// Everything about sessions, in the shared object after the index. Counters
// are indexed by stream name, the last entry ("other") by VELLOQ_STREAMS.
// The per-stream counters are written under the lock and read by the status
// pages without it, atomically; a name taken over starts its counters at 0.
struct velloq_sessions {
    velloq_session slot[VELLOQ_SLOTS_MAX];   // used up to the table's capacity
    uint32_t head;               // next record to write (registrations)
    uint32_t tail;               // next record to take (the parent)
    velloq_session_record ended[VELLOQ_ENDED];
    uint64_t seconds[VELLOQ_STREAMS + 1];        // listened, ended and live sessions
    uint64_t closed[VELLOQ_STREAMS + 1];         // sessions ended
    uint64_t today[VELLOQ_STREAMS + 1];          // seconds[] at the start of the day (UTC)
    apr_time_t day;                              // that day, in days since the epoch
    uint64_t length_buckets[VELLOQ_SESSION_BUCKETS];  // per bucket, not cumulative
    uint64_t length_sum;                         // seconds
    uint32_t history_next;                       // the sample to write next
    uint32_t unused;
    velloq_history_sample history[VELLOQ_HISTORY];
};

// The start of the shared object: the lock through which every access goes.
// A process-shared robust mutex without priority inheritance, so that taking
// and releasing it uncontended never leaves user space, and a holder that
// dies hands it on instead of wedging every worker.
struct velloq_shared_header {
    pthread_mutex_t mutex;
};

// The whole shared object. Everything in it is plain data reached through
// offsets from one mapping, so structs may be appended at the end; the
// object is sized and mapped with sizeof(velloq_shared).
//
// A registration under the lock writes the lock, the table's connections
// and listenerconnections, its slot and the counters, each a cache line that
// the process registering before it, most likely on another CPU, wrote last.
// The layout keeps those lines few: the table follows the mutex at once, so
// that the lock and the five table counters share the first line, and the
// counters then start on a line of their own. A refresh without the lock
// leaves the first line alone: it writes its slot, the slot's hold word and
// its CPU's share of the counters.
struct velloq_shared {
    velloq_shared_header header;
    velloq_information table;
    velloq_index index;
    uint32_t length;                     // bytes of the whole object as created
    velloq_sessions sessions;
};

static_assert(offsetof(velloq_shared, table) + offsetof(velloq_information, listenerconnections) + sizeof(int32_t)
                  <= VELLOQ_CACHE_LINE,
              "the lock and the table's counters share the object's first cache line");
static_assert((offsetof(velloq_shared, table) + offsetof(velloq_information, counters)) % VELLOQ_CACHE_LINE == 0,
              "the counters start a cache line");

static_assert(std::is_trivially_copyable<velloq_directory>::value, "slots live in shared memory");
static_assert(std::is_trivially_copyable<velloq_counters>::value, "the counters live in shared memory");
static_assert(std::is_trivially_copyable<velloq_streams>::value, "the stream names live in shared memory");
static_assert(sizeof(velloq_directory) == 48, "a slot is 48 bytes: 512 of them stay within 24 KiB");
static_assert(std::is_trivially_copyable<velloq_information>::value, "the table lives in shared memory");
static_assert(std::is_standard_layout<velloq_information>::value, "the table lives in shared memory");
static_assert(std::is_trivially_copyable<velloq_index>::value, "the index lives in shared memory");
static_assert(std::is_trivially_copyable<velloq_sessions>::value, "sessions live in shared memory");
static_assert(std::is_trivially_copyable<velloq_shared>::value, "the object lives in shared memory");
static_assert(std::is_standard_layout<velloq_shared>::value, "the object lives in shared memory");
static_assert(VELLOQ_SLOTS % 64 == 0 && VELLOQ_SLOTS_MAX % 64 == 0, "whole words of expiry bits");
static_assert(offsetof(velloq_shared, table) + offsetof(velloq_information, capacity) + sizeof(int32_t)
                  <= VELLOQ_CACHE_LINE,
              "the table's size is read with the lock's line");

// The table's size in slots.
inline int velloq_capacity(const velloq_information *table)
{
    return table->capacity > 0 ? table->capacity : VELLOQ_SLOTS;
}

#endif
