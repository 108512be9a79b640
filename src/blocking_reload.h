// Blocking playlist reload, the request's side: a GET of a playlist that
// offers blocking reloads, with _HLS_msn (and _HLS_part) in its query, is
// answered at once when the playlist already holds what it asks for,
// refused with 400 when it asks for too much or asks wrongly, and otherwise
// held (without a thread where the segment wait holds none) until a version
// of the playlist that holds it is read, or answered 503 after three target
// durations. The request's thread, or the callback that resumes it.
#ifndef VELLOQ_BLOCKING_RELOAD_H
#define VELLOQ_BLOCKING_RELOAD_H

#include <httpd.h>

// True when the request is a blocking reload, with its handler's status in
// *status (SUSPENDED for a wait without a thread); false when it is none
// (no directive, a segment, a file that is not there or does not offer
// blocking reloads): the request is then served as any playlist.
bool velloq_blocking_reload(request_rec *r, int *status);

#endif
