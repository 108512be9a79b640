// The table access of the persistent-mapping variant, built only for the
// benchmarks and never installed: every access still takes the one process
// mutex, but the table is mapped once per process and the mapping is kept
// for the process's life instead of being made and torn down per access.
// Everything else of the module is the shipped code (listener_table.cpp is
// compiled with its own velloq_lock and velloq_unlock renamed away).
//
// Not fit to ship as it stands: httpd unloads the module at every reading of
// the configuration, so the parent leaves one mapping behind per restart; a
// real change would unmap it in a cleanup of the configuration pool.
#include "module.h"

#include <sys/mman.h>

namespace {

// Made by the parent when it resets the table and inherited by every worker
// across fork; a process that has none maps it at its first access. Both
// fields are only read and written under the mutex.
void *kept = nullptr;
int32_t kepthandle = -1;

}  // namespace

void *velloq_lock()
{
    if (Velloq.lock == nullptr || Velloq.handle < 0) return nullptr;
    if (apr_proc_mutex_lock(Velloq.lock) != APR_SUCCESS) return nullptr;
    if (kept == nullptr || kepthandle != Velloq.handle) {
        void *table = mmap(nullptr, sizeof(velloq_information), PROT_READ | PROT_WRITE, MAP_SHARED,
                           Velloq.handle, 0);
        if (table == MAP_FAILED) {
            apr_proc_mutex_unlock(Velloq.lock);
            return nullptr;
        }
        kept = table;
        kepthandle = Velloq.handle;
    }
    return kept;
}

void velloq_unlock(void *)
{
    apr_proc_mutex_unlock(Velloq.lock);
}
