#include "retry_after.h"

#include "velloq.h"
#include "core/cadence.h"

#include <apr_strings.h>
#include <apr_time.h>

#include <cstring>
#include <dirent.h>
#include <strings.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Enough for a playlist's header, where its target duration and part target
// are; a live window of segments follows them.
constexpr size_t read_limit = 16384;
// A directory of a live stream holds a window of segments; one of an archive
// may hold many more, which a refusal does not go through.
constexpr int scan_limit = 4096;

bool is_playlist_name(const char *name)
{
    const size_t n = strlen(name);
    return name[0] != '.' && n > 5 && strcasecmp(name + n - 5, ".m3u8") == 0;
}

// The newest playlist of the directory dirfd: its descriptor (or -1) and its
// modification time. A link is not followed: the file is the stream's own.
int newest_playlist(int dirfd, apr_time_t *mtime)
{
    DIR *dir = fdopendir(dirfd);
    if (dir == nullptr) {
        close(dirfd);
        return -1;
    }
    int best = -1;
    int scanned = 0;
    for (dirent *e = readdir(dir); e != nullptr && scanned < scan_limit; e = readdir(dir), ++scanned) {
        if (!is_playlist_name(e->d_name)) continue;
        const int fd = openat(dirfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        const apr_time_t at = fstat(fd, &st) == 0 && S_ISREG(st.st_mode)
                                  ? apr_time_from_sec(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1000
                                  : -1;
        if (at >= 0 && (best < 0 || at > *mtime)) {
            if (best >= 0) close(best);
            best = fd;
            *mtime = at;
        } else {
            close(fd);
        }
    }
    closedir(dir);
    return best;
}

}  // namespace

const char *velloq_retry_after(request_rec *r, const char *path)
{
    const char *slash = path != nullptr ? strrchr(path, '/') : nullptr;
    if (slash == nullptr) return "1";
    const char *dirname = slash == path ? "/" : apr_pstrmemdup(r->pool, path, static_cast<apr_size_t>(slash - path));
    const int dirfd = open(dirname, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return "1";
    apr_time_t updated = 0;
    const int fd = newest_playlist(dirfd, &updated);
    if (fd < 0) return "1";
    char *text = static_cast<char *>(apr_palloc(r->pool, read_limit));
    size_t got = 0;
    while (got < read_limit) {
        const ssize_t n = read(fd, text + got, read_limit - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    const velloq_cadence cadence = velloq_playlist_cadence(text, got);
    const int32_t seconds = velloq_retry_after_seconds(cadence, updated, apr_time_now(), Velloq.wait_timeout);
    return apr_itoa(r->pool, seconds);
}
