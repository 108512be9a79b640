#include "retry_after.h"

#include "velloq.h"
#include "core/cadence.h"

#include <apr_strings.h>
#include <apr_time.h>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

namespace {

// Enough for a playlist's header, where its target duration and part target
// are; a live window of segments follows them.
constexpr size_t read_limit = 16384;
// A directory of a live stream holds a window of segments; one of an archive
// may hold many more, which a refusal does not go through.
constexpr int scan_limit = 4096;

// Refusals come in storms when the server is full: each process keeps what
// it last found of a few directories, and a directory looked at less than
// `fresh` ago is not looked at again. After that a look is a stat of each
// playlist; only a newest playlist other than the one read before (another
// file, or the same changed) is opened and read.
constexpr apr_time_t fresh = apr_time_from_msec(250);
constexpr int cached_directories = 32;
// A longer directory name is looked at each time, never kept.
constexpr size_t cached_name_max = 512;

// A playlist as a stat shows it: a change to it changes one of these.
struct playlist_identity {
    dev_t dev;
    ino_t ino;
    off_t size;
    apr_time_t mtime;   // -1: no playlist, or one that could not be read
};

constexpr playlist_identity no_playlist = {0, 0, 0, -1};

bool same(const playlist_identity &a, const playlist_identity &b)
{
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime == b.mtime;
}

playlist_identity identity_of(const struct stat &st)
{
    return {st.st_dev, st.st_ino, st.st_size, apr_time_from_sec(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1000};
}

struct cached_directory {
    char name[cached_name_max];   // "" for a free entry
    apr_time_t looked;            // when the directory was last looked at
    playlist_identity newest;     // as read: its cadence is what it tells
    velloq_cadence cadence;
};
static_assert(std::is_trivial<cached_directory>::value, "the cache is plain data");

// The process's entries, any request thread's under cache_lock. Plain data:
// the module is unloaded and loaded again on every restart.
pthread_mutex_t cache_lock = PTHREAD_MUTEX_INITIALIZER;
cached_directory cache[cached_directories];

class cache_guard {
public:
    cache_guard() : locked_(pthread_mutex_lock(&cache_lock) == 0) {}
    ~cache_guard()
    {
        if (locked_) pthread_mutex_unlock(&cache_lock);
    }
    cache_guard(const cache_guard &) = delete;
    cache_guard &operator=(const cache_guard &) = delete;
    bool locked() const { return locked_; }

private:
    bool locked_;
};

cached_directory *find_locked(const char *name)
{
    for (cached_directory &e : cache)
        if (strcmp(e.name, name) == 0) return &e;
    return nullptr;
}

bool is_playlist_name(const char *name)
{
    const size_t n = strlen(name);
    return name[0] != '.' && n > 5 && strcasecmp(name + n - 5, ".m3u8") == 0;
}

// The newest regular playlist of the directory dirfd, by a stat of each,
// none opened: its name into `name` (of size NAME_MAX + 1) and its
// identity, no_playlist where there is none. A link is not followed: the
// file is the stream's own.
playlist_identity newest_playlist(int dirfd, char *name)
{
    playlist_identity best = no_playlist;
    const int listed = dup(dirfd);
    if (listed < 0) return best;
    DIR *dir = fdopendir(listed);
    if (dir == nullptr) {
        close(listed);
        return best;
    }
    int scanned = 0;
    for (dirent *e = readdir(dir); e != nullptr && scanned < scan_limit; e = readdir(dir), ++scanned) {
        if (!is_playlist_name(e->d_name)) continue;
        struct stat st;
        if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        const playlist_identity id = identity_of(st);
        if (best.mtime < 0 || id.mtime > best.mtime) {
            best = id;
            apr_cpystrn(name, e->d_name, NAME_MAX + 1);
        }
    }
    closedir(dir);
    return best;
}

// The pace the playlist `name` of the directory dirfd tells, and its
// identity as opened (the file may have changed since the scan), or
// no_playlist where it cannot be read.
velloq_cadence read_cadence(request_rec *r, int dirfd, const char *name, playlist_identity *id)
{
    *id = no_playlist;
    const int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {0, 0};
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return {0, 0};
    }
    *id = identity_of(st);
    char *text = static_cast<char *>(apr_palloc(r->pool, read_limit));
    size_t got = 0;
    while (got < read_limit) {
        const ssize_t n = read(fd, text + got, read_limit - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    return velloq_playlist_cadence(text, got);
}

// What the directory's newest playlist tells: its pace and when it changed
// (-1: no playlist).
struct directory_pace {
    velloq_cadence cadence = {0, 0};
    apr_time_t updated = -1;
};

// The directory's pace, from the cache while fresh, else from a look at
// the directory, which the cache then keeps.

directory_pace pace_of(request_rec *r, const char *dirname, apr_time_t now)
{
    const bool cacheable = strlen(dirname) < cached_name_max;
    directory_pace pace;
    playlist_identity known = no_playlist;
    if (cacheable) {
        cache_guard guard;
        if (!guard.locked()) return pace;
        if (const cached_directory *e = find_locked(dirname)) {
            if (now >= e->looked && now - e->looked < fresh) {
                pace.cadence = e->cadence;
                pace.updated = e->newest.mtime;
                return pace;
            }
            known = e->newest;
            pace.cadence = e->cadence;
        }
    }
    const int dirfd = open(dirname, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return directory_pace();
    char name[NAME_MAX + 1];
    playlist_identity newest = newest_playlist(dirfd, name);
    pace.updated = newest.mtime;
    if (newest.mtime < 0) {
        pace.cadence = {0, 0};
    } else if (known.mtime < 0 || !same(newest, known)) {
        // Read as it is when opened; one that cannot be read tells nothing
        // and is read again at the next look.
        pace.cadence = read_cadence(r, dirfd, name, &newest);
        if (newest.mtime >= 0) pace.updated = newest.mtime;
    }
    close(dirfd);
    if (!cacheable) return pace;
    cache_guard guard;
    if (!guard.locked()) return pace;
    cached_directory *e = find_locked(dirname);
    if (e == nullptr) {
        // A free entry, or else the one looked at longest ago.
        e = &cache[0];
        for (cached_directory &c : cache) {
            if (c.name[0] == '\0') {
                e = &c;
                break;
            }
            if (c.looked < e->looked) e = &c;
        }
        apr_cpystrn(e->name, dirname, cached_name_max);
    }
    e->looked = now;
    e->newest = newest;
    e->cadence = pace.cadence;
    return pace;
}

}  // namespace

const char *velloq_retry_after(request_rec *r, const char *path)
{
    const char *slash = path != nullptr ? strrchr(path, '/') : nullptr;
    if (slash == nullptr) return "1";
    const char *dirname = slash == path ? "/" : apr_pstrmemdup(r->pool, path, static_cast<apr_size_t>(slash - path));
    const apr_time_t now = apr_time_now();
    const directory_pace pace = pace_of(r, dirname, now);
    if (pace.updated < 0) return "1";
    const int32_t seconds = velloq_retry_after_seconds(pace.cadence, pace.updated, now, Velloq.wait_timeout);
    return apr_itoa(r->pool, seconds);
}
