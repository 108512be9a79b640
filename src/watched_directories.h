// The directories a process serves, as its watcher sees them: one inotify
// watch per directory, and per name the writer known to be writing it and
// the requests waiting for it. A request learns from here whether a fresh
// file is still being written (so that it is followed instead of being sent
// half-written) and is woken as soon as its file is created, renamed into
// place, written or closed.
//
// A directory is watched for the writes of its files while it shows a
// writer or a waiter, and for its names alone once it was quiet for the
// settle time, so that an idle directory costs no event per write.
#ifndef VELLOQ_WATCHED_DIRECTORIES_H
#define VELLOQ_WATCHED_DIRECTORIES_H

#include <apr_time.h>
#include <httpd.h>

struct velloq_parked;
struct velloq_watcher;
struct velloq_waiter_node;

// True when a writer is known to be writing the file at path (it was
// modified and not closed since). mtime is the file's modification time as
// the caller's stat found it: a file older than the settle time costs a
// comparison and nothing else; a fresh one costs one read of the event queue
// (and, the first time for a directory, adding its watch). False without a
// watcher: the file is then taken as complete. Any request thread.
// closed_since, when given, tells whether this process saw a writer close a
// file of the directory at since or later: the caller's stat, taken after
// since, may then be older than the file's last write.
bool velloq_watch_writing(const char *path, apr_time_t mtime, apr_time_t since = 0, bool *closed_since = nullptr);

// This process was to watch its files (velloqWatch On) and cannot: no
// instance, its watcher failed. No writer's close is seen here, so any file
// changed within the settle time may still be being written. Any thread.
bool velloq_watch_missing();

// One request's watch of one file: fd() becomes readable when an event for
// the file arrives (-1 when the file cannot be watched: then wait() only
// sleeps and the once-a-second check does the work). Used by the thread
// that runs the request.
class velloq_file_watch {
public:
    velloq_file_watch() : node_(nullptr) {}
    ~velloq_file_watch() { close(); }
    // Starts watching path; available() tells whether it could. With parked,
    // an event resumes that request instead of making fd() readable.
    void open(const char *path, velloq_parked *parked = nullptr);
    // Starts watching path with notify(baton) called for each event of the
    // file, under the watcher's lock, on whichever thread reads the event:
    // it may mark and hand on, never wait or take another lock.
    void open_notifying(const char *path, void (*notify)(void *), void *baton);
    void close();
    // close() for a caller that holds the lock of w, the watcher.
    void close_locked(velloq_watcher *w);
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
    void open_node(const char *path, velloq_parked *parked, void (*notify)(void *), void *baton);
    void free_node();
    velloq_waiter_node *node_;
};

// Reads and applies every event queued so far; false when the instance
// failed. Called by the thread and by a request that must know the state as
// of now: the kernel queues an event as the write happens, so once a request
// has read a byte, the event of its write is in the queue. Reading only
// under the lock keeps the events of one name in their order.
bool velloq_watch_read_events_locked(velloq_watcher *w);

// The quiet check fell due: the directories watched for writes in which
// nothing happened for the settle time are watched for their names alone
// from now on, and the next check is queued. Watcher thread.
void velloq_watch_quiet_due_locked(velloq_watcher *w, apr_time_t now);

// Watches, from the start of the process, every directory that a
// <Directory> section hands to a handler of its own. child_init.
void velloq_watch_configured(velloq_watcher *w, server_rec *s);

// Frees every directory's state; the thread has ended. The child's cleanup.
void velloq_watch_free_directories(velloq_watcher *w);

#endif
