// The shared listener table: its creation at every load of the module, the
// lock through which every access goes, and the registration of a listener.
#include "module.h"
#include "core/core.h"

#include <apr_strings.h>
#include <apr_tables.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr size_t table_length = sizeof(velloq_information);

// The descriptor lives as long as the configuration pool that created it.
// httpd unloads and reloads the module between readings of the configuration,
// so the next load never sees this one's descriptor; closing it with the pool
// keeps graceful restarts from leaking one descriptor each in the parent.
// Workers hold their own inherited copy and are not affected.
apr_status_t close_table(void *data)
{
    close(static_cast<int>(reinterpret_cast<intptr_t>(data)));
    return APR_SUCCESS;
}

// Creates the object afresh, readable and writable by its creator alone:
// workers reach it through the descriptor they inherit, so nobody else ever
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

}  // namespace

void velloq_reset_listeners(apr_pool_t *pool)
{
    apr_status_t rv = apr_proc_mutex_create(&Velloq.lock, "./velloq.lock", APR_LOCK_DEFAULT, pool);
    if (rv != APR_SUCCESS) {
        Velloq.lock = nullptr;
        ap_log_perror(APLOG_MARK, APLOG_ERR, rv, pool,
                      "velloq: cannot create the listener table mutex; listeners are not counted");
    }

    int fd = create_table_object(Velloq.memory);
    Velloq.handle = fd;
    if (fd >= 0) {
        apr_pool_cleanup_register(pool, reinterpret_cast<void *>(static_cast<intptr_t>(fd)), close_table,
                                  apr_pool_cleanup_null);
        if (ftruncate(fd, static_cast<off_t>(table_length)) != 0) {
            ap_log_perror(APLOG_MARK, APLOG_ERR, errno, pool,
                          "velloq: cannot size the listener table; listeners are not counted");
        }
    } else {
        ap_log_perror(APLOG_MARK, APLOG_ERR, errno, pool,
                      "velloq: cannot create the listener table \"%s\"; listeners are not counted",
                      Velloq.memory);
    }

    {
        velloq_table_guard guard;
        if (velloq_information *table = guard.get()) {
            for (velloq_directory &slot : table->info) {
                slot.ip[0] = slot.ip[1] = slot.ip[2] = slot.ip[3] = 0;
                slot.state = 0;
                slot.ltime = 0;
                slot.ctime = 0;
            }
        }
    }
    Velloq.started = apr_time_now() / APR_USEC_PER_SEC;
}

void *velloq_lock()
{
    if (Velloq.lock == nullptr || Velloq.handle < 0) return nullptr;
    if (apr_proc_mutex_lock(Velloq.lock) != APR_SUCCESS) return nullptr;
    void *table = mmap(nullptr, table_length, PROT_READ | PROT_WRITE, MAP_SHARED, Velloq.handle, 0);
    if (table == MAP_FAILED) {
        apr_proc_mutex_unlock(Velloq.lock);
        return nullptr;
    }
    return table;
}

void velloq_unlock(void *vptr)
{
    munmap(vptr, table_length);
    apr_proc_mutex_unlock(Velloq.lock);
}

int32_t velloq_get_address(uint8_t *rptr, request_rec *r)
{
    const char *address = apr_table_get(r->headers_in, "x-forwarded-for");
    if (address == nullptr) address = r->useragent_ip;
    velloq_parse_address(address, rptr);
    return velloq_agent_hash(apr_table_get(r->headers_in, "user-agent"));
}

void velloq_register_listener(request_rec *r)
{
    uint8_t client[4];
    int32_t hash = velloq_get_address(client, r);
    apr_time_t now = apr_time_now() / APR_USEC_PER_SEC;
    if (velloq_tracing()) VELLOQ_TRACE(r->server, "velloq object", r->filename);

    velloq_table_guard guard;
    velloq_information *table = guard.get();
    if (table == nullptr) {
        VELLOQ_TRACE(r->server, "velloq object", "probe lock failure");
        return;
    }
    velloq_register_in(table, client, hash, now, Velloq.ttl);
}
