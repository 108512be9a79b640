// The streams the listeners are counted under: names from request paths.
#ifndef VELLOQ_CORE_STREAMS_H
#define VELLOQ_CORE_STREAMS_H

#include "../velloq.h"
#include "server_description.h"

#include <cstddef>
#include <cstdint>

// The stream name of a request path (httpd's decoded, normalised r->uri): the
// path up to and including its last "/", so "/live/ch1/seg-7.ts" gives
// "/live/ch1/" and "/seg.ts" gives "/". Bytes outside "!".."~", and "%", '"'
// and "\\", are written as %XX (upper-case hex), so a name is printable
// ASCII and any label or JSON string can carry it. Writes the NUL-terminated
// name into out (VELLOQ_STREAM_NAME bytes) and returns its length; returns 0,
// with out empty, when there is no "/" or the name would not fit.
size_t velloq_stream_name(const char *path, char *out);

// FNV-1a over the name's bytes.
uint32_t velloq_stream_hash(const char *name, size_t length);

// The index of a stream name in a locked table, adding the name when it is
// new: into the first unused entry, else over the first entry that no live
// listener (velloq_slot_live's rule at now) is counted under. With every
// entry in live use, or for an empty name, VELLOQ_STREAM_OTHER. A name taken
// over is never counted wrongly: the slots that still point at it are not
// live (nor were they live at any time up to 5 s before now, so a page made
// with a clock read slightly earlier agrees), and a slot becomes live again
// only through a registration, which sets its stream anew.
// With sessions, a name is not taken over either while a session counted
// under it is still open, and a name taken over starts its session counters
// at 0.
uint16_t velloq_stream_of(velloq_information *table, const char *name, size_t length, uint32_t hash,
                          apr_time_t now, int32_t ttl, velloq_sessions *sessions = nullptr);

// What one report shows: the configured identity, the times, and the state
// of the table as the aggregation pass left it.
struct velloq_report : velloq_server_description {
    apr_time_t started;
    apr_time_t uptime;

    int32_t connections;
    int32_t stats;
    int32_t listenerconnections;
    int32_t listeners;
    int32_t maxlisteners;
    apr_time_t average;
    apr_time_t atotal;
    apr_time_t raverage;
    apr_time_t rtotal;

    int nslots;                      // taken slots, listed in index order
    const velloq_directory *slots;   // may be null when nslots is not needed
    int32_t capacity;                // slots of the table (max_listeners); 0 reads as VELLOQ_SLOTS
};

// The aggregation pass of a report over a locked table: ages the slots,
// recounts the live listeners, raises the peak and counts the report. Fills
// the counters of out, and copies the taken slots into copy when it is not
// null (room for the table's capacity), so the body can be written after the lock is
// released. out->nslots is set either way.
void velloq_aggregate(velloq_information *table, apr_time_t now, int32_t ttl,
                      velloq_report *out, velloq_directory *copy);

// The aggregation pass over a table with its index, which afterwards no
// longer lists the slots the pass found expired.
void velloq_aggregate(velloq_information *table, velloq_index *index, apr_time_t now, int32_t ttl,
                      velloq_report *out, velloq_directory *copy);

#endif
