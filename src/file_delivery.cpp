// The module's own delivery of a file; see file_delivery.h.
#include "file_delivery.h"

#include "delivery.h"
#include "delivery_blocks.h"
#include "trace.h"
#include "watched_directories.h"
#include "core/paths.h"

#include <apr_strings.h>
#include <http_core.h>
#include <http_protocol.h>
#include <http_request.h>
#include <util_filter.h>

#include <cstdio>

namespace {

constexpr apr_size_t block = VELLOQ_DELIVERY_BLOCK;

// The size of each block as httpd's chunk filter frames it on HTTP/1.1, and 0
// for the end of the body: the digits alone, as a chunk line shows them.
void chunk_trace(request_rec *r, apr_size_t bytes)
{
    if (!velloq_verbose()) return;
    char digits[16];
    std::snprintf(digits, sizeof digits, "%x", static_cast<unsigned>(bytes));
    VELLOQ_TRACE(r->server, "Response Chunk Size", digits);
}

}  // namespace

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

namespace {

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
    // Whether a writer is at it is asked before the open file is looked at:
    // a writer that ends in between has its last write in what the look
    // finds, and validators taken from that describe the file then sent.
    // The other way round they could describe it as it was before that
    // write, and the body could never end as the file they name.
    const bool watched = watch_ != nullptr && watch_->available();
    const bool written = watched && watch_->writing();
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
    if (watched) {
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
    if (follow_ == follow_by::events && opened_.valid != 0 && !written) {
        r_->finfo = opened_;
        ap_update_mtime(r_, opened_.mtime);
        ap_set_last_modified(r_);
        ap_set_etag(r_);
        validated_ = true;
        // Its end is told by the validators, not by a writer's close: a
        // write since they were taken changes them, and then the body,
        // whatever follows, cannot end as the file they describe. It is read to its
        // end once and checked there, with no writer to wait for and no
        // digest of its bytes to keep.
        draining_ = true;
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
    velloq_delivery_block kept(r_->pool);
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
    velloq_delivery_block kept(r_->pool);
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
        // The bytes of a followed file are checked against the file at its
        // end; the block is still in the buffer, so the digest is taken
        // once it is on its way.
        if (follow_ != follow_by::nothing && !validated_) velloq_digest_add(&digest_, buffer, bytes);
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
