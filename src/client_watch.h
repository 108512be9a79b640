// A waiting request's watch of its client: a wait ends as soon as nobody
// is left to read its answer. The request's thread.
#ifndef VELLOQ_CLIENT_WATCH_H
#define VELLOQ_CLIENT_WATCH_H

#include <httpd.h>

// Watches a waiting request's client between the checks of its file.
class velloq_client_watch {
public:
    explicit velloq_client_watch(request_rec *r);
    // Sleeps for interval, or less when the client goes away: true then, and
    // the connection is marked aborted. Never reads a byte of the connection.
    // Once bytes of a further request are there, the client is known to be
    // alive and the rest of the wait only sleeps. A wake descriptor (not -1)
    // ends the pause early when it becomes readable, with *woken set.
    bool pause(apr_interval_time_t interval, int wake = -1, bool *woken = nullptr);
    // The client's socket, -1 when it is not watched (HTTP/2, none).
    int fd() const { return fd_; }

private:
    int fd_;
    conn_rec *connection_;
};

#endif
