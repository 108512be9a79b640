// The segment wait and the module's own delivery of a file that became ready
// while its request waited.
#include "module.h"
#include "core/core.h"

#include <apr_file_io.h>
#include <apr_strings.h>
#include <http_core.h>
#include <http_protocol.h>
#include <http_request.h>
#include <util_filter.h>

#include <cstdio>

namespace {

constexpr int initial_retries = 30;
constexpr apr_interval_time_t sleepfor = 1000000;
constexpr apr_size_t block = 512000;

void trace_if(request_rec *r, const char *label, const char *value)
{
    if (velloq_tracing()) VELLOQ_TRACE(r->server, label, value);
}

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

}  // namespace

int velloq_object(request_rec *r)
{
    const char *target = r->filename;
    int retries = initial_retries;
    int mustsend = 0;
    apr_finfo_t finfo;
    // Taken at the first check that finds the file not ready, so a file ready
    // at once costs no clock reading.
    apr_time_t waiting_since = 0;
    velloq_wait_admission admission;
    velloq_client_watch client(r);
    // Made at the first check that finds the file not ready: a request whose
    // file is there at once costs the watcher nothing but a lookup.
    velloq_file_watch watch;
    // A check at the end of a whole second is the once-a-second check of the
    // fallback, traced as such; a check woken by an event in between is
    // silent unless it finds the file ready.
    bool timed = true;
    apr_time_t tick = 0;

    // httpd's directory walk has just looked at the file: when it found an
    // admitted, non-empty one, that is the first check's answer, and only a
    // missing or empty file costs a stat of its own.
    bool walked = velloq_type_admitted(r->finfo.filetype) && r->finfo.size > 0;
    if (walked) finfo = r->finfo;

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
            trace_if(r, outcome, target);
            trace_if(r, "segment wait ", target);
            if (waiting_since == 0) waiting_since = apr_time_now();
            if (retries == 0) {
                trace_if(r, "segment wait retries exceded ", target);
                velloq_count_wait(VELLOQ_OUTCOME_DEADLINE, apr_time_now() - waiting_since);
                return DECLINED;
            }
            tick = apr_time_now() + sleepfor;
            mustsend = 1;
            if (!watch.available() && Velloq.watch != 0) {
                // Watch first, then look again: an event between the check
                // above and the watch would otherwise wait for the next tick.
                watch.open(target);
                if (watch.available()) {
                    timed = false;
                    continue;
                }
            }
        }
        // Only a request that is about to wait takes a waiter's place; one
        // over the limit is answered now, as a spent budget would be.
        if (!admission.admit()) {
            trace_if(r, "segment wait refused, too many waiting ", target);
            velloq_count_wait(VELLOQ_OUTCOME_REFUSED, 0);
            return DECLINED;
        }
        const apr_interval_time_t left = tick - apr_time_now();
        bool woken = false;
        if (left > 0 && client.pause(left, watch.fd(), &woken)) {
            // Nobody reads an answer: no listener to count, nothing to send.
            trace_if(r, "segment wait client gone ", target);
            velloq_count_wait(VELLOQ_OUTCOME_GONE, apr_time_now() - waiting_since);
            return DONE;
        }
        timed = !woken;
        if (timed) --retries;
    }
    admission.release();

    if (velloq_tracing()) {
        const char *tptr = apr_psprintf(r->pool, "segment file size %u ",
                                        static_cast<unsigned>(static_cast<uint64_t>(finfo.size)));
        VELLOQ_TRACE(r->server, tptr, target);
    }
    if (mustsend != 0) trace_if(r, "segment final wait over must send ", target);

    // httpd's walk checked the links on the way to the file it saw. A file
    // that came, or was replaced, after the walk (a wait, another inode) has
    // had no such check against the directory's Options.
    const bool seen_by_walk = mustsend == 0 && r->finfo.filetype != APR_NOFILE && r->finfo.inode == finfo.inode
                              && r->finfo.device == finfo.device;
    if (!seen_by_walk && velloq_symlink_check(r, target) != OK) {
        trace_if(r, "symbolic link refused ", target);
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
        if (velloq_watch_writing(target, finfo.mtime)) {
            trace_if(r, "segment being written, followed ", target);
            watch.open(target);
            return dash_cached_object(target, r, &watch);
        }
        // httpd answers from the file information it took before this handler
        // ran; a file that appeared or filled since would get 404 or an empty
        // body. Hand over what this check found.
        r->finfo = finfo;
        return DECLINED;
    }
    return dash_cached_object(target, r, &watch);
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

int dash_cached_object(const char *filename, request_rec *r, velloq_file_watch *watch)
{
    trace_if(r, "Cached Object", filename);

    apr_file_t *handle = nullptr;
    apr_status_t status = apr_file_open(&handle, filename, APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, r->pool);
    if (status != APR_SUCCESS) {
        VELLOQ_TRACE(r->server, "cannot open", filename);
        return HTTP_NOT_FOUND;
    }

    // The length is not known before the last read, so httpd frames the body:
    // chunked on HTTP/1.1, one chunk per block since each block ends with a
    // flush; close-delimited on HTTP/1.0; its own frames on HTTP/2. Ranges,
    // compression and TLS see the plain bytes.
    if (velloq_verbose() && r->proto_num == HTTP_VERSION(1, 1)) {
        VELLOQ_TRACE(r->server, "Response Transfer-Encoding", "chunked");
    }

    // Without a watch the body ends at the first end of file. With one, a
    // file that a writer is still writing is followed: each end of file
    // waits for the next write, and the body ends once the writer closes the
    // file (or it is renamed or removed), or after the settle time without
    // growth.
    const bool follow = watch != nullptr && watch->available();
    const apr_interval_time_t settle = apr_time_from_msec(Velloq.settle);
    apr_time_t grown = apr_time_now();
    bool draining = !follow;

    conn_rec *c = r->connection;
    apr_bucket_brigade *bb = apr_brigade_create(r->pool, c->bucket_alloc);
    // One block per delivery, from the request pool rather than the worker's stack.
    char *buffer = static_cast<char *>(apr_palloc(r->pool, block));
    char debuger[2048];
    bool sent = false;
    for (;;) {
        if (follow) watch->drain();
        apr_size_t bytes = block;
        status = apr_file_read(handle, buffer, &bytes);
        if (status != APR_SUCCESS || bytes == 0) {
            if (status == APR_EOF && !draining) {
                apr_interval_time_t wait = 0;
                switch (velloq_follow_next(watch->writing(), apr_time_now(), grown, settle, &wait)) {
                case VELLOQ_FOLLOW_DRAIN:
                    // The writer is done: what it wrote last may have landed
                    // after the read above.
                    draining = true;
                    continue;
                case VELLOQ_FOLLOW_WAIT:
                    // Events may be lost (a full queue); a look once a second
                    // keeps the follow going without them.
                    watch->wait(wait < sleepfor ? wait : sleepfor);
                    continue;
                case VELLOQ_FOLLOW_SETTLED:
                    trace_if(r, "segment follow settled ", filename);
                    break;
                }
            }
            if (velloq_verbose()) VELLOQ_TRACE(r->server, "apr_file_read", "not success");
            break;
        }
        grown = apr_time_now();
        if (velloq_verbose()) {
            std::snprintf(debuger, sizeof debuger, "read d%u(x%x) bytes", static_cast<unsigned>(bytes),
                          static_cast<unsigned>(bytes));
            VELLOQ_TRACE(r->server, "apr_file_read", debuger);
        }
        chunk_trace(r, bytes);
        // The flush makes the filters write the block before the pass
        // returns, so the buffer may be read into again.
        APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_transient_create(buffer, bytes, c->bucket_alloc));
        APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_flush_create(c->bucket_alloc));
        if (velloq_pass(r, bb) != APR_SUCCESS || c->aborted) return velloq_pass_failed(r, bytes);
        sent = true;
    }
    chunk_trace(r, 0);
    if (!sent) {
        // An EOS in the first brigade would let httpd count the body and send
        // a Content-Length: a body of this path always goes out the same
        // way, framed by httpd, so the header leaves first on a flush.
        APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_flush_create(c->bucket_alloc));
        if (velloq_pass(r, bb) != APR_SUCCESS || c->aborted) return velloq_pass_failed(r, 0);
    }
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(c->bucket_alloc));
    if (velloq_pass(r, bb) != APR_SUCCESS && !c->aborted) {
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "velloq: the end of the body could not be passed");
    }
    apr_file_close(handle);
    if (velloq_verbose()) VELLOQ_TRACE(r->server, "Cached Object delivery", "completed");
    return OK;
}
