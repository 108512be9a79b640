// The segment wait: a request for a file that is not there yet, or not
// complete, waits for it (holding its thread, or suspended under the event
// MPM) and then has it sent by the module's own delivery (file_delivery).
#include "delivery.h"

#include "file_delivery.h"

#include "blocking_reload.h"
#include "client_watch.h"
#include "kept_connections.h"
#include "listener_table.h"
#include "parked_requests.h"
#include "retry_after.h"
#include "status.h"
#include "trace.h"
#include "waiters.h"
#include "watched_directories.h"
#include "core/filetype.h"
#include "core/follow.h"
#include "core/paths.h"

#include <apr_file_io.h>
#include <apr_strings.h>
#include <http_core.h>
#include <http_protocol.h>
#include <http_request.h>
#include <scoreboard.h>
#include <util_filter.h>

#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <exception>
#include <memory>
#include <new>

namespace {

// Marks a resumed request that velloq has given up on: its handler declines
// at once when the handler chain is run again for it, so httpd answers.
constexpr const char *declined_note = "velloq-declined";

}  // namespace

// A resumed request shows on the worker that runs it once it sends or ends:
// a check that finds the file missing again and parks once more is too
// brief to show, and 200 such checks falling due in the same second would
// otherwise paint as many workers busy. Its time runs from its start.
void velloq_show_on_worker(request_rec *r)
{
    auto *sbh = static_cast<ap_sb_handle_t *>(r->connection->sbh);
    if (sbh == nullptr) return;
    ap_update_child_status(sbh, SERVER_BUSY_WRITE, r);
    worker_score *ws = ap_extended_status ? ap_get_scoreboard_worker(sbh) : nullptr;
    if (ws != nullptr) ws->start_time = r->request_time;
}

// Whether this request may wait without holding its thread: the event MPM,
// HTTP/1.x on a connection of its own that httpd serves asynchronously, a
// request of httpd's own request loop (no subrequest, no internal redirect),
// and no bytes of a further request already sent (a client that pipelines
// gets its answers in order from a waiting thread).
bool velloq_may_wait_thread_free(request_rec *r)
{
    if (!velloq_can_park()) return false;
    conn_rec *c = r->connection;
    if (c->master != nullptr || c->cs == nullptr || c->clogging_input_filters != 0) return false;
    if (r->proto_num >= HTTP_VERSION(2, 0) || r->main != nullptr || r->prev != nullptr) return false;
    if (r->invoke_mtx == nullptr) return false;
    apr_bucket_brigade *bb = apr_brigade_create(r->pool, c->bucket_alloc);
    const apr_status_t rv = ap_get_brigade(c->input_filters, bb, AP_MODE_SPECULATIVE, APR_NONBLOCK_READ, 1);
    apr_off_t ahead = 0;
    if (rv != APR_SUCCESS || apr_brigade_length(bb, 1, &ahead) != APR_SUCCESS) ahead = 0;
    apr_brigade_destroy(bb);
    return ahead == 0;
}

// httpd leaves the response of a request that has another pipelined behind
// it in the connection's output filters, for the next response to carry: a
// request that waits would hold it back for as long as its wait lasts.
void velloq_flush_earlier(request_rec *r)
{
    conn_rec *c = r->connection;
    if (c->master != nullptr) return;
    apr_bucket_brigade *bb = apr_brigade_create(r->pool, c->bucket_alloc);
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_flush_create(c->bucket_alloc));
    ap_pass_brigade(c->output_filters, bb);
    apr_brigade_destroy(bb);
}

namespace {

// What follows the check that found the file there (finfo), at once or
// after a wait: the traces, the link check of a file the walk did not see
// and the count of the listener. True with the handler's status when the
// request is answered so: a refused link, or a file found at once that
// nobody writes, which httpd sends (DECLINED). False when the module sends
// the file itself: it was waited for, or it is still being written.
bool found_answer(request_rec *r, const char *target, const apr_finfo_t &finfo, bool waited,
                  apr_time_t waiting_since, int *status)
{
    if (velloq_tracing()) {
        const char *tptr = apr_psprintf(r->pool, "segment file size %u ",
                                        static_cast<unsigned>(static_cast<uint64_t>(finfo.size)));
        VELLOQ_TRACE(r->server, tptr, target);
    }
    if (waited) velloq_trace_if(r, "segment final wait over must send ", target);

    // httpd's walk checked the links on the way to the file it saw. A file
    // that came, or was replaced, after the walk (a wait, another inode) has
    // had no such check against the directory's Options.
    const bool seen_by_walk = !waited && r->finfo.filetype != APR_NOFILE && r->finfo.inode == finfo.inode
                              && r->finfo.device == finfo.device;
    if (!seen_by_walk && velloq_symlink_check(r, target) != OK) {
        velloq_trace_if(r, "symbolic link refused ", target);
        *status = HTTP_FORBIDDEN;
        return true;
    }

    if (waited) {
        velloq_register_listener(r, VELLOQ_OUTCOME_WAITED, apr_time_now() - waiting_since);
        return false;
    }
    velloq_register_listener(r, VELLOQ_OUTCOME_READY, 0);

    // A file still being written would go out with the length it has now:
    // the module follows it instead.
    bool closed = false;
    if (velloq_watch_writing(target, finfo.mtime, r->request_time, &closed)) {
        velloq_trace_if(r, "segment being written, followed ", target);
        return false;
    }
    // httpd answers from the file information it took before this handler
    // ran; a file that appeared or filled since would get 404 or an empty
    // body. Hand over what this check found.
    if (&finfo != &r->finfo) r->finfo = finfo;
    // A writer that closed a file here after this request came may have
    // closed this one between that look and the question above, its last
    // writes after the size seen: httpd would send that size as the whole
    // file. Looked at again, the same file (not one renamed over it, which
    // goes as httpd's walk saw it) goes with its final size.
    apr_finfo_t again;
    if (closed && apr_stat(&again, target, APR_FINFO_MIN | APR_FINFO_IDENT, r->pool) == APR_SUCCESS &&
        again.filetype == APR_REG && again.inode == r->finfo.inode && again.device == r->finfo.device) {
        if (again.size != r->finfo.size)
            velloq_trace_if(r, "segment closed since its look, its size taken again ", target);
        r->finfo = again;
    }
    *status = DECLINED;
    return true;
}

// One request's wait for its file, from the first check to its end. It runs
// on the handler's thread, and for a wait without a thread it goes on in
// the callbacks that resume the request.
struct segment_wait : velloq_parked {
    explicit segment_wait(request_rec *req) : client(req)
    {
        r = req;
        target = req->filename;
        // httpd's directory walk has just looked at the file: when it found
        // an admitted, non-empty one, that is the first check's answer, and
        // only a missing or empty file costs a stat of its own.
        walked = velloq_type_admitted(req->finfo.filetype) && req->finfo.size > 0;
        if (walked) finfo = req->finfo;
    }

    // Checks until the file is ready, the budget is spent or the client is
    // gone; returns the handler's status, or SUSPENDED where a wait without
    // a thread pauses.
    int run();
    // Sends the file as it is written: the request's status, or SUSPENDED.
    int follow();
    // Goes on after a pause without a thread.
    int resume_with(unsigned reasons);
    // The wait is over: a wait without a thread leaves the watcher.
    void leave();
    // One step of a follow without a thread: the body's status once it is
    // over, else SUSPENDED until the file's next event or the step's time.
    int deliver();

    const char *target;
    int retries = Velloq.wait_timeout;
    int mustsend = 0;
    apr_finfo_t finfo;
    // Taken at the first check that finds the file not ready, so a file
    // ready at once costs no clock reading.
    apr_time_t waiting_since = 0;
    velloq_wait_admission admission;
    velloq_client_watch client;
    // Made at the first check that finds the file not ready: a request whose
    // file is there at once costs the watcher nothing but a lookup.
    velloq_file_watch watch;
    // A check at the end of a whole second is the once-a-second check of the
    // fallback, traced as such; a check woken by an event in between is
    // silent unless it finds the file ready.
    bool timed = true;
    bool walked;
    // Decided at the first check that finds the file not ready, or when a
    // file found at once is still being written.
    bool thread_free = false;
    // The wait is over and the file is being sent.
    bool following = false;
    // Run from a callback, on a worker that lends the request its row.
    bool resumed = false;
    velloq_delivery delivery;
};

void segment_wait::leave()
{
    if (!thread_free) return;
    velloq_unpark(this, &watch);
}

int segment_wait::resume_with(unsigned reasons)
{
    // The client of a follow is not watched: its leaving shows at the next write.
    if (following) return deliver();
    if ((reasons & VELLOQ_RESUME_GONE) != 0) {
        r->connection->aborted = 1;
        leave();
        velloq_trace_if(r, "segment wait client gone ", target);
        velloq_count_wait(VELLOQ_OUTCOME_GONE, apr_time_now() - waiting_since);
        return DONE;
    }
    // The pause ends at its once-a-second check, or earlier on an event.
    timed = apr_time_now() >= tick;
    if (timed) --retries;
    return run();
}

int segment_wait::run()
{
    for (;;) {
        watch.drain();
        apr_status_t status = walked ? APR_SUCCESS : apr_stat(&finfo, target, APR_FINFO_MIN, r->pool);
        walked = false;
        const char *outcome = nullptr;
        if (status != APR_SUCCESS) {
            outcome = "segment stat failure ";
        } else if (!velloq_type_admitted(finfo.filetype)) {
            outcome = "segment file not found ";
        } else if (finfo.size == 0) {
            outcome = "segment file found but empty ";
        }
        if (outcome == nullptr) break;

        if (timed) {
            velloq_trace_if(r, outcome, target);
            velloq_trace_if(r, "segment wait ", target);
            if (waiting_since == 0) {
                waiting_since = apr_time_now();
                thread_free = velloq_may_wait_thread_free(r);
                velloq_flush_earlier(r);
            }
            if (retries == 0) {
                // An empty file that its writer still holds open is on its
                // way (a hinted part whose bytes are late): httpd would send
                // it as a whole file of 0 bytes. It is answered as a refused
                // wait is, to be asked for again.
                const bool coming = status == APR_SUCCESS && finfo.size == 0 && watch.writing();
                leave();
                velloq_trace_if(r, "segment wait retries exceded ", target);
                velloq_count_wait(VELLOQ_OUTCOME_DEADLINE, apr_time_now() - waiting_since);
                if (coming) {
                    apr_table_setn(r->err_headers_out, "Retry-After", velloq_retry_after(r, target));
                    return HTTP_SERVICE_UNAVAILABLE;
                }
                // httpd answers from what this last check found, not from
                // its walk before the wait: a file that was there then and
                // is gone now (a hinted part renamed to another name) is a
                // 404, not a failed open.
                if (status == APR_SUCCESS) r->finfo = finfo;
                else r->finfo.filetype = APR_NOFILE;
                return DECLINED;
            }
            tick = apr_time_now() + sleepfor;
            mustsend = 1;
            if (!watch.available() && Velloq.watch != 0) {
                // Watch first, then look again: an event between the check
                // above and the watch would otherwise wait for the next tick.
                watch.open(target, thread_free ? this : nullptr);
                if (watch.available()) {
                    timed = false;
                    continue;
                }
            }
        }
        // Only a request that is about to wait takes a waiter's place. One
        // over the limit is told to come back when the stream's next file is
        // due, and a cache in front keeps no answer of this kind, where it
        // would keep a 404 as the file's.
        if (!admission.admit(thread_free, r)) {
            leave();
            velloq_trace_if(r, "segment wait refused, too many waiting ", target);
            velloq_count_wait(VELLOQ_OUTCOME_REFUSED, 0);
            apr_table_setn(r->err_headers_out, "Retry-After", velloq_retry_after(r, target));
            return HTTP_SERVICE_UNAVAILABLE;
        }
        if (thread_free) return SUSPENDED;
        const apr_interval_time_t left = tick - apr_time_now();
        bool woken = false;
        if (left > 0 && client.pause(left, watch.fd(), &woken)) {
            // Nobody reads an answer: no listener to count, nothing to send.
            velloq_trace_if(r, "segment wait client gone ", target);
            velloq_count_wait(VELLOQ_OUTCOME_GONE, apr_time_now() - waiting_since);
            return DONE;
        }
        timed = !woken;
        if (timed) --retries;
    }
    // The watcher lets go of the client's socket before anything is sent;
    // the file's watch stays for the follow.
    if (thread_free) velloq_unpark(this);
    admission.release();
    if (resumed) velloq_show_on_worker(r);
    int status = DECLINED;
    if (found_answer(r, target, finfo, mustsend != 0, waiting_since, &status)) {
        leave();
        return status;
    }
    // A file found at once and still being written: the follow waits for
    // the writer as a wait waits for the file.
    if (mustsend == 0) thread_free = velloq_may_wait_thread_free(r);
    return follow();
}

int segment_wait::follow()
{
    // A file found at once (or a wait whose watch could not be made) is
    // watched from here on; without a thread its events resume the follow.
    if (!watch.available() && Velloq.watch != 0) watch.open(target, thread_free ? this : nullptr);
    if (!thread_free) return dash_cached_object(target, r, &watch);
    // Each of many followers of one file would otherwise hold a thread for
    // as long as its writer writes, and those resumed after the threads ran
    // out would wait for the writer to finish.
    int status = OK;
    if (!delivery.start(target, r, &watch, &status)) {
        leave();
        return status;
    }
    return deliver();
}

int segment_wait::deliver()
{
    if (resumed) velloq_show_on_worker(r);
    int status = OK;
    apr_interval_time_t wait = 0;
    if (delivery.step(&status, &wait)) {
        leave();
        return status;
    }
    tick = apr_time_now() + wait;
    following = true;
    return SUSPENDED;
}

// What httpd would have answered had the handler declined: the handler chain
// once more, in which velloq now declines at once, and as ap_invoke_handler
// does when every handler declines, a 500.
int run_handlers_declined(request_rec *r)
{
    apr_table_setn(r->notes, declined_note, "1");
    int status = ap_run_handler(r);
    if (status == DECLINED) {
        if (r->handler != nullptr && r->filename != nullptr) {
            ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, r, APLOGNO(00523) "handler \"%s\" not found for: %s",
                          r->handler, r->filename);
        }
        status = HTTP_INTERNAL_SERVER_ERROR;
    }
    return status;
}

// A wait lives in its request's pool; a wait given up on ends in the
// handler chain once more.
using pooled_segment_wait = velloq_pooled_wait<segment_wait, run_handlers_declined>;

}  // namespace

int velloq_object(request_rec *r)
{
    // Path info after a file is answered 404 by httpd unless AcceptPathInfo
    // lets it through: such a request is nobody's segment, so it neither
    // waits nor counts a listener.
    if (r->path_info != nullptr && r->path_info[0] != '\0' && r->used_path_info != AP_REQ_ACCEPT_PATH_INFO) {
        velloq_trace_if(r, "segment path info declined ", r->path_info);
        return DECLINED;
    }
    int held = OK;
    if (velloq_blocking_reload(r, &held)) return held;
    // A file that httpd's walk found there and not empty is the first
    // check's answer, and one that nobody writes is httpd's to send: no wait
    // is made for it.
    const bool walked = velloq_type_admitted(r->finfo.filetype) && r->finfo.size > 0;
    if (walked) {
        int answered = DECLINED;
        if (found_answer(r, r->filename, r->finfo, false, 0, &answered)) return answered;
    }
    std::unique_ptr<segment_wait, velloq_end_wait<segment_wait>> w(
        new (apr_palloc(r->pool, sizeof(segment_wait))) segment_wait(r));
    int status;
    if (walked) {
        // Still being written: followed as the wait follows a file it found.
        w->thread_free = velloq_may_wait_thread_free(r);
        status = w->follow();
    } else {
        status = w->run();
    }
    if (status != SUSPENDED) return status;
    // From here the request belongs to the watcher and the callbacks.
    segment_wait *parked = w.release();
    parked->resume = pooled_segment_wait::callback;
    apr_pool_cleanup_register(r->pool, static_cast<velloq_parked *>(parked), pooled_segment_wait::abandon,
                              apr_pool_cleanup_null);
    velloq_park(parked, parked->following ? -1 : parked->client.fd());
    return SUSPENDED;
}
