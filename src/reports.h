// The listener reports (velloq?stats), rendered from a snapshot of the
// table taken under its lock. The request's thread.
#ifndef VELLOQ_REPORTS_H
#define VELLOQ_REPORTS_H

#include <httpd.h>

int velloq_stats(request_rec *r, int infos);

#endif
