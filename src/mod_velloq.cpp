// mod_velloq: the module record, its directives and the request dispatcher.
#include "delivery.h"
#include "held_playlists.h"
#include "known_writers.h"
#include "listener_table.h"
#include "protection.h"
#include "reports.h"
#include "sessions.h"
#include "status.h"
#include "trace.h"
#include "waiters.h"
#include "watcher.h"
#include "core/arguments.h"
#include "core/filetype.h"
#include "core/token.h"
#include "core/waiters.h"

#include <apr_strings.h>
#include <http_core.h>
#include <http_protocol.h>
#include <http_request.h>

#include <exception>

static_assert(HTTP_UNAUTHORIZED == HTTP_UNAUTHORIZED_VALUE, "status numbers");
static_assert(HTTP_FORBIDDEN == HTTP_FORBIDDEN_VALUE, "status numbers");
static_assert(HTTP_INTERNAL_SERVER_ERROR == HTTP_INTERNAL_SERVER_ERROR_VALUE, "status numbers");

// Initialised statically at every load of the module: httpd unloads and
// reloads it for each reading of the configuration, so a restart starts here.
velloq_configuration Velloq = {
    {
        "localhost",             // host
        "webmaster@localhost",   // email
        "earth",                 // location
        "localhost",             // server
        "2.0.1a",                // version
        "VELLOQ",                // agent
    },
    "velloq",                // memory
    "harnook",               // cookie
    "none",                  // secret
    60,                      // ttl
    0,                       // enabled
    0,                       // debug
    -1,                      // handle
    0,                       // protected
    0,                       // hlsprotected
    0,                       // started
    nullptr,                 // shared
    {0, {}},                 // segments
    {0, {}},                 // protected_types
    0,                       // connectionaddress
    1,                       // watch
    5000,                    // settle
    1,                       // suspend
    VELLOQ_SLOTS,            // maxlisteners
    nullptr,                 // sessionlog
    30,                      // wait_timeout
    VELLOQ_TOKEN_SECRET,     // token
    0,                       // tokensegments
    {0, {}},                 // keys
};

namespace {

// Directive setters. They write the one global record, so the last
// occurrence of a directive wins in every server section.
//
// Every directive whose argument goes into a field as it is read has the
// one setter below, bound to its field and its reading: a flag word
// (velloq_flag_word), a number as atoi reads it (velloq_number), or the text
// itself, whose pointer is kept: httpd holds arguments in the configuration
// pool.
using take1_setter = const char *(*)(cmd_parms *, void *, const char *);

template <typename Record, typename T, T Record::*field, T (*read)(const char *)>
const char *set_field(cmd_parms *, void *, const char *arg)
{
    Velloq.*field = read(arg);
    return nullptr;
}

const char *as_text(const char *arg)
{
    return arg;
}

template <int32_t velloq_configuration::*field>
constexpr take1_setter flag_setter = set_field<velloq_configuration, int32_t, field, velloq_flag_word>;
template <int32_t velloq_configuration::*field>
constexpr take1_setter number_setter = set_field<velloq_configuration, int32_t, field, velloq_number>;
template <const char *velloq_configuration::*field>
constexpr take1_setter text_setter = set_field<velloq_configuration, const char *, field, as_text>;
template <const char *velloq_server_identity::*field>
constexpr take1_setter identity_setter = set_field<velloq_server_identity, const char *, field, as_text>;

constexpr take1_setter velloq_set_enabled = flag_setter<&velloq_configuration::enabled>;
constexpr take1_setter velloq_set_protected = flag_setter<&velloq_configuration::protected_>;
constexpr take1_setter velloq_set_hlsprotected = flag_setter<&velloq_configuration::hlsprotected>;
constexpr take1_setter velloq_set_connectionaddress = flag_setter<&velloq_configuration::connectionaddress>;
constexpr take1_setter velloq_set_watch = flag_setter<&velloq_configuration::watch>;
constexpr take1_setter velloq_set_suspend = flag_setter<&velloq_configuration::suspend>;
constexpr take1_setter velloq_set_debug = number_setter<&velloq_configuration::debug>;
constexpr take1_setter velloq_set_ttl = number_setter<&velloq_configuration::ttl>;
constexpr take1_setter velloq_set_host = identity_setter<&velloq_server_identity::host>;
constexpr take1_setter velloq_set_email = identity_setter<&velloq_server_identity::email>;
constexpr take1_setter velloq_set_location = identity_setter<&velloq_server_identity::location>;
constexpr take1_setter velloq_set_server = identity_setter<&velloq_server_identity::server>;
constexpr take1_setter velloq_set_cookie = text_setter<&velloq_configuration::cookie>;
constexpr take1_setter velloq_set_secret = text_setter<&velloq_configuration::secret>;
constexpr take1_setter velloq_set_sessionlog = text_setter<&velloq_configuration::sessionlog>;

// One word of a type-list directive. httpd calls the setter once per word,
// so a refusal names the very word; every occurrence adds to the list.
const char *add_type(cmd_parms *cmd, velloq_type_list &own, const velloq_type_list &other,
                     const char *other_name, const char *word)
{
    const char *name = cmd->cmd->name;
    switch (velloq_type_add(own, other, word)) {
    case VELLOQ_TYPE_ADDED:
    case VELLOQ_TYPE_ALREADY_LISTED:
        return nullptr;
    case VELLOQ_TYPE_EMPTY:
        return apr_psprintf(cmd->pool, "%s: \"%s\" names no file type", name, word);
    case VELLOQ_TYPE_NOT_A_TYPE:
        return apr_psprintf(cmd->pool, "%s: \"%s\" is no file type: it holds a \"/\", a blank or a control character",
                            name, word);
    case VELLOQ_TYPE_BUILTIN:
        return apr_psprintf(cmd->pool,
                            "%s: \"%s\" is a file type the module already serves by itself "
                            "(ts m4s m3u8 mpd stats infos probe json)",
                            name, word);
    case VELLOQ_TYPE_IN_OTHER_LIST:
        return apr_psprintf(cmd->pool, "%s: \"%s\" is already listed by %s; a file type belongs to one list only",
                            name, word, other_name);
    case VELLOQ_TYPE_LIST_FULL:
        return apr_psprintf(cmd->pool, "%s: \"%s\" is one file type too many; the list holds %d", name, word,
                            VELLOQ_EXTRA_TYPES);
    }
    return apr_psprintf(cmd->pool, "%s: \"%s\" refused", name, word);
}
const char *velloq_set_segment_types(cmd_parms *cmd, void *, const char *arg)
{
    return add_type(cmd, Velloq.segments, Velloq.protected_types, "velloqProtectedTypes", arg);
}
const char *velloq_set_protected_types(cmd_parms *cmd, void *, const char *arg)
{
    return add_type(cmd, Velloq.protected_types, Velloq.segments, "velloqSegmentTypes", arg);
}
const char *velloq_set_maxlisteners(cmd_parms *, void *, const char *arg)
{
    const int32_t value = velloq_number(arg);
    if (value < 1 || value > VELLOQ_SLOTS_MAX) {
        return "velloqMaxListeners takes a number of listener slots from 1 to 65536";
    }
    Velloq.maxlisteners = value;
    return nullptr;
}
// The wait's checks come once a second, the first at once: N seconds are N
// checks after the first. A wait longer than a day is no live stream's.
const char *velloq_set_wait_timeout(cmd_parms *, void *, const char *arg)
{
    int32_t value = -1;
    if (!velloq_parse_waiters(arg, &value) || value < 0 || value > 86400)
        return "velloqWaitTimeout takes a number of seconds from 0 to 86400";
    Velloq.wait_timeout = value;
    return nullptr;
}
const char *velloq_set_settle(cmd_parms *, void *, const char *arg)
{
    const int32_t value = velloq_number(arg);
    if (value < 1) return "velloqSettle takes a number of milliseconds from 1 up";
    Velloq.settle = value;
    return nullptr;
}

#define VELLOQ_DIRECTIVE(name, setter, help) \
    AP_INIT_TAKE1(name, reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(setter)), nullptr, RSRC_CONF, help)

#define VELLOQ_LIST_DIRECTIVE(name, setter, help) \
    AP_INIT_ITERATE(name, reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(setter)), nullptr, RSRC_CONF, help)

const command_rec velloq_directives[] = {
    VELLOQ_DIRECTIVE("velloqEnabled", velloq_set_enabled, "Enable or disable Velloq Module"),
    VELLOQ_DIRECTIVE("velloqDebug", velloq_set_debug, "The Server is in Debug mode "),
    VELLOQ_DIRECTIVE("velloqProtected", velloq_set_protected, "The Server Requires Access Token Cookie for DASH"),
    VELLOQ_DIRECTIVE("velloqHlsProtected", velloq_set_hlsprotected, "The Server Requires Access Token Cookie for HLS"),
    VELLOQ_DIRECTIVE("velloqTtl", velloq_set_ttl, "The Server TTL for Information Discarding. "),
    VELLOQ_DIRECTIVE("velloqHost", velloq_set_host, "The Server Hostname "),
    VELLOQ_DIRECTIVE("velloqEmail", velloq_set_email, "The Server Email "),
    VELLOQ_DIRECTIVE("velloqLocation", velloq_set_location, "The Server Location "),
    VELLOQ_DIRECTIVE("velloqServer", velloq_set_server, "The Origen Server Retry Sleep "),
    VELLOQ_DIRECTIVE("velloqCookie", velloq_set_cookie, "The Server Access Token Cookie Name "),
    VELLOQ_DIRECTIVE("velloqSecret", velloq_set_secret, "The Server Access Token Cookie Secret "),
    VELLOQ_LIST_DIRECTIVE("velloqSegmentTypes", velloq_set_segment_types,
                          "File types served as segments: waited for, counted, never token-checked"),
    VELLOQ_LIST_DIRECTIVE("velloqProtectedTypes", velloq_set_protected_types,
                          "File types served as playlists: token-checked, waited for, counted"),
    VELLOQ_DIRECTIVE("velloqMaxWaiters", velloq_set_maxwaiters,
                     "Requests that may wait for a file at once in the server: auto, off or a number"),
    VELLOQ_DIRECTIVE("velloqConnectionAddress", velloq_set_connectionaddress,
                     "On: the listener is the connection's address (as mod_remoteip leaves it), not X-Forwarded-For"),
    VELLOQ_DIRECTIVE("velloqWatch", velloq_set_watch,
                     "On: waits wake on file notification and files being written are followed; Off: checks once a second"),
    VELLOQ_DIRECTIVE("velloqSuspend", velloq_set_suspend,
                     "On: under the event MPM a request waiting for its file over HTTP/1.x holds no thread; Off: every wait holds its thread"),
    VELLOQ_DIRECTIVE("velloqWaitTimeout", velloq_set_wait_timeout,
                     "Seconds a request may wait for its file before httpd answers it (0: no wait)"),
    VELLOQ_DIRECTIVE("velloqSettle", velloq_set_settle,
                     "Milliseconds, from 1 up, that a file still open for writing may stay the same size before its body is ended"),
    VELLOQ_DIRECTIVE("velloqMaxListeners", velloq_set_maxlisteners,
                     "Listener slots of the shared table, from 1 to 65536 (default 512); takes effect at a start or restart"),
    VELLOQ_DIRECTIVE("velloqSessionLog", velloq_set_sessionlog,
                     "Where ended listening sessions are written, one JSON line each: a file, or \"|program\" as a piped log"),
    VELLOQ_DIRECTIVE("velloqToken", velloq_set_token,
                     "The access token's form: secret (cookie name = secret, the default) or signed (signed tokens)"),
    AP_INIT_TAKE2("velloqTokenKey", reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(velloq_set_tokenkey)),
                  nullptr, RSRC_CONF,
                  "A key of the signed tokens: its id and the file it is read from; the first given is the current key"),
    VELLOQ_DIRECTIVE("velloqTokenSegments", velloq_set_tokensegments,
                     "On: under velloqToken signed, segments need a token too; Off (default): segments are never checked"),
    {nullptr, {nullptr}, nullptr, 0, RAW_ARGS, nullptr},
};

bool is(const char *text, const char *word)
{
    return strcasecmp(text, word) == 0;
}

// The method as clients nearly always send it, compared without a call;
// every other spelling goes through the comparisons that ignore case.
bool exactly_get(const char *method)
{
    return method[0] == 'G' && method[1] == 'E' && method[2] == 'T' && method[3] == '\0';
}

int dispatch(request_rec *r)
{
    // A wait without a thread that ended declined runs the handlers again,
    // so that httpd answers as it would have when this handler declined.
    if (apr_table_get(r->notes, "velloq-declined") != nullptr) return DECLINED;
    if (Velloq.enabled == 0) {
        velloq_trace_if(r, "velloq declined", "not enabled");
        return DECLINED;
    }
    if (r->handler == nullptr || strcmp(r->handler, "velloq-handler") != 0) {
        velloq_trace_if(r, "velloq declined incorrect handler", r->handler);
        return DECLINED;
    }
    // The method's text decides, in any letter case; its number is no
    // stand-in for it (HEAD shares GET's, and "get" has none).
    if (!exactly_get(r->method)) {
        if (is(r->method, "HEAD")) {
            velloq_trace_if(r, "velloq declined HEAD method", r->handler);
            return DECLINED;
        }
        if (is(r->method, "OPTIONS")) {
            velloq_trace_if(r, "velloq declined OPTIONS method", r->handler);
            return DECLINED;
        }
        if (!is(r->method, "GET")) {
            velloq_trace_if(r, "incorrect method", r->method);
            // The 405 response names what is allowed.
            ap_allow_standard_methods(r, MERGE_ALLOW, M_GET, M_OPTIONS, -1);
            return HTTP_METHOD_NOT_ALLOWED;
        }
    }
    // Every request routed here by handler name should have been mapped to a
    // file; one that was not (a handler set for a location outside the file
    // system) is nothing this module can serve.
    if (r->filename == nullptr) {
        velloq_trace_if(r, "velloq declined", "no file name");
        return DECLINED;
    }

    velloq_trace_if(r, "velloq filename", r->filename);
    const char *filetype = velloq_filetype_of(r->filename);
    velloq_trace_if(r, "velloq filetype", filetype);

    const velloq_builtin_type builtin = velloq_builtin_of(filetype);
    if (builtin == VELLOQ_BUILTIN_SEGMENT || velloq_type_listed(Velloq.segments, filetype)) {
        if (velloq_segments_checked()) {
            int status = dash_protection_check(r, filetype);
            if (status != 0) {
                velloq_trace_if(r, "authorization failure", r->method);
                return status;
            }
        }
        return velloq_object(r);
    }
    switch (builtin) {
    case VELLOQ_BUILTIN_INFOS:
        return velloq_stats(r, 1);
    case VELLOQ_BUILTIN_PROBE:
        return velloq_stats(r, 2);
    case VELLOQ_BUILTIN_JSON:
        return velloq_stats(r, 3);
    case VELLOQ_BUILTIN_STATS:
        return velloq_stats(r, 0);
    default:
        break;
    }

    int status = dash_protection_check(r, filetype);
    if (status != 0) {
        velloq_trace_if(r, "authorization failure", r->method);
        velloq_trace_if(r, "Cookie", Velloq.cookie);
        velloq_trace_if(r, "Secret", "********");
        return status;
    }
    if (builtin == VELLOQ_BUILTIN_PLAYLIST || velloq_type_listed(Velloq.protected_types, filetype))
        return velloq_object(r);
    velloq_trace_if(r, "incorrect type", filetype);
    return HTTP_NOT_FOUND;
}

int velloq_handler(request_rec *r)
{
    return velloq_guarded(r, "request", [r] { return dispatch(r); });
}

// The table is made once the configuration is read, so that its size is
// the configured one; first of every post_config hook, so that the others
// (the session log's) find it.
int make_table(apr_pool_t *pconf, apr_pool_t *, apr_pool_t *, server_rec *)
{
    // httpd reads its configuration twice at a start and keeps only the
    // second reading: a table made for the first would go unused.
    if (ap_state_query(AP_SQ_MAIN_STATE) == AP_SQ_MS_CREATE_PRE_CONFIG) return OK;
    velloq_reset_listeners(pconf);
    return OK;
}

void register_hooks(apr_pool_t *)
{
    ap_hook_post_config(make_table, nullptr, nullptr, APR_HOOK_REALLY_FIRST);
    velloq_waiters_hooks();
    velloq_held_playlists_hooks();
    velloq_watcher_hooks();
    velloq_known_writers_hooks();
    velloq_sessions_hooks();
    velloq_protection_hooks();
    ap_hook_handler(velloq_handler, nullptr, nullptr, APR_HOOK_FIRST);
    ap_hook_handler(velloq_status_handler, nullptr, nullptr, APR_HOOK_MIDDLE);
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) module AP_MODULE_DECLARE_DATA velloq_module = {
    MODULE_MAGIC_NUMBER_MAJOR,
    MODULE_MAGIC_NUMBER_MINOR,
    -1,
    "mod_velloq.cpp",
    nullptr,
    nullptr,
    MODULE_MAGIC_COOKIE,
    nullptr,
    nullptr,             // create_dir_config
    nullptr,             // merge_dir_config
    nullptr,             // create_server_config
    nullptr,             // merge_server_config
    velloq_directives,
    register_hooks,
    AP_MODULE_FLAG_NONE,
};
}
