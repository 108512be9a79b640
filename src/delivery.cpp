// The segment wait and the module's own delivery of a file that became ready
// while its request waited.
#include "delivery.h"

#include "kept_connections.h"
#include "listener_table.h"
#include "parked_requests.h"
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

constexpr apr_interval_time_t sleepfor = 1000000;
constexpr apr_size_t block = 512000;

// The size of each block as httpd's chunk filter frames it on HTTP/1.1, and 0
// for the end of the body: the digits alone, as a chunk line shows them.
void chunk_trace(request_rec *r, apr_size_t bytes)
{
    if (!velloq_verbose()) return;
    char digits[16];
    std::snprintf(digits, sizeof digits, "%x", static_cast<unsigned>(bytes));
    VELLOQ_TRACE(r->server, "Response Chunk Size", digits);
}

int velloq_symlink_check(request_rec *r, const char *filename);

// The blocks of the module's deliveries are kept by the process for its next
// delivery rather than left in the request's pool: the pool of a connection
// whose request waited without a thread is destroyed at its end (httpd's MPM
// would have recycled it), and each such request would hand half a megabyte
// back to malloc, whose arenas then keep it in pieces. No more blocks exist
// than deliveries ran at once (at most a process's threads).
constexpr int kept_blocks_max = 1024;
pthread_mutex_t kept_lock = PTHREAD_MUTEX_INITIALIZER;
char *kept_blocks[kept_blocks_max];
int kept_count = 0;

class delivery_block {
public:
    explicit delivery_block(request_rec *r)
    {
        pthread_mutex_lock(&kept_lock);
        if (kept_count > 0) block_ = kept_blocks[--kept_count];
        pthread_mutex_unlock(&kept_lock);
        if (block_ == nullptr) block_ = static_cast<char *>(std::malloc(block));
        if (block_ == nullptr) {
            owned_ = false;
            block_ = static_cast<char *>(apr_palloc(r->pool, block));
        }
    }
    ~delivery_block()
    {
        if (!owned_) return;
        pthread_mutex_lock(&kept_lock);
        if (kept_count < kept_blocks_max) {
            kept_blocks[kept_count++] = block_;
            block_ = nullptr;
        }
        pthread_mutex_unlock(&kept_lock);
        std::free(block_);
    }
    delivery_block(const delivery_block &) = delete;
    delivery_block &operator=(const delivery_block &) = delete;
    char *get() const { return block_; }

private:
    char *block_ = nullptr;
    bool owned_ = true;
};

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
    velloq_digest digest_{};
};

}  // namespace

namespace {

// A refused wait is asked again after a second: a segment a client asks for
// ahead of the encoder is most often due within that time.
constexpr const char *retry_after = "1";

// Marks a resumed request that velloq has given up on: its handler declines
// at once when the handler chain is run again for it, so httpd answers.
constexpr const char *declined_note = "velloq-declined";

// A resumed request shows on the worker that runs it once it sends or ends:
// a check that finds the file missing again and parks once more is too
// brief to show, and 200 such checks falling due in the same second would
// otherwise paint as many workers busy. Its time runs from its start.
void show_on_worker(request_rec *r)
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
// gets its answers in order from a waiting thread, as before).
bool may_wait_thread_free(request_rec *r)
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
    velloq_unpark(this);
    watch.close();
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
                thread_free = may_wait_thread_free(r);
                velloq_flush_earlier(r);
            }
            if (retries == 0) {
                leave();
                velloq_trace_if(r, "segment wait retries exceded ", target);
                velloq_count_wait(VELLOQ_OUTCOME_DEADLINE, apr_time_now() - waiting_since);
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
        // over the limit is told to come back: the file may well be there by
        // then, and a cache in front keeps no answer of this kind, where it
        // would keep a 404 as the file's.
        if (!admission.admit(thread_free, r->connection->master)) {
            leave();
            velloq_trace_if(r, "segment wait refused, too many waiting ", target);
            velloq_count_wait(VELLOQ_OUTCOME_REFUSED, 0);
            apr_table_setn(r->err_headers_out, "Retry-After", retry_after);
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
    // The watcher lets go of the client's socket before anything is sent.
    leave();
    admission.release();
    if (resumed) show_on_worker(r);

    if (velloq_tracing()) {
        const char *tptr = apr_psprintf(r->pool, "segment file size %u ",
                                        static_cast<unsigned>(static_cast<uint64_t>(finfo.size)));
        VELLOQ_TRACE(r->server, tptr, target);
    }
    if (mustsend != 0) velloq_trace_if(r, "segment final wait over must send ", target);

    // httpd's walk checked the links on the way to the file it saw. A file
    // that came, or was replaced, after the walk (a wait, another inode) has
    // had no such check against the directory's Options.
    const bool seen_by_walk = mustsend == 0 && r->finfo.filetype != APR_NOFILE && r->finfo.inode == finfo.inode
                              && r->finfo.device == finfo.device;
    if (!seen_by_walk && velloq_symlink_check(r, target) != OK) {
        velloq_trace_if(r, "symbolic link refused ", target);
        return HTTP_FORBIDDEN;
    }

    if (mustsend == 0) {
        velloq_register_listener(r, VELLOQ_OUTCOME_READY, 0);
    } else {
        velloq_register_listener(r, VELLOQ_OUTCOME_WAITED, apr_time_now() - waiting_since);
    }

    if (mustsend == 0) {
        // A file still being written would go out with the length it has now:
        // the module follows it instead.
        if (!velloq_watch_writing(target, finfo.mtime)) {
            // httpd answers from the file information it took before this
            // handler ran; a file that appeared or filled since would get 404
            // or an empty body. Hand over what this check found.
            r->finfo = finfo;
            return DECLINED;
        }
        velloq_trace_if(r, "segment being written, followed ", target);
        // The follow waits for the writer as a wait waits for the file.
        thread_free = may_wait_thread_free(r);
    }
    // A wait without a thread let go of its watch: the follow watches the
    // file on its own, and without a thread its events resume it.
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
    if (resumed) show_on_worker(r);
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

// A wait lives in its request's pool: a request whose file is there at once
// costs no allocation of its own, and the memory goes with the request.
// Ending a wait runs its destructor; the pool frees the rest.
struct end_wait {
    void operator()(segment_wait *w) const { w->~segment_wait(); }
};
static_assert(alignof(segment_wait) <= APR_ALIGN_DEFAULT(1), "the pool's alignment holds a wait");

// The request's pool goes before its wait ended (the process ends with the
// request suspended): nothing of the wait may outlive it.
apr_status_t abandon_parked(void *data)
{
    auto *w = static_cast<segment_wait *>(data);
    w->leave();
    end_wait()(w);
    return APR_SUCCESS;
}

// The MPM's timed callback for a wait without a thread, on a worker thread.
// The request's invoke mutex is held by httpd until the handler's thread has
// left the request; holding it here, the callback is the request's one
// thread. Once the wait is over the request ends as httpd ends one after its
// handler returned, and its connection goes on with the module, since httpd
// never takes it back.
void resume_parked(void *baton)
{
    auto *w = static_cast<segment_wait *>(static_cast<velloq_parked *>(baton));
    request_rec *r = w->r;
    apr_thread_mutex_lock(r->invoke_mtx);
    velloq_adopt_worker(r->connection);
    w->resumed = true;
    int status = velloq_guarded(r, "request", [w] { return w->resume_with(velloq_take_reasons(w)); });
    if (status == SUSPENDED) {
        velloq_leave_worker(r->connection);
        velloq_repark(w);
        apr_thread_mutex_unlock(r->invoke_mtx);
        return;
    }
    w->leave();
    show_on_worker(r);
    apr_pool_cleanup_kill(r->pool, w, abandon_parked);
    end_wait()(w);
    if (status == DECLINED) status = run_handlers_declined(r);
    conn_rec *c = r->connection;
    apr_thread_mutex_unlock(r->invoke_mtx);
    // As httpd after a handler: OK and DONE finish the response, anything
    // else is an error answered (or, once the header is out, not) by ap_die.
    if (status != OK && status != DONE) r->status = HTTP_OK;
    ap_die(status, r);
    ap_process_request_after_handler(r);
    velloq_connection_done(c);
}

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
    std::unique_ptr<segment_wait, end_wait> w(new (apr_palloc(r->pool, sizeof(segment_wait))) segment_wait(r));
    const int status = w->run();
    if (status != SUSPENDED) return status;
    // From here the request belongs to the watcher and the callbacks.
    segment_wait *parked = w.release();
    parked->resume = resume_parked;
    apr_pool_cleanup_register(r->pool, parked, abandon_parked, apr_pool_cleanup_null);
    velloq_park(parked, parked->following ? -1 : parked->client.fd());
    return SUSPENDED;
}

namespace {

// Obeys the directory's Options for symbolic links on the path of a file that
// httpd's directory walk did not see (it appeared after the walk). The walk
// checked every component down to the innermost <Directory> section that
// applied; the rest, down to the file, is checked here as the walk would
// have: a link is followed only under FollowSymLinks, or under
// SymLinksIfOwnerMatch when link and target have one owner. Returns OK or
// HTTP_FORBIDDEN.
int velloq_symlink_check(request_rec *r, const char *filename)
{
    const int options = ap_allow_options(r);
    const core_dir_config *core = static_cast<const core_dir_config *>(
        ap_get_core_module_config(r->per_dir_config));
    const char *base = (core != nullptr && core->r == nullptr) ? core->d : nullptr;
    char *path = apr_pstrdup(r->pool, filename);
    size_t at = velloq_unverified_from(base, path);
    for (;;) {
        size_t end = at;
        while (path[end] != '\0' && path[end] != '/') ++end;
        const char saved = path[end];
        path[end] = '\0';
        apr_finfo_t link;
        if (end > at && apr_stat(&link, path, APR_FINFO_LINK | APR_FINFO_TYPE | APR_FINFO_USER, r->pool) == APR_SUCCESS
            && link.filetype == APR_LNK) {
            apr_finfo_t target;
            const bool found = apr_stat(&target, path, APR_FINFO_TYPE | APR_FINFO_USER, r->pool) == APR_SUCCESS;
            if (!velloq_symlink_allowed(options, found, static_cast<uint32_t>(link.user),
                                        static_cast<uint32_t>(found ? target.user : 0))) {
                ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                              "velloq: symbolic link not allowed or link target not accessible: %s", path);
                return HTTP_FORBIDDEN;
            }
        }
        path[end] = saved;
        if (saved == '\0') return OK;
        at = end + 1;
    }
}

// Passes one brigade down the output filters and empties it. A failure that
// is the client's leaving marks the connection aborted, as the core's writer
// does.
apr_status_t velloq_pass(request_rec *r, apr_bucket_brigade *bb)
{
    apr_status_t status = ap_pass_brigade(r->output_filters, bb);
    apr_brigade_cleanup(bb);
    return status;
}

// How a delivery ends once a pass failed, as httpd's default handler ends:
// a client that is gone leaves the status already sent (OK keeps it in the
// access log); any other failure is a filter error, which httpd does not
// answer again once the header is out.
int velloq_pass_failed(request_rec *r, apr_size_t bytes)
{
    char text[64];
    std::snprintf(text, sizeof text, "failure not %u bytes", static_cast<unsigned>(bytes));
    VELLOQ_TRACE(r->server, "ap_rwrite", text);
    return r->connection->aborted ? OK : AP_FILTER_ERROR;
}

}  // namespace

bool velloq_delivery::start(const char *filename, request_rec *req, velloq_file_watch *watch, int *status)
{
    r_ = req;
    filename_ = filename;
    watch_ = watch;
    velloq_trace_if(r_, "Cached Object", filename_);

    if (apr_file_open(&handle_, filename_, APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, r_->pool) != APR_SUCCESS) {
        VELLOQ_TRACE(r_->server, "cannot open", filename_);
        *status = HTTP_NOT_FOUND;
        return false;
    }
    if (apr_file_info_get(&opened_, APR_FINFO_MIN | APR_FINFO_IDENT, handle_) != APR_SUCCESS) opened_.valid = 0;
    velloq_digest_init(&digest_);

    // The length is not known before the last read, so httpd frames the body:
    // chunked on HTTP/1.1, one chunk per block since each block ends with a
    // flush; close-delimited on HTTP/1.0; its own frames on HTTP/2. Ranges,
    // compression and TLS see the plain bytes.
    if (velloq_verbose() && r_->proto_num == HTTP_VERSION(1, 1)) {
        VELLOQ_TRACE(r_->server, "Response Transfer-Encoding", "chunked");
    }

    // With a watch, a file that a writer is still writing is followed: each
    // end of file waits for the next write, and the body ends once the
    // writer closes the file, or after the settle time without growth.
    // Without file notification in this process nobody's close is seen, so
    // any file is followed as if its writer may still be at it.
    if (watch_ != nullptr && watch_->available()) {
        follow_ = follow_by::events;
    } else if (velloq_watch_missing()) {
        follow_ = follow_by::settle_only;
    }
    draining_ = follow_ == follow_by::nothing;
    grown_ = apr_time_now();
    bb_ = apr_brigade_create(r_->pool, r_->connection->bucket_alloc);

    // A file that nobody writes as its delivery starts (renamed or linked
    // into place while its request waited) is the file httpd would have
    // sent: it carries the validators httpd's core gives it, from the file
    // now open, and a conditional request that matches them is answered as
    // httpd answers it. The framing stays the module's.
    if (follow_ == follow_by::events && opened_.valid != 0 && !watch_->writing()) {
        r_->finfo = opened_;
        ap_update_mtime(r_, opened_.mtime);
        ap_set_last_modified(r_);
        ap_set_etag(r_);
        validated_ = true;
        const int condition = ap_meets_conditions(r_);
        if (condition != OK) {
            apr_file_close(handle_);
            handle_ = nullptr;
            *status = condition;
            return false;
        }
    }
    return true;
}

bool velloq_delivery::header_out(int *status)
{
    if (sent_) return true;
    // An EOS in the first brigade would let httpd count the body and send a
    // Content-Length: a body of this path always goes out the same way,
    // framed by httpd, so the header leaves first on a flush.
    conn_rec *c = r_->connection;
    APR_BRIGADE_INSERT_TAIL(bb_, apr_bucket_flush_create(c->bucket_alloc));
    if (velloq_pass(r_, bb_) != APR_SUCCESS || c->aborted) {
        *status = velloq_pass_failed(r_, 0);
        return false;
    }
    return true;
}

bool velloq_delivery::final_bytes(const char **broken)
{
    apr_finfo_t now;
    if (opened_.valid == 0 || apr_file_info_get(&now, APR_FINFO_MIN, handle_) != APR_SUCCESS) {
        *broken = "the open file cannot be looked at";
        return false;
    }
    if (now.size < sent_bytes_) {
        *broken = "truncated";
        return false;
    }
    if (validated_) {
        // The validators describe the file as it was at the start: a write
        // since makes them, and the body, another file's.
        if (now.mtime != opened_.mtime || now.size != sent_bytes_ || opened_.size != sent_bytes_) {
            *broken = "written while it was sent";
            return false;
        }
        return true;
    }
    // A followed file ends as what its name holds: the same file, no longer
    // than what was sent, and the bytes sent still its bytes (a writer that
    // truncated it and wrote it again leaves the same length).
    apr_finfo_t named;
    if (apr_stat(&named, filename_, APR_FINFO_MIN | APR_FINFO_IDENT, r_->pool) != APR_SUCCESS) {
        *broken = "removed";
        return false;
    }
    if (named.inode != opened_.inode || named.device != opened_.device) {
        *broken = "replaced by another file";
        return false;
    }
    if (now.size != sent_bytes_) {
        *broken = "changed at its end";
        return false;
    }
    apr_off_t at = 0;
    if (apr_file_seek(handle_, APR_SET, &at) != APR_SUCCESS) {
        *broken = "the open file cannot be read again";
        return false;
    }
    delivery_block kept(r_);
    velloq_digest again;
    velloq_digest_init(&again);
    apr_off_t left = sent_bytes_;
    while (left > 0) {
        apr_size_t bytes = left < static_cast<apr_off_t>(block) ? static_cast<apr_size_t>(left) : block;
        if (apr_file_read(handle_, kept.get(), &bytes) != APR_SUCCESS || bytes == 0) break;
        velloq_digest_add(&again, kept.get(), bytes);
        left -= static_cast<apr_off_t>(bytes);
    }
    if (left != 0 || velloq_digest_value(&again) != velloq_digest_value(&digest_)) {
        *broken = "rewritten under the bytes already sent";
        return false;
    }
    return true;
}

void velloq_delivery::end_broken(const char *why, int *status)
{
    conn_rec *c = r_->connection;
    velloq_trace_if(r_, "segment follow incomplete ", filename_);
    ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r_,
                  "velloq: %s cannot end as its final bytes (%s) after %" APR_OFF_T_FMT
                  " bytes: the response ends incomplete",
                  filename_, why, sent_bytes_);
    *status = OK;
    if (!header_out(status)) return;
    // As mod_proxy ends a body whose backend broke off: the error bucket
    // keeps httpd's chunk filter from writing the last chunk and closes the
    // connection after it; HTTP/2 resets the stream. Nothing caches it.
    r_->no_cache = 1;
    c->keepalive = AP_CONN_CLOSE;
    APR_BRIGADE_INSERT_TAIL(bb_, ap_bucket_error_create(HTTP_BAD_GATEWAY, nullptr, r_->pool, c->bucket_alloc));
    APR_BRIGADE_INSERT_TAIL(bb_, apr_bucket_eos_create(c->bucket_alloc));
    velloq_pass(r_, bb_);
    apr_file_close(handle_);
    handle_ = nullptr;
}

bool velloq_delivery::step(int *status, apr_interval_time_t *wait)
{
    conn_rec *c = r_->connection;
    // One block per step, from the process's kept blocks rather than the
    // worker's stack; none is held while the follow waits.
    delivery_block kept(r_);
    char *buffer = kept.get();
    char debuger[2048];
    for (;;) {
        if (follow_ == follow_by::events && !draining_) watch_->drain();
        apr_size_t bytes = block;
        const apr_status_t read = apr_file_read(handle_, buffer, &bytes);
        if (read != APR_SUCCESS || bytes == 0) {
            if (read == APR_EOF && !draining_) {
                const bool writing = follow_ == follow_by::settle_only || watch_->writing();
                switch (velloq_follow_next(writing, apr_time_now(), grown_, apr_time_from_msec(Velloq.settle),
                                           wait)) {
                case VELLOQ_FOLLOW_DRAIN:
                    // The writer is done: what it wrote last may have landed
                    // after the read above.
                    draining_ = true;
                    continue;
                case VELLOQ_FOLLOW_WAIT: {
                    // A file cut below what was sent cannot end as its
                    // final bytes, whatever its writer does next.
                    apr_finfo_t now;
                    if (apr_file_info_get(&now, APR_FINFO_SIZE, handle_) == APR_SUCCESS && now.size < sent_bytes_) {
                        end_broken("truncated", status);
                        return true;
                    }
                    // Events may be lost (a full queue); a look once a second
                    // keeps the follow going without them. Without
                    // notification the look is all there is.
                    const apr_interval_time_t most = follow_ == follow_by::events ? sleepfor : sleepfor / 4;
                    if (*wait > most) *wait = most;
                    return false;
                }
                case VELLOQ_FOLLOW_SETTLED:
                    velloq_trace_if(r_, "segment follow settled ", filename_);
                    end_broken(follow_ == follow_by::events ? "its writer stopped writing and never closed it"
                                                            : "no file notification in this process to see its "
                                                              "writer close it",
                               status);
                    return true;
                }
            }
            if (velloq_verbose()) VELLOQ_TRACE(r_->server, "apr_file_read", "not success");
            if (read != APR_EOF && read != APR_SUCCESS && follow_ != follow_by::nothing) {
                end_broken("a read failed", status);
                return true;
            }
            break;
        }
        grown_ = apr_time_now();
        if (velloq_verbose()) {
            std::snprintf(debuger, sizeof debuger, "read d%u(x%x) bytes", static_cast<unsigned>(bytes),
                          static_cast<unsigned>(bytes));
            VELLOQ_TRACE(r_->server, "apr_file_read", debuger);
        }
        if (follow_ != follow_by::nothing) velloq_digest_add(&digest_, buffer, bytes);
        sent_bytes_ += static_cast<apr_off_t>(bytes);
        chunk_trace(r_, bytes);
        // The flush makes the filters write the block before the pass
        // returns, so the buffer may be read into again.
        APR_BRIGADE_INSERT_TAIL(bb_, apr_bucket_transient_create(buffer, bytes, c->bucket_alloc));
        APR_BRIGADE_INSERT_TAIL(bb_, apr_bucket_flush_create(c->bucket_alloc));
        if (velloq_pass(r_, bb_) != APR_SUCCESS || c->aborted) {
            *status = velloq_pass_failed(r_, bytes);
            return true;
        }
        sent_ = true;
    }
    if (follow_ != follow_by::nothing) {
        const char *broken = nullptr;
        if (!final_bytes(&broken)) {
            end_broken(broken, status);
            return true;
        }
    }
    chunk_trace(r_, 0);
    if (!header_out(status)) return true;
    APR_BRIGADE_INSERT_TAIL(bb_, apr_bucket_eos_create(c->bucket_alloc));
    if (velloq_pass(r_, bb_) != APR_SUCCESS && !c->aborted) {
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r_, "velloq: the end of the body could not be passed");
    }
    // The end of the body leaves now: httpd keeps it back while bytes of a
    // next request are there, until that request is whole or times out.
    if (c->master == nullptr && !c->aborted) {
        APR_BRIGADE_INSERT_TAIL(bb_, apr_bucket_flush_create(c->bucket_alloc));
        ap_pass_brigade(c->output_filters, bb_);
        apr_brigade_cleanup(bb_);
    }
    apr_file_close(handle_);
    handle_ = nullptr;
    if (velloq_verbose()) VELLOQ_TRACE(r_->server, "Cached Object delivery", "completed");
    *status = OK;
    return true;
}

int dash_cached_object(const char *filename, request_rec *r, velloq_file_watch *watch)
{
    velloq_delivery delivery;
    int status = OK;
    if (!delivery.start(filename, r, watch, &status)) return status;
    apr_interval_time_t wait = 0;
    while (!delivery.step(&status, &wait)) watch->wait(wait);
    return status;
}
