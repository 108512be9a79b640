// The access-token check in front of playlists, in its two forms: the shared
// secret at the start of a header, and signed tokens in a query field or a
// cookie, checked with keys read from files while the configuration is read.
#include "protection.h"

#include "status.h"
#include "trace.h"
#include "core/token.h"

#include <apr_file_io.h>
#include <apr_strings.h>
#include <http_core.h>

#include <cstring>
#include <strings.h>

namespace {

// What the traces show in place of a credential: nothing of its characters.
constexpr const char *masked = "(masked)";

const char *fetch_credential(void *context, const char **source)
{
    request_rec *r = static_cast<request_rec *>(context);
    return dash_cookie_value(r, Velloq.cookie, source);
}

// Which requests the configured check applies to.
velloq_protection_scope scope_of(const char *filetype)
{
    return {filetype, Velloq.protected_, Velloq.hlsprotected};
}

velloq_protection secret_decision(request_rec *r, const char *filetype)
{
    velloq_protection_input in{};
    static_cast<velloq_protection_scope &>(in) = scope_of(filetype);
    in.cookie = Velloq.cookie;
    in.secret = Velloq.secret;
    in.credential = fetch_credential;
    in.context = r;
    return velloq_protection_decide(in);
}

velloq_protection signed_decision(request_rec *r, const char *filetype)
{
    velloq_signed_input in{};
    static_cast<velloq_protection_scope &>(in) = scope_of(filetype);
    in.name = Velloq.cookie;
    in.keys = &Velloq.keys;
    in.args = r->args;
    in.cookieheader = apr_table_get(r->headers_in, "cookie");
    in.path = r->uri;
    // An address-bound token is checked against the connection's client as
    // httpd sees it (mod_remoteip rewrites it for trusted proxies only), never
    // against X-Forwarded-For, which the holder of a token could set to the
    // very address the token shows.
    in.client = r->useragent_ip;
    in.now = apr_time_sec(r->request_time);
    velloq_protection decision = velloq_signed_decide(in);
    if (decision.source != nullptr && velloq_tracing())
        VELLOQ_TRACE(r->server, std::strcmp(decision.source, "query") == 0 ? "signed token in query" : "signed token in cookie",
                     masked);
    return decision;
}

// Keys pile up over the readings of the configuration only where the module
// stays loaded between them; each reading starts with none.
int token_pre_config(apr_pool_t *, apr_pool_t *, apr_pool_t *)
{
    Velloq.keys.count = 0;
    return OK;
}

int token_check_config(apr_pool_t *, apr_pool_t *, apr_pool_t *, server_rec *s)
{
    if (Velloq.token == VELLOQ_TOKEN_SIGNED && Velloq.keys.count == 0) {
        ap_log_error(APLOG_MARK, APLOG_STARTUP | APLOG_EMERG, 0, s,
                     "velloq: velloqToken signed needs a key: add velloqTokenKey ID FILE");
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    return OK;
}

apr_status_t free_key(void *key)
{
    velloq_hmac_key_free(static_cast<velloq_hmac_key *>(key));
    return APR_SUCCESS;
}

// Reads a key file into buffer (room for capacity bytes); the bytes read, or
// -1 when the file cannot be read or holds more than capacity.
long read_key_file(const char *path, char *buffer, size_t capacity, apr_pool_t *pool, apr_status_t *status)
{
    apr_file_t *file = nullptr;
    *status = apr_file_open(&file, path, APR_FOPEN_READ | APR_FOPEN_BINARY, APR_OS_DEFAULT, pool);
    if (*status != APR_SUCCESS) return -1;
    apr_size_t got = 0;
    *status = apr_file_read_full(file, buffer, capacity, &got);
    char more;
    apr_size_t extra = 1;
    bool over = *status == APR_SUCCESS && apr_file_read(file, &more, &extra) == APR_SUCCESS && extra == 1;
    apr_file_close(file);
    if (*status == APR_EOF) *status = APR_SUCCESS;
    if (*status != APR_SUCCESS) return -1;
    if (over) return -1;
    return static_cast<long>(got);
}

}  // namespace

const char *dash_cookie_value(request_rec *r, const char * /*cookie*/, const char **source)
{
    if (const char *value = apr_table_get(r->headers_in, "cookie")) {
        if (velloq_tracing()) VELLOQ_TRACE(r->server, "dash using cookie", masked);
        *source = "cookie";
        return value;
    }
    if (const char *value = apr_table_get(r->headers_in, "authorization")) {
        if (velloq_tracing()) VELLOQ_TRACE(r->server, "dash using authorization", masked);
        *source = "authorization";
        return value;
    }
    *source = nullptr;
    return nullptr;
}

int dash_protection_check(request_rec *r, const char *filetype)
{
    // With neither kind of file protected, both forms of the check let every
    // request pass at their first rung; only a trace needs the rung's label.
    if (Velloq.protected_ == 0 && Velloq.hlsprotected == 0 && !velloq_tracing()) return 0;
    if (velloq_tracing()) VELLOQ_TRACE(r->server, "dash protection check entry", r->method);
    velloq_protection decision =
        Velloq.token == VELLOQ_TOKEN_SIGNED ? signed_decision(r, filetype) : secret_decision(r, filetype);
    if (velloq_tracing()) VELLOQ_TRACE(r->server, decision.label, r->method);
    if (decision.status != 0) velloq_count_token_refusal(decision.status);
    return decision.status;
}

bool velloq_segments_checked()
{
    return Velloq.token == VELLOQ_TOKEN_SIGNED && Velloq.tokensegments != 0;
}

const char *velloq_set_token(cmd_parms *, void *, const char *arg)
{
    if (strcasecmp(arg, "secret") == 0)
        Velloq.token = VELLOQ_TOKEN_SECRET;
    else if (strcasecmp(arg, "signed") == 0)
        Velloq.token = VELLOQ_TOKEN_SIGNED;
    else
        return "velloqToken takes secret (the shared secret) or signed (signed tokens)";
    return nullptr;
}

const char *velloq_set_tokensegments(cmd_parms *, void *, const char *arg)
{
    if (strcasecmp(arg, "on") == 0)
        Velloq.tokensegments = 1;
    else if (strcasecmp(arg, "off") == 0)
        Velloq.tokensegments = 0;
    else
        return "velloqTokenSegments takes On or Off";
    return nullptr;
}

// Runs in the parent, before it gives up root, at every reading of the
// configuration: the key file may be readable by root alone. Nothing of the
// key reaches a message; the buffer is wiped once the key's states are made.
const char *velloq_set_tokenkey(cmd_parms *cmd, void *, const char *id, const char *file)
{
    velloq_token_keys &keys = Velloq.keys;
    if (!velloq_key_id_valid(id, std::strlen(id)))
        return apr_psprintf(cmd->pool, "velloqTokenKey: \"%s\" is no key id: 1 to %d of A-Z a-z 0-9 - _", id,
                            static_cast<int>(VELLOQ_KEY_ID_MAX));
    if (keys.count >= VELLOQ_TOKEN_KEYS)
        return "velloqTokenKey may be given twice at most: the current key, then the previous one";
    for (int32_t i = 0; i < keys.count; ++i)
        if (std::strcmp(keys.keys[i].id, id) == 0)
            return apr_psprintf(cmd->pool, "velloqTokenKey: key id \"%s\" is given twice", id);

    const char *path = ap_server_root_relative(cmd->temp_pool, file);
    if (path == nullptr) return apr_psprintf(cmd->pool, "velloqTokenKey: bad key file name \"%s\"", file);
    // Room for the longest key and the blanks and line ends after it.
    constexpr size_t capacity = VELLOQ_TOKEN_KEY_MAX + 64;
    char *buffer = static_cast<char *>(apr_palloc(cmd->temp_pool, capacity));
    apr_status_t status = APR_SUCCESS;
    long got = read_key_file(path, buffer, capacity, cmd->temp_pool, &status);
    if (got < 0) {
        if (status != APR_SUCCESS) {
            char why[120];
            return apr_psprintf(cmd->pool, "velloqTokenKey: cannot read the key file %s: %s", path,
                                apr_strerror(status, why, sizeof why));
        }
        return apr_psprintf(cmd->pool, "velloqTokenKey: the key file %s holds more than a key of %d bytes", path,
                            static_cast<int>(VELLOQ_TOKEN_KEY_MAX));
    }
    size_t length = velloq_key_text_length(buffer, static_cast<size_t>(got));
    velloq_hmac_key *key = nullptr;
    const char *refusal = nullptr;
    if (length < VELLOQ_TOKEN_KEY_MIN)
        refusal = apr_psprintf(cmd->pool, "velloqTokenKey: the key in %s is shorter than %d bytes", path,
                               static_cast<int>(VELLOQ_TOKEN_KEY_MIN));
    else if (length > VELLOQ_TOKEN_KEY_MAX)
        refusal = apr_psprintf(cmd->pool, "velloqTokenKey: the key in %s is longer than %d bytes", path,
                               static_cast<int>(VELLOQ_TOKEN_KEY_MAX));
    else if ((key = velloq_hmac_key_new(reinterpret_cast<const unsigned char *>(buffer), length)) == nullptr)
        refusal = "velloqTokenKey: the HMAC-SHA256 digest could not be set up";
    velloq_wipe(buffer, capacity);
    if (refusal != nullptr) return refusal;

    apr_pool_cleanup_register(cmd->pool, key, free_key, apr_pool_cleanup_null);
    velloq_token_key &slot = keys.keys[keys.count++];
    std::memcpy(slot.id, id, std::strlen(id) + 1);
    slot.key = key;
    return nullptr;
}

void velloq_protection_hooks()
{
    ap_hook_pre_config(token_pre_config, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_check_config(token_check_config, nullptr, nullptr, APR_HOOK_MIDDLE);
}
