// How file events and the passage of time decide a wait and a follow.
#include "follow.h"

#include <sys/inotify.h>

unsigned velloq_event_effect(uint32_t mask)
{
    // A full queue lost events of every name: wake everyone and let each
    // waiter look at its file again; what was known of writers is stale.
    if ((mask & IN_Q_OVERFLOW) != 0) return VELLOQ_EVENT_WAKE | VELLOQ_EVENT_DONE;
    // The directory itself is gone or no longer watched.
    if ((mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0)
        return VELLOQ_EVENT_WAKE | VELLOQ_EVENT_DONE | VELLOQ_EVENT_UNWATCHED;
    if ((mask & IN_ISDIR) != 0) return 0;
    unsigned effect = 0;
    if ((mask & (IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM)) != 0)
        effect |= VELLOQ_EVENT_WAKE;
    // A writer that closes, a name that now holds another (complete) file, or
    // a name that is gone: nobody is writing under this name any more. This
    // wins over a modification reported in the same event.
    if ((mask & (IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM)) != 0)
        effect |= VELLOQ_EVENT_DONE;
    else if ((mask & (IN_CREATE | IN_MODIFY)) != 0)
        // A file is created by a writer that opens it, so it counts as being
        // written from its creation on. Its first modification is no good
        // sign: the kernel queues IN_MODIFY only once write() has copied the
        // bytes, so a reader can see them, and the end of them, first; a
        // follow that took "no writer known" for "the writer is done" then
        // ended the body at the first piece.
        effect |= VELLOQ_EVENT_WRITING;
    return effect;
}

uint32_t velloq_watch_mask(bool writes)
{
    const uint32_t names = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF
                           | IN_ONLYDIR;
    // IN_CLOSE_NOWRITE and IN_ACCESS are never asked for: readers, this
    // module's own among them, would flood the queue with events that change
    // nothing.
    return writes ? names | IN_MODIFY | IN_CLOSE_WRITE : names;
}

apr_time_t velloq_watch_quiet_at(apr_time_t active, apr_interval_time_t settle)
{
    return active + (settle > APR_USEC_PER_SEC ? settle : APR_USEC_PER_SEC);
}

velloq_follow_step velloq_follow_next(bool writing, apr_time_t now, apr_time_t grown, apr_interval_time_t settle,
                                      apr_interval_time_t *wait)
{
    *wait = 0;
    if (!writing) return VELLOQ_FOLLOW_DRAIN;
    const apr_interval_time_t quiet = now - grown;
    if (quiet >= settle) return VELLOQ_FOLLOW_SETTLED;
    *wait = settle - quiet;
    return VELLOQ_FOLLOW_WAIT;
}

size_t velloq_split_dir(const char *path, size_t length)
{
    size_t slash = length;
    while (slash > 0 && path[slash - 1] != '/') --slash;
    if (slash == 0) return 0;
    return slash == 1 ? 1 : slash - 1;
}

namespace {

constexpr uint64_t digest_seed = 0x243f6a8885a308d3ull;
constexpr uint64_t digest_odd = 0x9e3779b97f4a7c15ull;

// One word into the state: the xor, the multiply by an odd constant and the
// xor-shift are each one-to-one, so two streams that agree up to a word and
// differ in it are in different states after it.
inline uint64_t digest_word(uint64_t state, uint64_t word)
{
    state = (state ^ word) * digest_odd;
    return state ^ (state >> 29);
}

}  // namespace

void velloq_digest_init(velloq_digest *d)
{
    d->state = digest_seed;
    d->pending = 0;
    d->pending_bytes = 0;
    d->length = 0;
}

void velloq_digest_add(velloq_digest *d, const void *data, size_t n)
{
    const auto *p = static_cast<const unsigned char *>(data);
    d->length += n;
    while (n > 0 && d->pending_bytes != 0) {
        d->pending |= static_cast<uint64_t>(*p++) << (8 * d->pending_bytes);
        --n;
        if (++d->pending_bytes == 8) {
            d->state = digest_word(d->state, d->pending);
            d->pending = 0;
            d->pending_bytes = 0;
        }
    }
    for (; n >= 8; n -= 8, p += 8) {
        uint64_t word = 0;
        for (int i = 7; i >= 0; --i) word = (word << 8) | p[i];
        d->state = digest_word(d->state, word);
    }
    for (; n > 0; --n) d->pending |= static_cast<uint64_t>(*p++) << (8 * d->pending_bytes++);
}

uint64_t velloq_digest_value(const velloq_digest *d)
{
    uint64_t state = d->state;
    // The bytes short of a word, then the length: a stream and the same
    // stream with zero bytes after it differ.
    if (d->pending_bytes != 0) state = digest_word(state, d->pending);
    return digest_word(state, d->length);
}

size_t velloq_chunk_line(char *buffer, size_t bytes)
{
    static const char digits[] = "0123456789abcdef";
    uint32_t n = static_cast<uint32_t>(bytes);
    char reversed[8];
    size_t count = 0;
    do {
        reversed[count++] = digits[n & 0xfu];
        n >>= 4;
    } while (n != 0);
    size_t length = 0;
    while (count > 0) buffer[length++] = reversed[--count];
    buffer[length++] = '\r';
    buffer[length++] = '\n';
    if (bytes == 0) {
        buffer[length++] = '\r';
        buffer[length++] = '\n';
    }
    buffer[length] = '\0';
    return length;
}
