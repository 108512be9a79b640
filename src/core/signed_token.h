// Signed access tokens: a page server mints one per viewer with a key the
// origin shares, granting a path prefix until an expiry time, optionally to
// one client address. The origin checks it with nothing but the keys.
//
// A token is one text, the same in a query parameter and in a cookie:
//
//   token    = keyid "." start "." expires "." prefix64 "." address64 "." mac64
//   keyid    = 1 to 16 of A-Z a-z 0-9 "-" "_"
//   start    = 1 to 12 digits: seconds since 1970 UTC from which it is valid
//   expires  = 1 to 12 digits: the first second at which it is no longer valid
//   prefix64 = base64url (RFC 4648 section 5, no "=" padding) of the path
//              prefix it grants: 1 to 1024 bytes, beginning with "/", no
//              control character
//   address64= empty (any client), or base64url of the one client address
//              it grants, an IPv4 or IPv6 address in text
//   mac64    = base64url of HMAC-SHA256(key, everything before the last ".")
//
// No part needs percent-encoding, and "." occurs in no part, so the text the
// MAC covers is the text the page server wrote.
#ifndef VELLOQ_SIGNED_TOKEN_H
#define VELLOQ_SIGNED_TOKEN_H

#include <cstddef>
#include <cstdint>

constexpr size_t VELLOQ_KEY_ID_MAX = 16;
constexpr size_t VELLOQ_TOKEN_PREFIX_MAX = 1024;
constexpr size_t VELLOQ_TOKEN_MAX = 1600;          // longer than any well-formed token
constexpr size_t VELLOQ_TOKEN_KEY_MIN = 16;        // bytes of a key, at least
constexpr size_t VELLOQ_TOKEN_KEY_MAX = 4096;
constexpr size_t VELLOQ_MAC_BYTES = 32;
constexpr int VELLOQ_TOKEN_KEYS = 2;               // the current key and the previous one

// An HMAC-SHA256 key with the digest states after its padded blocks worked
// out once, so that a check costs two short digests, no key set-up and no
// allocation. Read only once made: any number of threads may sign with it at
// once, sharing nothing they write.
struct velloq_hmac_key;

// Null when the digest cannot be set up. The key bytes are not kept.
velloq_hmac_key *velloq_hmac_key_new(const unsigned char *key, size_t length);
void velloq_hmac_key_free(velloq_hmac_key *key);
// HMAC-SHA256(key, data) into mac; false when the digest failed.
bool velloq_hmac(const velloq_hmac_key *key, const char *data, size_t length, unsigned char mac[VELLOQ_MAC_BYTES]);

// Overwrites bytes that held a key, in a way the compiler may not leave out.
void velloq_wipe(void *bytes, size_t length);

struct velloq_token_key {
    char id[VELLOQ_KEY_ID_MAX + 1];
    velloq_hmac_key *key;
};

// The configured keys, the current one first.
struct velloq_token_keys {
    int32_t count;
    velloq_token_key keys[VELLOQ_TOKEN_KEYS];
};

// A key id is 1 to 16 of A-Z a-z 0-9 "-" "_".
bool velloq_key_id_valid(const char *id, size_t length);

// A key file's text as the key: the file's bytes with any trailing blanks,
// tabs, CRs and LFs left off (so an editor's or echo's newline does not
// count). Returns the key's length.
size_t velloq_key_text_length(const char *text, size_t length);

// A client address, as far as a token names one: 4 octets for IPv4 (an
// IPv4-mapped IPv6 address counts as its IPv4 address), 16 for IPv6.
struct velloq_token_address {
    uint8_t family;      // 4 or 6; 0 when the text was no address
    uint8_t octets[16];
};

// Reads an IPv4 dotted quad or an IPv6 address in text, nothing else: no
// brackets, no port, no zone, no list.
velloq_token_address velloq_token_address_of(const char *text, size_t length);

// A token's parts, pointing into its text.
struct velloq_token_parts {
    const char *keyid;
    size_t keyidlength;
    int64_t start;
    int64_t expires;
    char prefix[VELLOQ_TOKEN_PREFIX_MAX + 1];   // decoded, NUL-terminated
    size_t prefixlength;
    velloq_token_address address;               // family 0: any client
    unsigned char mac[VELLOQ_MAC_BYTES];
    size_t signedlength;                        // bytes of the text the MAC covers
};

// Splits and decodes a token exactly as the grammar above says; false for
// any text it does not describe (so also for a token longer than
// VELLOQ_TOKEN_MAX, and for base64url whose unused last bits are not zero).
bool velloq_token_parse(const char *text, size_t length, velloq_token_parts *out);

// The outcome of a check, in the order the check tests.
enum velloq_token_verdict : int {
    VELLOQ_TOKEN_VALID,
    VELLOQ_TOKEN_MALFORMED,
    VELLOQ_TOKEN_UNKNOWN_KEY,
    VELLOQ_TOKEN_BAD_SIGNATURE,
    VELLOQ_TOKEN_NOT_YET_VALID,
    VELLOQ_TOKEN_EXPIRED,
    VELLOQ_TOKEN_WRONG_PREFIX,
    VELLOQ_TOKEN_WRONG_ADDRESS,
};

// True when prefix grants path as a path: path is prefix, or continues it
// after a "/" (its own last byte or the next byte of path). "/live/ch1"
// grants "/live/ch1" and "/live/ch1/a.m3u8", not "/live/ch10/a.m3u8".
bool velloq_prefix_grants(const char *prefix, size_t prefixlength, const char *path);

// Checks a token for a request of path from client (its address text, or
// null) at now (seconds since 1970). The signature is compared in constant
// time, and before anything the token says is believed: a token that does
// not carry a valid signature tells nothing else about itself.
velloq_token_verdict velloq_token_check(const char *token, size_t length, const velloq_token_keys &keys,
                                        const char *path, const char *client, int64_t now);

// Finds a token in a query string (r->args: "a=1&name=value&b"): the value of
// the first field whose name is exactly name, as it is, not percent-decoded.
bool velloq_query_field(const char *args, const char *name, const char **value, size_t *length);

// Finds a cookie in a Cookie header value ("a=1; name=value"): the value of
// the first cookie whose name is exactly name, without surrounding blanks or
// the double quotes RFC 6265 allows around a value.
bool velloq_cookie_field(const char *header, const char *name, const char **value, size_t *length);

// Writes the base64url text of bytes, without padding, and its NUL; returns
// its length. out needs (length * 4 + 2) / 3 + 1 bytes.
size_t velloq_base64url(const unsigned char *bytes, size_t length, char *out);

#endif
