// Stream names: the directory a listener's latest request was in, kept in a
// small fixed list in the shared table.
#include "streams.h"
#include "identity.h"
#include "sessions.h"
#include "status.h"

#include <cstring>

namespace {

bool shown_as_is(unsigned char c)
{
    return c >= '!' && c <= '~' && c != '%' && c != '"' && c != '\\';
}

}  // namespace

size_t velloq_stream_name(const char *path, char *out)
{
    static const char hex[] = "0123456789ABCDEF";
    out[0] = '\0';
    if (path == nullptr) return 0;
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr) return 0;
    size_t n = 0;
    for (const char *p = path; p <= slash; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        size_t need = shown_as_is(c) ? 1 : 3;
        if (n + need >= VELLOQ_STREAM_NAME) {
            out[0] = '\0';
            return 0;
        }
        if (need == 1) {
            out[n++] = static_cast<char>(c);
        } else {
            out[n++] = '%';
            out[n++] = hex[c >> 4];
            out[n++] = hex[c & 0xf];
        }
    }
    out[n] = '\0';
    return n;
}

uint32_t velloq_stream_hash(const char *name, size_t length)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < length; ++i) {
        h ^= static_cast<unsigned char>(name[i]);
        h *= 16777619u;
    }
    return h;
}

uint16_t velloq_stream_of(velloq_information *table, const char *name, size_t length, uint32_t hash,
                          apr_time_t now, int32_t ttl, velloq_sessions *sessions)
{
    if (length == 0 || length >= VELLOQ_STREAM_NAME) return VELLOQ_STREAM_OTHER;
    velloq_streams &s = table->streams;
    int unused = -1;
    for (int i = 0; i < VELLOQ_STREAMS; ++i) {
        if (s.length[i] == 0) {
            if (unused < 0) unused = i;
            continue;
        }
        if (s.hash[i] == hash && s.length[i] == length && std::memcmp(s.name[i], name, length) == 0) {
            return static_cast<uint16_t>(i);
        }
    }
    int chosen = unused;
    if (chosen < 0) {
        // Every name is in use: the rare path, once per new directory, that
        // looks at the slots to find a name no live listener is counted under.
        // A page may be made with a clock read a moment before this one (its
        // request sampled the time before it waited for the lock), so a name
        // is only taken over once it has been out of live use for a margin.
        constexpr apr_time_t margin = 5;
        bool live[VELLOQ_STREAMS] = {};
        const int capacity = velloq_capacity(table);
        for (int i = 0; i < capacity; ++i) {
            const velloq_directory &slot = table->info[i];
            if (velloq_slot_free(slot)) break;
            if (slot.stream >= VELLOQ_STREAMS) continue;
            // A session not yet closed is still counted under its name.
            if (velloq_slot_live(slot, now - margin, ttl) || (sessions != nullptr && sessions->slot[i].open != 0)) {
                live[slot.stream] = true;
            }
        }
        for (int i = 0; i < VELLOQ_STREAMS && chosen < 0; ++i) {
            if (!live[i]) chosen = i;
        }
        if (chosen < 0) return VELLOQ_STREAM_OTHER;
    }
    // The status pages read the names without the lock: the entry reads as
    // unused while its bytes change, and its hash and length, stored last,
    // let a reader tell a whole name from a torn one.
    __atomic_store_n(&s.length[chosen], static_cast<uint16_t>(0), __ATOMIC_RELEASE);
    if (sessions != nullptr) velloq_session_stream_reset_locked(sessions, static_cast<uint16_t>(chosen));
    std::memcpy(s.name[chosen], name, length);
    s.name[chosen][length] = '\0';
    __atomic_store_n(&s.hash[chosen], hash, __ATOMIC_RELEASE);
    __atomic_store_n(&s.length[chosen], static_cast<uint16_t>(length), __ATOMIC_RELEASE);
    return static_cast<uint16_t>(chosen);
}
