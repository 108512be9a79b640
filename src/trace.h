// The module's place in httpd's log (its per-module LogLevel) and its
// traces: velloqDebug's lines, written at notice level so that they show
// whatever LogLevel says.
#ifndef VELLOQ_TRACE_H
#define VELLOQ_TRACE_H

#include "velloq.h"

#include <httpd.h>
#include <http_config.h>
#include <http_log.h>

extern "C" {
APLOG_USE_MODULE(velloq);
}

// Every trace is one notice-level line: a label, a blank and a value.
#define VELLOQ_TRACE(s, label, value) \
    ap_log_error(APLOG_MARK, APLOG_NOTICE, 0, (s), "%s %s", (label), (value))

// Ordinary traces are written at any non-zero level, verbose ones above 1.
inline bool velloq_tracing() { return Velloq.debug != 0; }
inline bool velloq_verbose() { return Velloq.debug > 1; }

// An ordinary trace of the request's server.
inline void velloq_trace_if(const request_rec *r, const char *label, const char *value)
{
    if (velloq_tracing()) VELLOQ_TRACE(r->server, label, value);
}

#endif
