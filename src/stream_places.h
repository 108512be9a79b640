// HTTP/2: how many streams of one connection may wait at once, so that its
// other streams never queue behind its waits. Any request thread; the
// places are this process's, under a lock of their own.
#ifndef VELLOQ_STREAM_PLACES_H
#define VELLOQ_STREAM_PLACES_H

#include <httpd.h>

#include <cstdint>

// At most this many streams of a connection wait at once: what a
// low-latency HLS player asks on its one connection, a blocking playlist
// reload and the part its preload hint names.
constexpr int32_t VELLOQ_STREAM_WAITERS_PER_CONNECTION = 2;

// Takes a place for a waiting stream of the connection master; false when
// it has as many waiting as mod_http2 leaves room for (see velloq_h2_mood).
bool velloq_stream_place_take(const conn_rec *master, int64_t now);

// Gives the place back. reset: the client reset the stream before its
// answer; else the stream ends with an answer. started: the request's time.
void velloq_stream_place_leave(const conn_rec *master, bool reset, int64_t started, int64_t now);

#endif
