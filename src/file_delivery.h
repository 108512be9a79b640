// The module's own delivery of one file: sent in steps as its writer writes
// it, ended normally only on the file's final bytes. The segment wait uses it
// for a file that became ready, or is being written, while its request
// waited; dash_cached_object (delivery.h) runs it on the request's thread.
#ifndef VELLOQ_FILE_DELIVERY_H
#define VELLOQ_FILE_DELIVERY_H

#include "core/follow.h"

#include <apr_buckets.h>
#include <apr_file_info.h>
#include <apr_file_io.h>
#include <httpd.h>

class velloq_file_watch;

// The once-a-second check of a wait, and the longest step of a follow.
constexpr apr_interval_time_t sleepfor = 1000000;

// The module's delivery of one file, in steps: each sends what the file
// holds now, and tells whether the body is over or must wait for its writer.
// A wait that holds a thread waits in it; one without a thread pauses until
// the file's next event (or the step's time) resumes it.
//
// A body ends normally only when it is the file's final bytes: a file that
// nobody wrote while it was sent, or a followed file whose writer closed it,
// still under its name, as long as what was sent and with the same bytes.
// Any other end (truncated, rewritten, replaced, removed, a writer that went
// quiet without closing, a process that cannot see writers at all) ends the
// body as httpd's proxy ends one whose backend broke off: HTTP/1.1 gets no
// last chunk and the connection closes, HTTP/2 a reset stream, so that no
// client or cache takes it for the whole file.
class velloq_delivery {
public:
    velloq_delivery() = default;
    velloq_delivery(const velloq_delivery &) = delete;
    velloq_delivery &operator=(const velloq_delivery &) = delete;
    // Opens the file; false, with *status, when it cannot be, or when a
    // conditional request is answered from the validators of a file that
    // nobody writes (304, 412).
    bool start(const char *filename, request_rec *r, velloq_file_watch *watch, int *status);
    // Sends what has been written: true, with *status, once the body is over;
    // false when the writer is still at it, with in *wait the longest time
    // before the next step (an event of the file's watch may come sooner).
    bool step(int *status, apr_interval_time_t *wait);

private:
    // How the end of the file is told: by the watcher's events, by the
    // settle time alone in a process that has no file notification (no
    // writer's close can be seen, so no follow there ends normally), or not
    // at all (velloqWatch Off: the file as it is at the first end).
    enum class follow_by { events, settle_only, nothing };

    // The end of what is there: whether the body may end normally now; the
    // reason it cannot in *broken.
    bool final_bytes(const char **broken);
    // Ends the body as incomplete; *status is the handler's.
    void end_broken(const char *why, int *status);
    // Passes the header on a flush, before anything else of a body that has
    // no bytes yet: its framing is then httpd's chunked one, whatever comes.
    bool header_out(int *status);

    request_rec *r_ = nullptr;
    const char *filename_ = nullptr;
    velloq_file_watch *watch_ = nullptr;
    apr_file_t *handle_ = nullptr;
    apr_bucket_brigade *bb_ = nullptr;
    apr_time_t grown_ = 0;
    follow_by follow_ = follow_by::nothing;
    bool draining_ = true;
    bool sent_ = false;
    // The open file as the delivery started, and whether its validators went
    // out with the header: then nobody may have written it since.
    apr_finfo_t opened_{};
    bool validated_ = false;
    apr_off_t sent_bytes_ = 0;
    // What was sent of a followed file, to be compared with what the file
    // holds at its end; a file sent with its validators needs none.
    velloq_digest digest_{};
};

// Obeys the directory's Options for symbolic links on the path of a file
// that httpd's directory walk did not see; OK or HTTP_FORBIDDEN.
int velloq_symlink_check(request_rec *r, const char *filename);

#endif
