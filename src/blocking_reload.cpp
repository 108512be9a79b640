// Blocking playlist reload, the request's side; see blocking_reload.h. The
// playlist's versions, and the wake of the requests held on it, are
// held_playlists'; this file decides, holds and answers.
#include "blocking_reload.h"
#include "client_watch.h"

#include "delivery.h"
#include "file_delivery.h"
#include "held_playlists.h"
#include "kept_connections.h"
#include "listener_table.h"
#include "parked_requests.h"
#include "retry_after.h"
#include "status.h"
#include "trace.h"
#include "waiters.h"
#include "core/filetype.h"

#include <apr_buckets.h>
#include <apr_strings.h>
#include <http_protocol.h>
#include <http_request.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// The longest pause between two looks at a held playlist's version: the
// fallback when no event comes (velloqWatch Off, a writer's close lost).
constexpr apr_interval_time_t recheck_every = apr_time_from_sec(1);

bool reload_asked(const request_rec *r)
{
    if (r->args == nullptr || std::strstr(r->args, "_HLS_") == nullptr) return false;
    if (r->finfo.filetype != APR_REG) return false;
    const char *type = velloq_filetype_of(r->filename);
    return velloq_builtin_of(type) != VELLOQ_BUILTIN_SEGMENT && !velloq_type_listed(Velloq.segments, type);
}

velloq_file_identity walked(const request_rec *r)
{
    velloq_file_identity id;
    id.inode = r->finfo.inode;
    id.device = r->finfo.device;
    id.size = r->finfo.size;
    id.mtime = r->finfo.mtime;
    return id;
}

// Sends version v of the playlist as httpd sends a file: its length,
// validators and conditions, the bytes from memory; its delta update
// instead when the request asked for one and the playlist offers it, with
// an ETag of its own.
int answer(request_rec *r, const velloq_version_ptr &v, const velloq_reload_directives &d, apr_time_t waiting_since)
{
    // The walk checked the links on the way to the file it saw; another
    // file renamed into place since has had no such check.
    if (!(walked(r) == v->file) && velloq_symlink_check(r, r->filename) != OK) {
        velloq_trace_if(r, "symbolic link refused ", r->filename);
        return HTTP_FORBIDDEN;
    }
    if (waiting_since == 0) {
        velloq_register_listener(r, VELLOQ_OUTCOME_READY, 0);
    } else {
        velloq_register_listener(r, VELLOQ_OUTCOME_WAITED, apr_time_now() - waiting_since);
    }
    velloq_trace_if(r, "playlist reload answered", r->filename);
    r->finfo.inode = v->file.inode;
    r->finfo.device = v->file.device;
    r->finfo.size = v->file.size;
    r->finfo.mtime = v->file.mtime;
    r->finfo.filetype = APR_REG;
    r->finfo.valid |= APR_FINFO_INODE | APR_FINFO_DEV | APR_FINFO_SIZE | APR_FINFO_MTIME | APR_FINFO_TYPE;
    r->mtime = 0;
    ap_update_mtime(r, v->file.mtime);
    ap_set_last_modified(r);
    ap_set_etag(r);
    const bool delta = d.skip != velloq_skip_request::none && v->has_delta;
    const std::string &bytes = delta ? v->delta : v->bytes;
    const char *etag = apr_table_get(r->headers_out, "ETag");
    const size_t etag_length = etag != nullptr ? std::strlen(etag) : 0;
    if (delta && etag_length > 0 && etag[etag_length - 1] == '"')
        apr_table_setn(r->headers_out, "ETag", apr_pstrcat(r->pool, apr_pstrndup(r->pool, etag, etag_length - 1),
                                                           "-delta\"", nullptr));
    if (delta) velloq_trace_if(r, "playlist delta update", r->filename);
    ap_set_content_length(r, static_cast<apr_off_t>(bytes.size()));
    const int condition = ap_meets_conditions(r);
    if (condition != OK) return condition;
    conn_rec *c = r->connection;
    apr_bucket_brigade *bb = apr_brigade_create(r->pool, c->bucket_alloc);
    // Transient: a filter that keeps the bytes past this call copies them,
    // and the version is held until then.
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_transient_create(bytes.data(), bytes.size(), c->bucket_alloc));
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(c->bucket_alloc));
    const apr_status_t rv = ap_pass_brigade(r->output_filters, bb);
    apr_brigade_cleanup(bb);
    if (rv != APR_SUCCESS) c->aborted = 1;
    return OK;
}

// One held request, from its hold to its answer. It runs on the handler's
// thread, and for a wait without a thread it goes on in the callbacks that
// resume the request.
struct reload_wait : velloq_parked {
    explicit reload_wait(request_rec *req) : client(req) { r = req; }
    ~reload_wait() { leave(); }

    // Holds the request; returns its status, SUSPENDED for a wait without
    // a thread.
    int hold(const velloq_version_ptr &first);
    // Goes on after a pause without a thread.
    int resume_with(unsigned reasons);
    // The newest version ends the wait, or its time is up: the status; or
    // SUSPENDED (a wait without a thread) to go on.
    int settle(const velloq_version_ptr &v);
    // The wait is over: the request leaves its playlist and the watcher.
    void leave();

    velloq_held_reload held;
    velloq_wait_admission admission;
    velloq_client_watch client;
    apr_time_t since = 0;
    apr_time_t deadline = 0;
    bool thread_free = false;
    bool parked = false;
    bool resumed = false;
};

void reload_wait::leave()
{
    velloq_playlist_release(&held);
    if (parked) {
        velloq_unpark(this);
        parked = false;
    }
    if (held.efd >= 0) {
        close(held.efd);
        held.efd = -1;
    }
}

int reload_wait::settle(const velloq_version_ptr &v)
{
    const apr_time_t now = apr_time_now();
    if (v != nullptr && velloq_version_releases(*v, held.directives)) {
        leave();
        admission.release();
        if (resumed) velloq_show_on_worker(r);
        return answer(r, v, held.directives, since);
    }
    if (now >= deadline) {
        leave();
        admission.release();
        velloq_trace_if(r, "playlist reload timed out", r->filename);
        velloq_count_wait(VELLOQ_OUTCOME_DEADLINE, now - since);
        apr_table_setn(r->err_headers_out, "Retry-After", velloq_retry_after(r, r->filename));
        return HTTP_SERVICE_UNAVAILABLE;
    }
    tick = now + recheck_every < deadline ? now + recheck_every : deadline;
    return SUSPENDED;
}

int reload_wait::hold(const velloq_version_ptr &first)
{
    since = apr_time_now();
    deadline = since + velloq_reload_hold_us(first->state);
    thread_free = velloq_may_wait_thread_free(r);
    velloq_flush_earlier(r);
    held.parked = thread_free ? this : nullptr;
    if (!thread_free) held.efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (!admission.admit(thread_free, r)) {
        leave();
        velloq_trace_if(r, "playlist reload refused, too many waiting", r->filename);
        velloq_count_wait(VELLOQ_OUTCOME_REFUSED, 0);
        apr_table_setn(r->err_headers_out, "Retry-After", velloq_retry_after(r, r->filename));
        return HTTP_SERVICE_UNAVAILABLE;
    }
    if (!velloq_playlist_hold(r->filename, &held)) {
        // Read meanwhile, far enough already; or no room to hold it here.
        velloq_version_ptr now = velloq_playlist_current(r->filename, nullptr);
        since = 0;
        admission.release();
        return answer(r, now != nullptr ? now : first, held.directives, 0);
    }
    velloq_trace_if(r, "playlist reload held", r->filename);
    if (thread_free) {
        tick = since + recheck_every < deadline ? since + recheck_every : deadline;
        return SUSPENDED;
    }
    for (;;) {
        const apr_time_t now = apr_time_now();
        const apr_interval_time_t left = (deadline < now + recheck_every ? deadline : now + recheck_every) - now;
        bool woken = false;
        if (left > 0 && client.pause(left, held.efd, &woken)) {
            leave();
            velloq_trace_if(r, "playlist reload client gone", r->filename);
            velloq_count_wait(VELLOQ_OUTCOME_GONE, apr_time_now() - since);
            return DONE;
        }
        if (woken) {
            uint64_t count;
            if (read(held.efd, &count, sizeof count) < 0) count = 0;
        }
        const int status = settle(velloq_playlist_latest(&held, !woken));
        if (status != SUSPENDED) return status;
    }
}

int reload_wait::resume_with(unsigned reasons)
{
    if ((reasons & VELLOQ_RESUME_GONE) != 0) {
        r->connection->aborted = 1;
        leave();
        velloq_trace_if(r, "playlist reload client gone", r->filename);
        velloq_count_wait(VELLOQ_OUTCOME_GONE, apr_time_now() - since);
        return DONE;
    }
    return settle(velloq_playlist_latest(&held, (reasons & VELLOQ_RESUME_EVENT) == 0));
}

// A wait lives in its request's pool; its destructor leaves the playlist
// and the watcher.
using pooled_reload_wait = velloq_pooled_wait<reload_wait>;

}  // namespace

bool velloq_blocking_reload(request_rec *r, int *status)
{
    if (!reload_asked(r)) return false;
    const velloq_reload_directives d = velloq_reload_directives_of(r->args, std::strlen(r->args));
    if (!d.asked() && d.skip == velloq_skip_request::none) return false;
    const velloq_file_identity seen = walked(r);
    velloq_version_ptr v = velloq_playlist_current(r->filename, &seen);
    if (v == nullptr) return false;
    switch (velloq_reload_decide(v->state, d)) {
    case velloq_reload_decision::ignore:
        // A delta update asked for without a blocking directive.
        if (d.skip == velloq_skip_request::none || !v->has_delta) return false;
        *status = answer(r, v, d, 0);
        return true;
    case velloq_reload_decision::bad_request:
        velloq_trace_if(r, "playlist reload bad request", r->args);
        *status = HTTP_BAD_REQUEST;
        return true;
    case velloq_reload_decision::answer:
        *status = answer(r, v, d, 0);
        return true;
    case velloq_reload_decision::hold:
        break;
    }
    std::unique_ptr<reload_wait, velloq_end_wait<reload_wait>> w(
        new (apr_palloc(r->pool, sizeof(reload_wait))) reload_wait(r));
    w->held.directives = d;
    *status = w->hold(v);
    if (*status != SUSPENDED) return true;
    // From here the request belongs to the watcher and the callbacks.
    reload_wait *parked = w.release();
    parked->resume = pooled_reload_wait::callback;
    parked->parked = true;
    apr_pool_cleanup_register(r->pool, static_cast<velloq_parked *>(parked), pooled_reload_wait::abandon,
                              apr_pool_cleanup_null);
    velloq_park(parked, parked->client.fd());
    return true;
}
