// The listener reports. The table is aged and counted under its lock and the
// result copied out; the body is written after the lock is released, so a
// client that reads slowly holds up nobody else.
#include "reports.h"

#include "listener_table.h"
#include "trace.h"
#include "core/render.h"
#include "core/streams.h"
#include "core/status.h"

#include <apr_strings.h>
#include <http_protocol.h>

#include <unistd.h>

int velloq_stats(request_rec *r, int infos)
{
    const apr_time_t now = apr_time_now() / APR_USEC_PER_SEC;
    const apr_time_t uptime = now - Velloq.started;
    if (velloq_tracing()) VELLOQ_TRACE(r->server, "velloq stats", r->filename);

    const bool json = infos == 2 || infos == 3;
    const bool addresses = json ? infos != 2 : infos != 0;

    velloq_report report{};
    velloq_describe_server(report, now);
    report.started = Velloq.started;
    report.uptime = uptime;

    velloq_directory *copy = nullptr;
    if (addresses) {
        const velloq_information *table = velloq_table_unlocked();
        const int capacity = table != nullptr ? velloq_capacity(table) : VELLOQ_SLOTS;
        copy = static_cast<velloq_directory *>(
            apr_palloc(r->pool, sizeof(velloq_directory) * static_cast<size_t>(capacity)));
    }
    {
        velloq_table_guard guard;
        velloq_information *table = guard.get();
        if (table == nullptr) {
            VELLOQ_TRACE(r->server, "velloq stats", "probe lock failure");
            // An empty 200 would read as a report of nothing; say it failed.
            return HTTP_SERVICE_UNAVAILABLE;
        }
        velloq_aggregate(table, guard.index(), now, Velloq.ttl, &report, copy);
        velloq_count_report(&table->counters);
    }

    const std::string body = json ? velloq_render_json(report, addresses) : velloq_render_xml(report, addresses);
    ap_set_content_type(r, json ? "text/json" : "text/xml");
    ap_rwrite(body.data(), static_cast<int>(body.size()), r);
    return OK;
}
