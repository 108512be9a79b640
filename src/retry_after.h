// The Retry-After of a refused wait, from the pace of the stream whose file
// was asked for.
#ifndef VELLOQ_RETRY_AFTER_H
#define VELLOQ_RETRY_AFTER_H

#include <httpd.h>

// Seconds (as text in r's pool) after which a client refused a wait for the
// file at path should ask again: until the stream's next file is due, as the
// newest HLS playlist beside the file tells (see velloq_retry_after_seconds),
// and "1" where none does. Each process keeps what it found of a few
// directories for a quarter of a second; a look after that is a stat of each
// playlist there, and only a newest playlist other than the one read before
// is opened and its head read. Any request thread.
const char *velloq_retry_after(request_rec *r, const char *path);

#endif
