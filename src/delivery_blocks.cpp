// The kept delivery blocks; see delivery_blocks.h.
#include "delivery_blocks.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// The blocks of the module's deliveries are kept by the process for its next
// delivery rather than left in the request's pool: the pool of a connection
// whose request waited without a thread is destroyed at its end (httpd's MPM
// would have recycled it), and each such request would hand half a megabyte
// back to malloc, whose arenas then keep it in pieces. No more blocks exist
// than deliveries ran at once (at most a process's threads).
constexpr int kept_blocks_max = 1024;
pthread_mutex_t kept_lock = PTHREAD_MUTEX_INITIALIZER;
char *kept_blocks[kept_blocks_max];
int kept_count = 0;
// The blocks the process holds, kept or in use. Waits make them ready ahead
// of their deliveries, one each, up to the deliveries the process can run
// at once: a process that sees few waits holds few blocks, and waits alone
// never make it hold more than ready_max.
int blocks = 0;
constexpr int ready_max = 64;

}  // namespace

velloq_delivery_block::velloq_delivery_block(apr_pool_t *pool)
{
    pthread_mutex_lock(&kept_lock);
    const bool kept = kept_count > 0;
    if (kept) {
        block_ = kept_blocks[--kept_count];
    } else {
        ++blocks;
    }
    pthread_mutex_unlock(&kept_lock);
    if (!kept) block_ = static_cast<char *>(std::malloc(VELLOQ_DELIVERY_BLOCK));
    if (block_ == nullptr) {
        pthread_mutex_lock(&kept_lock);
        --blocks;
        pthread_mutex_unlock(&kept_lock);
        owned_ = false;
        block_ = static_cast<char *>(apr_palloc(pool, VELLOQ_DELIVERY_BLOCK));
    }
}

velloq_delivery_block::~velloq_delivery_block()
{
    if (!owned_) return;
    pthread_mutex_lock(&kept_lock);
    if (kept_count < kept_blocks_max) {
        kept_blocks[kept_count++] = block_;
        block_ = nullptr;
    } else {
        --blocks;
    }
    pthread_mutex_unlock(&kept_lock);
    std::free(block_);
}

void velloq_delivery_blocks_ready(int threads)
{
    const int wanted = threads < ready_max ? threads : ready_max;
    pthread_mutex_lock(&kept_lock);
    const bool more = blocks < wanted;
    if (more) ++blocks;
    pthread_mutex_unlock(&kept_lock);
    if (!more) return;
    char *block = static_cast<char *>(std::malloc(VELLOQ_DELIVERY_BLOCK));
    if (block == nullptr) {
        pthread_mutex_lock(&kept_lock);
        --blocks;
        pthread_mutex_unlock(&kept_lock);
        return;
    }
    // Written once, so that its pages are the process's before a read into
    // it would fault them in, in the middle of the burst.
    const long page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
    for (apr_size_t at = 0; at < VELLOQ_DELIVERY_BLOCK; at += static_cast<apr_size_t>(page)) block[at] = 0;
    pthread_mutex_lock(&kept_lock);
    const bool kept = kept_count < kept_blocks_max;
    if (kept) {
        kept_blocks[kept_count++] = block;
    } else {
        --blocks;
    }
    pthread_mutex_unlock(&kept_lock);
    if (!kept) std::free(block);
}
