// The Retry-After of a refused wait, from the pace of the stream whose file
// was asked for.
#ifndef VELLOQ_RETRY_AFTER_H
#define VELLOQ_RETRY_AFTER_H

#include <httpd.h>

// Seconds (as text in r's pool) after which a client refused a wait for the
// file at path should ask again: until the stream's next file is due, as the
// newest HLS playlist beside the file tells (see velloq_retry_after_seconds),
// and "1" where none does. Costs a look at the directory and one small read:
// only a refusal pays it. The request's thread.
const char *velloq_retry_after(request_rec *r, const char *path);

#endif
