// The velloq-status handler: metrics for Prometheus, the JSON the dashboard
// polls, and the dashboard itself, for a <Location> with
// SetHandler velloq-status. Access is left to httpd's own Require lines.
//
// A page is made from a copy of the table and rendered afterwards. Unlike a
// report it changes nothing in the table, so a scrape never moves what a
// report says, and it takes no lock: a scrape never waits for the
// registrations of a busy server, nor holds them up. The counters are read
// atomically; a slot that a registration writes during the copy may read as
// before or after it, which shifts a listener count by that one slot at most.
#include "status.h"

#include "listener_table.h"
#include "reports.h"
#include "sessions.h"
#include "trace.h"
#include "core/status.h"

#include <apr_base64.h>
#include <apr_general.h>
#include <apr_strings.h>
#include <http_protocol.h>
#include <http_request.h>

#include <exception>
#include <unistd.h>

namespace {

constexpr const char *handler_name = "velloq-status";

// The dashboard's script and style run by a nonce made for each response;
// markup that found its way into a page could run nothing.
const char *make_nonce(apr_pool_t *pool)
{
    unsigned char bytes[16];
    if (apr_generate_random_bytes(bytes, sizeof bytes) != APR_SUCCESS) return nullptr;
    char *text = static_cast<char *>(apr_palloc(pool, apr_base64_encode_len(sizeof bytes)));
    apr_base64_encode(text, reinterpret_cast<const char *>(bytes), sizeof bytes);
    return text;
}

int serve(request_rec *r)
{
    if (Velloq.enabled == 0) return DECLINED;
    if (r->method_number != M_GET) {
        ap_allow_standard_methods(r, MERGE_ALLOW, M_GET, -1);
        return HTTP_METHOD_NOT_ALLOWED;
    }
    const velloq_status_view view = velloq_status_choose(r->args, apr_table_get(r->headers_in, "accept"));
    if (view == VELLOQ_VIEW_NONE) return HTTP_NOT_FOUND;
    const bool listed = view == VELLOQ_VIEW_HTML || view == VELLOQ_VIEW_JSON;

    const apr_time_t now = apr_time_now() / APR_USEC_PER_SEC;
    velloq_status_snapshot snapshot{};
    velloq_describe_server(snapshot, now);
    velloq_directory *copy = nullptr;
    const velloq_information *table = velloq_table_unlocked();
    if (table == nullptr) {
        VELLOQ_TRACE(r->server, "velloq status", "table not available");
        return HTTP_SERVICE_UNAVAILABLE;
    }
    if (listed) {
        copy = static_cast<velloq_directory *>(
            apr_palloc(r->pool, sizeof(velloq_directory) * static_cast<size_t>(velloq_capacity(table))));
    }
    // A dashboard open somewhere keeps the history's samples coming every
    // few seconds; the parent's monitor alone takes one every ten or so.
    velloq_sample_history(now);
    velloq_status_copy(table, now, Velloq.ttl, &snapshot, copy, &Velloq.shared->sessions);

    std::string body;
    switch (view) {
    case VELLOQ_VIEW_METRICS:
        body = velloq_render_metrics(snapshot, false);
        ap_set_content_type(r, "text/plain; version=0.0.4; charset=utf-8");
        break;
    case VELLOQ_VIEW_OPENMETRICS:
        body = velloq_render_metrics(snapshot, true);
        ap_set_content_type(r, "application/openmetrics-text; version=1.0.0; charset=utf-8");
        break;
    case VELLOQ_VIEW_JSON:
        body = velloq_render_status_json(snapshot);
        ap_set_content_type(r, "application/json");
        break;
    default: {
        const char *nonce = make_nonce(r->pool);
        if (nonce == nullptr) return HTTP_INTERNAL_SERVER_ERROR;
        body = velloq_render_status_html(snapshot, nonce);
        ap_set_content_type(r, "text/html; charset=utf-8");
        apr_table_setn(r->headers_out, "Content-Security-Policy",
                       apr_pstrcat(r->pool, "default-src 'none'; connect-src 'self'; img-src data:; script-src 'nonce-",
                                   nonce, "'; style-src 'nonce-", nonce,
                                   "'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'", nullptr));
        break;
    }
    }
    // The page of a plain GET depends on Accept (a scraper gets metrics), and
    // every page is of the moment.
    apr_table_mergen(r->headers_out, "Vary", "Accept");
    apr_table_setn(r->headers_out, "Cache-Control", "no-store");
    apr_table_setn(r->headers_out, "X-Content-Type-Options", "nosniff");
    ap_set_content_length(r, static_cast<apr_off_t>(body.size()));
    if (!r->header_only) ap_rwrite(body.data(), static_cast<int>(body.size()), r);
    return OK;
}

// The counters of the paths that register no listener: a wait that ran out,
// a refused token. They are added to atomically, so no lock is taken.
template <class Update>
void update_counters(Update update)
{
    if (velloq_information *table = velloq_table_unlocked()) update(&table->counters);
}

}  // namespace

int velloq_status_handler(request_rec *r)
{
    if (r->handler == nullptr || strcmp(r->handler, handler_name) != 0) return DECLINED;
    return velloq_guarded(r, "status request", [r] { return serve(r); });
}

void velloq_count_wait(velloq_outcome outcome, apr_time_t waited)
{
    update_counters([&](velloq_counters *c) { velloq_count_outcome(c, outcome, waited); });
}

void velloq_count_token_refusal(int status)
{
    update_counters([&](velloq_counters *c) { velloq_count_refusal(c, status); });
}
