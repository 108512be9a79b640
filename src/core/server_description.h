// What every report and status page says of the server that made it: the
// configured identity, the process and the time of the report.
#ifndef VELLOQ_CORE_SERVER_DESCRIPTION_H
#define VELLOQ_CORE_SERVER_DESCRIPTION_H

#include <apr_time.h>

#include <cstdint>
#include <string>

// The server's identity as the directives velloqHost, velloqEmail,
// velloqLocation and velloqServer set it, with the module's name and
// version. The configuration record holds it, and a description copies it
// whole, so that a field added here reaches every report.
struct velloq_server_identity {
    const char *host;
    const char *email;
    const char *location;
    const char *server;
    const char *version;
    const char *agent;
};

// One text of the identity under the name the reports give it; each form
// lists the ones it shows, in its own order.
struct velloq_server_text {
    const char *name;
    const char *velloq_server_identity::*field;
};
constexpr velloq_server_text velloq_server_admin = {"admin", &velloq_server_identity::email};
constexpr velloq_server_text velloq_server_host = {"host", &velloq_server_identity::host};
constexpr velloq_server_text velloq_server_location = {"location", &velloq_server_identity::location};
constexpr velloq_server_text velloq_server_server = {"server", &velloq_server_identity::server};

// The build as every form names it, "agent-version", each part escaped by
// the form's own escape.
inline void velloq_append_version(std::string &out, const velloq_server_identity &id,
                                  void (*escape)(std::string &, const char *))
{
    escape(out, id.agent);
    out += '-';
    escape(out, id.version);
}

struct velloq_server_description : velloq_server_identity {
    uint32_t pid;
    apr_time_t now;            // whole seconds
    int32_t ttl;
};

#endif
