// The status handler's pure side: counting into the shared counters, the
// copy of the table a page is made from, the choice of page, and the three
// renderings (Prometheus/OpenMetrics text, JSON, the HTML dashboard).
#ifndef VELLOQ_CORE_STATUS_H
#define VELLOQ_CORE_STATUS_H

#include "server_description.h"
#include "table.h"

#include <cstdint>
#include <string>

// ---- counting --------------------------------------------------------------

// The label of an outcome ("ready", "waited", ...), or "unknown".
const char *velloq_outcome_label(int outcome);

// The bucket of the wait histogram a wait of waited microseconds falls in:
// the first whose bound is at least waited, else the last (+Inf).
int velloq_wait_bucket(apr_time_t waited);

// Counts one request through the segment wait that ended with outcome after
// waited microseconds. Safe without the table lock.
void velloq_count_outcome(velloq_counters *counters, velloq_outcome outcome, apr_time_t waited);

// Counts one registration with the lock held, right after velloq_register_in
// returned how: the registration itself, and when how brought one more live
// listener (a claim, a reuse or a revival) a recount of the live listeners to
// raise the peak. A refresh of a live slot, the common case, costs no scan.
void velloq_count_registration(velloq_information *table, velloq_registration how, apr_time_t now,
                               int32_t ttl);

// The counters as the reports give them: each figure with its shares added
// (velloq_share), the shares themselves left zero; out may be counters.
// Safe without the lock.
void velloq_counters_total(const velloq_counters &counters, velloq_counters *out);

// Counts a token refusal with status 401, 403 or 500; other statuses are
// not refusals and are ignored. Safe without the table lock.
void velloq_count_refusal(velloq_counters *counters, int status);

// Counts a report. Safe without the table lock.
void velloq_count_report(velloq_counters *counters);

// A slot holds a live listener at now: taken, not marked expired, and seen
// within ttl seconds (the reports' own rule).
bool velloq_slot_live(const velloq_directory &slot, apr_time_t now, int32_t ttl);

// Live listeners among the first n slots, stopping at the first free one.
int32_t velloq_live_listeners(const velloq_directory *slots, int n, apr_time_t now, int32_t ttl);

// ---- the snapshot ------------------------------------------------------------

// Live listeners of one stream, and its listening, as a page shows them.
struct velloq_stream_count {
    char name[VELLOQ_STREAM_NAME];   // "other" for VELLOQ_STREAM_OTHER
    int32_t listeners;
    uint64_t seconds;                // listened, ended and live sessions
    uint64_t sessions;               // ended
    uint64_t today;                  // seconds listened since the start of the day (UTC)
};

// Everything a status page shows, copied out of the table so that the page is
// rendered from memory of its own.
struct velloq_status_snapshot : velloq_server_description {

    velloq_counters counters;
    int32_t listeners;         // live at now
    // The streams with live listeners or any listening counted, in the
    // order of their names in the table, "other" last; their listeners add
    // up to listeners.
    int nstreams;
    velloq_stream_count streams[VELLOQ_STREAMS + 1];
    // Ended sessions by length (per bucket, not cumulative), and their sum.
    uint64_t length_buckets[VELLOQ_SESSION_BUCKETS];
    uint64_t length_sum;
    // Listeners over the last ten minutes, oldest first.
    int nhistory;
    velloq_history_sample history[VELLOQ_HISTORY];
    int nslots;                // taken slots, in index order
    const velloq_directory *slots;  // may be null when the page lists none
    int32_t capacity;          // slots of the table; 0 reads as VELLOQ_SLOTS
};

inline int32_t velloq_snapshot_capacity(const velloq_status_snapshot &s)
{
    return s.capacity > 0 ? s.capacity : VELLOQ_SLOTS;
}

// The pages list this many listeners at most: the busiest, by hits.
constexpr int VELLOQ_LISTED = 100;

// Picks the listeners a page lists: every taken slot when there are at most
// VELLOQ_LISTED, else the VELLOQ_LISTED with the most hits (live ones first),
// in slot order either way. Writes their slot numbers into out (room for
// VELLOQ_LISTED) and returns how many.
int velloq_status_listed(const velloq_status_snapshot &s, int *out);

// Copies the counters and the taken slots of the table into out (the slots
// into copy, room for the table's capacity, when it is not null) and counts the live
// listeners, in the copy when there is one. Only reads the table, the
// counters atomically, so it needs no lock; it changes neither the reports'
// figures nor the expiry marks.
// With sessions, the listening per stream, the session lengths and the
// history are copied too (also without the lock).
void velloq_status_copy(const velloq_information *table, apr_time_t now, int32_t ttl,
                        velloq_status_snapshot *out, velloq_directory *copy,
                        const velloq_sessions *sessions = nullptr);

// ---- choosing the page -------------------------------------------------------

enum velloq_status_view {
    VELLOQ_VIEW_HTML,
    VELLOQ_VIEW_METRICS,
    VELLOQ_VIEW_OPENMETRICS,
    VELLOQ_VIEW_JSON,
    VELLOQ_VIEW_NONE,          // a query this handler does not know: 404
};

// True when an Accept header asks for OpenMetrics: one of its comma-separated
// entries has the media type application/openmetrics-text (any letter case)
// and no q parameter of 0. A null header asks for nothing.
bool velloq_accepts_openmetrics(const char *accept);

// The page a query string asks for. The query is the first key of args, up to
// "=" or "&": "metrics", "json", or none at all (null or empty args) for the
// dashboard. Metrics come as OpenMetrics when accept asks for it, whether
// they were asked for by "metrics" or by the Accept header of a request with
// no query (a scraper pointed at the location itself).
velloq_status_view velloq_status_choose(const char *args, const char *accept);

// ---- renderings --------------------------------------------------------------

// Prometheus text exposition, format 0.0.4, or OpenMetrics 1.0.0 with openmetrics.
std::string velloq_render_metrics(const velloq_status_snapshot &s, bool openmetrics);

// The JSON the dashboard polls.
std::string velloq_render_status_json(const velloq_status_snapshot &s);

// The dashboard: one self-contained page. Its script and style carry nonce,
// which the response's Content-Security-Policy names; nonce is base64 text.
std::string velloq_render_status_html(const velloq_status_snapshot &s, const char *nonce);

// Appends text escaped for HTML character data and quoted attribute values.
void velloq_html_escape(std::string &out, const char *text);

#endif
