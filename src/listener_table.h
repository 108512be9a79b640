// The listener table shared by every process of the server: made in
// post_config (velloq_reset_listeners), held under `velloq_lock`, one slot per
// listener found by its identity. Any request thread, any process.
#ifndef VELLOQ_LISTENER_TABLE_H
#define VELLOQ_LISTENER_TABLE_H

#include "velloq.h"

#include <httpd.h>

#include <cstddef>
#include <cstdint>

// Makes the table for the configuration just read: post_config, in the
// parent, before any child runs.
void velloq_reset_listeners(apr_pool_t *pool);
// Takes the table's lock across processes and maps the table; null when it
// is not available. Any thread; use velloq_table_guard rather than the pair.
void *velloq_lock();
void velloq_unlock(void *vptr);
// The request's listener identity. The request's thread, without the lock.
int32_t velloq_get_address(struct velloq_address *rptr, request_rec *r);
// Registers the request's listener and counts, in the same locked section,
// the registration and the request's wait outcome after waited microseconds.
// The request's thread; takes the lock.
void velloq_register_listener(request_rec *r, velloq_outcome outcome, apr_time_t waited);

// The table held for one access: locked on construction, unlocked on
// destruction. get() is null when the table is not available, and then
// nothing is held. The pointers are valid only while the guard lives.
class velloq_table_guard {
public:
    velloq_table_guard() : table_(static_cast<velloq_information *>(velloq_lock())) {}
    ~velloq_table_guard()
    {
        if (table_ != nullptr) velloq_unlock(table_);
    }
    velloq_table_guard(const velloq_table_guard &) = delete;
    velloq_table_guard &operator=(const velloq_table_guard &) = delete;
    velloq_information *get() const { return table_; }
    // The whole object the table belongs to, and the table's identity index.
    velloq_shared *shared() const
    {
        return reinterpret_cast<velloq_shared *>(reinterpret_cast<char *>(table_) - offsetof(velloq_shared, table));
    }
    velloq_index *index() const { return &shared()->index; }
    velloq_sessions *sessions() const { return &shared()->sessions; }

private:
    velloq_information *table_;
};

// The table without its lock, for what needs no consistent view: the
// counters, written only with atomic operations, and the status pages, for
// which a slot being written meanwhile may read either way (as mod_status
// reads the scoreboard). Null when the table is not available.
velloq_information *velloq_table_unlocked();

#endif
