// The playlists a process has read to answer blocking reloads, and the
// requests held on them. A playlist is read once per change of its file in
// a process, however many requests ask for it or wait on it: its events
// (renamed into place, written, closed) mark it stale, the watcher thread
// reads it again once its writer is done and wakes exactly the held
// requests that the new version satisfies; the others stay held without a
// look at the file. Without events (velloqWatch Off, no instance) the held
// requests' once-a-second checks compare the file's identity instead and
// the first to see a change reads it for all.
//
// Locking: the board's lock guards the entries, their versions and their
// lists of held requests; an entry's read lock makes one reader at a time.
// The order is read lock, board lock, watcher lock; an event's mark takes
// none of them.
#ifndef VELLOQ_HELD_PLAYLISTS_H
#define VELLOQ_HELD_PLAYLISTS_H

#include "core/blocking_reload.h"

#include <apr_file_info.h>
#include <apr_time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

struct velloq_parked;
struct velloq_playlist_entry;

// The file a version was read from, as a stat sees it: the version is the
// file's content for as long as these stay the same.
struct velloq_file_identity {
    apr_ino_t inode = 0;
    apr_dev_t device = 0;
    apr_off_t size = -1;
    apr_time_t mtime = 0;
    bool operator==(const velloq_file_identity &o) const
    {
        return inode == o.inode && device == o.device && size == o.size && mtime == o.mtime;
    }
};

// One whole state of a playlist file, never changed once published.
struct velloq_playlist_version {
    std::string bytes;             // empty for a file past VELLOQ_PLAYLIST_READ_MAX
    velloq_playlist_state state;
    velloq_file_identity file;
    // Its delta update, made with the version when the playlist offers them.
    bool has_delta = false;
    std::string delta;
    std::atomic<int32_t> references{0};
};

// A counted reference to a version: the entry holds one, and each request
// that answers with it another, so that a newer version replacing it never
// frees the bytes being sent. (std::shared_ptr would export its type
// information from the module.)
class velloq_version_ptr {
public:
    velloq_version_ptr() = default;
    velloq_version_ptr(std::nullptr_t) {}
    explicit velloq_version_ptr(velloq_playlist_version *v) : v_(v) { take(); }
    velloq_version_ptr(const velloq_version_ptr &o) : v_(o.v_) { take(); }
    velloq_version_ptr &operator=(const velloq_version_ptr &o)
    {
        velloq_version_ptr copy(o);
        std::swap(v_, copy.v_);
        return *this;
    }
    ~velloq_version_ptr()
    {
        if (v_ != nullptr && v_->references.fetch_sub(1) == 1) delete v_;
    }
    const velloq_playlist_version *operator->() const { return v_; }
    const velloq_playlist_version &operator*() const { return *v_; }
    bool operator==(std::nullptr_t) const { return v_ == nullptr; }
    bool operator!=(std::nullptr_t) const { return v_ != nullptr; }

private:
    void take()
    {
        if (v_ != nullptr) v_->references.fetch_add(1);
    }
    velloq_playlist_version *v_ = nullptr;
};

// Whether a version ends the hold of a request with these directives: it
// satisfies them, has ended, or no longer offers blocking reloads.
bool velloq_version_releases(const velloq_playlist_version &v, const velloq_reload_directives &d);

// One held request's place on its playlist. directives, parked and efd are
// set by the request before it is held; the rest is the board's.
struct velloq_held_reload {
    velloq_reload_directives directives;
    velloq_parked *parked = nullptr;   // a wait without a thread: fired with VELLOQ_RESUME_EVENT
    int efd = -1;                      // a wait in its thread: an eventfd made readable
    velloq_playlist_entry *entry = nullptr;
    bool listed = false;               // in its entry's list, not yet woken
};

// The playlist at path as this process knows it, read first when the file
// is not the one it was read from (seen: the caller's stat of it, or null to
// trust the events or stat it here) or an event came since. Null when the
// process cannot keep it (no room, no regular file); a version older than
// the file while its writer is still at it. Any request thread.
velloq_version_ptr velloq_playlist_current(const char *path, const velloq_file_identity *seen);

// Holds h on the playlist at path until a version that releases it is read:
// true when held (h->parked or h->efd is woken then); false when the
// newest version already releases it or the process keeps no state for the
// path (nothing is held). The request's thread.
bool velloq_playlist_hold(const char *path, velloq_held_reload *h);

// The newest version of h's playlist; with recheck, after looking at the
// file as velloq_playlist_current with no stat of the caller's does. The
// request's thread, while h is held or after it was woken.
velloq_version_ptr velloq_playlist_latest(velloq_held_reload *h, bool recheck);

// h's hold is over; it is never woken after this. The request's thread.
void velloq_playlist_release(velloq_held_reload *h);

// Reads again the held playlists whose events came and wakes the requests
// their new versions release. The watcher thread, without its lock.
void velloq_playlists_refresh_due();

void velloq_held_playlists_hooks();

#endif
