// How many requests may wait at once (velloqMaxWaiters), counted across
// the server's processes. The request's thread.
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
// connection with as many streams waiting as it may have (two, one after
// its client reset waiting streams: stream_places.h), or when the process's
// waiting streams already hold as many of mod_http2's workers as they may
// (velloq_h2_stream_waiters); nothing is then held.
class velloq_wait_admission {
public:
    velloq_wait_admission() = default;
    ~velloq_wait_admission() { release(); }
    velloq_wait_admission(const velloq_wait_admission &) = delete;
    velloq_wait_admission &operator=(const velloq_wait_admission &) = delete;
    // thread_free: the request waits without holding a thread.
    bool admit(bool thread_free, const request_rec *r);
    void release();

private:
    // Gives back the places of an HTTP/2 stream (its connection's and its
    // worker's), if it holds them.
    void leave_master();

    bool admitted_ = false;
    bool thread_free_ = false;
    int32_t slot_ = -1;
    const conn_rec *master_ = nullptr;
    // An HTTP/2 stream's own connection, and when its request came.
    const conn_rec *stream_ = nullptr;
    apr_time_t started_ = 0;
};

#endif
