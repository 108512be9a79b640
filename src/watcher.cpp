// The process's watcher of the directories it serves: one inotify instance
// and one thread per worker process, shared by all its requests. It wakes a
// waiting request as soon as its file is created, renamed into place, written
// or closed, and it knows which files a writer is writing, so that a file
// still being written is followed instead of being sent half-written.
//
// Everything here degrades to the once-a-second check: no instance (limits,
// velloqWatch Off), no watch for a directory (limits, a file system that
// reports nothing), a full queue. The requests never depend on an event.
#include "module.h"
#include "core/core.h"
#include "core/waiters.h"

#include <ap_mpm.h>
#include <apr_portable.h>
#include <apr_thread_proc.h>
#include <http_connection.h>
#include <http_core.h>
#include <http_protocol.h>
#include <http_request.h>
#include <mpm_common.h>
#include <scoreboard.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

struct waiter_node;

// The watcher's own types; named, since a waiter_node (declared for every
// part of the module) points into them.
namespace velloq_watching {

struct name_state {
    bool writing = false;
    std::vector<waiter_node *> waiters;
};

struct directory {
    std::string path;
    // The last time the queue overflowed (0: never): a name with no event
    // since may have a writer whose close was lost.
    apr_time_t lost = 0;
    int wd = -1;                 // -1: not watched (yet, or any more)
    // Whether the watch asks for the writes of its files too, or for its
    // names alone (see velloq_watch_mask), and when the directory last
    // showed a writer or a reader of fresh files.
    bool writes = false;
    apr_time_t active = 0;
    std::unordered_map<std::string, name_state> names;
};

// A connection whose request was resumed from a callback: httpd's MPM
// never takes such a connection back, so the module keeps it from then on.
// Between requests the watcher waits for the next one (up to the keep-alive
// timeout), which a worker then reads and serves; at its end the socket is
// shut for writing and drained until the client closes (or two seconds
// pass), and the connection's memory is freed, never sooner than a second
// after a request on it ended.
struct held {
    conn_rec *c;
    apr_socket_t *socket;
    int fd;                      // -1 once closed
    bool closing;                // false: between requests
    apr_time_t due;              // the idle time's end, or the drain's
    apr_time_t free_after;
};

struct watcher {
    int inotify = -1;
    // An eventfd, readable when the thread must look again: it must end
    // (stopping), or the next due time came nearer.
    int stop = -1;
    int epoll = -1;
    pthread_t thread{};
    bool running = false;
    bool stopping = false;
    // The process has been told to stop: its idle held connections close at
    // once, as httpd closes its own idle kept-alive ones, and no connection
    // is kept idle again.
    bool quitting = false;
    bool quit_done = false;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    std::unordered_map<std::string, directory *> by_path;
    std::unordered_map<int, directory *> by_wd;
    // The once-a-second checks of the parked waits, by due time.
    std::multimap<apr_time_t, velloq_parked *> ticks;
    // The parked waits by their client's socket. An event names the socket,
    // not the wait: one that ended between the event and the lock is no
    // longer found.
    std::unordered_map<int, velloq_parked *> clients;
    // The held connections, by due time.
    std::multimap<apr_time_t, held *> held_due;
    // When the directories watched for writes are next looked at, to watch
    // the quiet ones for their names alone; 0: none is.
    apr_time_t quiet_due = 0;
    // Whether the queue's overflow was logged: once per process.
    bool overflow_logged = false;
    // The instance failed: the watcher sees nothing from then on.
    bool failed = false;
    server_rec *server = nullptr;
};

}  // namespace velloq_watching

using velloq_watching::held;
using velloq_watching::directory;
using velloq_watching::name_state;
using velloq_watching::watcher;

namespace {

// Names of one directory whose writers are still known to write: bounded, so
// that writers that never close (and are never followed) cannot grow it.
constexpr size_t writing_limit = 4096;

// The one watcher of this process, made by child_init; null in the parent,
// when velloqWatch is Off and when inotify is not available.
watcher *the_watcher = nullptr;

// The MPM resumes suspended requests (set by child_init).
bool parking = false;

void wake(waiter_node *w);
void set_writes(watcher *w, directory *d, bool writes, apr_time_t now);

// The directory shows a writer or a waiter: its quiet time starts over, and
// its writes are asked for if they were not. Called with the lock held.
void wants_writes(watcher *w, directory *d, apr_time_t now)
{
    d->active = now;
    set_writes(w, d, true, now);
}

struct lock_guard {
    explicit lock_guard(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~lock_guard() { pthread_mutex_unlock(m_); }
    lock_guard(const lock_guard &) = delete;
    lock_guard &operator=(const lock_guard &) = delete;
    pthread_mutex_t *m_;
};

// The name's entry may go once nobody writes it and nobody waits for it.
void forget_if_idle(directory *d, std::unordered_map<std::string, name_state>::iterator it)
{
    if (!it->second.writing && it->second.waiters.empty()) d->names.erase(it);
}

// A name is created by a writer that opens it, and then counts as being
// written until it is closed; a link (hard or symbolic) or a special file
// also makes a name, but nobody writes it. Looked at once, at the event.
bool created_for_writing(const directory *d, const std::string &name)
{
    struct stat st;
    if (lstat((d->path + "/" + name).c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// Events were lost, or the directory is no longer watched: what was known of
// its writers is stale. Every waiter looks at its file again.
void forget_writers(directory *d)
{
    for (auto it = d->names.begin(); it != d->names.end();) {
        it->second.writing = false;
        for (waiter_node *n : it->second.waiters) wake(n);
        if (it->second.waiters.empty()) it = d->names.erase(it);
        else ++it;
    }
}

void apply(watcher *w, const inotify_event *e, apr_time_t now)
{
    const unsigned effect = velloq_event_effect(e->mask);
    if (effect == 0) return;
    if ((e->mask & IN_Q_OVERFLOW) != 0) {
        // The events lost may be any writer's writes and closes: until a
        // name has an event again, its writer may or may not be at it. A
        // fresh file of such a name is followed as if it were, and a follow
        // of it ends normally only on its writer's next close.
        for (auto &entry : w->by_path) {
            directory *d = entry.second;
            d->lost = now;
            for (auto &name : d->names) {
                name.second.writing = true;
                for (waiter_node *n : name.second.waiters) wake(n);
            }
        }
        if (!w->overflow_logged) {
            w->overflow_logged = true;
            ap_log_error(APLOG_MARK, APLOG_WARNING, 0, w->server,
                         "velloq: this process's file notification queue overflowed and events were lost "
                         "(fs.inotify.max_queued_events); files changed meanwhile are followed as maybe still "
                         "written until their writers close them. Raise fs.inotify.max_queued_events if this "
                         "repeats");
        }
        return;
    }
    auto found = w->by_wd.find(e->wd);
    if (found == w->by_wd.end()) return;
    directory *d = found->second;
    if ((effect & VELLOQ_EVENT_UNWATCHED) != 0) {
        // The kernel drops the watch (IN_IGNORED follows): the next request
        // for this directory adds it again.
        w->by_wd.erase(found);
        d->wd = -1;
        forget_writers(d);
        return;
    }
    // A name made or renamed in a directory watched for names alone: a
    // writer is back, and from now on its writes are wanted too. A file it
    // creates counts as being written from its creation, as ever; were it
    // written and closed before the watch asked for writes, the close goes
    // unseen and a follow of it ends at the settle time.
    wants_writes(w, d, now);
    if (e->len == 0) return;
    const std::string name(e->name);
    unsigned effect_here = effect;
    if ((e->mask & IN_CREATE) != 0 && !created_for_writing(d, name)) effect_here &= ~VELLOQ_EVENT_WRITING;
    auto it = d->names.find(name);
    if (it == d->names.end()) {
        if ((effect_here & VELLOQ_EVENT_WRITING) == 0 || d->names.size() >= writing_limit) return;
        it = d->names.emplace(name, name_state()).first;
    }
    if ((effect_here & VELLOQ_EVENT_DONE) != 0) it->second.writing = false;
    else if ((effect_here & VELLOQ_EVENT_WRITING) != 0) it->second.writing = true;
    if ((effect_here & VELLOQ_EVENT_WAKE) != 0) {
        for (waiter_node *n : it->second.waiters) wake(n);
    }
    forget_if_idle(d, it);
}

// Reads and applies every event queued so far. Called with the lock held, by
// the thread and by a request that must know the state as of now: the kernel
// queues an event as the write happens, so once a request has read a byte,
// the event of its write is in the queue. Reading only under the lock keeps
// the events of one name in their order.
bool drain_events(watcher *w)
{
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = read(w->inotify, buffer, sizeof buffer);
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        if (n == 0) return false;
        const apr_time_t now = apr_time_now();
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buffer + at);
            apply(w, e, now);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
}

// What an epoll entry of the watcher is: the low bits of its data, beside a
// pointer (to a parked wait or a held connection) in the others.
enum polled_kind : uint64_t { POLLED_INOTIFY = 0, POLLED_STOP = 1, POLLED_CLIENT = 2, POLLED_HELD = 3 };
constexpr uint64_t polled_mask = 3;

uint64_t polled(polled_kind kind, const void *pointer = nullptr)
{
    return reinterpret_cast<uint64_t>(pointer) | kind;
}

uint64_t polled_socket(int fd)
{
    return (static_cast<uint64_t>(fd) << 2) | POLLED_CLIENT;
}

// Asks for the parked request's callback once the MPM has let go of it and
// none is asked for yet; otherwise the reason waits for the request to take it.
// Called with the lock held.
void fire(velloq_parked *p, unsigned reason)
{
    p->reasons |= reason;
    if (!p->released || p->queued) return;
    p->queued = true;
    // Due now: httpd's listener takes it at its next pass, which the
    // registration itself brings about.
    ap_mpm_register_timed_callback(0, p->resume, p);
}

void nudge(watcher *w)
{
    const uint64_t one = 1;
    if (write(w->stop, &one, sizeof one) < 0) return;
}

void schedule_tick(watcher *w, velloq_parked *p)
{
    if (p->tick <= apr_time_now()) {
        fire(p, VELLOQ_RESUME_TICK);
        return;
    }
    const bool first = w->ticks.empty() || p->tick < w->ticks.begin()->first;
    w->ticks.emplace(p->tick, p);
    p->ticking = true;
    p->queued_tick = p->tick;
    if (first) nudge(w);
}

void unschedule_tick(watcher *w, velloq_parked *p)
{
    if (!p->ticking) return;
    auto range = w->ticks.equal_range(p->queued_tick);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == p) {
            w->ticks.erase(it);
            break;
        }
    }
    p->ticking = false;
}

void unwatch_client(watcher *w, velloq_parked *p)
{
    if (p->client < 0) return;
    epoll_ctl(w->epoll, EPOLL_CTL_DEL, p->client, nullptr);
    w->clients.erase(p->client);
    p->client = -1;
}

// The client of a parked wait showed something: the same verdict as a
// waiting thread's, from one peek that consumes nothing.
void look_at_client(watcher *w, velloq_parked *p, uint32_t events)
{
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
        unwatch_client(w, p);
        fire(p, VELLOQ_RESUME_GONE);
        break;
    case VELLOQ_CLIENT_UNWATCHABLE:
        if (peeked > 0) p->pipelined = true;
        unwatch_client(w, p);
        break;
    case VELLOQ_CLIENT_QUIET: {
        // Readable without a byte to peek: from now on only the end of the
        // client's stream is looked for, so that this cannot repeat.
        epoll_event e = {};
        e.events = EPOLLRDHUP;
        e.data.u64 = polled_socket(p->client);
        epoll_ctl(w->epoll, EPOLL_CTL_MOD, p->client, &e);
        break;
    }
    }
}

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

void close_socket(watcher *w, held *k)
{
    if (k->fd < 0) return;
    epoll_ctl(w->epoll, EPOLL_CTL_DEL, k->fd, nullptr);
    apr_socket_close(k->socket);
    k->fd = -1;
}

void schedule_held(watcher *w, held *k, apr_time_t due)
{
    const bool first = w->held_due.empty() || due < w->held_due.begin()->first;
    k->due = due;
    w->held_due.emplace(due, k);
    if (first) nudge(w);
}

void unschedule_held(watcher *w, held *k)
{
    auto range = w->held_due.equal_range(k->due);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == k) {
            w->held_due.erase(it);
            return;
        }
    }
}

// Frees a finished connection as the MPM would at its end: the connection's
// pool is the MPM's transaction pool, and destroying it runs the MPM's own
// accounting (connection counts, the listener's wake-up). The state tells that
// accounting that the connection it counted as suspended is gone.
void free_connection(held *k)
{
    conn_rec *c = k->c;
    if (c->cs != nullptr) c->cs->state = CONN_STATE_SUSPENDED;
    apr_pool_destroy(c->pool);
    delete k;
}

// The client of an idle held connection sent something (or left): a worker
// reads and serves its next request.
void serve_held(void *baton);

// Where a held connection goes next, with the lock held: true when it is
// done and may be freed now.
bool held_due_now(watcher *w, held *k, apr_time_t now)
{
    if (!k->closing) {
        // The idle time is over: the connection ends, as httpd ends an idle
        // kept-alive one.
        k->closing = true;
        if (k->fd >= 0 && shutdown(k->fd, SHUT_WR) != 0) close_socket(w, k);
        schedule_held(w, k, now + apr_time_from_sec(2));
        return false;
    }
    close_socket(w, k);
    if (k->free_after > now) {
        schedule_held(w, k, k->free_after);
        return false;
    }
    return true;
}

apr_time_t next_due(watcher *w)
{
    apr_time_t due = 0;
    if (!w->ticks.empty()) due = w->ticks.begin()->first;
    if (!w->held_due.empty()) {
        const apr_time_t t = w->held_due.begin()->first;
        if (due == 0 || t < due) due = t;
    }
    if (w->quiet_due != 0 && (due == 0 || w->quiet_due < due)) due = w->quiet_due;
    return due;
}

void schedule_quiet(watcher *w, apr_time_t due)
{
    if (w->quiet_due != 0 && w->quiet_due <= due) return;
    w->quiet_due = due;
    nudge(w);
}

bool waited_in(const directory *d)
{
    for (const auto &entry : d->names) {
        if (!entry.second.waiters.empty()) return true;
    }
    return false;
}

// Asks the kernel for the writes of d's files again, or stops asking, on the
// watch d has. Called with the lock held.
void set_writes(watcher *w, directory *d, bool writes, apr_time_t now)
{
    if (d->wd < 0 || d->writes == writes) return;
    // On the directory already watched, the same descriptor with the new
    // mask; a failure (the directory is going) leaves the watch as it was,
    // and its end comes as an event.
    const int wd = inotify_add_watch(w->inotify, d->path.c_str(), velloq_watch_mask(writes));
    if (wd < 0) return;
    if (wd != d->wd) {
        // Another directory under the path since the watch was added: what
        // was known is of the old one, whose watch goes.
        auto old = w->by_wd.find(d->wd);
        if (old != w->by_wd.end() && old->second == d) w->by_wd.erase(old);
        inotify_rm_watch(w->inotify, d->wd);
        d->wd = wd;
        w->by_wd[wd] = d;
        forget_writers(d);
    }
    d->writes = writes;
    if (writes) {
        schedule_quiet(w, velloq_watch_quiet_at(now, apr_time_from_msec(Velloq.settle)));
    } else {
        // Writers silent for the settle time count as gone, as a follow
        // takes them; from now on their writes are not seen.
        forget_writers(d);
    }
}

// The directories watched for writes in which nothing happened for the
// settle time are watched for their names alone from now on.
void look_for_quiet(watcher *w, apr_time_t now)
{
    const apr_interval_time_t settle = apr_time_from_msec(Velloq.settle);
    w->quiet_due = 0;
    std::vector<directory *> quiet;
    apr_time_t next = 0;
    for (auto &entry : w->by_wd) {
        directory *d = entry.second;
        if (!d->writes) continue;
        const apr_time_t at = velloq_watch_quiet_at(waited_in(d) ? now : d->active, settle);
        if (at <= now) {
            quiet.push_back(d);
        } else if (next == 0 || at < next) {
            next = at;
        }
    }
    for (directory *d : quiet) set_writes(w, d, false, now);
    // This thread works out its next wake-up from here: nothing to nudge.
    w->quiet_due = next;
}

void *watch_loop(void *data)
{
    auto *w = static_cast<watcher *>(data);
    epoll_event events[256];
    bool inotify_ok = true;
    std::vector<held *> done;
    for (;;) {
        int timeout = -1;
        {
            lock_guard hold(&w->lock);
            const apr_time_t due = next_due(w);
            if (due != 0) {
                const apr_interval_time_t left = due - apr_time_now();
                timeout = left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
            }
        }
        const int n = epoll_wait(w->epoll, events, 256, timeout);
        if (n < 0 && errno != EINTR) break;
        bool stopping = false;
        {
            lock_guard hold(&w->lock);
            for (int i = 0; i < n; ++i) {
                const uint64_t tag = events[i].data.u64;
                void *pointer = reinterpret_cast<void *>(tag & ~polled_mask);
                switch (static_cast<polled_kind>(tag & polled_mask)) {
                case POLLED_INOTIFY:
                    // A failed instance leaves the parked waits to their checks.
                    if (inotify_ok && !drain_events(w)) {
                        inotify_ok = false;
                        w->failed = true;
                        epoll_ctl(w->epoll, EPOLL_CTL_DEL, w->inotify, nullptr);
                    }
                    break;
                case POLLED_STOP: {
                    uint64_t count;
                    if (read(w->stop, &count, sizeof count) < 0) count = 0;
                    stopping = w->stopping;
                    break;
                }
                case POLLED_CLIENT: {
                    auto found = w->clients.find(static_cast<int>(tag >> 2));
                    if (found != w->clients.end()) look_at_client(w, found->second, events[i].events);
                    break;
                }
                case POLLED_HELD: {
                    auto *k = static_cast<held *>(pointer);
                    if (k->fd < 0) break;
                    if (!k->closing) {
                        epoll_ctl(w->epoll, EPOLL_CTL_DEL, k->fd, nullptr);
                        unschedule_held(w, k);
                        ap_mpm_register_timed_callback(0, serve_held, k);
                    } else if (drain_closing(k->fd)) {
                        close_socket(w, k);
                        unschedule_held(w, k);
                        schedule_held(w, k, k->free_after);
                    }
                    break;
                }
                }
            }
            const apr_time_t now = apr_time_now();
            while (!w->ticks.empty() && w->ticks.begin()->first <= now) {
                velloq_parked *p = w->ticks.begin()->second;
                w->ticks.erase(w->ticks.begin());
                p->ticking = false;
                fire(p, VELLOQ_RESUME_TICK);
            }
            while (!w->held_due.empty() && w->held_due.begin()->first <= now) {
                held *k = w->held_due.begin()->second;
                w->held_due.erase(w->held_due.begin());
                if (held_due_now(w, k, now)) done.push_back(k);
            }
            if (w->quiet_due != 0 && w->quiet_due <= now) look_for_quiet(w, now);
            if (w->quitting && !w->quit_done) {
                w->quit_done = true;
                std::vector<held *> idle;
                for (auto &entry : w->held_due) {
                    if (!entry.second->closing) idle.push_back(entry.second);
                }
                for (held *k : idle) {
                    unschedule_held(w, k);
                    if (held_due_now(w, k, now)) done.push_back(k);
                }
            }
        }
        for (held *k : done) free_connection(k);
        done.clear();
        if (stopping) break;
    }
    return nullptr;
}

void watch_configured(watcher *w, server_rec *s);

apr_status_t watcher_cleanup(void *data)
{
    auto *w = static_cast<watcher *>(data);
    if (w->running) {
        const uint64_t one = 1;
        {
            lock_guard hold(&w->lock);
            w->stopping = true;
        }
        if (write(w->stop, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
            // The thread cannot be told to end; it dies with the process.
            pthread_detach(w->thread);
        } else {
            pthread_join(w->thread, nullptr);
        }
    }
    // The process ends: connections still closing are closed, and the
    // parked waits are left to their requests' pools.
    for (auto &entry : w->held_due) {
        close_socket(w, entry.second);
        delete entry.second;
    }
    for (auto &entry : w->ticks) entry.second->ticking = false;
    if (w->inotify >= 0) close(w->inotify);
    if (w->stop >= 0) close(w->stop);
    if (w->epoll >= 0) close(w->epoll);
    for (auto &entry : w->by_path) delete entry.second;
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
    auto *w = new (std::nothrow) watcher();
    if (w == nullptr) return;
    w->inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    w->stop = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    w->epoll = epoll_create1(EPOLL_CLOEXEC);
    bool added = w->epoll >= 0;
    const int fds[2] = {w->inotify, w->stop};
    const uint64_t tags[2] = {polled(POLLED_INOTIFY), polled(POLLED_STOP)};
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
    watch_configured(w, s);
    // Only the event MPM lets a handler return SUSPENDED and its connection
    // be resumed from a timed callback (and it tells its suspend hook when
    // it has let go of the connection).
    int async = 0;
    parking = ap_mpm_query(AP_MPMQ_IS_ASYNC, &async) == APR_SUCCESS && async != 0
              && std::strcmp(ap_show_mpm(), "event") == 0;
}

// The MPM has let go of a connection whose request returned SUSPENDED: from
// now on a callback may resume it without racing the thread that suspended it.
void watcher_suspend_connection(conn_rec *c, request_rec *)
{
    auto *p = static_cast<velloq_parked *>(ap_get_module_config(c->conn_config, &velloq_module));
    watcher *w = the_watcher;
    if (p == nullptr || w == nullptr) return;
    lock_guard hold(&w->lock);
    p->released = true;
    if (p->reasons != 0) fire(p, 0);
}

// The directory at dir, watched from now on if it was not. Called with the
// lock held. Null when it cannot be watched.
directory *watch_directory(watcher *w, const std::string &dir)
{
    auto found = w->by_path.find(dir);
    directory *d = found == w->by_path.end() ? nullptr : found->second;
    if (d != nullptr && d->wd >= 0) return d;
    // Adding the watch is the one system call of this path, once per
    // directory and process (again only after the directory went away). A
    // new watch asks for the writes too: a writer may be writing already.
    const int wd = inotify_add_watch(w->inotify, dir.c_str(), velloq_watch_mask(true));
    if (wd < 0) return nullptr;
    if (d == nullptr) {
        d = new (std::nothrow) directory();
        if (d == nullptr) return nullptr;
        d->path = dir;
        w->by_path.emplace(dir, d);
    }
    // Two paths to one directory share the kernel's watch descriptor.
    auto other = w->by_wd.find(wd);
    if (other != w->by_wd.end() && other->second != d) {
        d = other->second;
    }
    d->wd = wd;
    w->by_wd[wd] = d;
    const apr_time_t now = apr_time_now();
    d->writes = true;
    d->active = now;
    schedule_quiet(w, velloq_watch_quiet_at(now, apr_time_from_msec(Velloq.settle)));
    return d;
}

// The directory of the file at path, and in *name the file's name in it.
directory *directory_of(watcher *w, const char *path, const char **name)
{
    const size_t length = std::strlen(path);
    const size_t dir_length = velloq_split_dir(path, length);
    if (dir_length == 0 || dir_length >= length) return nullptr;
    *name = path + (dir_length == 1 ? 1 : dir_length + 1);
    if (**name == '\0') return nullptr;
    return watch_directory(w, std::string(path, dir_length));
}

// Watches, from the start of the process, every directory that a
// <Directory> section hands to a handler of its own (SetHandler): a process
// then knows of writers from before its first request for such a directory.
// Other directories (subdirectories, .htaccess) are watched at their first
// request.
void watch_configured(watcher *w, server_rec *s)
{
    lock_guard hold(&w->lock);
    for (server_rec *vs = s; vs != nullptr; vs = vs->next) {
        auto *conf = static_cast<core_server_config *>(ap_get_core_module_config(vs->module_config));
        if (conf == nullptr || conf->sec_dir == nullptr) continue;
        auto **sections = reinterpret_cast<ap_conf_vector_t **>(conf->sec_dir->elts);
        for (int i = 0; i < conf->sec_dir->nelts; ++i) {
            auto *dc = static_cast<core_dir_config *>(ap_get_core_module_config(sections[i]));
            if (dc == nullptr || dc->r != nullptr || dc->d == nullptr || dc->d[0] != '/') continue;
            if (dc->expr_handler == nullptr) continue;
            std::string dir(dc->d);
            while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
            watch_directory(w, dir);
        }
    }
}

}  // namespace

struct waiter_node {
    int efd = -1;
    velloq_parked *parked = nullptr;    // instead of efd, for a wait without a thread
    directory *dir = nullptr;
    std::string name;
};

namespace {

void wake(waiter_node *n)
{
    if (n->parked != nullptr) {
        fire(n->parked, VELLOQ_RESUME_EVENT);
        return;
    }
    const uint64_t one = 1;
    // A full counter is as good as a write: the waiter is woken either way.
    if (write(n->efd, &one, sizeof one) < 0) return;
}

}  // namespace

namespace {

// httpd tells the process to stop (a graceful restart or stop, or the MPM
// taking a spare process away): the watcher closes the idle connections it
// keeps. Called on the MPM's own thread: the watcher does the work.
void watcher_child_stopping(apr_pool_t *, int)
{
    watcher *w = the_watcher;
    if (w == nullptr) return;
    lock_guard hold(&w->lock);
    w->quitting = true;
    nudge(w);
}

}  // namespace

void velloq_watcher_hooks()
{
    ap_hook_child_init(watcher_child_init, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_child_stopping(watcher_child_stopping, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_suspend_connection(watcher_suspend_connection, nullptr, nullptr, APR_HOOK_MIDDLE);
}

bool velloq_can_park()
{
    return parking && Velloq.suspend != 0 && the_watcher != nullptr;
}

void velloq_park(velloq_parked *p, int client)
{
    watcher *w = the_watcher;
    conn_rec *c = p->r->connection;
    ap_set_module_config(c->conn_config, &velloq_module, p);
    lock_guard hold(&w->lock);
    p->client = -1;
    if (client >= 0) {
        epoll_event e = {};
        e.events = EPOLLIN | EPOLLRDHUP;
        e.data.u64 = polled_socket(client);
        if (epoll_ctl(w->epoll, EPOLL_CTL_ADD, client, &e) == 0) {
            p->client = client;
            w->clients[client] = p;
        }
    }
    schedule_tick(w, p);
}

void velloq_repark(velloq_parked *p)
{
    watcher *w = the_watcher;
    if (w == nullptr) return;
    lock_guard hold(&w->lock);
    // A check that fell due meanwhile is the next callback's to make.
    if (!p->ticking && p->reasons == 0) schedule_tick(w, p);
    if (p->reasons != 0) {
        ap_mpm_register_timed_callback(0, p->resume, p);
    } else {
        p->queued = false;
    }
}

void velloq_unpark(velloq_parked *p)
{
    watcher *w = the_watcher;
    if (w != nullptr) {
        lock_guard hold(&w->lock);
        unwatch_client(w, p);
        unschedule_tick(w, p);
        p->reasons = 0;
    }
    ap_set_module_config(p->r->connection->conn_config, &velloq_module, nullptr);
}

unsigned velloq_take_reasons(velloq_parked *p)
{
    watcher *w = the_watcher;
    if (w == nullptr) return 0;
    lock_guard hold(&w->lock);
    const unsigned reasons = p->reasons;
    p->reasons = 0;
    return reasons;
}

namespace {

// Hands a held connection to the watcher: idle until its next request, or
// closing. False when there is no watcher (the process ends).
bool hold_connection(conn_rec *c, bool closing)
{
    watcher *w = the_watcher;
    apr_socket_t *socket = ap_get_conn_socket(c);
    apr_os_sock_t fd = -1;
    if (socket == nullptr || apr_os_sock_get(&fd, socket) != APR_SUCCESS) fd = -1;
    if (w == nullptr) return false;
    auto *k = new (std::nothrow) held{c, socket, fd, closing, 0, 0};
    if (k == nullptr) return false;
    const apr_time_t now = apr_time_now();
    // The thread that suspended a request on this connection may still be
    // leaving the MPM's code for it when the request ends: the memory stays
    // a second longer than any such return can take.
    k->free_after = now + apr_time_from_sec(1);
    apr_interval_time_t idle = c->base_server->keep_alive_timeout;
    if (idle <= 0) idle = apr_time_from_sec(5);
    velloq_leave_worker(c);
    lock_guard hold(&w->lock);
    if (!closing && w->quitting) {
        delete k;
        return false;
    }
    if (k->fd >= 0) {
        epoll_event e = {};
        e.events = EPOLLIN | EPOLLRDHUP;
        e.data.u64 = polled(POLLED_HELD, k);
        if (epoll_ctl(w->epoll, EPOLL_CTL_ADD, k->fd, &e) != 0) {
            apr_socket_close(socket);
            k->fd = -1;
            k->closing = true;
        }
    }
    schedule_held(w, k, k->closing ? now + apr_time_from_sec(2) : now + idle);
    return true;
}

void close_held(conn_rec *c)
{
    apr_socket_t *socket = ap_get_conn_socket(c);
    const bool shut = socket != nullptr && ap_start_lingering_close(c) == 0;
    if (!shut && socket != nullptr) apr_socket_close(socket);
    if (hold_connection(c, true)) return;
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

// Reads and serves the requests of a held connection as httpd's own request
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
        if (r == nullptr) {
            close_held(c);
            return;
        }
        if (r->status != HTTP_OK) {
            close_held(c);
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
            watcher_suspend_connection(c, nullptr);
            return;
        }
        if (c->aborted || c->keepalive != AP_CONN_KEEPALIVE
            || (c->cs != nullptr && c->cs->state != CONN_STATE_WRITE_COMPLETION)) {
            close_held(c);
            return;
        }
        if (c->data_in_input_filters) {
            // httpd leaves the response of a pipelined request in the output
            // filters for the next one to carry; the next may not be whole
            // yet, and its read would hold this response until it is.
            flush_connection(c);
            continue;
        }
        if (!hold_connection(c, false)) close_held(c);
        return;
    }
}

void serve_held(void *baton)
{
    auto *k = static_cast<held *>(baton);
    conn_rec *c = k->c;
    delete k;
    serve_connection(c);
}

}  // namespace

namespace {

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
    const bool closes = c->aborted || c->keepalive != AP_CONN_KEEPALIVE
                        || (c->cs != nullptr && c->cs->state != CONN_STATE_WRITE_COMPLETION);
    if (closes) {
        close_held(c);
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
    if (!hold_connection(c, false)) close_held(c);
}

bool velloq_watch_missing()
{
    if (Velloq.enabled == 0 || Velloq.watch == 0) return false;
    watcher *w = the_watcher;
    if (w == nullptr) return true;
    lock_guard hold(&w->lock);
    return w->failed;
}

bool velloq_watch_writing(const char *path, apr_time_t mtime)
{
    watcher *w = the_watcher;
    if (w == nullptr && (Velloq.enabled == 0 || Velloq.watch == 0)) return false;
    // A file unchanged for the settle time would end its follow at once:
    // nothing to learn, and the complete files of the fast path cost no more
    // than this comparison (the clock is read without a system call).
    const apr_time_t now = apr_time_now();
    if (now - mtime > apr_time_from_msec(Velloq.settle)) return false;
    // Without notification nobody's writes are seen: a file changed so
    // recently may be half-written, and must not go out with the length it
    // has now.
    if (w == nullptr) return true;
    lock_guard hold(&w->lock);
    if (w->failed) return true;
    // The event of a write that the walk's stat already saw is queued but
    // may not have reached the thread yet (a loaded machine): read it here.
    drain_events(w);
    const char *name = nullptr;
    directory *d = directory_of(w, path, &name);
    if (d == nullptr) return false;
    const bool writes_known = d->writes;
    wants_writes(w, d, now);
    // Changed within the settle time in a directory watched for names alone
    // (quiet for the settle time, so no write before the switch is this
    // fresh): rewritten in place, by a writer whose writes were not asked
    // for and may go on. From now on they are; until the name has an event,
    // its writer counts as writing, so that a follow of it ends normally
    // only once it is seen to close the file.
    if (!writes_known) {
        if (d->names.size() >= writing_limit) return true;
        d->names[name].writing = true;
        return true;
    }
    auto it = d->names.find(name);
    if (it != d->names.end()) return it->second.writing;
    // A name without an event since the queue overflowed, changed before
    // the overflow's end was a settle time ago: its writer's close may be
    // among the events lost.
    return d->lost != 0 && velloq_watch_quiet_at(d->lost, apr_time_from_msec(Velloq.settle)) > now;
}

void velloq_file_watch::open(const char *path, velloq_parked *parked)
{
    watcher *w = the_watcher;
    if (w == nullptr || node_ != nullptr) return;
    auto *n = new (std::nothrow) waiter_node();
    if (n == nullptr) return;
    n->parked = parked;
    if (parked == nullptr) {
        n->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (n->efd < 0) {
            delete n;
            return;
        }
    }
    lock_guard hold(&w->lock);
    const char *name = nullptr;
    directory *d = directory_of(w, path, &name);
    if (d == nullptr) {
        if (n->efd >= 0) ::close(n->efd);
        delete n;
        return;
    }
    // The wait needs the writes in its directory: a file written in place
    // wakes it at its first write.
    wants_writes(w, d, apr_time_now());
    n->dir = d;
    n->name = name;
    auto entry = d->names.find(n->name);
    if (entry == d->names.end()) {
        entry = d->names.emplace(n->name, name_state()).first;
        // As for a request's look at a fresh file: events of this name may
        // have been lost a moment ago.
        entry->second.writing = d->lost != 0
                                && velloq_watch_quiet_at(d->lost, apr_time_from_msec(Velloq.settle)) > apr_time_now();
    }
    entry->second.waiters.push_back(n);
    node_ = n;
}

void velloq_file_watch::close()
{
    if (node_ == nullptr) return;
    watcher *w = the_watcher;
    if (w != nullptr) {
        lock_guard hold(&w->lock);
        auto it = node_->dir->names.find(node_->name);
        if (it != node_->dir->names.end()) {
            auto &list = it->second.waiters;
            for (size_t i = 0; i < list.size(); ++i) {
                if (list[i] == node_) {
                    list[i] = list.back();
                    list.pop_back();
                    break;
                }
            }
            forget_if_idle(node_->dir, it);
        }
    }
    if (node_->efd >= 0) ::close(node_->efd);
    delete node_;
    node_ = nullptr;
}

int velloq_file_watch::fd() const
{
    return node_ == nullptr ? -1 : node_->efd;
}

void velloq_file_watch::drain()
{
    if (node_ == nullptr || node_->efd < 0) return;
    uint64_t count;
    if (read(node_->efd, &count, sizeof count) < 0) return;
}

bool velloq_file_watch::writing() const
{
    watcher *w = the_watcher;
    if (node_ == nullptr || w == nullptr) return false;
    lock_guard hold(&w->lock);
    if (w->failed) return true;
    drain_events(w);
    auto it = node_->dir->names.find(node_->name);
    return it != node_->dir->names.end() && it->second.writing;
}

bool velloq_file_watch::wait(apr_interval_time_t timeout)
{
    int ms = static_cast<int>((timeout + 999) / 1000);
    if (ms < 0) ms = 0;
    if (node_ == nullptr) {
        apr_sleep(timeout > 0 ? timeout : 0);
        return false;
    }
    pollfd fds = {node_->efd, POLLIN, 0};
    for (;;) {
        const int n = poll(&fds, 1, ms);
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}
