// The blocks the module's deliveries read a file into, kept by the process
// from one delivery to the next, and the first of them made ready before a
// burst of deliveries needs them.
#ifndef VELLOQ_DELIVERY_BLOCKS_H
#define VELLOQ_DELIVERY_BLOCKS_H

#include <apr_pools.h>

// Bytes of one block: what one step of a delivery reads and passes on.
constexpr apr_size_t VELLOQ_DELIVERY_BLOCK = 512000;

// A block for one step of a delivery, taken from the process's kept blocks
// (or made anew, or from the pool when memory is short) and given back to
// them at the end of the step. Any request thread.
class velloq_delivery_block {
public:
    explicit velloq_delivery_block(apr_pool_t *pool);
    ~velloq_delivery_block();
    velloq_delivery_block(const velloq_delivery_block &) = delete;
    velloq_delivery_block &operator=(const velloq_delivery_block &) = delete;
    char *get() const { return block_; }

private:
    char *block_ = nullptr;
    bool owned_ = true;
};

// Makes one more block ready, its pages in memory, as a wait begins: the
// waits a file's arrival wakes together all want a block at once, and made
// one by one while they wait, the blocks are there before the burst, in the
// first burst of a process as in later ones. Up to threads blocks (the
// deliveries the process runs at once), and at most a few dozen, are made
// this way; more are made on demand. Any request thread, before the wait
// is handed on; no lock held.
void velloq_delivery_blocks_ready(int threads);

#endif
