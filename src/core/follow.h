// Delivering a file while it may still be written: the events that tell,
// the follow's next step, the digest of what was sent, chunk lines.
#ifndef VELLOQ_CORE_FOLLOW_H
#define VELLOQ_CORE_FOLLOW_H

#include <apr_time.h>

#include <cstddef>
#include <cstdint>

// Formats the size line of a chunk ("7d000\r\n"), or for a count of 0 the last
// chunk with its empty trailer ("0\r\n\r\n"). The count's low 32 bits are
// written in lower-case hex. Returns the length; buffer needs 16 bytes.
size_t velloq_chunk_line(char *buffer, size_t bytes);

// What one inotify event (its mask) means for the waiters of the name it
// names. WAKE: look at the file again now. WRITING: a writer is writing it
// (it was created or modified). DONE: nobody writes under this name any more (the
// writer closed it, another file was renamed onto it, or it is gone); DONE
// wins over a modification in the same event. UNWATCHED: the directory is
// no longer watched. Events of subdirectories mean nothing; a queue overflow
// wakes every waiter and ends what was known of writers.
enum : unsigned {
    VELLOQ_EVENT_WAKE = 1,
    VELLOQ_EVENT_WRITING = 2,
    VELLOQ_EVENT_DONE = 4,
    VELLOQ_EVENT_UNWATCHED = 8,
};
unsigned velloq_event_effect(uint32_t mask);

// What the watch of a directory asks the kernel for. Names: files made,
// renamed into it or out of it and removed, and the directory's own end.
// With writes, also the writes and closes of its files: those make the
// kernel look up the directory at every read of any file in it, by every
// process, so a directory that nobody writes is watched for names alone.
uint32_t velloq_watch_mask(bool writes);

// When a directory watched for writes may go back to names alone, if nobody
// waits in it (a wait or a follow) meanwhile: the settle time after it was
// last active (an event, a request for a file changed within the settle
// time), and a second at least, so that a short settle time does not switch
// the watch at every pause of a writer.
apr_time_t velloq_watch_quiet_at(apr_time_t active, apr_interval_time_t settle);

// What a follow does once a read found the end of what is there so far.
enum velloq_follow_step {
    VELLOQ_FOLLOW_DRAIN,     // nobody writes: read what is left, then end the body
    VELLOQ_FOLLOW_WAIT,      // wait for an event, or *wait microseconds at most
    VELLOQ_FOLLOW_SETTLED,   // a writer that has not written for the settle time: end
};

// writing: a writer is known to have the file open (modified, not closed);
// grown: when the file last grew (or the follow began). The body ends at
// once without a writer, and after settle microseconds without growth with
// one.
velloq_follow_step velloq_follow_next(bool writing, apr_time_t now, apr_time_t grown, apr_interval_time_t settle,
                                      apr_interval_time_t *wait);

// A digest of a byte stream that does not depend on how the stream is cut:
// the same bytes added in any pieces give the same value, and bytes that
// differ anywhere, or a different length, give another one (but for a
// chance of 2^-64). Not a defence against a writer that forges collisions:
// it tells whether the bytes a follow sent are the bytes its file ends up
// holding, which the file's own writer decides anyway.
struct velloq_digest {
    uint64_t state;
    uint64_t pending;        // up to 7 bytes not yet a whole word, low byte first
    uint32_t pending_bytes;
    uint64_t length;
};
void velloq_digest_init(velloq_digest *d);
void velloq_digest_add(velloq_digest *d, const void *data, size_t n);
uint64_t velloq_digest_value(const velloq_digest *d);

// The length of the directory part of path[0, length): up to, not
// including, the last slash; "/" for a file in the root; 0 for a name with no
// slash.
size_t velloq_split_dir(const char *path, size_t length);

#endif
