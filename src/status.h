// The velloq-status handler, and the counters of the paths that do not
// register a listener (atomic, without the table's lock).
#ifndef VELLOQ_STATUS_H
#define VELLOQ_STATUS_H

#include "velloq.h"

#include <httpd.h>

int velloq_status_handler(request_rec *r);
void velloq_count_wait(velloq_outcome outcome, apr_time_t waited);
void velloq_count_token_refusal(int status);

#endif
