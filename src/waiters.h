// How many requests may wait at once (velloqMaxWaiters), counted across
// the server's processes, and each waiting request's watch of its client.
// The request's thread.
#ifndef VELLOQ_WAITERS_H
#define VELLOQ_WAITERS_H

#include <httpd.h>
#include <http_config.h>

#include <cstdint>

const char *velloq_set_maxwaiters(cmd_parms *cmd, void *config, const char *arg);
void velloq_waiters_hooks();

// One request's place among the waiters, taken by admit() and given back by
// release() or the destructor, whichever comes first. admit() is false when
// the server or this process already has as many waiting requests as
// velloqMaxWaiters allows, or when the request is a stream of an HTTP/2
// connection (master) two of whose streams already wait; nothing is then
// held.
class velloq_wait_admission {
public:
    velloq_wait_admission() = default;
    ~velloq_wait_admission() { release(); }
    velloq_wait_admission(const velloq_wait_admission &) = delete;
    velloq_wait_admission &operator=(const velloq_wait_admission &) = delete;
    // thread_free: the request waits without holding a thread.
    bool admit(bool thread_free, const conn_rec *master);
    void release();

private:
    bool admitted_ = false;
    bool thread_free_ = false;
    int32_t slot_ = -1;
    const conn_rec *master_ = nullptr;
};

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
