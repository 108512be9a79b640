// Waits that hold no thread (event MPM, HTTP/1.x): the handler returns
// SUSPENDED and the watcher resumes the request by a timed callback of the
// MPM due at once, when its file has an event, its once-a-second check falls
// due or its client leaves. httpd's listener only wakes for a timer that is
// already due, so a timer for later is never asked for.
#ifndef VELLOQ_PARKED_REQUESTS_H
#define VELLOQ_PARKED_REQUESTS_H

#include "core/timer_queue.h"

#include <httpd.h>

#include <cstdint>

struct velloq_watcher;
class velloq_file_watch;

// Why a wait that holds no thread is resumed: an event for its file, its
// once-a-second check falling due, its client leaving. Reasons gather until
// the resumed request takes them.
constexpr unsigned VELLOQ_RESUME_EVENT = 1;
constexpr unsigned VELLOQ_RESUME_TICK = 2;
constexpr unsigned VELLOQ_RESUME_GONE = 4;

// What the watcher keeps of a suspended request. r, resume and tick are the
// request's; all other fields are the watcher's, read and written under its
// lock.
struct velloq_parked {
    velloq_parked() = default;
    velloq_parked(const velloq_parked &) = delete;
    velloq_parked &operator=(const velloq_parked &) = delete;

    request_rec *r = nullptr;
    void (*resume)(void *baton) = nullptr;   // called with this record
    apr_time_t tick = 0;         // when the next once-a-second check falls due
    unsigned reasons = 0;
    // A callback is asked for and has not yet handed the record back: no
    // second one may be asked for, so only one thread ever runs the request.
    bool queued = false;
    // The MPM has let go of the connection (its suspend hook ran): a
    // callback may be asked for from now on, never before.
    bool released = false;
    // The once-a-second check in the watcher's timer queue.
    velloq_timer check{velloq_timer_kind::parked_check, this};
    int client = -1;             // the client's socket while the watcher watches it
    bool pipelined = false;      // bytes of a further request came meanwhile
    // The request's own: velloq_unpark ran since the last park or repark,
    // so the watcher holds nothing of the wait but maybe its file's watch.
    bool unparked = false;
};

// The request threads' side, each on the thread that runs the request.
// velloq_can_park: this process can resume such waits (a watcher thread, an
// MPM that hands suspended connections over). velloq_park: hands a request
// that returns SUSPENDED to the watcher, with its client's socket to watch
// (-1: none). velloq_repark: gives back a resumed request that waits on, and
// asks for a callback at once if reasons came meanwhile. velloq_unpark: the
// wait is over, or its client need not be watched any more (its file came);
// the watcher forgets it (its client's socket first) and, in the same hold
// of the lock, closes watch (null: none, it stays), so that a wait woken
// among many holds the lock once to leave; a call that finds nothing left
// to forget takes no lock. velloq_take_reasons: what resumed it.
bool velloq_can_park();
void velloq_park(velloq_parked *p, int client);
void velloq_repark(velloq_parked *p);
void velloq_unpark(velloq_parked *p, velloq_file_watch *watch = nullptr);
unsigned velloq_take_reasons(velloq_parked *p);

// Adds reason and asks for the request's callback once the MPM has let go
// of it and none is asked for yet; otherwise the reason waits for the
// request to take it. Any thread.
void velloq_parked_fire_locked(velloq_parked *p, unsigned reason);

// The check of p fell due (the timer queue has let go of it). Watcher thread.
void velloq_parked_check_due_locked(velloq_parked *p);

// The client socket fd of a parked wait showed events (epoll's bits).
// Watcher thread.
void velloq_parked_client_event_locked(velloq_watcher *w, int fd, uint32_t events);

// httpd's suspend_connection hook: the MPM has let go of a connection whose
// request returned SUSPENDED (r may be null when a kept connection's own
// loop suspended it). The MPM's thread, or a worker serving a kept
// connection; takes the lock.
void velloq_parked_connection_suspended(conn_rec *c, request_rec *r);

// A wait without a thread that lives in its request's pool, as the segment
// wait and the playlist reload wait do: a request whose file is there at once
// costs no allocation of its own, and the memory goes with the request.
// velloq_resume_parked is the MPM's timed callback for such a wait, on a
// worker thread. httpd holds the request's invoke mutex until the handler's
// thread has left the request; holding it there, the callback is the
// request's one thread. It runs the wait's next step; once the wait is over
// the request ends as httpd ends one after its handler returned, and its
// connection goes on with the module, since httpd never takes it back.
struct velloq_parked_steps {
    int (*resume)(velloq_parked *p);   // marks it resumed, runs its next step: the status, or SUSPENDED
    void (*leave)(velloq_parked *p);   // the wait is over: it leaves the watcher
    void (*end)(velloq_parked *p);     // runs its destructor
    apr_status_t (*abandon)(void *p);  // the cleanup registered on the request's pool
    int (*declined)(request_rec *r);   // what DECLINED turns into (null: no turn)
};
void velloq_resume_parked(velloq_parked *p, const velloq_parked_steps &steps);

// Ending a wait runs its destructor; the pool frees the rest.
template <class Wait>
struct velloq_end_wait {
    void operator()(Wait *w) const { w->~Wait(); }
};

// The steps of a Wait: a velloq_parked with a flag resumed, resume_with(the
// reasons) and leave(), its step for leaving the watcher, which it may take
// more than once. abandon: the request's pool goes before its wait ended
// (the process ends with the request suspended), and nothing of the wait may
// outlive it. The cleanup is registered with the wait as a velloq_parked.
template <class Wait, int (*Declined)(request_rec *) = nullptr>
struct velloq_pooled_wait {
    static_assert(alignof(Wait) <= APR_ALIGN_DEFAULT(1), "the pool's alignment holds a wait");

    static int resume(velloq_parked *p)
    {
        Wait *w = static_cast<Wait *>(p);
        w->resumed = true;
        return w->resume_with(velloq_take_reasons(p));
    }
    static void leave(velloq_parked *p) { static_cast<Wait *>(p)->leave(); }
    static void end(velloq_parked *p) { velloq_end_wait<Wait>()(static_cast<Wait *>(p)); }
    static apr_status_t abandon(void *data)
    {
        auto *p = static_cast<velloq_parked *>(data);
        leave(p);
        end(p);
        return APR_SUCCESS;
    }
    // The MPM's timed callback.
    static void callback(void *baton)
    {
        static constexpr velloq_parked_steps steps{resume, leave, end, abandon, Declined};
        velloq_resume_parked(static_cast<velloq_parked *>(baton), steps);
    }
};

#endif
