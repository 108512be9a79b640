// The segment wait and the module's own delivery of a file that became ready
// while its request waited.
#include "module.h"
#include "core/core.h"

#include <apr_file_io.h>
#include <apr_strings.h>
#include <http_protocol.h>

#include <cstdio>

namespace {

constexpr int initial_retries = 30;
constexpr apr_interval_time_t sleepfor = 1000000;
constexpr apr_size_t block = 512000;

void trace_if(request_rec *r, const char *label, const char *value)
{
    if (velloq_tracing()) VELLOQ_TRACE(r->server, label, value);
}

void dash_proxy_chunk(request_rec *r, apr_size_t bytes)
{
    char buffer[16];
    size_t length = velloq_chunk_line(buffer, bytes);
    if (velloq_verbose()) {
        // The trace shows the digits alone, without the line end.
        char digits[16];
        std::snprintf(digits, sizeof digits, "%x", static_cast<unsigned>(bytes));
        VELLOQ_TRACE(r->server, "Response Chunk Size", digits);
    }
    ap_rwrite(buffer, static_cast<int>(length), r);
}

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

    // httpd's directory walk has just looked at the file: when it found an
    // admitted, non-empty one, that is the first check's answer, and only a
    // missing or empty file costs a stat of its own.
    bool walked = velloq_type_admitted(r->finfo.filetype) && r->finfo.size > 0;
    if (walked) finfo = r->finfo;

    for (;;) {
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

        trace_if(r, outcome, target);
        trace_if(r, "segment wait ", target);
        if (waiting_since == 0) waiting_since = apr_time_now();
        if (retries == 0) {
            trace_if(r, "segment wait retries exceded ", target);
            velloq_count_wait(VELLOQ_OUTCOME_DEADLINE, apr_time_now() - waiting_since);
            return DECLINED;
        }
        // Only a request that is about to wait takes a waiter's place; one
        // over the limit is answered now, as a spent budget would be.
        if (!admission.admit()) {
            trace_if(r, "segment wait refused, too many waiting ", target);
            return DECLINED;
        }
        if (client.pause(sleepfor)) {
            // Nobody reads an answer: no listener to count, nothing to send.
            trace_if(r, "segment wait client gone ", target);
            return DONE;
        }
        --retries;
    }
    admission.release();

    if (velloq_tracing()) {
        const char *tptr = apr_psprintf(r->pool, "segment file size %u ",
                                        static_cast<unsigned>(static_cast<uint64_t>(finfo.size)));
        VELLOQ_TRACE(r->server, tptr, target);
    }
    if (retries != initial_retries) {
        trace_if(r, "segment final wait over must send ", target);
        mustsend = 1;
    }

    if (mustsend == 0) {
        velloq_register_listener(r, VELLOQ_OUTCOME_READY, 0);
    } else {
        velloq_register_listener(r, VELLOQ_OUTCOME_WAITED, apr_time_now() - waiting_since);
    }

    if (mustsend == 0) {
        // httpd answers from the file information it took before this handler
        // ran; a file that appeared or filled since would get 404 or an empty
        // body. Hand over what this check found.
        r->finfo = finfo;
        return DECLINED;
    }
    return dash_cached_object(target, r);
}

int dash_cached_object(const char *filename, request_rec *r)
{
    trace_if(r, "Cached Object", filename);

    apr_file_t *handle = nullptr;
    apr_status_t status = apr_file_open(&handle, filename, APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, r->pool);
    if (status != APR_SUCCESS) {
        VELLOQ_TRACE(r->server, "cannot open", filename);
        return HTTP_NOT_FOUND;
    }

    // The module frames the body itself only where chunked coding is the
    // connection's own framing, HTTP/1.1. An HTTP/1.0 client knows no chunks
    // and HTTP/2 frames bodies its own way: there httpd gets the plain bytes.
    const bool framed = r->proto_num == HTTP_VERSION(1, 1);
    if (framed) {
        if (velloq_verbose()) VELLOQ_TRACE(r->server, "Response Transfer-Encoding", "chunked");
        apr_table_setn(r->headers_out, "Transfer-Encoding", "chunked");
    }

    // One block per delivery, from the request pool rather than the worker's stack.
    char *buffer = static_cast<char *>(apr_palloc(r->pool, block));
    char debuger[2048];
    for (;;) {
        apr_size_t bytes = block;
        status = apr_file_read(handle, buffer, &bytes);
        if (status != APR_SUCCESS || bytes == 0) {
            if (velloq_verbose()) VELLOQ_TRACE(r->server, "apr_file_read", "not success");
            break;
        }
        if (velloq_verbose()) {
            std::snprintf(debuger, sizeof debuger, "read d%u(x%x) bytes", static_cast<unsigned>(bytes),
                          static_cast<unsigned>(bytes));
            VELLOQ_TRACE(r->server, "apr_file_read", debuger);
        }
        if (framed) dash_proxy_chunk(r, bytes);
        if (ap_rwrite(buffer, static_cast<int>(bytes), r) != static_cast<int>(bytes)) {
            std::snprintf(debuger, sizeof debuger, "failure not %u bytes", static_cast<unsigned>(bytes));
            VELLOQ_TRACE(r->server, "ap_rwrite", debuger);
            return HTTP_INTERNAL_SERVER_ERROR;
        }
        if (framed) ap_rwrite("\r\n", 2, r);
    }
    if (framed) dash_proxy_chunk(r, 0);
    apr_file_close(handle);
    if (velloq_verbose()) VELLOQ_TRACE(r->server, "Cached Object delivery", "completed");
    return OK;
}
