// The module's place in httpd's log (its per-module LogLevel) and its
// traces (velloqDebug's lines, written at notice level so that they show
// whatever LogLevel says), and the guard that keeps exceptions out of httpd.
#ifndef VELLOQ_TRACE_H
#define VELLOQ_TRACE_H

#include "velloq.h"

#include <httpd.h>
#include <http_config.h>
#include <http_log.h>

#include <exception>

extern "C" {
APLOG_USE_MODULE(velloq);
}

// Every trace is one notice-level line: a label, a blank and a value.
#define VELLOQ_TRACE(s, label, value) \
    ap_log_error(APLOG_MARK, APLOG_NOTICE, 0, (s), "%s %s", (label), (value))

// Ordinary traces are written at any non-zero level, verbose ones above 1.
inline bool velloq_tracing() { return Velloq.debug != 0; }
inline bool velloq_verbose() { return Velloq.debug > 1; }

// Runs a handler's body for r: nothing thrown crosses into httpd. What is
// thrown is logged as "velloq: <what> failed" and answered 500.
template <typename Body>
int velloq_guarded(request_rec *r, const char *what, Body body)
{
    try {
        return body();
    } catch (const std::exception &e) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "velloq: %s failed: %s", what, e.what());
    } catch (...) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "velloq: %s failed", what);
    }
    return HTTP_INTERNAL_SERVER_ERROR;
}

// An ordinary trace of the request's server.
inline void velloq_trace_if(const request_rec *r, const char *label, const char *value)
{
    if (velloq_tracing()) VELLOQ_TRACE(r->server, label, value);
}

#endif
