// One ordered queue for every due time the watcher thread keeps: the
// once-a-second checks of suspended requests, the idle and closing times of
// kept connections, the next look for quiet directories. Each entry lives in
// the object it times and names its kind, so that the thread takes whatever
// falls due first without merging lists by hand.
//
// Not synchronised: the watcher's lock guards the queue and its entries.
#ifndef VELLOQ_CORE_TIMER_QUEUE_H
#define VELLOQ_CORE_TIMER_QUEUE_H

#include <apr_time.h>

#include <cstdint>
#include <map>

enum class velloq_timer_kind : uint8_t {
    parked_check,       // owner: a velloq_parked
    kept_connection,    // owner: a velloq_kept_connection
    quiet_directories,  // owner: the watcher
};

struct velloq_timer {
    velloq_timer(velloq_timer_kind k, void *o) : kind(k), owner(o) {}
    velloq_timer(const velloq_timer &) = delete;
    velloq_timer &operator=(const velloq_timer &) = delete;

    const velloq_timer_kind kind;
    void *const owner;
    apr_time_t due = 0;     // meaningful while queued
    bool queued = false;
    std::multimap<apr_time_t, velloq_timer *>::iterator place;
};

class velloq_timer_queue {
public:
    // Queues t at due, moving it if it was queued. Entries due at the same
    // time keep the order they were added in. True when t is now the first
    // due, so that a thread sleeping until the former first must look again.
    bool add(velloq_timer *t, apr_time_t due);
    void remove(velloq_timer *t);
    // The first due time; 0 when nothing is queued.
    apr_time_t first_due() const;
    // Takes out and returns the first entry due at or before now; null when
    // none is.
    velloq_timer *take_due(apr_time_t now);

    // Every queued entry, first due first; f must not change the queue.
    template <typename F>
    void for_each(F f) const
    {
        for (const auto &entry : by_due_) f(entry.second);
    }

private:
    std::multimap<apr_time_t, velloq_timer *> by_due_;
};

#endif
