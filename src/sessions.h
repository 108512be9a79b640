// The session log, opened with httpd's own logs, and the parent's monitor
// that closes, counts and writes the ended sessions.
#ifndef VELLOQ_SESSIONS_H
#define VELLOQ_SESSIONS_H

#include <apr_time.h>

void velloq_sessions_hooks();
// Takes the listener history's sample when one is due at now (whole
// seconds); cheap when none is. Any process may call it, without the lock.
void velloq_sample_history(apr_time_t now);

#endif
