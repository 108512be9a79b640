#include "stream_places.h"

#include "core/waiters.h"

#include <pthread.h>
#include <vector>

namespace {

// One entry per HTTP/2 connection of this process with a stream waiting,
// or whose client reset waiting streams lately. mod_http2 runs at most
// `processing_limit` streams of a connection at once and queues the rest,
// and a waiting stream keeps its place until its wait ends; the limit
// starts at 6 and never falls below 2 (h2_mplx.c, m_be_annoyed and
// s_mplx_be_happy). So two waits leave a place to the connection's ready
// files until its client resets unanswered streams; after two such resets
// the connection may have one waiting stream until a wait of its is
// answered again.
//
// An entry with nothing waiting is kept only while its estimate is below a
// fresh connection's, for at most `forget_after`: its connection may have
// closed meanwhile, and a new one at the same address then has one wait
// fewer for that time. Its pointer is compared, never followed.
struct connection_entry {
    const conn_rec *master;
    int32_t waiting;
    velloq_h2_mood mood;
    int64_t idle_since;
};

constexpr int64_t forget_after = 60 * 1000000LL;

pthread_mutex_t places_lock = PTHREAD_MUTEX_INITIALIZER;
std::vector<connection_entry> *entries = nullptr;

connection_entry *find_locked(const conn_rec *master)
{
    for (connection_entry &e : *entries)
        if (e.master == master) return &e;
    return nullptr;
}

void forget_idle_locked(int64_t now)
{
    for (size_t i = 0; i < entries->size();) {
        const connection_entry &e = (*entries)[i];
        if (e.waiting == 0 && now - e.idle_since > forget_after) {
            (*entries)[i] = entries->back();
            entries->pop_back();
        } else {
            ++i;
        }
    }
}

}  // namespace

bool velloq_stream_place_take(const conn_rec *master, int64_t now)
{
    pthread_mutex_lock(&places_lock);
    bool taken = false;
    try {
        if (entries == nullptr) entries = new std::vector<connection_entry>();
        forget_idle_locked(now);
        connection_entry *e = find_locked(master);
        if (e == nullptr) {
            entries->push_back({master, 0, {VELLOQ_H2_FRESH_LIMIT, now}, now});
            e = &entries->back();
        }
        if (e->waiting < velloq_h2_wait_places(e->mood, VELLOQ_STREAM_WAITERS_PER_CONNECTION)) {
            ++e->waiting;
            taken = true;
        } else if (e->waiting == 0) {
            e->idle_since = now;
        }
    } catch (...) {
        taken = false;
    }
    pthread_mutex_unlock(&places_lock);
    return taken;
}

void velloq_stream_place_leave(const conn_rec *master, bool reset, int64_t started, int64_t now)
{
    pthread_mutex_lock(&places_lock);
    connection_entry *e = entries != nullptr ? find_locked(master) : nullptr;
    if (e != nullptr && e->waiting > 0) {
        --e->waiting;
        if (reset) velloq_h2_mood_reset(e->mood, now);
        else velloq_h2_mood_answered(e->mood, started, now);
        if (e->waiting == 0) {
            if (e->mood.limit >= VELLOQ_H2_FRESH_LIMIT) {
                *e = entries->back();
                entries->pop_back();
            } else {
                e->idle_since = now;
            }
        }
    }
    pthread_mutex_unlock(&places_lock);
}
