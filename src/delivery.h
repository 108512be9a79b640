// The segment handler: waits for a file that is not there yet, follows one
// still being written, and sends it. The request's thread, or the callback
// that resumes a wait without a thread.
#ifndef VELLOQ_DELIVERY_H
#define VELLOQ_DELIVERY_H

#include <httpd.h>

class velloq_file_watch;

int velloq_object(request_rec *r);
int dash_cached_object(const char *filename, request_rec *r, velloq_file_watch *watch = nullptr);

// Shared with the module's other waits (blocking_reload), on the thread
// that runs the request. velloq_may_wait_thread_free: the request may wait
// without holding its thread (the event MPM, HTTP/1.x of httpd's own
// request loop, nothing pipelined behind it). velloq_flush_earlier: sends
// the responses httpd holds back for a pipelined request that is about to
// wait. velloq_show_on_worker: a resumed request shows on the worker that
// runs it, from its start.
bool velloq_may_wait_thread_free(request_rec *r);
void velloq_flush_earlier(request_rec *r);
void velloq_show_on_worker(request_rec *r);

#endif
