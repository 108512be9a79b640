// Listening sessions: their bookkeeping beside the slots, the queue of the
// sessions registrations close, the parent's pass that closes and counts the
// rest, their log lines, and the listener history.
#include "sessions.h"
#include "refresh.h"

#include "identity.h"
#include "render.h"
#include "slots.h"

#include <cstring>

namespace {

constexpr uint32_t session_bounds[] = VELLOQ_SESSION_BOUNDS;
static_assert(sizeof session_bounds / sizeof session_bounds[0] + 1 == VELLOQ_SESSION_BUCKETS,
              "one bucket per bound and the +Inf bucket");

// The status pages read the counters without the lock.
void add(uint64_t &counter, uint64_t n)
{
    __atomic_fetch_add(&counter, n, __ATOMIC_RELAXED);
}

// A lock-free refresh may be moving ltime forward while the lock is held.
bool expired(const velloq_directory &slot, apr_time_t now, int32_t ttl)
{
    return velloq_expired_at(velloq_ltime(slot), now, ttl);
}

void begin(velloq_session &session, const velloq_directory &slot, apr_time_t now)
{
    session.first = now;
    session.listened = 0;
    session.basehits = slot.hits;
    session.open = 1;
}

// Closes slot i's open session into record and counts it.
void close(velloq_sessions *s, const velloq_information *table, int i, uint8_t ended, velloq_session_record *record)
{
    velloq_session &session = s->slot[i];
    const velloq_directory &slot = table->info[i];
    std::memcpy(record->ip, slot.ip, sizeof record->ip);
    record->family = slot.family;
    record->ended = ended;
    record->stream = slot.stream;
    record->hash = slot.hash;
    record->first = session.first;
    record->last = slot.ltime;
    record->listened = session.listened;
    record->hits = static_cast<int32_t>(static_cast<uint32_t>(slot.hits) - static_cast<uint32_t>(session.basehits));
    record->name[0] = '\0';
    if (slot.stream < VELLOQ_STREAMS) {
        const uint16_t length = table->streams.length[slot.stream];
        if (length > 0 && length < VELLOQ_STREAM_NAME) {
            std::memcpy(record->name, table->streams.name[slot.stream], length);
            record->name[length] = '\0';
        }
    }
    const int entry = velloq_stream_entry(slot.stream);
    add(s->closed[entry], 1);
    add(s->length_buckets[velloq_session_bucket(session.listened)], 1);
    add(s->length_sum, session.listened);
    session.open = 0;
}

// Closes slot i's session into the queue; false when the queue is full.
bool close_queued(velloq_sessions *s, const velloq_information *table, int i)
{
    const uint32_t head = s->head;
    if (head - __atomic_load_n(&s->tail, __ATOMIC_RELAXED) >= static_cast<uint32_t>(VELLOQ_ENDED)) return false;
    close(s, table, i, VELLOQ_ENDED_TTL, &s->ended[head % VELLOQ_ENDED]);
    __atomic_store_n(&s->head, head + 1, __ATOMIC_RELEASE);
    return true;
}

void carry_on(velloq_sessions *s, const velloq_directory &slot, velloq_session &session, apr_time_t now,
              uint16_t stream)
{
    // A clock set back adds nothing rather than a wrapped gap.
    if (now <= slot.ltime) return;
    const uint64_t gap = static_cast<uint64_t>(now - slot.ltime);
    session.listened += static_cast<uint32_t>(gap);
    add(s->seconds[velloq_stream_entry(stream)], gap);
}

}  // namespace

int velloq_session_bucket(uint32_t seconds)
{
    int i = 0;
    while (i < VELLOQ_SESSION_BUCKETS - 1 && seconds > session_bounds[i]) ++i;
    return i;
}

void velloq_session_begin_locked(velloq_sessions *s, const velloq_information *table, int i, apr_time_t now)
{
    begin(s->slot[i], table->info[i], now);
    // The claim counted the first request among the slot's hits already.
    s->slot[i].basehits = table->info[i].hits - 1;
}

void velloq_session_touch_locked(velloq_sessions *s, velloq_information *table, int i, apr_time_t now,
                                 int32_t ttl, uint16_t stream)
{
    velloq_session &session = s->slot[i];
    const velloq_directory &slot = table->info[i];
    if (session.open == 0) {
        begin(session, slot, now);
    } else if (!expired(slot, now, ttl)) {
        carry_on(s, slot, session, now, stream);
    } else if (close_queued(s, table, i)) {
        begin(session, slot, now);
    } else {
        carry_on(s, slot, session, now, stream);
    }
}

bool velloq_session_release_locked(velloq_sessions *s, velloq_information *table, int i)
{
    return s->slot[i].open == 0 || close_queued(s, table, i);
}

void velloq_session_stream_reset_locked(velloq_sessions *s, uint16_t stream)
{
    const int entry = velloq_stream_entry(stream);
    __atomic_store_n(&s->seconds[entry], uint64_t{0}, __ATOMIC_RELAXED);
    __atomic_store_n(&s->closed[entry], uint64_t{0}, __ATOMIC_RELAXED);
    __atomic_store_n(&s->today[entry], uint64_t{0}, __ATOMIC_RELAXED);
}

bool velloq_sessions_due(const velloq_information *table, const velloq_sessions *s, int taken, apr_time_t now,
                         int32_t ttl)
{
    if (__atomic_load_n(&s->head, __ATOMIC_ACQUIRE) != __atomic_load_n(&s->tail, __ATOMIC_RELAXED)) return true;
    for (int i = 0; i < taken; ++i) {
        if (__atomic_load_n(&s->slot[i].open, __ATOMIC_RELAXED) == 0) continue;
        const apr_time_t ltime = __atomic_load_n(&table->info[i].ltime, __ATOMIC_RELAXED);
        if (ltime + static_cast<apr_time_t>(ttl) < now) return true;
    }
    return false;
}

void velloq_sessions_collect_locked(velloq_information *table, velloq_sessions *s, int taken, apr_time_t now,
                                    int32_t ttl, bool all, std::vector<velloq_session_record> *out,
                                    velloq_index *index)
{
    for (uint32_t t = s->tail; t != s->head; ++t) out->push_back(s->ended[t % VELLOQ_ENDED]);
    __atomic_store_n(&s->tail, s->head, __ATOMIC_RELEASE);
    for (int i = 0; i < taken; ++i) {
        if (s->slot[i].open == 0) continue;
        const velloq_directory &slot = table->info[i];
        if (velloq_slot_free(slot)) continue;
        if (!all && !expired(slot, now, ttl)) continue;
        if (index != nullptr) velloq_slot_exclude(index, i);
        // Read again under the hold: a refresh with its clock reading of a
        // moment ago may have carried the session on meanwhile.
        const bool over = expired(slot, now, ttl);
        if (over || all) {
            out->emplace_back();
            close(s, table, i, over ? VELLOQ_ENDED_TTL : VELLOQ_ENDED_TABLE, &out->back());
        }
        if (index != nullptr) velloq_slot_release(index, i);
    }
}

void velloq_sessions_new_day_locked(velloq_sessions *s, apr_time_t now)
{
    const apr_time_t day = now / 86400;
    if (day <= s->day) return;
    for (int i = 0; i <= VELLOQ_STREAMS; ++i) {
        __atomic_store_n(&s->today[i], __atomic_load_n(&s->seconds[i], __ATOMIC_RELAXED), __ATOMIC_RELAXED);
    }
    __atomic_store_n(&s->day, day, __ATOMIC_RELAXED);
}

std::string velloq_session_line(const velloq_session_record &r)
{
    std::string out;
    out.reserve(256);
    char identity[VELLOQ_IDENTITY_TEXT];
    out += "{\"address\":\"";
    out.append(identity, velloq_identity_text(identity, r.family, r.ip, r.hash));
    out += '"';
    char name[VELLOQ_STREAM_NAME];
    std::memcpy(name, r.name, sizeof name);
    name[sizeof name - 1] = '\0';
    velloq_json_text_member(out, "stream", name[0] != '\0' ? name : "other");
    velloq_json_number_member(out, "first", r.first);
    velloq_json_number_member(out, "last", r.last);
    velloq_json_number_member(out, "seconds", r.listened);
    velloq_json_number_member(out, "hits", static_cast<uint32_t>(r.hits));
    velloq_json_text_member(out, "ended", r.ended == VELLOQ_ENDED_TABLE ? "table" : "ttl");
    out += "}\n";
    return out;
}

bool velloq_history_due(const velloq_sessions *s, apr_time_t now)
{
    const uint32_t next = __atomic_load_n(&s->history_next, __ATOMIC_ACQUIRE) % VELLOQ_HISTORY;
    const uint32_t last = (next + VELLOQ_HISTORY - 1) % VELLOQ_HISTORY;
    const apr_time_t latest = __atomic_load_n(&s->history[last].time, __ATOMIC_ACQUIRE);
    // A clock set back leaves the latest sample in the future: sample again.
    return latest == 0 || latest > now || now / VELLOQ_HISTORY_STEP > latest / VELLOQ_HISTORY_STEP;
}

void velloq_history_record_locked(velloq_sessions *s, apr_time_t now, int32_t listeners)
{
    if (!velloq_history_due(s, now)) return;
    velloq_history_sample &sample = s->history[s->history_next];
    // A reader tells a sample being written by its time, stored last.
    __atomic_store_n(&sample.time, apr_time_t{0}, __ATOMIC_RELEASE);
    __atomic_store_n(&sample.listeners, listeners, __ATOMIC_RELEASE);
    __atomic_store_n(&sample.time, now, __ATOMIC_RELEASE);
    __atomic_store_n(&s->history_next, (s->history_next + 1) % VELLOQ_HISTORY, __ATOMIC_RELEASE);
}

int velloq_history_take(const velloq_sessions *s, apr_time_t now, velloq_history_sample *out)
{
    const uint32_t next = __atomic_load_n(&s->history_next, __ATOMIC_ACQUIRE) % VELLOQ_HISTORY;
    int n = 0;
    for (int k = 0; k < VELLOQ_HISTORY; ++k) {
        const velloq_history_sample &sample = s->history[(next + k) % VELLOQ_HISTORY];
        const apr_time_t time = __atomic_load_n(&sample.time, __ATOMIC_ACQUIRE);
        if (time == 0 || time > now || time + 600 < now) continue;
        out[n].time = time;
        out[n].listeners = __atomic_load_n(&sample.listeners, __ATOMIC_ACQUIRE);
        out[n].unused = 0;
        if (__atomic_load_n(&sample.time, __ATOMIC_ACQUIRE) != time) continue;
        ++n;
    }
    return n;
}
