// The watcher's thread and its one timer queue, made per process in
// child_init; see watcher.h.
#include "watcher.h"

#include "held_playlists.h"
#include "kept_connections.h"
#include "parked_requests.h"
#include "trace.h"
#include "watched_directories.h"

#include <ap_mpm.h>
#include <mpm_common.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <pwd.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

namespace {

velloq_watcher *the_watcher = nullptr;

// The thread's sleep until the first due time: -1 (none), or milliseconds
// rounded up so that the entry is due when the thread wakes.
int sleep_locked(velloq_watcher *w)
{
    const apr_time_t due = w->timers.first_due();
    if (due == 0) return -1;
    const apr_interval_time_t left = due - apr_time_now();
    return left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
}

// One descriptor's events; true when the thread must end.
bool handle_polled_locked(velloq_watcher *w, const epoll_event &event, bool *inotify_ok)
{
    const uint64_t tag = event.data.u64;
    void *pointer = reinterpret_cast<void *>(tag & ~velloq_polled_mask);
    switch (static_cast<velloq_polled_kind>(tag & velloq_polled_mask)) {
    case VELLOQ_POLLED_INOTIFY:
        // A failed instance leaves the parked waits to their checks.
        if (*inotify_ok && !velloq_watch_read_events_locked(w)) {
            *inotify_ok = false;
            w->failed = true;
            epoll_ctl(w->epoll, EPOLL_CTL_DEL, w->inotify, nullptr);
        }
        break;
    case VELLOQ_POLLED_WAKEUP: {
        uint64_t count;
        if (read(w->wakeup, &count, sizeof count) < 0) count = 0;
        return w->stopping;
    }
    case VELLOQ_POLLED_CLIENT:
        velloq_parked_client_event_locked(w, static_cast<int>(tag >> 2), event.events);
        break;
    case VELLOQ_POLLED_KEPT:
        velloq_kept_event_locked(w, static_cast<velloq_kept_connection *>(pointer));
        break;
    }
    return false;
}

// Everything due at now, first due first; connections done go to done.
void run_due_locked(velloq_watcher *w, apr_time_t now, std::vector<velloq_kept_connection *> *done)
{
    while (velloq_timer *t = w->timers.take_due(now)) {
        switch (t->kind) {
        case velloq_timer_kind::parked_check:
            velloq_parked_check_due_locked(static_cast<velloq_parked *>(t->owner));
            break;
        case velloq_timer_kind::kept_connection: {
            auto *k = static_cast<velloq_kept_connection *>(t->owner);
            if (velloq_kept_due_locked(w, k, now)) done->push_back(k);
            break;
        }
        case velloq_timer_kind::quiet_directories:
            velloq_watch_quiet_due_locked(w, now);
            break;
        }
    }
}

// The kept connections in the queue; idle_only: those between requests.
std::vector<velloq_kept_connection *> kept_connections_locked(velloq_watcher *w, bool idle_only)
{
    std::vector<velloq_kept_connection *> kept;
    w->timers.for_each([&](velloq_timer *t) {
        if (t->kind != velloq_timer_kind::kept_connection) return;
        auto *k = static_cast<velloq_kept_connection *>(t->owner);
        if (!idle_only || !k->closing) kept.push_back(k);
    });
    return kept;
}

// The process was told to stop: its idle kept connections end now.
void quit_locked(velloq_watcher *w, apr_time_t now, std::vector<velloq_kept_connection *> *done)
{
    if (!w->quitting || w->quit_done) return;
    w->quit_done = true;
    for (velloq_kept_connection *k : kept_connections_locked(w, true)) {
        w->timers.remove(&k->due);
        if (velloq_kept_due_locked(w, k, now)) done->push_back(k);
    }
}

void *watch_loop(void *data)
{
    auto *w = static_cast<velloq_watcher *>(data);
    epoll_event events[256];
    bool inotify_ok = true;
    std::vector<velloq_kept_connection *> done;
    for (;;) {
        int timeout;
        {
            velloq_watcher_lock hold(w);
            timeout = sleep_locked(w);
        }
        const int n = epoll_wait(w->epoll, events, 256, timeout);
        if (n < 0 && errno != EINTR) break;
        bool stopping = false;
        {
            velloq_watcher_lock hold(w);
            for (int i = 0; i < n; ++i) {
                if (handle_polled_locked(w, events[i], &inotify_ok)) stopping = true;
            }
            const apr_time_t now = apr_time_now();
            run_due_locked(w, now, &done);
            quit_locked(w, now, &done);
        }
        for (velloq_kept_connection *k : done) velloq_kept_free(k);
        done.clear();
        // Playlists whose events came are read here, outside the lock.
        velloq_playlists_refresh_due();
        if (stopping) break;
    }
    return nullptr;
}

apr_status_t watcher_cleanup(void *data)
{
    auto *w = static_cast<velloq_watcher *>(data);
    if (w->running) {
        const uint64_t one = 1;
        {
            velloq_watcher_lock hold(w);
            w->stopping = true;
        }
        if (write(w->wakeup, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
            // The thread cannot be told to end; it dies with the process.
            pthread_detach(w->thread);
        } else {
            pthread_join(w->thread, nullptr);
        }
    }
    // The process ends: connections still closing are closed, and the
    // parked waits are left to their requests' pools.
    for (velloq_kept_connection *k : kept_connections_locked(w, false)) {
        w->timers.remove(&k->due);
        velloq_kept_close_socket_locked(w, k);
        delete k;
    }
    std::vector<velloq_timer *> rest;
    w->timers.for_each([&](velloq_timer *t) { rest.push_back(t); });
    for (velloq_timer *t : rest) w->timers.remove(t);
    if (w->inotify >= 0) close(w->inotify);
    if (w->wakeup >= 0) close(w->wakeup);
    if (w->epoll >= 0) close(w->epoll);
    velloq_watch_free_directories(w);
    pthread_mutex_destroy(&w->lock);
    if (the_watcher == w) the_watcher = nullptr;
    delete w;
    return APR_SUCCESS;
}

// inotify_init1 fails with EMFILE both when the process has no descriptor
// left and when the user already has every instance the kernel allows it;
// with a descriptor still to be had, it is the instances.
bool instances_exhausted(int error)
{
    if (error != EMFILE) return false;
    const int probe = dup(STDERR_FILENO);
    if (probe < 0) return false;
    ::close(probe);
    return true;
}

// The kernel's per-user limit on inotify instances is what an operator must
// raise, not the descriptor limit that EMFILE's text points at.
void log_instances_exhausted(server_rec *s)
{
    long limit = -1;
    if (FILE *f = std::fopen("/proc/sys/fs/inotify/max_user_instances", "r")) {
        if (std::fscanf(f, "%ld", &limit) != 1) limit = -1;
        std::fclose(f);
    }
    const passwd *user = getpwuid(geteuid());
    int processes = 0;
    if (ap_mpm_query(AP_MPMQ_MAX_DAEMONS, &processes) != APR_SUCCESS || processes < 1) processes = 1;
    ap_log_error(APLOG_MARK, APLOG_WARNING, 0, s,
                 "velloq: no file notification in this process: the user %s already has all the inotify "
                 "instances fs.inotify.max_user_instances allows (%ld), and every httpd process needs one. "
                 "Raise fs.inotify.max_user_instances to at least %d (this server's processes, twice over "
                 "for a graceful restart) plus what else %s runs. Meanwhile waits here check once a second "
                 "and files changed within the settle time are followed as maybe still written, their "
                 "responses ended incomplete",
                 user != nullptr ? user->pw_name : "httpd runs as", limit, 2 * processes,
                 user != nullptr ? user->pw_name : "that user");
}

void watcher_child_init(apr_pool_t *pchild, server_rec *s)
{
    if (Velloq.enabled == 0 || Velloq.watch == 0) return;
    auto *w = new (std::nothrow) velloq_watcher();
    if (w == nullptr) return;
    w->inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    w->wakeup = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    w->epoll = epoll_create1(EPOLL_CLOEXEC);
    bool added = w->epoll >= 0;
    const int fds[2] = {w->inotify, w->wakeup};
    const uint64_t tags[2] = {velloq_polled(VELLOQ_POLLED_INOTIFY), velloq_polled(VELLOQ_POLLED_WAKEUP)};
    for (int i = 0; added && i < 2; ++i) {
        epoll_event e = {};
        e.events = EPOLLIN;
        e.data.u64 = tags[i];
        added = fds[i] >= 0 && epoll_ctl(w->epoll, EPOLL_CTL_ADD, fds[i], &e) == 0;
    }
    if (!added) {
        const int error = errno;
        if (w->inotify < 0 && instances_exhausted(error)) {
            log_instances_exhausted(s);
        } else {
            ap_log_error(APLOG_MARK, APLOG_WARNING, error, s,
                         "velloq: no file notification in this process; waits check once a second and files "
                         "changed within the settle time are followed as maybe still written");
        }
        watcher_cleanup(w);
        return;
    }
    w->server = s;
    // The thread takes no signal meant for the worker process.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const int failed = pthread_create(&w->thread, nullptr, watch_loop, w);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (failed != 0) {
        ap_log_error(APLOG_MARK, APLOG_WARNING, failed, s,
                     "velloq: no watcher thread in this process; waits check once a second");
        watcher_cleanup(w);
        return;
    }
    w->running = true;
    the_watcher = w;
    apr_pool_cleanup_register(pchild, w, watcher_cleanup, apr_pool_cleanup_null);
    velloq_watch_configured(w, s);
    // Only the event MPM lets a handler return SUSPENDED and its connection
    // be resumed from a timed callback (and it tells its suspend hook when
    // it has let go of the connection).
    int async = 0;
    w->mpm_resumes = ap_mpm_query(AP_MPMQ_IS_ASYNC, &async) == APR_SUCCESS && async != 0
                     && std::strcmp(ap_show_mpm(), "event") == 0;
}

// httpd tells the process to stop (a graceful restart or stop, or the MPM
// taking a spare process away): the watcher closes the idle connections it
// keeps. Called on the MPM's own thread: the watcher does the work.
void watcher_child_stopping(apr_pool_t *, int)
{
    velloq_watcher *w = the_watcher;
    if (w == nullptr) return;
    velloq_watcher_lock hold(w);
    w->quitting = true;
    velloq_watcher_wake(w);
}

}  // namespace

velloq_watcher *velloq_watcher_current()
{
    return the_watcher;
}

void velloq_watcher_wake(velloq_watcher *w)
{
    const uint64_t one = 1;
    if (write(w->wakeup, &one, sizeof one) < 0) return;
}

void velloq_watcher_schedule_locked(velloq_watcher *w, velloq_timer *t, apr_time_t due)
{
    if (w->timers.add(t, due)) velloq_watcher_wake(w);
}

void velloq_watcher_hooks()
{
    ap_hook_child_init(watcher_child_init, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_child_stopping(watcher_child_stopping, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_suspend_connection(velloq_parked_connection_suspended, nullptr, nullptr, APR_HOOK_MIDDLE);
}
