// The directories a process serves and what its watcher knows of their
// files; see watched_directories.h. Longer than the other files here: the
// events that change a directory's state and the requests that read and wait
// on it are one state under one lock, and splitting them would put that
// state's type in a header of its own for no other reader.
#include "watched_directories.h"

#include "known_writers.h"
#include "parked_requests.h"
#include "trace.h"
#include "watcher.h"
#include "core/follow.h"

#include <http_core.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

struct velloq_name_state {
    bool writing = false;
    std::vector<velloq_waiter_node *> waiters;
};

using velloq_names = std::unordered_map<std::string, velloq_name_state>;

struct velloq_watched_dir {
    std::string path;
    // The last time the queue overflowed (0: never): a name with no event
    // since may have a writer whose close was lost.
    apr_time_t lost = 0;
    int wd = -1;                 // -1: not watched (yet, or any more)
    // When the watch was made: a file last written before knows of no
    // writer from this process's events. And the directory's identity, for
    // the table of writers every process knows of (identified: it could be
    // read when the watch was made).
    apr_time_t since = 0;
    bool identified = false;
    uint64_t dev = 0;
    uint64_t ino = 0;
    // Whether the watch asks for the writes of its files too, or for its
    // names alone (see velloq_watch_mask), and when the directory last
    // showed a writer or a reader of fresh files.
    bool writes = false;
    apr_time_t active = 0;
    // When this process last read an event of a writer closing a file here
    // (0: never).
    apr_time_t closed = 0;
    velloq_names names;
};

// One waiting request's place among the waiters of its file's name.
struct velloq_waiter_node {
    int efd = -1;
    velloq_parked *parked = nullptr;    // instead of efd, for a wait without a thread
    // Instead of either, told of each event under the lock (a playlist's
    // held reloads): it must only mark and hand on, never wait.
    void (*notify)(void *) = nullptr;
    void *baton = nullptr;
    velloq_watched_dir *dir = nullptr;
    std::string name;
};

namespace {

// How much later than the watch a file's recorded modification may be and
// still have been made before it: the kernel stamps files with a clock that
// lags the one read here by up to a tick.
constexpr apr_interval_time_t stamp_lag = 100000;

// Names of one directory whose writers are still known to write: bounded, so
// that writers that never close (and are never followed) cannot grow it.
constexpr size_t writing_limit = 4096;

apr_interval_time_t settle_time()
{
    return apr_time_from_msec(Velloq.settle);
}

void wake_locked(velloq_waiter_node *n)
{
    if (n->notify != nullptr) {
        n->notify(n->baton);
        return;
    }
    if (n->parked != nullptr) {
        velloq_parked_fire_locked(n->parked, VELLOQ_RESUME_EVENT);
        return;
    }
    const uint64_t one = 1;
    // A full counter is as good as a write: the waiter is woken either way.
    if (write(n->efd, &one, sizeof one) < 0) return;
}

void wake_all_locked(const velloq_name_state &state)
{
    for (velloq_waiter_node *n : state.waiters) wake_locked(n);
}

void schedule_quiet_check_locked(velloq_watcher *w, apr_time_t due)
{
    if (w->quiet_check.queued && w->quiet_check.due <= due) return;
    velloq_watcher_schedule_locked(w, &w->quiet_check, due);
}

// The name's entry may go once nobody writes it and nobody waits for it.
void forget_if_idle_locked(velloq_watched_dir *d, velloq_names::iterator it)
{
    if (!it->second.writing && it->second.waiters.empty()) d->names.erase(it);
}

// A name is created by a writer that opens it, and then counts as being
// written until it is closed; a link (hard or symbolic) or a special file
// also makes a name, but nobody writes it. Looked at once, at the event.
bool created_for_writing(const velloq_watched_dir *d, const std::string &name)
{
    struct stat st;
    if (lstat((d->path + "/" + name).c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// The watch of d was made now: its identity for the table of writers, read
// once per watch.
void watched_now(velloq_watched_dir *d, apr_time_t now)
{
    d->since = now;
    struct stat st;
    d->identified = stat(d->path.c_str(), &st) == 0;
    d->dev = d->identified ? static_cast<uint64_t>(st.st_dev) : 0;
    d->ino = d->identified ? static_cast<uint64_t>(st.st_ino) : 0;
}

velloq_known_name known_name(const velloq_watched_dir *d, const char *name, size_t length)
{
    return velloq_known_writers_name(d->dev, d->ino, name, length);
}

// Events were lost, or the directory is no longer watched: what was known of
// its writers is stale. Every waiter looks at its file again.
void forget_writers_locked(velloq_watched_dir *d)
{
    for (auto it = d->names.begin(); it != d->names.end();) {
        it->second.writing = false;
        wake_all_locked(it->second);
        if (it->second.waiters.empty()) it = d->names.erase(it);
        else ++it;
    }
}

// Asks the kernel for the writes of d's files again, or stops asking, on the
// watch d has.
void set_writes_locked(velloq_watcher *w, velloq_watched_dir *d, bool writes, apr_time_t now)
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
        watched_now(d, now);
        forget_writers_locked(d);
    }
    d->writes = writes;
    if (writes) {
        schedule_quiet_check_locked(w, velloq_watch_quiet_at(now, settle_time()));
    } else {
        // Writers silent for the settle time count as gone, as a follow
        // takes them; from now on their writes are not seen.
        forget_writers_locked(d);
    }
}

// The directory shows a writer or a waiter: its quiet time starts over, and
// its writes are asked for if they were not.
void wants_writes_locked(velloq_watcher *w, velloq_watched_dir *d, apr_time_t now)
{
    d->active = now;
    set_writes_locked(w, d, true, now);
}

void log_overflow_once_locked(velloq_watcher *w)
{
    if (w->overflow_logged) return;
    w->overflow_logged = true;
    ap_log_error(APLOG_MARK, APLOG_WARNING, 0, w->server,
                 "velloq: this process's file notification queue overflowed and events were lost "
                 "(fs.inotify.max_queued_events); files changed meanwhile are followed as maybe still "
                 "written until their writers close them. Raise fs.inotify.max_queued_events if this "
                 "repeats");
}

void apply_event_locked(velloq_watcher *w, const inotify_event *e, apr_time_t now)
{
    const unsigned effect = velloq_event_effect(e->mask);
    if (effect == 0) return;
    if ((e->mask & IN_Q_OVERFLOW) != 0) {
        // The events lost may be any writer's writes and closes: until a
        // name has an event again, its writer may or may not be at it. A
        // fresh file of such a name is followed as if it were, and a follow
        // of it ends normally only on its writer's next close.
        for (auto &entry : w->by_path) {
            velloq_watched_dir *d = entry.second;
            d->lost = now;
            for (auto &name : d->names) {
                name.second.writing = true;
                wake_all_locked(name.second);
            }
        }
        log_overflow_once_locked(w);
        return;
    }
    auto found = w->by_wd.find(e->wd);
    if (found == w->by_wd.end()) return;
    velloq_watched_dir *d = found->second;
    if ((effect & VELLOQ_EVENT_UNWATCHED) != 0) {
        // The kernel drops the watch (IN_IGNORED follows): the next request
        // for this directory adds it again.
        w->by_wd.erase(found);
        d->wd = -1;
        forget_writers_locked(d);
        return;
    }
    // A name made or renamed in a directory watched for names alone: a
    // writer is back, and from now on its writes are wanted too. A file it
    // creates counts as being written from its creation; were it
    // written and closed before the watch asked for writes, the close goes
    // unseen and a follow of it ends at the settle time.
    wants_writes_locked(w, d, now);
    if (e->len == 0) return;
    const std::string name(e->name);
    unsigned effect_here = effect;
    if ((e->mask & IN_CREATE) != 0 && !created_for_writing(d, name)) effect_here &= ~VELLOQ_EVENT_WRITING;
    // What this watcher sees is told to every process, for those started
    // since the writer's last write.
    if (d->identified) {
        if ((effect_here & VELLOQ_EVENT_DONE) != 0) {
            velloq_known_writers_done(known_name(d, name.data(), name.size()));
        } else if ((effect_here & VELLOQ_EVENT_WRITING) != 0) {
            velloq_known_writers_wrote(known_name(d, name.data(), name.size()), now);
        }
    }
    if ((effect_here & VELLOQ_EVENT_DONE) != 0) d->closed = now;
    auto it = d->names.find(name);
    if (it == d->names.end()) {
        if ((effect_here & VELLOQ_EVENT_WRITING) == 0 || d->names.size() >= writing_limit) return;
        it = d->names.emplace(name, velloq_name_state()).first;
    }
    if ((effect_here & VELLOQ_EVENT_DONE) != 0) it->second.writing = false;
    else if ((effect_here & VELLOQ_EVENT_WRITING) != 0) it->second.writing = true;
    if ((effect_here & VELLOQ_EVENT_WAKE) != 0) wake_all_locked(it->second);
    forget_if_idle_locked(d, it);
}

// A waiter's node leaves its name's waiters.
void forget_node_locked(velloq_waiter_node *n)
{
    auto it = n->dir->names.find(n->name);
    if (it == n->dir->names.end()) return;
    auto &list = it->second.waiters;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] == n) {
            list[i] = list.back();
            list.pop_back();
            break;
        }
    }
    forget_if_idle_locked(n->dir, it);
}

bool waited_in(const velloq_watched_dir *d)
{
    for (const auto &entry : d->names) {
        if (!entry.second.waiters.empty()) return true;
    }
    return false;
}

// The directory at dir, watched from now on if it was not. Null when it
// cannot be watched.
velloq_watched_dir *watch_directory_locked(velloq_watcher *w, const std::string &dir)
{
    auto found = w->by_path.find(dir);
    velloq_watched_dir *d = found == w->by_path.end() ? nullptr : found->second;
    if (d != nullptr && d->wd >= 0) return d;
    // Adding the watch is the one system call of this path, once per
    // directory and process (again only after the directory went away). A
    // new watch asks for the writes too: a writer may be writing already.
    const int wd = inotify_add_watch(w->inotify, dir.c_str(), velloq_watch_mask(true));
    if (wd < 0) return nullptr;
    if (d == nullptr) {
        d = new (std::nothrow) velloq_watched_dir();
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
    watched_now(d, now);
    d->writes = true;
    d->active = now;
    schedule_quiet_check_locked(w, velloq_watch_quiet_at(now, settle_time()));
    return d;
}

// The directory of the file at path, and in *name the file's name in it.
velloq_watched_dir *directory_of_locked(velloq_watcher *w, const char *path, const char **name)
{
    const size_t length = std::strlen(path);
    const size_t dir_length = velloq_split_dir(path, length);
    if (dir_length == 0 || dir_length >= length) return nullptr;
    *name = path + (dir_length == 1 ? 1 : dir_length + 1);
    if (**name == '\0') return nullptr;
    return watch_directory_locked(w, std::string(path, dir_length));
}

// Events of the name may have been lost a moment ago: the queue overflowed
// within the settle time.
bool lost_lately(const velloq_watched_dir *d, apr_time_t now)
{
    return d->lost != 0 && velloq_watch_quiet_at(d->lost, settle_time()) > now;
}

}  // namespace

bool velloq_watch_read_events_locked(velloq_watcher *w)
{
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = read(w->inotify, buffer, sizeof buffer);
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        if (n == 0) return false;
        const apr_time_t now = apr_time_now();
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buffer + at);
            apply_event_locked(w, e, now);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
}

void velloq_watch_quiet_due_locked(velloq_watcher *w, apr_time_t now)
{
    std::vector<velloq_watched_dir *> quiet;
    apr_time_t next = 0;
    for (auto &entry : w->by_wd) {
        velloq_watched_dir *d = entry.second;
        if (!d->writes) continue;
        const apr_time_t at = velloq_watch_quiet_at(waited_in(d) ? now : d->active, settle_time());
        if (at <= now) {
            quiet.push_back(d);
        } else if (next == 0 || at < next) {
            next = at;
        }
    }
    for (velloq_watched_dir *d : quiet) set_writes_locked(w, d, false, now);
    // This thread works out its next sleep after this: nothing to wake.
    if (next != 0 && (!w->quiet_check.queued || next < w->quiet_check.due)) w->timers.add(&w->quiet_check, next);
}

// Every directory that a <Directory> section hands to a handler of its own
// (SetHandler) is watched from the start: a process then knows of writers
// from before its first request for such a directory. Other directories
// (subdirectories, .htaccess) are watched at their first request.
void velloq_watch_configured(velloq_watcher *w, server_rec *s)
{
    velloq_watcher_lock hold(w);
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
            watch_directory_locked(w, dir);
        }
    }
}

void velloq_watch_free_directories(velloq_watcher *w)
{
    for (auto &entry : w->by_path) delete entry.second;
    w->by_path.clear();
    w->by_wd.clear();
}

bool velloq_watch_missing()
{
    if (Velloq.enabled == 0 || Velloq.watch == 0) return false;
    velloq_watcher *w = velloq_watcher_current();
    if (w == nullptr) return true;
    velloq_watcher_lock hold(w);
    return w->failed;
}

bool velloq_watch_writing(const char *path, apr_time_t mtime, apr_time_t since, bool *closed_since)
{
    if (closed_since != nullptr) *closed_since = false;
    velloq_watcher *w = velloq_watcher_current();
    if (w == nullptr && (Velloq.enabled == 0 || Velloq.watch == 0)) return false;
    // A file unchanged for the settle time would end its follow at once:
    // nothing to learn, and the complete files of the fast path cost no more
    // than this comparison (the clock is read without a system call).
    const apr_time_t now = apr_time_now();
    if (now - mtime > settle_time()) return false;
    // Without notification nobody's writes are seen: a file changed so
    // recently may be half-written, and must not go out with the length it
    // has now.
    if (w == nullptr) return true;
    velloq_watcher_lock hold(w);
    if (w->failed) return true;
    // The event of a write that the walk's stat already saw is queued but
    // may not have reached the thread yet (a loaded machine): read it here.
    velloq_watch_read_events_locked(w);
    const char *name = nullptr;
    velloq_watched_dir *d = directory_of_locked(w, path, &name);
    if (d == nullptr) return false;
    if (closed_since != nullptr) *closed_since = since != 0 && d->closed >= since;
    const bool writes_known = d->writes;
    wants_writes_locked(w, d, now);
    // Changed within the settle time in a directory watched for names alone
    // (quiet for the settle time, so no write before the switch is this
    // fresh): rewritten in place, by a writer whose writes were not asked
    // for and may go on. From now on they are; until the name has an event,
    // its writer counts as writing, so that a follow of it ends normally
    // only once it is seen to close the file.
    if (!writes_known) {
        // Told to the processes that start meanwhile too, as of its last
        // write.
        if (d->identified) velloq_known_writers_wrote(known_name(d, name, std::strlen(name)), mtime);
        if (d->names.size() >= writing_limit) return true;
        d->names[name].writing = true;
        return true;
    }
    auto it = d->names.find(name);
    if (it != d->names.end()) return it->second.writing;
    // A name without an event since the queue overflowed, changed before
    // the overflow's end was a settle time ago: its writer's close may be
    // among the events lost.
    if (lost_lately(d, now)) return true;
    // Last written before this process watched the directory (it started
    // meanwhile): its writer may be at it still, and only the watchers of
    // the processes that ran then saw it. Later writes and closes are this
    // process's events, so from here on the name is known as for any other:
    // listed there, it counts as written until its close is seen (or its
    // follow finds it unchanged for the settle time). Only fresh files in
    // a watch's first moments come here.
    if (!d->identified || mtime > d->since + stamp_lag) return false;
    const velloq_writers_answer known = velloq_known_writers_look(known_name(d, name, std::strlen(name)), now);
    if (known == VELLOQ_WRITERS_NONE) return false;
    if (d->names.size() < writing_limit) d->names[name].writing = true;
    return true;
}

void velloq_file_watch::open(const char *path, velloq_parked *parked)
{
    open_node(path, parked, nullptr, nullptr);
}

void velloq_file_watch::open_notifying(const char *path, void (*notify)(void *), void *baton)
{
    open_node(path, nullptr, notify, baton);
}

void velloq_file_watch::open_node(const char *path, velloq_parked *parked, void (*notify)(void *), void *baton)
{
    velloq_watcher *w = velloq_watcher_current();
    if (w == nullptr || node_ != nullptr) return;
    auto *n = new (std::nothrow) velloq_waiter_node();
    if (n == nullptr) return;
    n->parked = parked;
    n->notify = notify;
    n->baton = baton;
    if (parked == nullptr && notify == nullptr) {
        n->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (n->efd < 0) {
            delete n;
            return;
        }
    }
    velloq_watcher_lock hold(w);
    const char *name = nullptr;
    velloq_watched_dir *d = directory_of_locked(w, path, &name);
    if (d == nullptr) {
        if (n->efd >= 0) ::close(n->efd);
        delete n;
        return;
    }
    // The wait needs the writes in its directory: a file written in place
    // wakes it at its first write.
    wants_writes_locked(w, d, apr_time_now());
    n->dir = d;
    n->name = name;
    auto entry = d->names.find(n->name);
    if (entry == d->names.end()) {
        entry = d->names.emplace(n->name, velloq_name_state()).first;
        // As for a request's look at a fresh file: events of this name may
        // have been lost a moment ago.
        entry->second.writing = lost_lately(d, apr_time_now());
    }
    entry->second.waiters.push_back(n);
    node_ = n;
}

void velloq_file_watch::close()
{
    if (node_ == nullptr) return;
    velloq_watcher *w = velloq_watcher_current();
    if (w != nullptr) {
        velloq_watcher_lock hold(w);
        forget_node_locked(node_);
    }
    free_node();
}

void velloq_file_watch::close_locked(velloq_watcher *)
{
    if (node_ == nullptr) return;
    forget_node_locked(node_);
    free_node();
}

void velloq_file_watch::free_node()
{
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
    velloq_watcher *w = velloq_watcher_current();
    if (node_ == nullptr || w == nullptr) return false;
    velloq_watcher_lock hold(w);
    if (w->failed) return true;
    velloq_watch_read_events_locked(w);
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
