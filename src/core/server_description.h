// What every report and status page says of the server that made it: the
// configured identity, the process and the time of the report.
#ifndef VELLOQ_CORE_SERVER_DESCRIPTION_H
#define VELLOQ_CORE_SERVER_DESCRIPTION_H

#include <apr_time.h>

#include <cstdint>

struct velloq_server_description {
    const char *email;
    const char *host;
    const char *location;
    const char *server;
    const char *agent;
    const char *version;
    uint32_t pid;
    apr_time_t now;            // whole seconds
    int32_t ttl;
};

#endif
