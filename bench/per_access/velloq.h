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

// The shared table. Only processes of one build of the module map it, so the
// natural layout of the declarations is the format.
struct velloq_information {
    int32_t listeners;
    int32_t maxlisteners;
    int32_t connections;
    int32_t stats;
    int32_t listenerconnections;
    velloq_directory info[VELLOQ_SLOTS];
};

static_assert(std::is_trivially_copyable<velloq_directory>::value, "slots live in shared memory");
static_assert(std::is_trivially_copyable<velloq_information>::value, "the table lives in shared memory");
static_assert(std::is_standard_layout<velloq_information>::value, "the table lives in shared memory");

#endif
