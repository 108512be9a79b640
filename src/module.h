// Declarations shared by the httpd-facing parts of mod_velloq.
#ifndef VELLOQ_MODULE_H
#define VELLOQ_MODULE_H

#include "velloq.h"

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

// watcher
void velloq_watcher_hooks();

// True when a writer is known to be writing the file at path (it was
// modified and not closed since). mtime is the file's modification time as
// the caller's stat found it: a file older than the settle time costs a
// comparison and nothing else; a fresh one costs one read of the event queue
// (and, the first time for a directory, adding its watch). False without a
// watcher: the file is then taken as complete.
bool velloq_watch_writing(const char *path, apr_time_t mtime);

// This process was to watch its files (velloqWatch On) and cannot: no
// instance, its watcher failed. No writer's close is seen here, so any file
// changed within the settle time may still be being written.
bool velloq_watch_missing();

struct waiter_node;

// Why a wait that holds no thread is resumed: an event for its file, its
// once-a-second check falling due, its client leaving. Reasons gather until
// the resumed request takes them.
constexpr unsigned VELLOQ_RESUME_EVENT = 1;
constexpr unsigned VELLOQ_RESUME_TICK = 2;
constexpr unsigned VELLOQ_RESUME_GONE = 4;

// What the watcher keeps of a request that waits without a thread (its
// handler returned SUSPENDED). The watcher resumes it by a timed callback of
// the MPM due at once: httpd's listener only wakes for a timer that is
// already due, so a timer for later is never asked for. All fields but r and
// resume are the watcher's, read and written under its lock.
struct velloq_parked {
    request_rec *r = nullptr;
    void (*resume)(void *baton) = nullptr;   // called with this record
    unsigned reasons = 0;
    // A callback is asked for and has not yet handed the record back: no
    // second one may be asked for, so only one thread ever runs the request.
    bool queued = false;
    // The MPM has let go of the connection (its suspend hook ran): a
    // callback may be asked for from now on, never before.
    bool released = false;
    bool ticking = false;        // in the watcher's queue of checks
    apr_time_t tick = 0;         // when the next once-a-second check falls due
    apr_time_t queued_tick = 0;  // the due time it is queued under
    int client = -1;             // the client's socket while the watcher watches it
    bool pipelined = false;      // bytes of a further request came meanwhile
};

// One request's watch of one file: fd() becomes readable when an event for
// the file arrives (-1 when the file cannot be watched: then wait() only
// sleeps and the once-a-second check does the work).
class velloq_file_watch {
public:
    velloq_file_watch() : node_(nullptr) {}
    ~velloq_file_watch() { close(); }
    // Starts watching path; available() tells whether it could. With parked,
    // an event resumes that request instead of making fd() readable.
    void open(const char *path, velloq_parked *parked = nullptr);
    void close();
    velloq_file_watch(const velloq_file_watch &) = delete;
    velloq_file_watch &operator=(const velloq_file_watch &) = delete;
    bool available() const { return node_ != nullptr; }
    int fd() const;
    // Consumes the events seen so far; call before looking at the file.
    void drain();
    // A writer may be writing the file now, as far as the events tell: one
    // is known to, or events that would tell were lost.
    bool writing() const;
    // Waits up to timeout for an event; true when one came.
    bool wait(apr_interval_time_t timeout);

private:
    waiter_node *node_;
};

// Waits that hold no thread (event MPM, HTTP/1.x). velloq_can_park: this
// process can resume such waits (a watcher thread, an MPM that hands
// suspended connections over). velloq_park: hands a request that returns
// SUSPENDED to the watcher, with its client's socket to watch (-1: none).
// velloq_repark: gives back a resumed request that waits on, and asks for a
// callback at once if reasons came meanwhile. velloq_unpark: the wait is
// over; the watcher forgets it (its client's socket first). velloq_take_reasons:
// what resumed it. velloq_connection_done: the resumed request is over; its
// connection goes on with the module, since httpd's MPM never takes a
// suspended connection back: the next request is served when it comes, or
// the connection ends (lingering close) and is freed.
// A connection the MPM let go of has no row in the scoreboard: the worker
// that runs one of its requests from a callback lends it its own, so that
// mod_status shows and counts the request as httpd's own loop would.
// velloq_leave_worker takes it back before another thread may run the
// connection (another callback, the watcher).
void velloq_adopt_worker(conn_rec *c);
void velloq_leave_worker(conn_rec *c);
bool velloq_can_park();
void velloq_park(velloq_parked *p, int client);
void velloq_repark(velloq_parked *p);
void velloq_unpark(velloq_parked *p);
unsigned velloq_take_reasons(velloq_parked *p);
void velloq_connection_done(conn_rec *c);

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
