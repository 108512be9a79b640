// Listening sessions over the shared table: opened and carried on by the
// registrations, closed and counted by httpd's parent, written as one JSON
// line each. Every function that changes the table or the sessions needs
// the table lock; the ones that only look (velloq_sessions_due,
// velloq_history_take) read without it, as the status pages do.
#ifndef VELLOQ_CORE_SESSIONS_H
#define VELLOQ_CORE_SESSIONS_H

#include "../velloq.h"


#include <string>
#include <vector>

// The counter entry of a stream index: the stream itself, or "other".
inline int velloq_stream_entry(uint16_t stream)
{
    return stream < VELLOQ_STREAMS ? stream : VELLOQ_STREAMS;
}

// The bucket of the session-length histogram that seconds falls in.
int velloq_session_bucket(uint32_t seconds);

// ---- the registration's side (lock held) -------------------------------------

// Slot i has just been claimed (or claimed anew by a reuse) at now: its
// session begins with this request.
void velloq_session_begin_locked(velloq_sessions *s, const velloq_information *table, int i, apr_time_t now);

// Slot i holds the registering identity and is about to be refreshed or
// revived at now for stream; its times are still the previous request's.
// A live session is carried on (the seconds since that request are added to
// it and to stream's counter); a closed one begins anew; an open one whose
// time to live has passed is closed into the queue of ended sessions and a
// new one begins, or, with the queue full, is carried on over the gap.
void velloq_session_touch_locked(velloq_sessions *s, velloq_information *table, int i, apr_time_t now,
                                 int32_t ttl, uint16_t stream);

// Slot i is expired and about to be reused for another identity at now: its
// session, if still open, is closed into the queue. False when the queue is
// full and the session had to stay: the slot must not be reused then.
bool velloq_session_release_locked(velloq_sessions *s, velloq_information *table, int i);

// A stream name is about to be taken over: its counters start at 0.
void velloq_session_stream_reset_locked(velloq_sessions *s, uint16_t stream);

// ---- the parent's side -------------------------------------------------------

// True when a pass of velloq_sessions_collect_locked would find something:
// a queued session, or an open one whose time to live has passed at now.
// Reads without the lock; a session it misses is found by the next pass.
bool velloq_sessions_due(const velloq_information *table, const velloq_sessions *s, int taken, apr_time_t now,
                         int32_t ttl);

// Takes the queued sessions and closes the open ones whose time to live has
// passed at now (with all, every open one: the table ends), appending each
// to out exactly once and counting it (sessions and the length histogram by
// its stream). taken: the slots [0, taken) that hold an identity. With the
// table's index, each slot is held while its session is closed, so that a
// lock-free refresh adds its hit before the session is counted or not at all.
void velloq_sessions_collect_locked(velloq_information *table, velloq_sessions *s, int taken, apr_time_t now,
                                    int32_t ttl, bool all, std::vector<velloq_session_record> *out,
                                    velloq_index *index = nullptr);

// Moves the day the "today" figures count from, when now is in a later UTC
// day than the one they count from.
void velloq_sessions_new_day_locked(velloq_sessions *s, apr_time_t now);

// The log line of a closed session, line feed included:
// {"address":"192.0.2.7:1a2b","stream":"/live/","first":1700000000,
//  "last":1700000020,"seconds":20,"hits":11,"ended":"ttl"}
// "address" is the identity as the reports print it; first and last are the
// session's first and latest request in seconds since the epoch; seconds is
// the time listened (last - first unless the clock stepped back); "ended" is
// "ttl" or "table" (the table ended at a restart or a stop).
std::string velloq_session_line(const velloq_session_record &record);

// ---- the history the dashboard opens with ------------------------------------

// True when a step has begun since the latest sample: a sample is due.
bool velloq_history_due(const velloq_sessions *s, apr_time_t now);

// Records listeners at now when a sample is due. Writers hold the lock (the
// parent's monitor, and the status pages, which sample more often than the
// monitor runs); readers copy the history without it.
void velloq_history_record_locked(velloq_sessions *s, apr_time_t now, int32_t listeners);

// Copies the samples of the last ten minutes before now into out, oldest
// first, and returns how many (at most VELLOQ_HISTORY).
int velloq_history_take(const velloq_sessions *s, apr_time_t now, velloq_history_sample *out);

#endif
