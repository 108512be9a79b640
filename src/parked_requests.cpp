// Suspended requests in the watcher's care; see parked_requests.h.
#include "parked_requests.h"

#include "delivery.h"
#include "delivery_blocks.h"
#include "kept_connections.h"
#include "trace.h"
#include "watched_directories.h"
#include "watcher.h"
#include "core/waiters.h"

#include <ap_mpm.h>
#include <http_request.h>

#include <cerrno>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

namespace {

void schedule_check_locked(velloq_watcher *w, velloq_parked *p)
{
    if (p->tick <= apr_time_now()) {
        velloq_parked_fire_locked(p, VELLOQ_RESUME_TICK);
        return;
    }
    velloq_watcher_schedule_locked(w, &p->check, p->tick);
}

// The client's socket leaves the watcher's table under the lock; its epoll
// entry is the caller's to delete once the lock is let go. The socket stays
// open meanwhile (the request owns it), so no other connection can have its
// number, and an event the thread takes for it in between finds no wait.
int forget_client_locked(velloq_watcher *w, velloq_parked *p)
{
    const int fd = p->client;
    if (fd < 0) return -1;
    w->clients.erase(fd);
    p->client = -1;
    return fd;
}

// The same, its epoll entry deleted at once.
void unwatch_client_locked(velloq_watcher *w, velloq_parked *p)
{
    const int fd = forget_client_locked(w, p);
    if (fd >= 0) epoll_ctl(w->epoll, EPOLL_CTL_DEL, fd, nullptr);
}

}  // namespace

void velloq_parked_fire_locked(velloq_parked *p, unsigned reason)
{
    p->reasons |= reason;
    if (!p->released || p->queued) return;
    p->queued = true;
    // Due now: httpd's listener takes it at its next pass, which the
    // registration itself brings about.
    ap_mpm_register_timed_callback(0, p->resume, p);
}

void velloq_parked_check_due_locked(velloq_parked *p)
{
    velloq_parked_fire_locked(p, VELLOQ_RESUME_TICK);
}

// The client of a parked wait showed something: the same verdict as a
// waiting thread's, from one peek that consumes nothing.
void velloq_parked_client_event_locked(velloq_watcher *w, int fd, uint32_t events)
{
    auto found = w->clients.find(fd);
    if (found == w->clients.end()) return;
    velloq_parked *p = found->second;
    if (p->client < 0) return;
    short revents = 0;
    if ((events & EPOLLIN) != 0) revents |= POLLIN;
    if ((events & EPOLLRDHUP) != 0) revents |= POLLRDHUP;
    if ((events & EPOLLHUP) != 0) revents |= POLLHUP;
    if ((events & EPOLLERR) != 0) revents |= POLLERR;
    char byte;
    const long peeked = recv(p->client, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    const int error = peeked < 0 ? errno : 0;
    switch (velloq_client_verdict(revents, peeked, error)) {
    case VELLOQ_CLIENT_GONE:
        unwatch_client_locked(w, p);
        velloq_parked_fire_locked(p, VELLOQ_RESUME_GONE);
        break;
    case VELLOQ_CLIENT_UNWATCHABLE:
        if (peeked > 0) p->pipelined = true;
        unwatch_client_locked(w, p);
        break;
    case VELLOQ_CLIENT_QUIET: {
        // Readable without a byte to peek: from now on only the end of the
        // client's stream is looked for, so that this cannot repeat.
        epoll_event e = {};
        e.events = EPOLLRDHUP;
        e.data.u64 = velloq_polled_socket(p->client);
        epoll_ctl(w->epoll, EPOLL_CTL_MOD, p->client, &e);
        break;
    }
    }
}

// From now on a callback may resume the request without racing the thread
// that suspended it.
void velloq_parked_connection_suspended(conn_rec *c, request_rec *)
{
    auto *p = static_cast<velloq_parked *>(ap_get_module_config(c->conn_config, &velloq_module));
    velloq_watcher *w = velloq_watcher_current();
    if (p == nullptr || w == nullptr) return;
    velloq_watcher_lock hold(w);
    p->released = true;
    if (p->reasons != 0) velloq_parked_fire_locked(p, 0);
}

bool velloq_can_park()
{
    velloq_watcher *w = velloq_watcher_current();
    return w != nullptr && w->mpm_resumes && Velloq.suspend != 0;
}

void velloq_park(velloq_parked *p, int client)
{
    // The deliveries of a burst of waits woken together want their blocks
    // at once: each wait makes one ready while it waits.
    int threads = 1;
    if (ap_mpm_query(AP_MPMQ_MAX_THREADS, &threads) != APR_SUCCESS || threads < 1) threads = 1;
    velloq_delivery_blocks_ready(threads);
    velloq_watcher *w = velloq_watcher_current();
    conn_rec *c = p->r->connection;
    ap_set_module_config(c->conn_config, &velloq_module, p);
    velloq_watcher_lock hold(w);
    p->client = -1;
    p->unparked = false;
    if (client >= 0) {
        epoll_event e = {};
        e.events = EPOLLIN | EPOLLRDHUP;
        e.data.u64 = velloq_polled_socket(client);
        if (epoll_ctl(w->epoll, EPOLL_CTL_ADD, client, &e) == 0) {
            p->client = client;
            w->clients[client] = p;
        }
    }
    schedule_check_locked(w, p);
}

void velloq_repark(velloq_parked *p)
{
    velloq_watcher *w = velloq_watcher_current();
    if (w == nullptr) return;
    velloq_watcher_lock hold(w);
    p->unparked = false;
    // A check that fell due meanwhile is the next callback's to make.
    if (!p->check.queued && p->reasons == 0) schedule_check_locked(w, p);
    if (p->reasons != 0) {
        ap_mpm_register_timed_callback(0, p->resume, p);
    } else {
        p->queued = false;
    }
}

void velloq_unpark(velloq_parked *p, velloq_file_watch *watch)
{
    // Once unparked, the watcher finds the wait only through its file's
    // watch: without one there is nothing left to forget.
    const bool watched = watch != nullptr && watch->available();
    if (p->unparked && !watched) return;
    velloq_watcher *w = velloq_watcher_current();
    int client = -1;
    if (w != nullptr) {
        velloq_watcher_lock hold(w);
        client = forget_client_locked(w, p);
        w->timers.remove(&p->check);
        p->reasons = 0;
        if (watched) watch->close_locked(w);
    } else if (watched) {
        watch->close();
    }
    if (client >= 0) epoll_ctl(w->epoll, EPOLL_CTL_DEL, client, nullptr);
    p->unparked = true;
    ap_set_module_config(p->r->connection->conn_config, &velloq_module, nullptr);
}

unsigned velloq_take_reasons(velloq_parked *p)
{
    velloq_watcher *w = velloq_watcher_current();
    if (w == nullptr) return 0;
    velloq_watcher_lock hold(w);
    const unsigned reasons = p->reasons;
    p->reasons = 0;
    return reasons;
}

void velloq_resume_parked(velloq_parked *p, const velloq_parked_steps &steps)
{
    request_rec *r = p->r;
    apr_thread_mutex_lock(r->invoke_mtx);
    velloq_adopt_worker(r->connection);
    int status = velloq_guarded(r, "request", [p, &steps] { return steps.resume(p); });
    if (status == SUSPENDED) {
        velloq_leave_worker(r->connection);
        velloq_repark(p);
        apr_thread_mutex_unlock(r->invoke_mtx);
        return;
    }
    steps.leave(p);
    velloq_show_on_worker(r);
    apr_pool_cleanup_kill(r->pool, p, steps.abandon);
    steps.end(p);
    if (status == DECLINED && steps.declined != nullptr) status = steps.declined(r);
    conn_rec *c = r->connection;
    apr_thread_mutex_unlock(r->invoke_mtx);
    // As httpd after a handler: OK and DONE finish the response, anything
    // else is an error answered (or, once the header is out, not) by ap_die.
    if (status != OK && status != DONE) r->status = HTTP_OK;
    ap_die(status, r);
    ap_process_request_after_handler(r);
    velloq_connection_done(c);
}
