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

#include <apr_thread_proc.h>
#include <http_core.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/inotify.h>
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
    int wd = -1;                 // -1: not watched (yet, or any more)
    std::unordered_map<std::string, name_state> names;
};

struct watcher {
    int inotify = -1;
    int stop = -1;               // an eventfd: readable once the thread must end
    pthread_t thread{};
    bool running = false;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    std::unordered_map<std::string, directory *> by_path;
    std::unordered_map<int, directory *> by_wd;
};

}  // namespace velloq_watching

using velloq_watching::directory;
using velloq_watching::name_state;
using velloq_watching::watcher;

namespace {

// Events of a name in a watched directory. IN_CLOSE_NOWRITE and IN_ACCESS
// are left out: readers, this module's own among them, would flood the
// queue with events that change nothing.
constexpr uint32_t watched_events = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE
                                    | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Names of one directory whose writers are still known to write: bounded, so
// that writers that never close (and are never followed) cannot grow it.
constexpr size_t writing_limit = 4096;

// The one watcher of this process, made by child_init; null in the parent,
// when velloqWatch is Off and when inotify is not available.
watcher *the_watcher = nullptr;

void wake(waiter_node *w);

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

void apply(watcher *w, const inotify_event *e)
{
    const unsigned effect = velloq_event_effect(e->mask);
    if (effect == 0) return;
    if ((e->mask & IN_Q_OVERFLOW) != 0) {
        for (auto &entry : w->by_path) forget_writers(entry.second);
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
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buffer + at);
            apply(w, e);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
}

void *watch_loop(void *data)
{
    auto *w = static_cast<watcher *>(data);
    for (;;) {
        pollfd fds[2] = {{w->inotify, POLLIN, 0}, {w->stop, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) break;
        lock_guard hold(&w->lock);
        if (!drain_events(w)) break;
    }
    return nullptr;
}

void watch_configured(watcher *w, server_rec *s);

apr_status_t watcher_cleanup(void *data)
{
    auto *w = static_cast<watcher *>(data);
    if (w->running) {
        const uint64_t one = 1;
        if (write(w->stop, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
            // The thread cannot be told to end; it dies with the process.
            pthread_detach(w->thread);
        } else {
            pthread_join(w->thread, nullptr);
        }
    }
    if (w->inotify >= 0) close(w->inotify);
    if (w->stop >= 0) close(w->stop);
    for (auto &entry : w->by_path) delete entry.second;
    pthread_mutex_destroy(&w->lock);
    if (the_watcher == w) the_watcher = nullptr;
    delete w;
    return APR_SUCCESS;
}

void watcher_child_init(apr_pool_t *pchild, server_rec *s)
{
    if (Velloq.enabled == 0 || Velloq.watch == 0) return;
    auto *w = new (std::nothrow) watcher();
    if (w == nullptr) return;
    w->inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    w->stop = eventfd(0, EFD_CLOEXEC);
    if (w->inotify < 0 || w->stop < 0) {
        ap_log_error(APLOG_MARK, APLOG_WARNING, errno, s,
                     "velloq: no file notification in this process; waits check once a second");
        watcher_cleanup(w);
        return;
    }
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
}

// The directory at dir, watched from now on if it was not. Called with the
// lock held. Null when it cannot be watched.
directory *watch_directory(watcher *w, const std::string &dir)
{
    auto found = w->by_path.find(dir);
    directory *d = found == w->by_path.end() ? nullptr : found->second;
    if (d != nullptr && d->wd >= 0) return d;
    // Adding the watch is the one system call of this path, once per
    // directory and process (again only after the directory went away).
    const int wd = inotify_add_watch(w->inotify, dir.c_str(), watched_events);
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
    directory *dir = nullptr;
    std::string name;
};

namespace {

void wake(waiter_node *n)
{
    const uint64_t one = 1;
    // A full counter is as good as a write: the waiter is woken either way.
    if (write(n->efd, &one, sizeof one) < 0) return;
}

}  // namespace

void velloq_watcher_hooks()
{
    ap_hook_child_init(watcher_child_init, nullptr, nullptr, APR_HOOK_MIDDLE);
}

bool velloq_watch_writing(const char *path, apr_time_t mtime)
{
    watcher *w = the_watcher;
    if (w == nullptr) return false;
    // A file unchanged for the settle time would end its follow at once:
    // nothing to learn, and the complete files of the fast path cost no more
    // than this comparison (the clock is read without a system call).
    if (apr_time_now() - mtime > apr_time_from_msec(Velloq.settle)) return false;
    lock_guard hold(&w->lock);
    // The event of a write that the walk's stat already saw is queued but
    // may not have reached the thread yet (a loaded machine): read it here.
    drain_events(w);
    const char *name = nullptr;
    directory *d = directory_of(w, path, &name);
    if (d == nullptr) return false;
    auto it = d->names.find(name);
    return it != d->names.end() && it->second.writing;
}

void velloq_file_watch::open(const char *path)
{
    watcher *w = the_watcher;
    if (w == nullptr || node_ != nullptr) return;
    auto *n = new (std::nothrow) waiter_node();
    if (n == nullptr) return;
    n->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (n->efd < 0) {
        delete n;
        return;
    }
    lock_guard hold(&w->lock);
    const char *name = nullptr;
    directory *d = directory_of(w, path, &name);
    if (d == nullptr) {
        close(n->efd);
        delete n;
        return;
    }
    n->dir = d;
    n->name = name;
    d->names[n->name].waiters.push_back(n);
    node_ = n;
}

velloq_file_watch::~velloq_file_watch()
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
    close(node_->efd);
    delete node_;
}

int velloq_file_watch::fd() const
{
    return node_ == nullptr ? -1 : node_->efd;
}

void velloq_file_watch::drain()
{
    if (node_ == nullptr) return;
    uint64_t count;
    if (read(node_->efd, &count, sizeof count) < 0) return;
}

bool velloq_file_watch::writing() const
{
    watcher *w = the_watcher;
    if (node_ == nullptr || w == nullptr) return false;
    lock_guard hold(&w->lock);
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
