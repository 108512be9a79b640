// The module's copy of httpd's keep-alive loop, for the connections httpd
// no longer takes back; see kept_connections.h.
#include "kept_connections.h"

#include "parked_requests.h"
#include "trace.h"
#include "watcher.h"

#include <ap_mpm.h>
#include <apr_portable.h>
#include <http_connection.h>
#include <http_core.h>
#include <http_protocol.h>
#include <http_request.h>
#include <mpm_common.h>
#include <scoreboard.h>

#include <cerrno>
#include <new>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Reads and drops what a closing connection's client still sends; true once
// the client has closed its side (or the connection failed).
bool drain_closing(int fd)
{
    char sink[4096];
    for (;;) {
        const ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (n < 0 && errno == EINTR) continue;
        return true;
    }
}

void serve_connection(conn_rec *c);

// The client of an idle kept connection sent something (or left): a worker
// reads and serves its next request.
void serve_kept(void *baton)
{
    auto *k = static_cast<velloq_kept_connection *>(baton);
    conn_rec *c = k->c;
    delete k;
    serve_connection(c);
}

// Hands a kept connection to the watcher: idle until its next request, or
// closing. False when there is no watcher (the process ends).
bool keep_connection(conn_rec *c, bool closing)
{
    velloq_watcher *w = velloq_watcher_current();
    apr_socket_t *socket = ap_get_conn_socket(c);
    apr_os_sock_t fd = -1;
    if (socket == nullptr || apr_os_sock_get(&fd, socket) != APR_SUCCESS) fd = -1;
    if (w == nullptr) return false;
    auto *k = new (std::nothrow) velloq_kept_connection(c, socket, fd, closing);
    if (k == nullptr) return false;
    const apr_time_t now = apr_time_now();
    // The thread that suspended a request on this connection may still be
    // leaving the MPM's code for it when the request ends: the memory stays
    // a second longer than any such return can take.
    k->free_after = now + apr_time_from_sec(1);
    apr_interval_time_t idle = c->base_server->keep_alive_timeout;
    if (idle <= 0) idle = apr_time_from_sec(5);
    velloq_leave_worker(c);
    velloq_watcher_lock hold(w);
    if (!closing && w->quitting) {
        delete k;
        return false;
    }
    if (k->fd >= 0) {
        epoll_event e = {};
        e.events = EPOLLIN | EPOLLRDHUP;
        e.data.u64 = velloq_polled(VELLOQ_POLLED_KEPT, k);
        if (epoll_ctl(w->epoll, EPOLL_CTL_ADD, k->fd, &e) != 0) {
            apr_socket_close(socket);
            k->fd = -1;
            k->closing = true;
        }
    }
    velloq_watcher_schedule_locked(w, &k->due, k->closing ? now + apr_time_from_sec(2) : now + idle);
    return true;
}

void close_kept(conn_rec *c)
{
    apr_socket_t *socket = ap_get_conn_socket(c);
    const bool shut = socket != nullptr && ap_start_lingering_close(c) == 0;
    if (!shut && socket != nullptr) apr_socket_close(socket);
    if (keep_connection(c, true)) return;
    // No watcher to hand it to (the process ends): free it now.
    if (shut) apr_socket_close(socket);
    if (c->cs != nullptr) c->cs->state = CONN_STATE_SUSPENDED;
    apr_pool_destroy(c->pool);
}

void flush_connection(conn_rec *c)
{
    void *data = nullptr;
    apr_pool_userdata_get(&data, "velloq-flush", c->pool);
    auto *bb = static_cast<apr_bucket_brigade *>(data);
    if (bb == nullptr) {
        bb = apr_brigade_create(c->pool, c->bucket_alloc);
        apr_pool_userdata_setn(bb, "velloq-flush", nullptr, c->pool);
    }
    APR_BRIGADE_INSERT_HEAD(bb, apr_bucket_flush_create(c->bucket_alloc));
    ap_pass_brigade(c->output_filters, bb);
    apr_brigade_cleanup(bb);
}

// The connection ends after the response just served.
bool connection_ends(const conn_rec *c)
{
    return c->aborted || c->keepalive != AP_CONN_KEEPALIVE
           || (c->cs != nullptr && c->cs->state != CONN_STATE_WRITE_COMPLETION);
}

// Reads and serves the requests of a kept connection as httpd's own request
// loop would, as long as they come without a pause; then the connection goes
// back to the watcher, idle or closing. A request whose wait parks takes the
// connection with it.
void serve_connection(conn_rec *c)
{
    velloq_adopt_worker(c);
    for (;;) {
        if (c->cs != nullptr) c->cs->state = CONN_STATE_PROCESSING;
        // The worker's row in the scoreboard shows the request as httpd's
        // own connection loop shows it, and counts it when it is logged.
        ap_update_child_status_from_conn(static_cast<ap_sb_handle_t *>(c->sbh), SERVER_BUSY_READ, c);
        if (ap_extended_status) ap_set_conn_count(static_cast<ap_sb_handle_t *>(c->sbh), nullptr, c->keepalives);
        request_rec *r = ap_read_request(c);
        if (r == nullptr || r->status != HTTP_OK) {
            close_kept(c);
            return;
        }
        if (c->cs != nullptr) c->cs->state = CONN_STATE_HANDLER;
        if (ap_extended_status) ap_set_conn_count(static_cast<ap_sb_handle_t *>(c->sbh), r, c->keepalives + 1);
        ap_update_child_status(static_cast<ap_sb_handle_t *>(c->sbh), SERVER_BUSY_WRITE, r);
        ap_process_request(r);
        // r is gone from here on.
        if (c->cs != nullptr && c->cs->state == CONN_STATE_SUSPENDED) {
            // This thread has left the request: the wait may be resumed now.
            velloq_leave_worker(c);
            velloq_parked_connection_suspended(c, nullptr);
            return;
        }
        if (connection_ends(c)) {
            close_kept(c);
            return;
        }
        if (c->data_in_input_filters) {
            // httpd leaves the response of a pipelined request in the output
            // filters for the next one to carry; the next may not be whole
            // yet, and its read would hold this response until it is.
            flush_connection(c);
            continue;
        }
        if (!keep_connection(c, false)) close_kept(c);
        return;
    }
}

// This thread's place in the scoreboard, found once per thread: the MPM's
// worker threads write their pid and thread id into their own row as they
// start. -1: not found (not one of the MPM's workers).
struct worker_place {
    int child;
    int thread;
};
thread_local worker_place this_worker = {-2, -2};

worker_place find_worker()
{
    if (this_worker.child != -2) return this_worker;
    this_worker = {-1, -1};
    int daemons = 0;
    int threads = 0;
    if (ap_scoreboard_image == nullptr || ap_mpm_query(AP_MPMQ_HARD_LIMIT_DAEMONS, &daemons) != APR_SUCCESS
        || ap_mpm_query(AP_MPMQ_HARD_LIMIT_THREADS, &threads) != APR_SUCCESS)
        return this_worker;
    const pid_t me = getpid();
    const apr_os_thread_t self = apr_os_thread_current();
    for (int i = 0; i < daemons; ++i) {
        for (int j = 0; j < threads; ++j) {
            const worker_score *ws = &ap_scoreboard_image->servers[i][j];
            if (ws->pid == me && apr_os_thread_equal(ws->tid, self)) {
                this_worker = {i, j};
                return this_worker;
            }
        }
    }
    return this_worker;
}

}  // namespace

void velloq_kept_close_socket_locked(velloq_watcher *w, velloq_kept_connection *k)
{
    if (k->fd < 0) return;
    epoll_ctl(w->epoll, EPOLL_CTL_DEL, k->fd, nullptr);
    apr_socket_close(k->socket);
    k->fd = -1;
}

void velloq_kept_event_locked(velloq_watcher *w, velloq_kept_connection *k)
{
    if (k->fd < 0) return;
    if (!k->closing) {
        epoll_ctl(w->epoll, EPOLL_CTL_DEL, k->fd, nullptr);
        w->timers.remove(&k->due);
        ap_mpm_register_timed_callback(0, serve_kept, k);
    } else if (drain_closing(k->fd)) {
        velloq_kept_close_socket_locked(w, k);
        velloq_watcher_schedule_locked(w, &k->due, k->free_after);
    }
}

bool velloq_kept_due_locked(velloq_watcher *w, velloq_kept_connection *k, apr_time_t now)
{
    if (!k->closing) {
        // The idle time is over: the connection ends, as httpd ends an idle
        // kept-alive one.
        k->closing = true;
        if (k->fd >= 0 && shutdown(k->fd, SHUT_WR) != 0) velloq_kept_close_socket_locked(w, k);
        velloq_watcher_schedule_locked(w, &k->due, now + apr_time_from_sec(2));
        return false;
    }
    velloq_kept_close_socket_locked(w, k);
    if (k->free_after > now) {
        velloq_watcher_schedule_locked(w, &k->due, k->free_after);
        return false;
    }
    return true;
}

// The connection's pool is the MPM's transaction pool, and destroying it
// runs the MPM's own accounting (connection counts, the listener's wake-up).
// The state tells that accounting that the connection it counted as
// suspended is gone.
void velloq_kept_free(velloq_kept_connection *k)
{
    conn_rec *c = k->c;
    if (c->cs != nullptr) c->cs->state = CONN_STATE_SUSPENDED;
    apr_pool_destroy(c->pool);
    delete k;
}

void velloq_adopt_worker(conn_rec *c)
{
    const worker_place at = find_worker();
    if (at.child < 0) return;
    void *data = nullptr;
    apr_pool_userdata_get(&data, "velloq-sbh", c->pool);
    auto *sbh = static_cast<ap_sb_handle_t *>(data);
    if (sbh == nullptr) {
        ap_create_sb_handle(&sbh, c->pool, at.child, at.thread);
        apr_pool_userdata_setn(sbh, "velloq-sbh", nullptr, c->pool);
    } else {
        ap_update_sb_handle(sbh, at.child, at.thread);
    }
    c->sbh = sbh;
}

void velloq_leave_worker(conn_rec *c)
{
    c->sbh = nullptr;
}

void velloq_connection_done(conn_rec *c)
{
    if (connection_ends(c)) {
        close_kept(c);
        return;
    }
    // The response goes out before anything else happens on the
    // connection: the next request's bytes may have started to arrive
    // during the wait, and reading the rest of it must not hold this
    // response's end back.
    flush_connection(c);
    // Bytes of the next request are here already: it is served now.
    if (c->data_in_input_filters) {
        serve_connection(c);
        return;
    }
    if (!keep_connection(c, false)) close_kept(c);
}
