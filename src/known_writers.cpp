// The table of writers known to any process; see known_writers.h.
#include "known_writers.h"

#include "trace.h"
#include "velloq.h"

#include <http_config.h>

#include <cerrno>
#include <sys/mman.h>

namespace {

// This load's view of the table; the mapping itself outlives every load of
// the module, and the pointer to it is kept in the retained data.
velloq_writers *table = nullptr;

struct retained {
    velloq_writers *table;
};

constexpr const char *retained_key = "velloq_known_writers";

// In the parent: the mapping made at its first reading of the configuration,
// or made now. Anonymous and shared: every worker inherits it at its fork,
// and nothing outside the server can open it.
int make_known_writers(apr_pool_t *, apr_pool_t *, apr_pool_t *, server_rec *s)
{
    auto *held = static_cast<retained *>(ap_retained_data_get(retained_key));
    if (held == nullptr) {
        held = static_cast<retained *>(ap_retained_data_create(retained_key, sizeof(retained)));
        held->table = nullptr;
    }
    if (held->table == nullptr) {
        void *mapping = mmap(nullptr, sizeof(velloq_writers), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                             -1, 0);
        if (mapping == MAP_FAILED) {
            ap_log_error(APLOG_MARK, APLOG_ERR, errno, s,
                         "velloq: cannot map the table of known writers; a process started while a file was "
                         "being written takes it for complete until its writer's next write");
        } else {
            held->table = static_cast<velloq_writers *>(mapping);
            velloq_writers_init(held->table);
        }
    }
    table = held->table;
    return OK;
}

apr_interval_time_t settle_time()
{
    return apr_time_from_msec(Velloq.settle);
}

}  // namespace

velloq_known_name velloq_known_writers_name(uint64_t dev, uint64_t ino, const char *name, size_t length)
{
    return {velloq_writers_key(dev, ino, name, length)};
}

void velloq_known_writers_wrote(velloq_known_name name, apr_time_t now)
{
    if (table != nullptr) velloq_writers_wrote(table, name.key, now);
}

void velloq_known_writers_done(velloq_known_name name)
{
    if (table != nullptr) velloq_writers_done(table, name.key);
}

velloq_writers_answer velloq_known_writers_look(velloq_known_name name, apr_time_t now)
{
    if (table == nullptr) return VELLOQ_WRITERS_NONE;
    return velloq_writers_look(table, name.key, now, settle_time());
}

void velloq_known_writers_hooks()
{
    ap_hook_post_config(make_known_writers, nullptr, nullptr, APR_HOOK_MIDDLE);
}
