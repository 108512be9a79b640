// The segment handler: waits for a file that is not there yet, follows one
// still being written, and sends it. The request's thread, or the callback
// that resumes a wait without a thread.
#ifndef VELLOQ_DELIVERY_H
#define VELLOQ_DELIVERY_H

#include <httpd.h>

class velloq_file_watch;

int velloq_object(request_rec *r);
int dash_cached_object(const char *filename, request_rec *r, velloq_file_watch *watch = nullptr);

#endif
