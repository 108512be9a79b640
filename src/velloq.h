// Types shared by every part of mod_velloq: the process-wide configuration
// record and the layout of the listener table kept in POSIX shared memory.
#ifndef VELLOQ_H
#define VELLOQ_H

#include <apr_time.h>
#include <apr_proc_mutex.h>

#include <cstdint>
#include <type_traits>

// Number of listener slots in the shared table; also printed by the reports
// as the maximum number of listeners.
constexpr int VELLOQ_SLOTS = 512;

// One process-wide record: directive values, built-in names, runtime handles.
// Text fields point at constant text in the module or at directive arguments
// held in the configuration pool, which outlives every request.
struct velloq_configuration {
    const char *host;
    const char *email;
    const char *location;
    const char *server;
    const char *version;
    const char *agent;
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
    apr_proc_mutex_t *lock;
};

extern velloq_configuration Velloq;

// One listener slot. Times are whole seconds since the epoch.
// All four ip octets zero marks a free slot.
struct velloq_directory {
    uint8_t ip[4];
    apr_time_t ctime;
    apr_time_t ltime;
    int32_t hash;
    int32_t hits;
    int32_t state;               // 1 live, 0 expired or never used
};

// How a request through the segment wait ended. X(enumerator, label): the
// label is the value of the "outcome" label of the requests metric. A new
// outcome is one more line here; counters, metrics and the dashboard follow.
#define VELLOQ_OUTCOMES(X)                                          \
    X(VELLOQ_OUTCOME_READY, "ready")       /* ready at the first check */ \
    X(VELLOQ_OUTCOME_WAITED, "waited")     /* became ready while waiting */ \
    X(VELLOQ_OUTCOME_DEADLINE, "deadline") /* declined when the wait ran out */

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

// Counters every process adds to, kept after the slots. The object is created
// zeroed at every start and restart, so they count from the start of the
// table. Each field is only ever written with __atomic builtins, so a writer
// that does not hold the table lock (a rare path) cannot tear a value; the
// registration's own counters are written inside its locked section.
struct velloq_counters {
    apr_time_t started;                        // microseconds since the epoch
    uint64_t registrations;
    uint64_t reports;
    uint64_t requests[VELLOQ_OUTCOME_COUNT];
    uint64_t wait_buckets[VELLOQ_WAIT_BUCKETS];  // per bucket, not cumulative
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
    velloq_directory info[VELLOQ_SLOTS];
    velloq_counters counters;
};

static_assert(std::is_trivially_copyable<velloq_directory>::value, "slots live in shared memory");
static_assert(std::is_trivially_copyable<velloq_counters>::value, "the counters live in shared memory");
static_assert(std::is_trivially_copyable<velloq_information>::value, "the table lives in shared memory");
static_assert(std::is_standard_layout<velloq_information>::value, "the table lives in shared memory");

#endif
