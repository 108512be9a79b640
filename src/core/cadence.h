// When a stream's next file is due, as its HLS playlist tells, and the
// Retry-After that a refused wait is answered with. Plain data only.
#ifndef VELLOQ_CORE_CADENCE_H
#define VELLOQ_CORE_CADENCE_H

#include <cstddef>
#include <cstdint>

// What a media playlist says of its stream's pace, in microseconds; 0 where
// it says nothing.
struct velloq_cadence {
    int64_t target_duration;   // EXT-X-TARGETDURATION: the longest segment
    int64_t part_target;       // EXT-X-PART-INF's PART-TARGET: low-latency parts
};

// Reads the pace out of the first `length` bytes of a playlist (need not end
// with a NUL; a line cut at the end is ignored) as velloq_playlist_state_of
// reads a playlist: its target duration when from 1 to 86400 s, its part
// target when more than 0. A playlist that reader finds malformed (a value
// that does not parse, a second EXT-X-TARGETDURATION, text that does not
// begin "#EXTM3U") says nothing.
velloq_cadence velloq_playlist_cadence(const char *text, size_t length);

// Retry-After never says less than this, nor more than VELLOQ_RETRY_AFTER_MAX
// or the wait timeout.
constexpr int32_t VELLOQ_RETRY_AFTER_MIN = 1;
constexpr int32_t VELLOQ_RETRY_AFTER_MAX = 4;

// The seconds a refused wait is told to come back after: until the stream's
// next file is due (the playlist changed at `updated`, the time of its last
// file, and the next one comes an interval later), rounded up. The interval
// is the part target on a low-latency stream, whose players ask for parts,
// and the target duration otherwise. Unknown pace, or a file overdue
// already, is VELLOQ_RETRY_AFTER_MIN; an `updated` after `now` (a clock set
// back) counts from now. Bounded to [MIN, min(MAX, wait_timeout)], and MIN
// whatever a wait timeout below it says. Times in microseconds, any epoch.
int32_t velloq_retry_after_seconds(const velloq_cadence &cadence, int64_t updated, int64_t now,
                                   int32_t wait_timeout);

#endif
