// Waiting requests must never take the whole server: how many may wait at
// once, in the server, in a process, and among an HTTP/2 connection's streams.
#include "waiters.h"

#include "stream_places.h"
#include "trace.h"
#include "core/waiters.h"

#include <ap_mpm.h>
#include <http_core.h>
#include <util_cfgtree.h>

#include <cerrno>
#include <csignal>
#include <strings.h>
#include <new>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The directive's value; reset by every load of the module, as the
// configuration is read afresh after it.
int32_t waiters_setting = VELLOQ_WAITERS_AUTO;

// The limits worked out once the MPM's settings are known, inherited by the
// children. -1: no limit.
velloq_waiter_limits limits = {-1, -1};

// Requests of this process inside a wait that holds a thread.
std::atomic<int32_t> process_waiters{0};

// Requests of this process inside a wait that holds no thread, and how many
// may be here and in the server (-1: no limit; see velloq_parked_limits_for).
std::atomic<int32_t> parked_waiters{0};
velloq_waiter_limits parked_limits = {-1, -1};

// The event MPM's AsyncRequestWorkerFactor, read from the configuration.
int32_t async_factor = 2;

// HTTP/2 streams of this process inside a wait, each holding one of
// mod_http2's workers, and how many may be (-1: no limit).
std::atomic<int32_t> stream_waiters{0};
int32_t stream_waiters_limit = -1;

// The server-wide slots. The parent maps them before it forks, so every child
// of every generation shares the same pages. Under "auto" the waits without
// a thread have places of their own (they cost the MPM a connection, not a
// thread); a number or "off" puts every wait in the same places.
velloq_waiter_slots server_slots = {nullptr, 0, nullptr};
velloq_waiter_slots parked_slots = {nullptr, 0, nullptr};

// How often a full table may be swept for slots of processes that died.
constexpr int64_t sweep_every = apr_time_from_sec(1);

// The mapping outlives the module: it is kept in the process pool across
// restarts, so that requests still waiting in the children of an old
// generation after a graceful restart keep counting against the new one.
constexpr const char *slots_key = "velloq-waiter-slots";
constexpr const char *parked_slots_key = "velloq-parked-slots";

struct slots_mapping {
    void *base;
    size_t length;
    int32_t capacity;
};

size_t mapping_length(int32_t capacity)
{
    return sizeof(std::atomic<int64_t>) + sizeof(std::atomic<int32_t>) * static_cast<size_t>(capacity);
}

velloq_waiter_slots slots_in(const slots_mapping &m)
{
    auto *last = static_cast<std::atomic<int64_t> *>(m.base);
    auto *owners = reinterpret_cast<std::atomic<int32_t> *>(last + 1);
    return {owners, m.capacity, last};
}

apr_status_t unmap_slots(void *data)
{
    auto *m = static_cast<slots_mapping *>(data);
    if (m->base != nullptr) munmap(m->base, m->length);
    m->base = nullptr;
    return APR_SUCCESS;
}

// Maps `capacity` zeroed slots shared with every child to come, or reuses
// the mapping of the previous generation when it has the same size. A new
// size starts afresh: waits still running in old children are then not
// counted against the new limit, for the rest of their wait.
velloq_waiter_slots shared_slots(server_rec *s, int32_t capacity, const char *key)
{
    apr_pool_t *keep = s->process->pool;
    void *data = nullptr;
    apr_pool_userdata_get(&data, key, keep);
    auto *m = static_cast<slots_mapping *>(data);
    if (m != nullptr && m->base != nullptr && m->capacity == capacity) return slots_in(*m);
    if (m == nullptr) {
        m = static_cast<slots_mapping *>(apr_pcalloc(keep, sizeof *m));
        // No cleanup of this module's code on the process's pool: that pool
        // is destroyed after httpd has unloaded the module, at its exit, and
        // would call into unmapped code. The mapping lives as long as the
        // process; the kernel takes it back with it.
        apr_pool_userdata_set(m, key, apr_pool_cleanup_null, keep);
    }
    unmap_slots(m);
    const size_t length = mapping_length(capacity);
    void *base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        ap_log_error(APLOG_MARK, APLOG_ERR, errno, s,
                     "velloq: cannot map the waiter slots; only the per-process limit applies");
        return {nullptr, 0, nullptr};
    }
    // The atomics begin their lives here, over pages the kernel zeroed.
    new (base) std::atomic<int64_t>(0);
    auto *owners = reinterpret_cast<std::atomic<int32_t> *>(static_cast<std::atomic<int64_t> *>(base) + 1);
    for (int32_t i = 0; i < capacity; ++i) new (owners + i) std::atomic<int32_t>(0);
    m->base = base;
    m->length = length;
    m->capacity = capacity;
    return slots_in(*m);
}

int mpm_value(int what, int fallback)
{
    int value = 0;
    if (ap_mpm_query(what, &value) != APR_SUCCESS || value < 1) return fallback;
    return value;
}

// The last value of a directive in the configuration, at the top level or
// inside sections such as <IfModule>, as the main server reads it; a
// <VirtualHost>'s own is left out when main_server_only.
const char *find_directive(const ap_directive_t *node, const char *name, bool main_server_only)
{
    const char *found = nullptr;
    for (; node != nullptr; node = node->next) {
        if (node->directive == nullptr) continue;
        if (strcasecmp(node->directive, name) == 0) found = node->args;
        if (node->first_child != nullptr
            && !(main_server_only && strcasecmp(node->directive, "<VirtualHost") == 0)) {
            const char *inner = find_directive(node->first_child, name, main_server_only);
            if (inner != nullptr) found = inner;
        }
    }
    return found;
}

int velloq_waiters_post_config(apr_pool_t *, apr_pool_t *, apr_pool_t *, server_rec *s)
{
    const int threads = mpm_value(AP_MPMQ_MAX_THREADS, 1);
    const int daemons = mpm_value(AP_MPMQ_MAX_DAEMONS, 1);
    limits = velloq_waiter_limits_for(waiters_setting, daemons, threads);
    async_factor = velloq_async_factor(find_directive(ap_conftree, "AsyncRequestWorkerFactor", false));
    // mod_http2 sizes each process's workers from the main server's settings.
    stream_waiters_limit = waiters_setting == VELLOQ_WAITERS_OFF
                               ? -1
                               : velloq_h2_stream_waiters(threads, find_directive(ap_conftree, "H2MinWorkers", true),
                                                          find_directive(ap_conftree, "H2MaxWorkers", true));
    parked_limits = velloq_parked_limits_for(waiters_setting, daemons, threads, async_factor, -1);
    server_slots = {nullptr, 0, nullptr};
    parked_slots = {nullptr, 0, nullptr};
    if (limits.server > 0) server_slots = shared_slots(s, limits.server, slots_key);
    if (waiters_setting == VELLOQ_WAITERS_AUTO && parked_limits.server > 0)
        parked_slots = shared_slots(s, parked_limits.server, parked_slots_key);
    ap_log_error(APLOG_MARK, APLOG_INFO, 0, s,
                 "velloq: at most %d requests wait at once in their worker in the server, %d in one process "
                 "(%d processes of %d workers; -1: no limit)",
                 limits.server, limits.process, daemons, threads);
    if (stream_waiters_limit >= 0)
        ap_log_error(APLOG_MARK, APLOG_INFO, 0, s,
                     "velloq: at most %d HTTP/2 streams wait at once in one process (mod_http2's workers less a quarter)",
                     stream_waiters_limit);
    int async = 0;
    if (waiters_setting == VELLOQ_WAITERS_AUTO && ap_mpm_query(AP_MPMQ_IS_ASYNC, &async) == APR_SUCCESS && async != 0)
        ap_log_error(APLOG_MARK, APLOG_INFO, 0, s,
                     "velloq: at most %d requests wait without a thread at once in the server", parked_limits.server);
    return OK;
}

// kill(pid, 0) fails with ESRCH only for a process that does not exist;
// EPERM (a pid reused by someone else's process) counts as alive, which at
// worst keeps a slot taken until that process ends.
bool owner_alive(int32_t pid)
{
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

// A scan start that differs between threads and processes, so that
// concurrent claims do not all fight for the first free slot.
uint32_t scan_start()
{
    static std::atomic<uint32_t> turn{0};
    return static_cast<uint32_t>(getpid()) * 2654435761u + turn.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

const char *velloq_set_maxwaiters(cmd_parms *, void *, const char *arg)
{
    if (!velloq_parse_waiters(arg, &waiters_setting))
        return "velloqMaxWaiters takes auto, off, or a number of requests from 0 up";
    return nullptr;
}

namespace {

void velloq_waiters_child_init(apr_pool_t *, server_rec *s)
{
    const int threads = mpm_value(AP_MPMQ_MAX_THREADS, 1);
    const int daemons = mpm_value(AP_MPMQ_MAX_DAEMONS, 1);
    rlimit nofile;
    int64_t descriptors = -1;
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY)
        descriptors = static_cast<int64_t>(nofile.rlim_cur);
    parked_limits = velloq_parked_limits_for(waiters_setting, daemons, threads, async_factor, descriptors);
    ap_log_error(APLOG_MARK, APLOG_DEBUG, 0, s,
                 "velloq: at most %d requests wait without a thread in this process (-1: no limit)",
                 parked_limits.process);
}

}  // namespace

void velloq_waiters_hooks()
{
    ap_hook_post_config(velloq_waiters_post_config, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_child_init(velloq_waiters_child_init, nullptr, nullptr, APR_HOOK_MIDDLE);
}

bool velloq_wait_admission::admit(bool thread_free, const request_rec *r)
{
    if (admitted_) return true;
    if (limits.server == 0) return false;
    const conn_rec *master = r->connection->master;
    if (master != nullptr) {
        if (!velloq_stream_place_take(master, apr_time_now())) return false;
        if (!velloq_count_admit(stream_waiters, stream_waiters_limit)) {
            velloq_stream_place_leave(master, false, 0, apr_time_now());
            return false;
        }
        stream_ = r->connection;
        started_ = r->request_time;
    }
    master_ = master;
    // A wait without a thread takes nothing from the workers, so the share of
    // them that auto keeps from waiting does not apply to it; a number set
    // by the directive caps every wait of the server, with or without one.
    // An HTTP/2 stream counts here too: its connection holds an MPM worker
    // for as long as any of its streams runs.
    std::atomic<int32_t> &count = thread_free ? parked_waiters : process_waiters;
    if (!velloq_count_admit(count, thread_free ? parked_limits.process : limits.process)) {
        leave_master();
        return false;
    }
    thread_free_ = thread_free;
    const velloq_waiter_slots &places = thread_free && waiters_setting == VELLOQ_WAITERS_AUTO ? parked_slots : server_slots;
    if (places.capacity > 0) {
        const int32_t owner = static_cast<int32_t>(getpid());
        slot_ = velloq_slot_claim(places, owner, scan_start());
        if (slot_ < 0 && velloq_slot_sweep(places, apr_time_now(), sweep_every, owner_alive) > 0)
            slot_ = velloq_slot_claim(places, owner, scan_start());
        if (slot_ < 0) {
            velloq_count_leave(count);
            leave_master();
            return false;
        }
    }
    admitted_ = true;
    return true;
}

void velloq_wait_admission::leave_master()
{
    if (master_ == nullptr) return;
    velloq_count_leave(stream_waiters);
    // mod_http2 aborts a stream's connection when its client resets it.
    velloq_stream_place_leave(master_, stream_->aborted != 0, started_, apr_time_now());
    master_ = nullptr;
    stream_ = nullptr;
}

void velloq_wait_admission::release()
{
    if (!admitted_) return;
    if (slot_ >= 0) {
        const velloq_waiter_slots &places =
            thread_free_ && waiters_setting == VELLOQ_WAITERS_AUTO ? parked_slots : server_slots;
        velloq_slot_release(places, slot_, static_cast<int32_t>(getpid()));
    }
    velloq_count_leave(thread_free_ ? parked_waiters : process_waiters);
    leave_master();
    slot_ = -1;
    admitted_ = false;
}
