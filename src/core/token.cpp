// The access-token ladder and the token comparison.
#include "token.h"

#include <cstring>

namespace {

bool is_m3u8(const char *filetype)
{
    static const char want[] = "m3u8";
    for (size_t i = 0;; ++i) {
        unsigned char c = static_cast<unsigned char>(filetype[i]);
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        if (c != static_cast<unsigned char>(want[i])) return false;
        if (c == '\0') return true;
    }
}

velloq_protection decided(int status, const char *label, const char *source = nullptr)
{
    return velloq_protection{status, label, source};
}

}  // namespace

bool velloq_token_matches(const char *credential, const char *cookie, const char *secret)
{
    size_t namelength = std::strlen(cookie);
    size_t secretlength = std::strlen(secret);
    size_t length = namelength + 1 + secretlength;
    // A shorter credential fails; checking its length first reads only the
    // credential, never the secret, so it tells an attacker nothing.
    if (strnlen(credential, length) < length) return false;
    const unsigned char *c = reinterpret_cast<const unsigned char *>(credential);
    const unsigned char *n = reinterpret_cast<const unsigned char *>(cookie);
    const unsigned char *s = reinterpret_cast<const unsigned char *>(secret);
    // Every byte of the token is compared, whatever differs first.
    volatile unsigned char difference = 0;
    for (size_t i = 0; i < namelength; ++i) difference = difference | (c[i] ^ n[i]);
    difference = difference | (c[namelength] ^ static_cast<unsigned char>('='));
    for (size_t i = 0; i < secretlength; ++i) difference = difference | (c[namelength + 1 + i] ^ s[i]);
    return difference == 0;
}

namespace {

// The first rungs of both forms of the check: whether it applies to the
// request at all. True, with the verdict, when it does not.
bool out_of_scope(const velloq_protection_scope &in, velloq_protection *verdict)
{
    if (is_m3u8(in.filetype) && in.hlsprotected == 0) {
        *verdict = decided(0, "hls protection check not required");
        return true;
    }
    if (in.protected_ == 0) {
        *verdict = decided(0, "dash protection check not required");
        return true;
    }
    return false;
}

}  // namespace

velloq_protection velloq_protection_decide(const velloq_protection_input &in)
{
    velloq_protection skipped;
    if (out_of_scope(in, &skipped)) return skipped;
    if (in.cookie == nullptr) return decided(0, "dash protection check cookie not defined");
    if (std::strcmp(in.cookie, "none") == 0) return decided(0, "dash protection check cookie is none");
    if (in.secret == nullptr) return decided(0, "dash protection check secret not defined");
    if (std::strcmp(in.secret, "none") == 0) return decided(0, "dash protection check secret is none");
    if (std::strcmp(in.secret, "HARNOOKDEFAULTKEY") == 0)
        return decided(0, "dash protection check default secret");

    const char *source = nullptr;
    const char *credential = in.credential != nullptr ? in.credential(in.context, &source) : nullptr;
    if (credential == nullptr) return decided(HTTP_UNAUTHORIZED_VALUE, "dashcookie value missing");
    if (std::strlen(in.cookie) + std::strlen(in.secret) + 3 > VELLOQ_TOKEN_BUFFER)
        return decided(HTTP_INTERNAL_SERVER_ERROR_VALUE, "dashcookie size failure", source);
    if (velloq_token_matches(credential, in.cookie, in.secret))
        return decided(0, "dash protection check success ", source);
    return decided(HTTP_FORBIDDEN_VALUE, "incorrect dashcookie value", source);
}

const char *velloq_token_verdict_label(velloq_token_verdict verdict)
{
    switch (verdict) {
    case VELLOQ_TOKEN_VALID: return "signed token valid";
    case VELLOQ_TOKEN_MALFORMED: return "signed token malformed";
    case VELLOQ_TOKEN_UNKNOWN_KEY: return "signed token unknown key";
    case VELLOQ_TOKEN_BAD_SIGNATURE: return "signed token bad signature";
    case VELLOQ_TOKEN_NOT_YET_VALID: return "signed token not yet valid";
    case VELLOQ_TOKEN_EXPIRED: return "signed token expired";
    case VELLOQ_TOKEN_WRONG_PREFIX: return "signed token wrong prefix";
    case VELLOQ_TOKEN_WRONG_ADDRESS: return "signed token wrong address";
    }
    return "signed token malformed";
}

velloq_protection velloq_signed_decide(const velloq_signed_input &in)
{
    velloq_protection skipped;
    if (out_of_scope(in, &skipped)) return skipped;

    const char *token = nullptr;
    size_t length = 0;
    const char *source = nullptr;
    if (velloq_query_field(in.args, in.name, &token, &length))
        source = "query";
    else if (velloq_cookie_field(in.cookieheader, in.name, &token, &length))
        source = "cookie";
    else
        return decided(HTTP_UNAUTHORIZED_VALUE, "signed token missing");
    velloq_token_verdict verdict = velloq_token_check(token, length, *in.keys, in.path, in.client, in.now);
    return decided(verdict == VELLOQ_TOKEN_VALID ? 0 : HTTP_FORBIDDEN_VALUE, velloq_token_verdict_label(verdict),
                   source);
}
