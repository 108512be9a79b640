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
};

// The request threads' side, each on the thread that runs the request.
// velloq_can_park: this process can resume such waits (a watcher thread, an
// MPM that hands suspended connections over). velloq_park: hands a request
// that returns SUSPENDED to the watcher, with its client's socket to watch
// (-1: none). velloq_repark: gives back a resumed request that waits on, and
// asks for a callback at once if reasons came meanwhile. velloq_unpark: the
// wait is over; the watcher forgets it (its client's socket first).
// velloq_take_reasons: what resumed it.
bool velloq_can_park();
void velloq_park(velloq_parked *p, int client);
void velloq_repark(velloq_parked *p);
void velloq_unpark(velloq_parked *p);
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

#endif
