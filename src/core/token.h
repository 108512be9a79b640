// The access token: which rung of the protection decides a request.
#ifndef VELLOQ_CORE_TOKEN_H
#define VELLOQ_CORE_TOKEN_H

#include "../velloq.h"

#include <cstddef>
#include <cstdint>

// The HTTP statuses the core decides on, as httpd numbers them.
constexpr int HTTP_UNAUTHORIZED_VALUE = 401;
constexpr int HTTP_FORBIDDEN_VALUE = 403;
constexpr int HTTP_INTERNAL_SERVER_ERROR_VALUE = 500;

// Room for the token: cookie name, "=", secret and the terminating NUL.
constexpr size_t VELLOQ_TOKEN_BUFFER = 4096;

struct velloq_protection {
    int status;           // 0 to let the request pass, else 401, 403 or 500
    const char *label;    // trace label of the rung that decided
    const char *source;   // "cookie", "authorization" or null: which header was tested
};

// Fetches the request's credential: the raw Cookie header, or when there is
// none the raw Authorization header, or null. Sets *source to "cookie" or
// "authorization" for the header it returned.
typedef const char *(*velloq_credential_fn)(void *context, const char **source);

// Which requests a check applies to: a playlist (m3u8) only with
// hlsprotected, every other file type only with protected_. Both forms of
// the check start from it.
struct velloq_protection_scope {
    const char *filetype;
    int32_t protected_;
    int32_t hlsprotected;
};

// The token settings and where to get the credential from.
struct velloq_protection_input : velloq_protection_scope {
    const char *cookie;
    const char *secret;
    velloq_credential_fn credential;
    void *context;
};

// The access-token ladder. The credential is only fetched once the check
// applies and both the cookie name and the secret are real values.
velloq_protection velloq_protection_decide(const velloq_protection_input &in);

// True when credential begins with cookie "=" secret. The bytes of the token
// are compared in constant time; nothing after them is looked at.
bool velloq_token_matches(const char *credential, const char *cookie, const char *secret);

// The signed form (velloqToken signed) of the same check: the token is the
// query field, or else the cookie, named by the cookie name.
struct velloq_signed_input : velloq_protection_scope {
    const char *name;                 // query field and cookie name
    const velloq_token_keys *keys;
    const char *args;                 // the query string, or null
    const char *cookieheader;         // the Cookie header, or null
    const char *path;                 // the request's decoded path
    const char *client;               // the connection's client address text
    int64_t now;                      // seconds since 1970
};

// 0 for a valid token, 401 without one, 403 for every other token. The
// source is "query" or "cookie": where the token that was tested came from;
// a query field is taken over a cookie.
velloq_protection velloq_signed_decide(const velloq_signed_input &in);

// The trace label of a verdict, and its word in the refusal report.
const char *velloq_token_verdict_label(velloq_token_verdict verdict);

#endif
