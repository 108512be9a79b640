// The process's watcher: one inotify instance, one epoll set and one thread
// per worker process, shared by all its requests, made in child_init and
// ended by a cleanup on the child's pool. The thread sleeps in epoll until a
// descriptor shows something or the first entry of its timer queue falls
// due; what it does then belongs to the three concerns that share it:
// watched_directories (file events and writers), parked_requests (waits
// without a thread) and kept_connections (connections the module keeps).
//
// Everything degrades to the once-a-second check: no instance (limits,
// velloqWatch Off), no watch for a directory (limits, a file system that
// reports nothing), a full queue. The requests never depend on an event.
//
// Locking: every field below but the descriptors and the thread is guarded
// by `lock`. Functions named `..._locked` expect the caller to hold it;
// the others take it themselves. Functions documented "watcher thread" are
// called only from the thread's loop.
#ifndef VELLOQ_WATCHER_H
#define VELLOQ_WATCHER_H

#include "core/timer_queue.h"

#include <httpd.h>

#include <pthread.h>
#include <string>
#include <unordered_map>

struct velloq_parked;
struct velloq_watched_dir;

struct velloq_watcher {
    int inotify = -1;
    // An eventfd, readable when the thread must look again: it must end
    // (stopping), or the first due time came nearer.
    int wakeup = -1;
    int epoll = -1;
    pthread_t thread{};
    bool running = false;
    bool stopping = false;
    // The process has been told to stop: its idle kept connections close at
    // once, as httpd closes its own idle kept-alive ones, and no connection
    // is kept idle again.
    bool quitting = false;
    bool quit_done = false;
    // The MPM resumes suspended requests (only the event MPM does).
    bool mpm_resumes = false;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    std::unordered_map<std::string, velloq_watched_dir *> by_path;
    std::unordered_map<int, velloq_watched_dir *> by_wd;
    // The parked waits by their client's socket. An event names the socket,
    // not the wait: one that ended between the event and the lock is no
    // longer found.
    std::unordered_map<int, velloq_parked *> clients;
    // Every due time the thread keeps, of every kind.
    velloq_timer_queue timers;
    // When the directories watched for writes are next looked at, to watch
    // the quiet ones for their names alone.
    velloq_timer quiet_check{velloq_timer_kind::quiet_directories, this};
    // Whether the queue's overflow was logged: once per process.
    bool overflow_logged = false;
    // The instance failed: the watcher sees nothing from then on.
    bool failed = false;
    server_rec *server = nullptr;
};

// The one watcher of this process, made by child_init; null in the parent,
// when velloqWatch is Off and when inotify is not available. Any thread.
velloq_watcher *velloq_watcher_current();

// Holds the watcher's lock for a scope.
class velloq_watcher_lock {
public:
    explicit velloq_watcher_lock(velloq_watcher *w) : m_(&w->lock) { pthread_mutex_lock(m_); }
    ~velloq_watcher_lock() { pthread_mutex_unlock(m_); }
    velloq_watcher_lock(const velloq_watcher_lock &) = delete;
    velloq_watcher_lock &operator=(const velloq_watcher_lock &) = delete;

private:
    pthread_mutex_t *m_;
};

// Queues t at due; wakes the thread when t is now the first due time, so
// that its sleep ends in time.
void velloq_watcher_schedule_locked(velloq_watcher *w, velloq_timer *t, apr_time_t due);

// Makes the thread look again at once (its flags, its first due time).
void velloq_watcher_wake(velloq_watcher *w);

// What an epoll entry of the watcher is: the low bits of its data, beside a
// pointer (to a kept connection) or a socket in the others.
enum velloq_polled_kind : uint64_t {
    VELLOQ_POLLED_INOTIFY = 0,
    VELLOQ_POLLED_WAKEUP = 1,
    VELLOQ_POLLED_CLIENT = 2,
    VELLOQ_POLLED_KEPT = 3,
};
constexpr uint64_t velloq_polled_mask = 3;

inline uint64_t velloq_polled(velloq_polled_kind kind, const void *pointer = nullptr)
{
    return reinterpret_cast<uint64_t>(pointer) | kind;
}

inline uint64_t velloq_polled_socket(int fd)
{
    return (static_cast<uint64_t>(fd) << 2) | VELLOQ_POLLED_CLIENT;
}

// httpd's hooks of the watcher and of the concerns it carries.
void velloq_watcher_hooks();

#endif
