// How many requests may wait for a file at once, and whether a waiting
// request's client is still there. Plain data only: no httpd symbol here.
#ifndef VELLOQ_CORE_WAITERS_H
#define VELLOQ_CORE_WAITERS_H

#include "../velloq.h"

#include <atomic>
#include <cstdint>

// The waiter-limit setting as the directive gives it.
constexpr int32_t VELLOQ_WAITERS_AUTO = -1;   // a share of the server's workers
constexpr int32_t VELLOQ_WAITERS_OFF = -2;    // no limit at all

// Accepts "auto", "off" (any letter case) or a decimal count from 0 to
// VELLOQ_WAITERS_MAX with nothing around it; 0 means that no request waits.
// Returns false for anything else and leaves *setting alone.
constexpr int32_t VELLOQ_WAITERS_MAX = 1 << 20;
bool velloq_parse_waiters(const char *arg, int32_t *setting);

// The two limits one setting gives on a server of `daemons` processes of
// `threads` workers each. -1 stands for "no limit".
struct velloq_waiter_limits {
    int32_t server;    // requests waiting at once in all processes together
    int32_t process;   // requests waiting at once in one process
};

// "auto" is half the server's workers (at least one), so that at least half
// of them are always left for ready files, playlists and reports. Whatever
// the server limit, a process keeps a quarter of its threads (at least one)
// from waiting, and never lets more wait than the server limit: a threaded
// process whose threads all wait cannot serve the next request on any of the
// connections it keeps alive, however idle the other processes are. The
// share is larger than the server's because the MPM does not spread
// connections evenly: at low load one process may accept most of them. With
// one worker per process (prefork) the process limit is 1 and only the server
// limit protects.
velloq_waiter_limits velloq_waiter_limits_for(int32_t setting, int32_t daemons, int32_t threads);

// Waits that hold no thread (the event MPM suspends them) take no worker,
// but each is a connection the MPM counts against its process: a process
// stops accepting once it holds ThreadsPerChild + idle workers x
// AsyncRequestWorkerFactor connections, and the MPM starts another process
// (up to MaxRequestWorkers / ThreadsPerChild of them) only once the running
// ones stop accepting. So under "auto" a process never refuses such a wait
// while its MPM still takes connections: its own limit is the whole room of
// a process with every thread idle, ThreadsPerChild x (1 + factor), and a
// full process leaves the next connections to the other processes, or to
// one the MPM starts for them. What keeps the rest of the server served is
// the server-wide limit: waits take at most daemons x ThreadsPerChild x
// factor of the daemons x ThreadsPerChild x (1 + factor) connections the
// MPM can hold, which leaves as many connections as the server has threads
// (MaxRequestWorkers) to every other request. A number caps every wait of
// the server (the server's places count these too) and of a process; "off"
// lifts every limit. Whatever the setting, the descriptors a process may
// open (less VELLOQ_DESCRIPTOR_RESERVE for files, logs and new connections)
// bound its share; descriptors < 0 is no such bound. -1: no limit.
constexpr int64_t VELLOQ_DESCRIPTOR_RESERVE = 256;
velloq_waiter_limits velloq_parked_limits_for(int32_t setting, int32_t daemons, int32_t threads,
                                              int32_t async_factor, int64_t descriptors);

// AsyncRequestWorkerFactor as the event MPM reads it: a decimal number, of
// which the MPM's connection limit uses the whole part. Returns that whole
// part, or the MPM's default (2) for a text it would refuse or a value
// below 1.
int32_t velloq_async_factor(const char *text);

// mod_http2 runs each stream of a process on one of its own workers,
// H2MaxWorkers of them (texts as the directives give them, nullptr where
// not set; unset, 1.5 x H2MinWorkers and at least 4, H2MinWorkers itself
// defaulting to ThreadsPerChild), and a waiting stream holds its worker for
// the whole wait. Returns how many streams of a process may wait: the
// workers less a quarter of them (at least one), which stay for the streams
// of every other request of the process's connections. A text reads as
// mod_http2 reads it (leading blanks, a sign, the digits up to the first
// other character); a value below 1, which httpd refuses, counts as unset.
int32_t velloq_h2_stream_waiters(int32_t threads, const char *min_workers, const char *max_workers);

// What the module can tell of mod_http2's limit on the streams of one
// connection that run at once. mod_http2 starts a connection at 6; a client
// that resets a running stream with no answer yet brings it a step down
// (16, 8, 4, 2; never below 2), and a stream that started after the last
// change and ends with its answer doubles it once 100 ms have passed since
// that change. A waiting stream reset by its client is such a reset; a wait
// that ends with its answer is such an end. Other streams of the connection
// are not seen: their ends only raise the real limit above this estimate.
// Times in microseconds, any epoch.
struct velloq_h2_mood {
    int32_t limit;
    int64_t changed;   // when the estimate last changed
};
constexpr int32_t VELLOQ_H2_FRESH_LIMIT = 6;
// The most the estimate rises to: far above the waits a connection may have.
constexpr int32_t VELLOQ_H2_LIMIT_CEILING = 16;
void velloq_h2_mood_reset(velloq_h2_mood &mood, int64_t now);
void velloq_h2_mood_answered(velloq_h2_mood &mood, int64_t started, int64_t now);
// How many streams of the connection may wait: at most `most`, and always
// one place fewer than the estimated limit, for its ready files.
int32_t velloq_h2_wait_places(const velloq_h2_mood &mood, int32_t most);

// A count of waiters in one process: admit() takes a place when one is left
// under the limit (a negative limit never refuses), leave() gives it back.
// Exact under any number of threads: the check and the increment are one
// compare-and-swap.
bool velloq_count_admit(std::atomic<int32_t> &count, int32_t limit);
void velloq_count_leave(std::atomic<int32_t> &count);

// The server-wide places, one slot per allowed waiter, in memory shared by
// every process. A slot holds the pid of the process whose request waits in
// it, 0 when free. Claiming is a compare-and-swap from 0, so no more requests
// than slots ever wait, however many processes and threads race. A process
// that dies (killed, crashed, cut off by a full restart) cannot give its
// slots back; a sweep frees the slots of owners that are gone.
struct velloq_waiter_slots {
    std::atomic<int32_t> *owners;       // `capacity` entries
    int32_t capacity;
    std::atomic<int64_t> *last_sweep;   // time of the last sweep, any unit
};
static_assert(std::atomic<int32_t>::is_always_lock_free, "slots are shared between processes");
static_assert(std::atomic<int64_t>::is_always_lock_free, "slots are shared between processes");

// Claims a free slot for owner (non-zero), scanning from start (taken modulo
// the capacity) so that concurrent claims spread over the slots. Returns the
// slot's index, or -1 when every slot is taken.
int32_t velloq_slot_claim(const velloq_waiter_slots &slots, int32_t owner, uint32_t start);

// Frees the slot that velloq_slot_claim gave owner. A slot that no longer
// holds owner (a sweep took it, wrongly believing the owner gone) is left
// alone.
void velloq_slot_release(const velloq_waiter_slots &slots, int32_t index, int32_t owner);

// Frees the slots of owners for which alive() is false and returns how many.
// Runs at most once per `every` (in the unit of `now`): the first caller at or
// after the last sweep + every does it, concurrent callers skip it.
typedef bool (*velloq_owner_alive_fn)(int32_t owner);
int32_t velloq_slot_sweep(const velloq_waiter_slots &slots, int64_t now, int64_t every,
                          velloq_owner_alive_fn alive);

// What a look at a waiting request's connection says.
enum velloq_client_state {
    VELLOQ_CLIENT_QUIET = 0,   // nothing to read: the client waits for its answer
    VELLOQ_CLIENT_GONE = 1,    // closed or reset: nobody will read an answer
    VELLOQ_CLIENT_UNWATCHABLE = 2, // bytes of a further request wait to be read (alive),
                               // or poll cannot watch the descriptor: the connection
                               // tells nothing more during this wait, stop looking
};

// The verdict from one poll of the connection (its revents) and, when poll
// reported anything, one recv of a single byte with MSG_PEEK (its result and
// errno). The peek never consumes a byte. A peek of 0 is the orderly end of
// the client's stream, also when poll said POLLRDHUP or POLLHUP; a byte ahead
// means the client is alive, whatever else poll said. A peek that would block
// or was interrupted says nothing (quiet). Any other error is a dead
// connection, except that a descriptor poll cannot watch (POLLNVAL) is never
// taken for a gone client: it is no longer looked at.
velloq_client_state velloq_client_verdict(short revents, long peeked, int error);

#endif
