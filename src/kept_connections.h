// Connections the module keeps: httpd's MPM never takes back a connection
// whose request was resumed from a callback, so from then on the module runs
// httpd's keep-alive loop for it. Between requests the watcher waits for the
// next one (up to the keep-alive timeout), which a worker then reads and
// serves; at its end the socket is shut for writing and drained until the
// client closes (or two seconds pass), and the connection's memory is freed,
// never sooner than a second after a request on it ended.
#ifndef VELLOQ_KEPT_CONNECTIONS_H
#define VELLOQ_KEPT_CONNECTIONS_H

#include "core/timer_queue.h"

#include <apr_network_io.h>
#include <httpd.h>

#include <cstdint>

struct velloq_watcher;

struct velloq_kept_connection {
    velloq_kept_connection(conn_rec *conn, apr_socket_t *s, int descriptor, bool is_closing)
        : c(conn), socket(s), fd(descriptor), closing(is_closing)
    {
    }
    conn_rec *c;
    apr_socket_t *socket;
    int fd;                      // -1 once closed
    bool closing;                // false: between requests
    apr_time_t free_after = 0;
    // The idle time's end, or the drain's, or free_after.
    velloq_timer due{velloq_timer_kind::kept_connection, this};
};

// A resumed request is over (the worker that ran it): its connection goes on
// with the module, with the next request served when it comes, or ends
// (lingering close) and is freed.
void velloq_connection_done(conn_rec *c);

// A connection the MPM let go of has no row in the scoreboard: the worker
// that runs one of its requests from a callback lends it its own, so that
// mod_status shows and counts the request as httpd's own loop would.
// velloq_leave_worker takes it back before another thread may run the
// connection (another callback, the watcher). The worker's thread.
void velloq_adopt_worker(conn_rec *c);
void velloq_leave_worker(conn_rec *c);

// The kept connection's socket showed events. Watcher thread.
void velloq_kept_event_locked(velloq_watcher *w, velloq_kept_connection *k);

// k's due time came (the timer queue has let go of it): true when it is
// done and must be freed by velloq_kept_free once the lock is released.
// Watcher thread.
bool velloq_kept_due_locked(velloq_watcher *w, velloq_kept_connection *k, apr_time_t now);

// Frees a finished connection as the MPM would at its end. Watcher thread,
// without the lock: destroying the pool runs the MPM's own accounting.
void velloq_kept_free(velloq_kept_connection *k);

// Closes the socket of k and forgets its events; the child's cleanup, after
// the thread ended, or with the lock held.
void velloq_kept_close_socket_locked(velloq_watcher *w, velloq_kept_connection *k);

#endif
