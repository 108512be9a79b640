// The listener reports (velloq?stats), rendered from a snapshot of the
// table taken under its lock. The request's thread.
#ifndef VELLOQ_REPORTS_H
#define VELLOQ_REPORTS_H

#include "velloq.h"
#include "core/server_description.h"

#include <httpd.h>

#include <cstdint>
#include <unistd.h>

// The server's part of a report or of a status snapshot: who runs it, this
// process, the time now and the ttl.
inline void velloq_describe_server(velloq_server_description &out, apr_time_t now)
{
    static_cast<velloq_server_identity &>(out) = Velloq;
    out.pid = static_cast<uint32_t>(getpid());
    out.now = now;
    out.ttl = Velloq.ttl;
}

int velloq_stats(request_rec *r, int infos);

#endif
