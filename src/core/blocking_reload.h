// Blocking playlist reload of a low-latency HLS media playlist: the
// delivery directives a request's query carries (_HLS_msn, _HLS_part), what
// a playlist file says of itself (whether it offers blocking reloads, its
// target durations, how far it has got), and the decision between answering
// now, holding the request until the playlist has got further, and refusing
// it. Pure functions over bytes; the module reads the file and holds the
// request.
//
// How far a playlist has got is a position in its sequence of partial
// segments: `next_msn` is the media sequence number of the first segment not
// yet complete in the file (one past its last EXTINF and URI), and
// `pending_parts` the EXT-X-PART lines listed for that segment so far.
#ifndef VELLOQ_CORE_BLOCKING_RELOAD_H
#define VELLOQ_CORE_BLOCKING_RELOAD_H

#include <cstddef>
#include <cstdint>
#include <string>

// The largest playlist the module reads to decide on a blocking reload. A
// larger file is served as any playlist, its directives ignored.
constexpr size_t VELLOQ_PLAYLIST_READ_MAX = 1024 * 1024;

// The largest media sequence number and part index taken: large enough for
// any stream (a segment a second for 2^40 seconds), small enough that adding
// two of them never overflows.
constexpr uint64_t VELLOQ_SEQUENCE_MAX = (uint64_t(1) << 53) - 1;

// The delivery directives of a query. Accepts the raw query string (what
// follows "?", not percent-decoded), split at "&" into name=value pairs;
// names are compared exactly, letter case significant. _HLS_msn and
// _HLS_part take a decimal-integer: ASCII digits only (at least one,
// leading zeros allowed) of a value at most VELLOQ_SEQUENCE_MAX; no sign,
// blank or percent-encoding. A
// directive given twice, given without "=", or with any other value is
// malformed. Every other pair, and an empty pair, is ignored.
//
// _HLS_skip=YES or _HLS_skip=v2 asks for a delta update (see
// velloq_playlist_delta); any other value of it is ignored, as other
// parameters are, and it is no blocking directive of its own.
enum class velloq_skip_request : uint8_t { none, yes, v2 };

struct velloq_reload_directives {
    velloq_skip_request skip = velloq_skip_request::none;
    bool msn_given = false;
    bool part_given = false;
    uint64_t msn = 0;
    uint64_t part = 0;
    // A directive is present but its value is not one the grammar allows.
    bool malformed = false;
    // Any directive present at all, well formed or not.
    bool asked() const { return msn_given || part_given || malformed; }
};
velloq_reload_directives velloq_reload_directives_of(const char *query, size_t length);

// What a media playlist says of itself. The reader accepts a file that
// begins with the line "#EXTM3U" (no byte order mark) and has no control
// character but tab, CR and LF; lines end in LF or CRLF, the last may end
// without one; blank lines are skipped. It reads:
//   #EXT-X-TARGETDURATION:<decimal-integer>
//   #EXT-X-MEDIA-SEQUENCE:<decimal-integer>    (0 when absent)
//   #EXT-X-SERVER-CONTROL:<attribute-list>     CAN-BLOCK-RELOAD=YES, CAN-SKIP-UNTIL=<decimal-float>
//   #EXT-X-PART-INF:<attribute-list>           PART-TARGET=<decimal-float>
//   #EXT-X-PART:...                            one part of the segment being listed
//   #EXTINF:... then its URI line              one complete media segment
//   #EXT-X-SKIP:SKIPPED-SEGMENTS=<n>           n segments not listed
//   #EXT-X-ENDLIST
// Every other tag (discontinuities, date-times, byte ranges, gaps, preload
// hints, rendition reports) is skipped: none changes the count of segments
// or parts. A URI line without an EXTINF before it (a multivariant
// playlist's) completes no segment. A tag this reader takes whose value
// does not parse, a number past VELLOQ_SEQUENCE_MAX or a second
// TARGETDURATION, MEDIA-SEQUENCE or SERVER-CONTROL makes the file malformed.
struct velloq_playlist_state {
    bool well_formed = false;
    bool can_block = false;          // CAN-BLOCK-RELOAD=YES
    bool ended = false;              // EXT-X-ENDLIST
    uint64_t target_duration = 0;    // seconds; 0: none given
    uint64_t part_target_us = 0;     // microseconds; 0: no EXT-X-PART-INF
    uint64_t first_msn = 0;
    uint64_t next_msn = 0;           // the first segment not complete
    uint64_t pending_parts = 0;      // parts listed of segment next_msn
    uint64_t last_complete_parts = 0;  // parts listed of segment next_msn - 1
    uint64_t skip_until_us = 0;      // CAN-SKIP-UNTIL; 0: no delta updates
};
velloq_playlist_state velloq_playlist_state_of(const char *data, size_t length);

// Whether a playlist holds requests for a later state of itself: it offers
// blocking reloads, has a target duration from 1 to 3600 seconds (which
// bounds the hold), and is well formed. Any other playlist is served as the
// module serves every playlist, its directives ignored.
bool velloq_playlist_blocks(const velloq_playlist_state &p);

// Whether the playlist contains what the directives ask for, or later:
// without _HLS_part, media segment msn complete; with it, part `part` of
// segment msn, or any part or segment after it. A part index past the last
// part of a segment that is complete asks for what follows that segment: it
// is satisfied by the first part (or the completion) of the next segment,
// never by the segment's own completion, which the request has already seen.
bool velloq_reload_satisfied(const velloq_playlist_state &p, const velloq_reload_directives &d);

enum class velloq_reload_decision {
    ignore,       // no directive, or a playlist that does not block: serve as any playlist
    answer,       // answer with this playlist now
    hold,         // hold until a later state satisfies the request, for velloq_reload_hold_us
    bad_request,  // 400 at once
};

// The decision for a request with directives d on a playlist in state p.
// Bad requests: a malformed directive; _HLS_part without _HLS_msn; an
// _HLS_msn more than two past the last complete segment; an _HLS_part more
// than the Advance Part Limit of parts past the last part listed (three
// divided by the part target when that is under a second, three
// otherwise). A part in a segment not listed yet counts as at least as far
// as if every segment between had one part, so that only what is surely
// too far is refused. A playlist that has ended answers at once.
velloq_reload_decision velloq_reload_decide(const velloq_playlist_state &p, const velloq_reload_directives &d);

// The delta update of a playlist (the playlist's bytes) for a request that
// asked for one: the media segments that start more than CAN-SKIP-UNTIL
// seconds before the playlist's end (by their EXTINF durations and the
// parts listed after the last segment) are replaced by one
// "#EXT-X-SKIP:SKIPPED-SEGMENTS=n" where the first of them began. Of their
// lines only what the segments after them still need is kept, after the
// EXT-X-SKIP tag: the last EXT-X-MAP, the last run of EXT-X-KEY lines, and
// every EXT-X-DATERANGE (a delta never drops a date range, so _HLS_skip=v2
// is answered as YES). EXT-X-VERSION becomes 9 if it was lower, or is added
// after #EXTM3U. The tags before the first segment (the playlist's own) stay
// as they are. False, and *out untouched, when the playlist offers no
// delta updates, is not well formed, or has no segment old enough: it is
// then sent whole.
bool velloq_playlist_delta(const char *data, size_t length, std::string *out);

// How long a request may be held for a playlist that does not advance:
// three target durations, in microseconds.
int64_t velloq_reload_hold_us(const velloq_playlist_state &p);

#endif
