// The watcher's timer queue; see timer_queue.h.
#include "core/timer_queue.h"

bool velloq_timer_queue::add(velloq_timer *t, apr_time_t due)
{
    remove(t);
    t->due = due;
    t->place = by_due_.emplace(due, t);
    t->queued = true;
    return t->place == by_due_.begin();
}

void velloq_timer_queue::remove(velloq_timer *t)
{
    if (!t->queued) return;
    by_due_.erase(t->place);
    t->queued = false;
}

apr_time_t velloq_timer_queue::first_due() const
{
    return by_due_.empty() ? 0 : by_due_.begin()->first;
}

velloq_timer *velloq_timer_queue::take_due(apr_time_t now)
{
    if (by_due_.empty() || by_due_.begin()->first > now) return nullptr;
    velloq_timer *t = by_due_.begin()->second;
    by_due_.erase(by_due_.begin());
    t->queued = false;
    return t;
}
