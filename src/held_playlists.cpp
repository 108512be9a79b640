// The playlists read for blocking reloads and the requests held on them;
// see held_playlists.h.
#include "held_playlists.h"

#include "parked_requests.h"
#include "trace.h"
#include "watched_directories.h"
#include "watcher.h"

#include <http_config.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

struct velloq_playlist_entry {
    std::string path;
    velloq_version_ptr version;                 // board lock
    std::vector<velloq_held_reload *> held;     // board lock
    int users = 0;                              // board lock: lookups and holds under way
    // Set by the file's events, taken by the one that reads the file.
    std::atomic<bool> stale{false};
    pthread_mutex_t reading = PTHREAD_MUTEX_INITIALIZER;
    velloq_file_watch watch;

    ~velloq_playlist_entry() { pthread_mutex_destroy(&reading); }
};

namespace {

// Playlists kept per process: a server holds blocking reloads on a few
// live playlists, and an idle entry gives its place up to a new one.
constexpr size_t board_limit = 256;

pthread_mutex_t board_lock = PTHREAD_MUTEX_INITIALIZER;
std::unordered_map<std::string, velloq_playlist_entry *> *board = nullptr;
// Some entry is stale and has held requests: the watcher thread looks.
std::atomic<bool> refresh_wanted{false};
server_rec *board_server = nullptr;

class board_guard {
public:
    board_guard() { pthread_mutex_lock(&board_lock); }
    ~board_guard() { pthread_mutex_unlock(&board_lock); }
    board_guard(const board_guard &) = delete;
    board_guard &operator=(const board_guard &) = delete;
};

// An event of the file, under the watcher's lock on the thread that read
// it: marks and hands on to the watcher thread.
void playlist_event(void *baton)
{
    static_cast<velloq_playlist_entry *>(baton)->stale.store(true);
    refresh_wanted.store(true);
    velloq_watcher *w = velloq_watcher_current();
    if (w != nullptr && !pthread_equal(pthread_self(), w->thread)) velloq_watcher_wake(w);
}

// The entry for path, pinned (users) until unpin; made and watched if it is
// new. Null when the board is full of entries in use. Board lock.
velloq_playlist_entry *pin_locked(const char *path)
{
    if (board == nullptr) return nullptr;
    auto found = board->find(path);
    if (found != board->end()) {
        ++found->second->users;
        return found->second;
    }
    if (board->size() >= board_limit) {
        auto idle = board->begin();
        while (idle != board->end() && (idle->second->users > 0 || !idle->second->held.empty())) ++idle;
        if (idle == board->end()) return nullptr;
        delete idle->second;
        board->erase(idle);
    }
    auto *e = new velloq_playlist_entry();
    e->path = path;
    board->emplace(e->path, e);
    // Watched before its first read, so that no change after the read goes
    // unseen.
    e->watch.open_notifying(e->path.c_str(), playlist_event, e);
    ++e->users;
    return e;
}

void unpin(velloq_playlist_entry *e)
{
    board_guard hold;
    if (board != nullptr) --e->users;
}

bool identity_of(int fd, const char *path, velloq_file_identity *id)
{
    struct stat st;
    if ((fd >= 0 ? fstat(fd, &st) : stat(path, &st)) != 0 || !S_ISREG(st.st_mode)) return false;
    id->inode = st.st_ino;
    id->device = st.st_dev;
    id->size = st.st_size;
    id->mtime = static_cast<apr_time_t>(st.st_mtim.tv_sec) * APR_USEC_PER_SEC + st.st_mtim.tv_nsec / 1000;
    return true;
}

// The file's content as it is now, when it is whole: nobody writes it and
// it did not change while it was read. Null otherwise.
velloq_version_ptr read_whole(const char *path)
{
    velloq_file_identity before;
    if (!identity_of(-1, path, &before) || velloq_watch_writing(path, before.mtime)) return nullptr;
    auto *v = new velloq_playlist_version();
    velloq_version_ptr held(v);
    v->file = before;
    if (before.size > static_cast<apr_off_t>(VELLOQ_PLAYLIST_READ_MAX)) return held;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    velloq_file_identity opened;
    bool whole = identity_of(fd, nullptr, &opened) && opened == before;
    if (whole) {
        v->bytes.resize(static_cast<size_t>(before.size));
        size_t got = 0;
        while (got < v->bytes.size()) {
            const ssize_t n = read(fd, &v->bytes[got], v->bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        velloq_file_identity after;
        whole = got == v->bytes.size() && identity_of(fd, nullptr, &after) && after == before;
    }
    close(fd);
    if (!whole) return nullptr;
    v->state = velloq_playlist_state_of(v->bytes.data(), v->bytes.size());
    if (v->state.skip_until_us > 0) v->has_delta = velloq_playlist_delta(v->bytes.data(), v->bytes.size(), &v->delta);
    return held;
}

// Wakes the held requests that v releases, and forgets them. Board lock.
void wake_released_locked(velloq_playlist_entry *e, const velloq_playlist_version &v)
{
    std::vector<velloq_parked *> parked;
    auto &list = e->held;
    for (size_t i = 0; i < list.size();) {
        velloq_held_reload *h = list[i];
        if (!velloq_version_releases(v, h->directives)) {
            ++i;
            continue;
        }
        h->listed = false;
        list[i] = list.back();
        list.pop_back();
        if (h->parked != nullptr) {
            parked.push_back(h->parked);
        } else if (h->efd >= 0) {
            const uint64_t one = 1;
            // A full counter is as good as a write.
            if (write(h->efd, &one, sizeof one) < 0) continue;
        }
    }
    velloq_watcher *w = velloq_watcher_current();
    if (parked.empty() || w == nullptr) return;
    velloq_watcher_lock hold(w);
    for (velloq_parked *p : parked) velloq_parked_fire_locked(p, VELLOQ_RESUME_EVENT);
}

// Reads the file again unless it is the one the newest version was read
// from, and publishes what it read. The entry is pinned.
void refresh(velloq_playlist_entry *e)
{
    pthread_mutex_lock(&e->reading);
    velloq_version_ptr current;
    {
        board_guard hold;
        current = e->version;
    }
    e->stale.store(false);
    velloq_file_identity now;
    const bool unchanged = current != nullptr && identity_of(-1, e->path.c_str(), &now) && now == current->file;
    velloq_version_ptr fresh = unchanged ? nullptr : read_whole(e->path.c_str());
    if (!unchanged && fresh == nullptr) {
        // Being written, or changed while read: looked at again at the
        // writer's close or the next check, never parsed half-written.
        e->stale.store(true);
    }
    if (fresh != nullptr) {
        if (velloq_tracing() && board_server != nullptr) VELLOQ_TRACE(board_server, "playlist read", e->path.c_str());
        board_guard hold;
        e->version = fresh;
        wake_released_locked(e, *fresh);
    }
    pthread_mutex_unlock(&e->reading);
}

apr_status_t free_board(void *)
{
    board_guard hold;
    if (board == nullptr) return APR_SUCCESS;
    for (auto &entry : *board) delete entry.second;
    delete board;
    board = nullptr;
    return APR_SUCCESS;
}

// First of the child's hooks, so that its cleanup runs after the watcher's,
// once the watcher thread has ended.
void held_playlists_child_init(apr_pool_t *pchild, server_rec *s)
{
    board_guard hold;
    board_server = s;
    board = new (std::nothrow) std::unordered_map<std::string, velloq_playlist_entry *>();
    apr_pool_cleanup_register(pchild, nullptr, free_board, apr_pool_cleanup_null);
}

}  // namespace

bool velloq_version_releases(const velloq_playlist_version &v, const velloq_reload_directives &d)
{
    return !velloq_playlist_blocks(v.state) || v.state.ended || velloq_reload_satisfied(v.state, d);
}

velloq_version_ptr velloq_playlist_current(const char *path, const velloq_file_identity *seen)
{
    velloq_playlist_entry *e;
    velloq_version_ptr v;
    {
        board_guard hold;
        e = pin_locked(path);
        if (e == nullptr) return nullptr;
        v = e->version;
    }
    // The caller's stat, or the events while the file is watched, say
    // whether the version is still the file's.
    const bool known = v != nullptr && !e->stale.load()
                       && (seen != nullptr ? *seen == v->file : e->watch.available());
    if (!known) {
        refresh(e);
        board_guard hold;
        v = e->version;
    }
    unpin(e);
    return v;
}

bool velloq_playlist_hold(const char *path, velloq_held_reload *h)
{
    board_guard hold;
    velloq_playlist_entry *e = pin_locked(path);
    if (e == nullptr) return false;
    if (e->version == nullptr || velloq_version_releases(*e->version, h->directives)) {
        --e->users;
        return false;
    }
    e->held.push_back(h);
    h->entry = e;
    h->listed = true;
    return true;
}

velloq_version_ptr velloq_playlist_latest(velloq_held_reload *h, bool recheck)
{
    velloq_playlist_entry *e = h->entry;
    if (e == nullptr) return nullptr;
    if (recheck && (e->stale.load() || !e->watch.available())) refresh(e);
    board_guard hold;
    return board == nullptr ? nullptr : e->version;
}

void velloq_playlist_release(velloq_held_reload *h)
{
    velloq_playlist_entry *e = h->entry;
    if (e == nullptr) return;
    board_guard hold;
    h->entry = nullptr;
    if (board == nullptr) return;
    if (h->listed) {
        auto &list = e->held;
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i] == h) {
                list[i] = list.back();
                list.pop_back();
                break;
            }
        }
        h->listed = false;
    }
    --e->users;
}

void velloq_playlists_refresh_due()
{
    if (!refresh_wanted.exchange(false)) return;
    std::vector<velloq_playlist_entry *> due;
    {
        board_guard hold;
        if (board == nullptr) return;
        for (auto &entry : *board) {
            velloq_playlist_entry *e = entry.second;
            if (e->stale.load() && !e->held.empty()) {
                ++e->users;
                due.push_back(e);
            }
        }
    }
    for (velloq_playlist_entry *e : due) {
        refresh(e);
        unpin(e);
    }
}

void velloq_held_playlists_hooks()
{
    ap_hook_child_init(held_playlists_child_init, nullptr, nullptr, APR_HOOK_REALLY_FIRST);
}
