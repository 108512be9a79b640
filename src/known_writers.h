// The writers known to any process of the server, in one small table that
// every process maps (core/writers.h): each watcher lists there the names it
// sees written and not closed, and clears them at their close. A process
// whose watch of a directory is newer than a fresh file's last write (it
// started while the file was being written: a new process of the MPM, every
// process after a graceful restart) learns from it whether that file is
// still being written.
//
// Made once, in the first post_config of the parent, and kept by httpd's
// retained data for the parent's life: every generation of workers, old and
// new, maps the same memory, so that what the old ones saw is there for the
// new ones across a graceful restart.
#ifndef VELLOQ_KNOWN_WRITERS_H
#define VELLOQ_KNOWN_WRITERS_H

#include "core/writers.h"

#include <apr_time.h>

#include <cstddef>
#include <cstdint>

// A name's place in the table: its directory's identity and the name.
struct velloq_known_name {
    uint64_t key;
};

// The key of the name in the directory (dev, ino). Any thread.
velloq_known_name velloq_known_writers_name(uint64_t dev, uint64_t ino, const char *name, size_t length);

// A watcher saw a write of the name, not its close. Any thread.
void velloq_known_writers_wrote(velloq_known_name name, apr_time_t now);

// A watcher saw that nobody writes the name any more. Any thread.
void velloq_known_writers_done(velloq_known_name name);

// What the watchers of every process saw of the name: NONE also without a
// table (it could not be made; logged at the start). Any thread.
velloq_writers_answer velloq_known_writers_look(velloq_known_name name, apr_time_t now);

// httpd's hooks of the table.
void velloq_known_writers_hooks();

#endif
