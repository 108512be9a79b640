// Declarations shared by the httpd-facing parts of mod_velloq.
#ifndef VELLOQ_MODULE_H
#define VELLOQ_MODULE_H

#include "velloq.h"
#include "kept_connections.h"
#include "parked_requests.h"
#include "watched_directories.h"
#include "watcher.h"

#include <httpd.h>
#include <http_config.h>
#include <http_log.h>

#include <cstddef>

extern "C" {
APLOG_USE_MODULE(velloq);
}

// Every trace is one notice-level line: a label, a blank and a value.
#define VELLOQ_TRACE(s, label, value) \
    ap_log_error(APLOG_MARK, APLOG_NOTICE, 0, (s), "%s %s", (label), (value))

// Ordinary traces are written at any non-zero level, verbose ones above 1.
inline bool velloq_tracing() { return Velloq.debug != 0; }
inline bool velloq_verbose() { return Velloq.debug > 1; }

// listener_table
void velloq_reset_listeners(apr_pool_t *pool);
void *velloq_lock();
void velloq_unlock(void *vptr);
int32_t velloq_get_address(struct velloq_address *rptr, request_rec *r);
// Registers the request's listener and counts, in the same locked section,
// the registration and the request's wait outcome after waited microseconds.
void velloq_register_listener(request_rec *r, velloq_outcome outcome, apr_time_t waited);

// The table held for one access: locked on construction, unlocked on
// destruction. get() is null when the table is not available, and then
// nothing is held. The pointers are valid only while the guard lives.
class velloq_table_guard {
public:
    velloq_table_guard() : table_(static_cast<velloq_information *>(velloq_lock())) {}
    ~velloq_table_guard()
    {
        if (table_ != nullptr) velloq_unlock(table_);
    }
    velloq_table_guard(const velloq_table_guard &) = delete;
    velloq_table_guard &operator=(const velloq_table_guard &) = delete;
    velloq_information *get() const { return table_; }
    // The whole object the table belongs to, and the table's identity index.
    velloq_shared *shared() const
    {
        return reinterpret_cast<velloq_shared *>(reinterpret_cast<char *>(table_) - offsetof(velloq_shared, table));
    }
    velloq_index *index() const { return &shared()->index; }
    velloq_sessions *sessions() const { return &shared()->sessions; }

private:
    velloq_information *table_;
};

// The table without its lock, for what needs no consistent view: the
// counters, written only with atomic operations, and the status pages, for
// which a slot being written meanwhile may read either way (as mod_status
// reads the scoreboard). Null when the table is not available.
velloq_information *velloq_table_unlocked();

// delivery
int velloq_object(request_rec *r);
int dash_cached_object(const char *filename, request_rec *r, velloq_file_watch *watch = nullptr);

// waiters
const char *velloq_set_maxwaiters(cmd_parms *cmd, void *config, const char *arg);
void velloq_waiters_hooks();

// One request's place among the waiters, taken by admit() and given back by
// release() or the destructor, whichever comes first. admit() is false when
// the server or this process already has as many waiting requests as
// velloqMaxWaiters allows, or when the request is a stream of an HTTP/2
// connection (master) one of whose streams already waits; nothing is then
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

// protection
int dash_protection_check(request_rec *r, const char *filetype);
// Under the signed form with velloqTokenSegments On, segments pass the check too.
bool velloq_segments_checked();
const char *velloq_set_token(cmd_parms *cmd, void *config, const char *arg);
const char *velloq_set_tokensegments(cmd_parms *cmd, void *config, const char *arg);
const char *velloq_set_tokenkey(cmd_parms *cmd, void *config, const char *id, const char *file);
void velloq_protection_hooks();
const char *dash_cookie_value(request_rec *r, const char *cookie, const char **source);

// reports
int velloq_stats(request_rec *r, int infos);

// sessions: the session log, opened with httpd's own logs, and the parent's
// monitor that closes, counts and writes the ended sessions.
void velloq_sessions_hooks();
// Takes the listener history's sample when one is due at now (whole
// seconds); cheap when none is. Any process may call it, without the lock.
void velloq_sample_history(apr_time_t now);

// status: the velloq-status handler, and the counters of the paths that do
// not register a listener.
int velloq_status_handler(request_rec *r);
void velloq_count_wait(velloq_outcome outcome, apr_time_t waited);
void velloq_count_token_refusal(int status);

#endif
