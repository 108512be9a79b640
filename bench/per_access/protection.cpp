// The access-token check in front of playlists.
#include "module.h"
#include "core/core.h"

#include <apr_tables.h>

namespace {

// What the traces show in place of a credential: nothing of its characters.
constexpr const char *masked = "(masked)";

// Adapts dash_cookie_value to the callback form kept in velloq_protection_input; context must be a
// request_rec, since the cast cannot check it.
const char *fetch_credential(void *context, const char **source)
{
    request_rec *r = static_cast<request_rec *>(context);
    return dash_cookie_value(r, Velloq.cookie, source);
}

}  // namespace

// Returns the complete header value, not one cookie picked out of it, and names the header in
// *source, or sets that to null when neither is present.
const char *dash_cookie_value(request_rec *r, const char * /*cookie*/, const char **source)
{
    // The test is for presence, so an empty Cookie header still wins and Authorization is not
    // looked at.
    if (const char *value = apr_table_get(r->headers_in, "cookie")) {
        if (velloq_tracing()) VELLOQ_TRACE(r->server, "dash using cookie", masked);
        *source = "cookie";
        return value;
    }
    if (const char *value = apr_table_get(r->headers_in, "authorization")) {
        if (velloq_tracing()) VELLOQ_TRACE(r->server, "dash using authorization", masked);
        *source = "authorization";
        return value;
    }
    *source = nullptr;
    return nullptr;
}

int dash_protection_check(request_rec *r, const char *filetype)
{
    if (velloq_tracing()) VELLOQ_TRACE(r->server, "dash protection check entry", r->method);

    // The braces zero any field not assigned below.
    velloq_protection_input in{};
    in.filetype = filetype;
    in.protected_ = Velloq.protected_;
    in.hlsprotected = Velloq.hlsprotected;
    in.cookie = Velloq.cookie;
    in.secret = Velloq.secret;
    in.credential = fetch_credential;
    // Must stay the request itself: fetch_credential casts this pointer back.
    in.context = r;
    velloq_protection decision = velloq_protection_decide(in);

    if (velloq_tracing()) VELLOQ_TRACE(r->server, decision.label, r->method);
    return decision.status;
}
