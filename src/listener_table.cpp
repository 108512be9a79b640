// The shared listener table: its creation at every load of the module, the
// lock through which every access goes, and the registration of a listener.
#include "listener_table.h"

#include "trace.h"
#include "core/identity.h"
#include "core/streams.h"
#include "core/table.h"
#include "core/refresh.h"
#include "core/spin.h"
#include "core/status.h"

#include <apr_strings.h>
#include <apr_tables.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <strings.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr size_t object_length = sizeof(velloq_shared);

// The parts of the object a table of capacity slots uses, as [begin, end)
// offsets: the object is laid out for the largest table, and only these are
// reserved (and ever touched), so that a table takes memory for its own
// size.
struct object_range {
    size_t begin;
    size_t end;
};

int used_ranges(int capacity, object_range *out)
{
    const size_t slots = static_cast<size_t>(capacity);
    const size_t buckets = velloq_index_buckets(capacity);
    const size_t table = offsetof(velloq_shared, table);
    const size_t index = offsetof(velloq_shared, index);
    const size_t sessions = offsetof(velloq_shared, sessions);
    int n = 0;
    out[n++] = {0, table + offsetof(velloq_information, info) + slots * sizeof(velloq_directory)};
    out[n++] = {table + offsetof(velloq_information, counters),
                index + offsetof(velloq_index, bucket) + buckets * sizeof(uint32_t)};
    out[n++] = {index + offsetof(velloq_index, chain), index + offsetof(velloq_index, chain) + slots * sizeof(uint32_t)};
    out[n++] = {index + offsetof(velloq_index, expired),
                index + offsetof(velloq_index, expired) + (slots + 63) / 64 * sizeof(uint64_t)};
    out[n++] = {index + offsetof(velloq_index, pin), index + offsetof(velloq_index, pin) + slots * sizeof(uint32_t)};
    out[n++] = {offsetof(velloq_shared, length), sessions + offsetof(velloq_sessions, slot) + slots * sizeof(velloq_session)};
    out[n++] = {sessions + offsetof(velloq_sessions, head), object_length};
    return n;
}

// Rounds of waiting in user space for a taken lock; about 1 to 2 µs in all.
constexpr int spin_rounds = 16;

// What one load of the module made: the descriptor and the mapping live as
// long as the configuration pool that created them. httpd unloads and
// reloads the module between readings of the configuration, so the next
// load never sees these; releasing them with the pool keeps graceful
// restarts from leaking a descriptor and a mapping each in the parent.
// Workers hold their own inherited copies, which this does not touch: the
// workers of an old generation go on using their object and its lock until
// they exit, and the object goes away with the last of them.
struct table_resources {
    int fd;
    velloq_shared *shared;
};

apr_status_t release_table(void *data)
{
    auto *held = static_cast<table_resources *>(data);
    // The mutex is left as it is: old workers may still be using it, and
    // destroying it would make every lock of theirs fail.
    if (held->shared != nullptr) munmap(held->shared, object_length);
    if (held->fd >= 0) close(held->fd);
    held->shared = nullptr;
    held->fd = -1;
    return APR_SUCCESS;
}

// Creates the object afresh, readable and writable by its creator alone:
// workers reach it through the mapping they inherit, so nobody else ever
// needs to open it by name. O_EXCL makes sure the object is the one just
// created and not one another local user slipped in after the unlink.
int create_table_object(const char *name)
{
    // Every instance on the machine uses the one name, and each start-up,
    // configuration test and restart re-creates the object: another instance
    // may create it between this unlink and this open. Any winner is fine,
    // since each process keeps its own descriptor, so simply try again.
    for (int attempt = 0; attempt < 32; ++attempt) {
        shm_unlink(name);
        int fd = shm_open(name, O_CREAT | O_EXCL | O_RDWR, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Process-shared so that every worker takes the same lock; robust so that a
// worker killed while holding it does not leave the others waiting forever.
// The default protocol, not priority inheritance: an uncontended lock and
// unlock then stay in user space, where the inheriting kind enters the
// kernel on every contended lock.
int init_mutex(pthread_mutex_t *mutex)
{
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0) return rc;
    rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    if (rc == 0) rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (rc == 0) rc = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_NONE);
    if (rc == 0) rc = pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc;
}

// Creates, reserves, maps and initialises the object, or says why not.
// Every failure leaves nothing behind but what the pool cleanup releases.
velloq_shared *make_table(table_resources *held, apr_pool_t *pool)
{
    held->fd = create_table_object(Velloq.memory);
    if (held->fd < 0) {
        ap_log_perror(APLOG_MARK, APLOG_ERR, errno, pool,
                      "velloq: cannot create the listener table \"%s\"; listeners are not counted",
                      Velloq.memory);
        return nullptr;
    }
    // ftruncate alone reserves nothing on tmpfs: on a full /dev/shm the first
    // write into the mapping would kill the process with SIGBUS. Reserve
    // every page the table's size uses now, while a failure can still be
    // reported; the rest of the object stays a hole nobody touches.
    const int capacity = Velloq.maxlisteners > 0 ? Velloq.maxlisteners : VELLOQ_SLOTS;
    int rc = ftruncate(held->fd, static_cast<off_t>(object_length)) == 0 ? 0 : errno;
    object_range ranges[7];
    const int nranges = used_ranges(capacity, ranges);
    size_t reserved = 0;
    for (int i = 0; i < nranges && rc == 0; ++i) {
        rc = posix_fallocate(held->fd, static_cast<off_t>(ranges[i].begin),
                             static_cast<off_t>(ranges[i].end - ranges[i].begin));
        reserved += ranges[i].end - ranges[i].begin;
    }
    if (rc != 0) {
        ap_log_perror(APLOG_MARK, APLOG_ERR, rc, pool,
                      "velloq: cannot reserve %lu bytes for the listener table; listeners are not counted",
                      static_cast<unsigned long>(reserved));
        return nullptr;
    }
    void *mapping = mmap(nullptr, object_length, PROT_READ | PROT_WRITE, MAP_SHARED, held->fd, 0);
    if (mapping == MAP_FAILED) {
        ap_log_perror(APLOG_MARK, APLOG_ERR, errno, pool,
                      "velloq: cannot map the listener table; listeners are not counted");
        return nullptr;
    }
    held->shared = static_cast<velloq_shared *>(mapping);
    rc = init_mutex(&held->shared->header.mutex);
    if (rc != 0) {
        ap_log_perror(APLOG_MARK, APLOG_ERR, rc, pool,
                      "velloq: cannot create the listener table mutex; listeners are not counted");
        return nullptr;
    }
    held->shared->length = static_cast<uint32_t>(object_length);
    held->shared->table.capacity = capacity;
    return held->shared;
}

}  // namespace

void velloq_reset_listeners(apr_pool_t *pool)
{
    auto *held = static_cast<table_resources *>(apr_pcalloc(pool, sizeof(table_resources)));
    held->fd = -1;
    apr_pool_cleanup_register(pool, held, release_table, apr_pool_cleanup_null);
    Velloq.shared = make_table(held, pool);
    if (Velloq.shared == nullptr && held->fd >= 0) {
        // Nothing half made is kept or handed to the workers: not the
        // descriptor, not an object that could not be reserved.
        release_table(held);
        shm_unlink(Velloq.memory);
    }
    Velloq.handle = held->fd;

    {
        velloq_table_guard guard;
        if (velloq_information *table = guard.get()) {
            const int capacity = velloq_capacity(table);
            for (int i = 0; i < capacity; ++i) {
                velloq_directory &slot = table->info[i];
                std::memset(slot.ip, 0, sizeof slot.ip);
                slot.family = 0;
                slot.state = 0;
                slot.ltime = 0;
                slot.ctime = 0;
            }
            table->counters = velloq_counters{};
            table->streams = velloq_streams{};
            table->counters.started = apr_time_now();
            velloq_index_build(table, guard.index());
            velloq_sessions *sessions = guard.sessions();
            std::memset(sessions->slot, 0, sizeof sessions->slot[0] * static_cast<size_t>(capacity));
            const size_t rest = offsetof(velloq_sessions, head);
            std::memset(reinterpret_cast<char *>(sessions) + rest, 0, sizeof *sessions - rest);
            // Listening hours "today" count from this table's start.
            sessions->day = apr_time_now() / APR_USEC_PER_SEC / 86400;
        }
    }
    Velloq.started = apr_time_now() / APR_USEC_PER_SEC;
}

namespace {

// Whether the lock looks taken, read without writing its line.
inline bool looks_taken(pthread_mutex_t *mutex)
{
#ifdef __GLIBC__
    return __atomic_load_n(&mutex->__data.__lock, __ATOMIC_RELAXED) != 0;
#else
    (void)mutex;
    return false;
#endif
}

// The holder keeps the lock for well under a microsecond, so a process that
// finds it taken waits a little in user space before it sleeps in the
// kernel: with more processes than CPUs (prefork), a sleeping waiter is not
// woken before its CPU has run something else, and the next request on its
// connection waits as long. The robust mutex itself never spins.
int acquire(pthread_mutex_t *mutex)
{
    int rc = pthread_mutex_trylock(mutex);
    for (int round = 0; rc == EBUSY && round < spin_rounds; ++round) {
        // Read the owner word until it looks free, then try once: trying in
        // a loop would keep taking the line from the holder.
        for (int i = 0; i < 32 && looks_taken(mutex); ++i) velloq_cpu_relax();
        rc = pthread_mutex_trylock(mutex);
    }
    return rc == EBUSY ? pthread_mutex_lock(mutex) : rc;
}

}  // namespace

void *velloq_lock()
{
    velloq_shared *shared = Velloq.shared;
    if (shared == nullptr) return nullptr;
    int rc = acquire(&shared->header.mutex);
    if (rc == EOWNERDEAD) {
        // The holder died inside its access. The table holds whatever it
        // wrote; the index may be half updated, so it is derived anew, with
        // every slot held meanwhile: lock-free refreshes walk the buckets
        // and add to the live span, which the derivation writes whole. The
        // holds also drop any the dead holder left.
        const int capacity = velloq_capacity(&shared->table);
        for (int i = 0; i < capacity; ++i) velloq_slot_exclude(&shared->index, i);
        velloq_index_build(&shared->table, &shared->index);
        for (int i = 0; i < capacity; ++i) velloq_slot_release(&shared->index, i);
        rc = pthread_mutex_consistent(&shared->header.mutex);
        if (rc != 0) {
            pthread_mutex_unlock(&shared->header.mutex);
            return nullptr;
        }
    } else if (rc != 0) {
        return nullptr;
    }
    return &shared->table;
}

void velloq_unlock(void *vptr)
{
    // The table sits at a fixed place in the object: its header is found from it.
    auto *shared = reinterpret_cast<velloq_shared *>(static_cast<char *>(vptr) - offsetof(velloq_shared, table));
    pthread_mutex_unlock(&shared->header.mutex);
}

velloq_information *velloq_table_unlocked()
{
    velloq_shared *shared = Velloq.shared;
    return shared != nullptr ? &shared->table : nullptr;
}

namespace {

// The first X-Forwarded-For (when wanted) and User-Agent headers of the
// request, as apr_table_get finds each, in one pass over the headers: a
// key that case-insensitively equals a name starts with its letter in
// either case, and only those keys are compared as a whole.
void identity_headers(const apr_table_t *headers, bool want_forwarded, const char **forwarded, const char **agent)
{
    *forwarded = nullptr;
    *agent = nullptr;
    const apr_array_header_t *all = apr_table_elts(headers);
    const auto *entry = reinterpret_cast<const apr_table_entry_t *>(all->elts);
    for (int i = 0; i < all->nelts; ++i) {
        const char *key = entry[i].key;
        if (key == nullptr) continue;
        const char first = static_cast<char>(key[0] | 0x20);
        if (first == 'x') {
            if (want_forwarded && *forwarded == nullptr && strcasecmp(key, "x-forwarded-for") == 0)
                *forwarded = entry[i].val;
        } else if (first == 'u') {
            if (*agent == nullptr && strcasecmp(key, "user-agent") == 0) *agent = entry[i].val;
        }
        if (*agent != nullptr && (*forwarded != nullptr || !want_forwarded)) return;
    }
}

}  // namespace

int32_t velloq_get_address(velloq_address *rptr, request_rec *r)
{
    // X-Forwarded-For is whatever the client chose to send. Behind proxies
    // that mod_remoteip trusts, httpd's own view of the client is the one to
    // count, and the header is not looked at.
    const char *address = nullptr;
    const char *agent = nullptr;
    identity_headers(r->headers_in, Velloq.connectionaddress == 0, &address, &agent);
    if (address == nullptr) address = r->useragent_ip;
    velloq_parse_client(address, rptr);
    return velloq_agent_hash(agent);
}

void velloq_register_listener(request_rec *r, velloq_outcome outcome, apr_time_t waited)
{
    velloq_address client;
    int32_t hash = velloq_get_address(&client, r);
    // The stream is worked out before the lock, like the identity; 0.0.0.0
    // is never counted, so it claims no stream name either.
    char stream_name[VELLOQ_STREAM_NAME];
    // Path info that httpd accepted after the file is no part of the file's
    // place: the stream is the file's directory, not one named after it.
    const char *uri = r->uri;
    if (r->path_info != nullptr && r->path_info[0] != '\0') {
        const size_t length = std::strlen(uri);
        const size_t extra = std::strlen(r->path_info);
        if (extra < length && std::strcmp(uri + length - extra, r->path_info) == 0)
            uri = apr_pstrmemdup(r->pool, uri, length - extra);
    }
    size_t stream_length = velloq_address_counted(client) ? velloq_stream_name(uri, stream_name) : 0;
    uint32_t stream_hash = velloq_stream_hash(stream_name, stream_length);
    apr_time_t now = apr_time_now() / APR_USEC_PER_SEC;
    if (velloq_tracing()) VELLOQ_TRACE(r->server, "velloq object", r->filename);

    // A listener the table holds live, nearly every request, is refreshed
    // without the lock: a preempted holder of the lock then stalls only the
    // registrations of new, returning or moving listeners.
    if (velloq_shared *shared = Velloq.shared) {
        if (velloq_refresh_known(&shared->table, &shared->index, &shared->sessions, client, hash, now, Velloq.ttl,
                                 stream_name, stream_length, stream_hash)) {
            velloq_count_outcome(&shared->table.counters, outcome, waited);
            return;
        }
    }

    velloq_table_guard guard;
    velloq_information *table = guard.get();
    if (table == nullptr) {
        VELLOQ_TRACE(r->server, "velloq object", "probe lock failure");
        return;
    }
    velloq_sessions *sessions = guard.sessions();
    uint16_t stream = velloq_stream_of(table, stream_name, stream_length, stream_hash, now, Velloq.ttl, sessions);
    velloq_registration how =
        velloq_register_in(table, guard.index(), client, hash, now, Velloq.ttl, stream, sessions);
    velloq_count_registration(table, how, now, Velloq.ttl);
    // The outcome counters are atomic and need no lock, but one that waited
    // shares a cache line with the registrations counter just added to:
    // counted here, while the line is still this process's, the next holder
    // of the lock does not have to take it back from a process that counts
    // after its own access.
    velloq_count_outcome(&table->counters, outcome, waited);
}
