// Signed access tokens: parsing, the HMAC and the check.
#include "signed_token.h"

// OpenSSL's SHA-256 through its plain context struct, which OpenSSL 3 marks
// deprecated in favour of EVP. The EVP context is opaque: each copy of a
// key's states allocates and takes a reference on the digest object that
// every thread of the process shares, and with 64 threads checking at once
// that shared count made a check cost well over a microsecond of CPU. The
// struct is copied by value, with nothing shared and nothing allocated.
#define OPENSSL_API_COMPAT 0x10100000L

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

// Makes and checks HMAC-SHA256 signatures over token texts, and finds such texts in query strings
// and Cookie headers. A key is kept as two digest states, one for each pass of the HMAC, and a
// signature continues copies of them. A check splits and decodes the token, looks up its key by
// id, compares the signature, and only then tests time, path and client address. The parsed parts
// point into the token's text, which must outlive them. Keys are created and freed in pairs of
// calls, and a key must not be freed while a check uses it.
struct velloq_hmac_key {
    SHA256_CTX inner;   // after the block (key ^ ipad)
    SHA256_CTX outer;   // after the block (key ^ opad)
};

namespace {

constexpr size_t SHA256_BLOCK = 64;

// Digits of a time field; 12 reach the year 33658 and keep int64 far away.
constexpr size_t TIME_DIGITS_MAX = 12;
constexpr size_t ADDRESS_TEXT_MAX = 45;   // the longest IPv6 text, IPv4-mapped

// Gives the 6-bit value of a character, or -1 outside the alphabet. Key ids use the same alphabet,
// so their check relies on this function too.
int base64url_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Decodes unpadded base64url into out (room for capacity bytes); -1 for a
// character outside the alphabet, a length no encoding has (4n + 1), bits
// left over that are not zero (a second spelling of the same bytes), or too
// many bytes.
long decode_base64url(const char *text, size_t length, unsigned char *out, size_t capacity)
{
    if (length % 4 == 1) return -1;
    // A rest of 2 characters carries 1 byte and a rest of 3 carries 2: 43 characters give 10 * 3 +
    // 2 = 32 bytes. Comparing this with capacity first means the loop needs no bounds test of its
    // own.
    size_t decoded = length / 4 * 3 + (length % 4 == 0 ? 0 : length % 4 - 1);
    if (decoded > capacity) return -1;
    uint32_t bits = 0;
    int held = 0;
    size_t n = 0;
    for (size_t i = 0; i < length; ++i) {
        int v = base64url_value(static_cast<unsigned char>(text[i]));
        if (v < 0) return -1;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out[n++] = static_cast<unsigned char>(bits >> held);
            // Dropping the bits already written keeps the accumulator small and leaves just the
            // unused ones for the test after the loop. "QQ" gives the byte 65 with 0 left over;
            // "QR" gives the same byte with 1 left over and is refused.
            bits &= (1u << held) - 1;
        }
    }
    if (bits != 0) return -1;
    return static_cast<long>(n);
}

bool read_time(const char *text, size_t length, int64_t *out)
{
    // An empty field is refused here, and the digit test below leaves no room for signs or blanks.
    // Leading zeros pass.
    if (length == 0 || length > TIME_DIGITS_MAX) return false;
    int64_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    *out = value;
    return true;
}

bool digest_from(const SHA256_CTX &state, const void *data, size_t length, unsigned char *out)
{
    // Finishing a digest uses up its context, so the work is done on a copy and the key's state
    // stays ready for the next call. The copy derives from the key and is wiped afterwards.
    SHA256_CTX work = state;
    bool ok = SHA256_Update(&work, data, length) == 1 && SHA256_Final(out, &work) == 1;
    OPENSSL_cleanse(&work, sizeof work);
    return ok;
}

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

}  // namespace

velloq_hmac_key *velloq_hmac_key_new(const unsigned char *key, size_t length)
{
    // RFC 2104: a key longer than a block is first hashed; a shorter one is
    // padded with zeros to the block.
    unsigned char block[SHA256_BLOCK] = {};
    if (length > SHA256_BLOCK) {
        unsigned int written = 0;
        // The digest fills the first 32 bytes of the block; the rest keep their initial zeros,
        // which serve as the padding.
        if (EVP_Digest(key, length, block, &written, EVP_sha256(), nullptr) != 1) return nullptr;
    } else {
        std::memcpy(block, key, length);
    }
    velloq_hmac_key *k = new velloq_hmac_key;
    unsigned char pad[SHA256_BLOCK];
    for (size_t i = 0; i < SHA256_BLOCK; ++i) pad[i] = block[i] ^ 0x36;
    // Each pad is exactly one block, so the saved state already includes it and any message can
    // follow without the key.
    bool ok = SHA256_Init(&k->inner) == 1 && SHA256_Update(&k->inner, pad, sizeof pad) == 1;
    for (size_t i = 0; i < SHA256_BLOCK; ++i) pad[i] = block[i] ^ 0x5c;
    ok = ok && SHA256_Init(&k->outer) == 1 && SHA256_Update(&k->outer, pad, sizeof pad) == 1;
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
    if (!ok) {
        // Freeing through the key's own function also wipes whichever state had been set up.
        velloq_hmac_key_free(k);
        return nullptr;
    }
    return k;
}

void velloq_hmac_key_free(velloq_hmac_key *key)
{
    if (key == nullptr) return;
    // The two states are enough to sign with, so they are wiped as the key itself would be.
    OPENSSL_cleanse(key, sizeof *key);
    delete key;
}

bool velloq_hmac(const velloq_hmac_key *key, const char *data, size_t length, unsigned char mac[VELLOQ_MAC_BYTES])
{
    // The key's states are only read: each signing works on copies of its own.
    unsigned char inner[VELLOQ_MAC_BYTES];
    // The first pass digests the data, the second the 32 bytes that came out of it. When false is
    // returned, mac must not be used.
    return digest_from(key->inner, data, length, inner) && digest_from(key->outer, inner, sizeof inner, mac);
}

void velloq_wipe(void *bytes, size_t length)
{
    OPENSSL_cleanse(bytes, length);
}

bool velloq_key_id_valid(const char *id, size_t length)
{
    // The alphabet has no ".", so an id cannot run into the token's separators.
    if (length == 0 || length > VELLOQ_KEY_ID_MAX) return false;
    for (size_t i = 0; i < length; ++i)
        if (base64url_value(static_cast<unsigned char>(id[i])) < 0) return false;
    return true;
}

size_t velloq_key_text_length(const char *text, size_t length)
{
    while (length > 0 && (blank(text[length - 1]) || text[length - 1] == '\r' || text[length - 1] == '\n')) --length;
    // Blanks at the start or inside the text remain part of the key. A text of nothing but blanks
    // and line ends gives 0.
    return length;
}

velloq_token_address velloq_token_address_of(const char *text, size_t length)
{
    velloq_token_address out{};
    char copy[ADDRESS_TEXT_MAX + 1];
    // Each refusal returns family 0, which callers must test before they read the octets. The
    // length limit also leaves room for the NUL that inet_pton needs.
    if (text == nullptr || length == 0 || length > ADDRESS_TEXT_MAX) return out;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    // inet_pton stops at the first NUL, so without this test an address followed by a NUL and
    // other bytes would be accepted.
    if (std::memchr(copy, '\0', length) != nullptr) return out;
    if (inet_pton(AF_INET, copy, out.octets) == 1) {
        out.family = 4;
        return out;
    }
    unsigned char six[16];
    if (inet_pton(AF_INET6, copy, six) != 1) return out;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // Reducing the mapped form to IPv4 lets a token that names an IPv4 client match when the same
    // client is seen through an IPv6 socket.
    if (std::memcmp(six, mapped, sizeof mapped) == 0) {
        out.family = 4;
        std::memcpy(out.octets, six + 12, 4);
    } else {
        out.family = 6;
        std::memcpy(out.octets, six, 16);
    }
    return out;
}

bool velloq_token_parse(const char *text, size_t length, velloq_token_parts *out)
{
    if (text == nullptr || length == 0 || length > VELLOQ_TOKEN_MAX) return false;
    // The six parts; a seventh "." or a missing one is malformed.
    const char *part[6];
    size_t size[6];
    size_t n = 0;
    const char *begin = text;
    const char *end = text + length;
    for (const char *p = text;; ++p) {
        // The end is tested before the byte is read, so the text needs no NUL. Two dots in a row
        // give a part of length 0, which is how an empty address part arrives.
        if (p == end || *p == '.') {
            // This must come before the store, or a seventh part would be written past the arrays.
            if (n == 6) return false;
            part[n] = begin;
            size[n] = static_cast<size_t>(p - begin);
            ++n;
            if (p == end) break;
            begin = p + 1;
        }
    }
    if (n != 6) return false;

    if (!velloq_key_id_valid(part[0], size[0])) return false;
    out->keyid = part[0];
    out->keyidlength = size[0];
    if (!read_time(part[1], size[1], &out->start) || !read_time(part[2], size[2], &out->expires)) return false;

    long prefix = decode_base64url(part[3], size[3], reinterpret_cast<unsigned char *>(out->prefix),
                                   VELLOQ_TOKEN_PREFIX_MAX);
    // The length is tested first, since after a failed or empty decoding prefix[0] holds nothing
    // to read.
    if (prefix < 1 || out->prefix[0] != '/') return false;
    for (long i = 0; i < prefix; ++i) {
        unsigned char c = static_cast<unsigned char>(out->prefix[i]);
        // Refusing control characters also keeps NUL out of the prefix, on which the string
        // comparison with the path depends. Bytes from 0x80 up are let through.
        if (c < 0x20 || c == 0x7f) return false;
    }
    out->prefix[prefix] = '\0';
    out->prefixlength = static_cast<size_t>(prefix);

    out->address = velloq_token_address{};
    if (size[4] != 0) {
        unsigned char address[ADDRESS_TEXT_MAX];
        long a = decode_base64url(part[4], size[4], address, sizeof address);
        if (a < 1) return false;
        out->address = velloq_token_address_of(reinterpret_cast<const char *>(address), static_cast<size_t>(a));
        // An address that cannot be read makes the token malformed. Passing it on as family 0
        // would open the token to any client.
        if (out->address.family == 0) return false;
    }

    // The decoded length must be exactly 32 bytes, so a shortened MAC is refused rather than
    // compared in part.
    if (decode_base64url(part[5], size[5], out->mac, sizeof out->mac) != static_cast<long>(VELLOQ_MAC_BYTES))
        return false;
    // The signed text ends just before the last ".": with the MAC part at offset 40 the dot is at
    // 39, and 39 bytes are signed.
    out->signedlength = static_cast<size_t>(part[5] - 1 - text);
    return true;
}

bool velloq_prefix_grants(const char *prefix, size_t prefixlength, const char *path)
{
    // The prefix holds no NUL, so a match covers prefixlength bytes of path.
    if (path == nullptr || std::strncmp(path, prefix, prefixlength) != 0) return false;
    // A match means path has no NUL within those bytes, so this index is at most that of its NUL.
    // The next line needs a prefix of at least one byte, which the parser ensures.
    char next = path[prefixlength];
    return next == '\0' || next == '/' || prefix[prefixlength - 1] == '/';
}

velloq_token_verdict velloq_token_check(const char *token, size_t length, const velloq_token_keys &keys,
                                        const char *path, const char *client, int64_t now)
{
    velloq_token_parts parts;
    if (!velloq_token_parse(token, length, &parts)) return VELLOQ_TOKEN_MALFORMED;
    const velloq_hmac_key *key = nullptr;
    for (int32_t i = 0; i < keys.count && i < VELLOQ_TOKEN_KEYS; ++i) {
        const velloq_token_key &k = keys.keys[i];
        // The id in the token has no NUL after it, so lengths are compared first; this also keeps
        // an id from matching a longer one that begins with it.
        if (std::strlen(k.id) == parts.keyidlength && std::memcmp(k.id, parts.keyid, parts.keyidlength) == 0) {
            key = k.key;
            break;
        }
    }
    if (key == nullptr) return VELLOQ_TOKEN_UNKNOWN_KEY;
    unsigned char mac[VELLOQ_MAC_BYTES];
    if (!velloq_hmac(key, token, parts.signedlength, mac)) return VELLOQ_TOKEN_BAD_SIGNATURE;
    // CRYPTO_memcmp takes the same time wherever the bytes differ, which memcmp does not promise.
    if (CRYPTO_memcmp(mac, parts.mac, sizeof mac) != 0) return VELLOQ_TOKEN_BAD_SIGNATURE;
    // Start is included and expires is not: with 100 and 200 the token is valid from 100 through
    // 199. A token whose expires is not after its start is valid at no time.
    if (now < parts.start) return VELLOQ_TOKEN_NOT_YET_VALID;
    if (now >= parts.expires) return VELLOQ_TOKEN_EXPIRED;
    if (!velloq_prefix_grants(parts.prefix, parts.prefixlength, path)) return VELLOQ_TOKEN_WRONG_PREFIX;
    if (parts.address.family != 0) {
        // A null or unreadable client address gives family 0, which differs from the token's
        // family, so a token bound to an address is then refused.
        velloq_token_address seen =
            velloq_token_address_of(client, client != nullptr ? std::strlen(client) : 0);
        size_t octets = parts.address.family == 4 ? 4 : 16;
        if (seen.family != parts.address.family || std::memcmp(seen.octets, parts.address.octets, octets) != 0)
            return VELLOQ_TOKEN_WRONG_ADDRESS;
    }
    return VELLOQ_TOKEN_VALID;
}

bool velloq_query_field(const char *args, const char *name, const char **value, size_t *length)
{
    if (args == nullptr) return false;
    size_t namelength = std::strlen(name);
    for (const char *field = args;;) {
        const char *end = std::strchr(field, '&');
        if (end == nullptr) end = field + std::strlen(field);
        // The field must be longer than the name so that the "=" lies inside it. "name" alone is
        // passed over, while "name=" is found with an empty value.
        if (static_cast<size_t>(end - field) > namelength && std::strncmp(field, name, namelength) == 0 &&
            field[namelength] == '=') {
            *value = field + namelength + 1;
            *length = static_cast<size_t>(end - *value);
            // The value points into args and ends by its length, not by a NUL.
            return true;
        }
        if (*end == '\0') return false;
        field = end + 1;
    }
}

bool velloq_cookie_field(const char *header, const char *name, const char **value, size_t *length)
{
    if (header == nullptr) return false;
    size_t namelength = std::strlen(name);
    for (const char *cookie = header;;) {
        while (blank(*cookie)) ++cookie;
        // The cookie ends at the next ";", even one between double quotes.
        const char *end = std::strchr(cookie, ';');
        if (end == nullptr) end = cookie + std::strlen(cookie);
        if (static_cast<size_t>(end - cookie) > namelength && std::strncmp(cookie, name, namelength) == 0 &&
            cookie[namelength] == '=') {
            const char *v = cookie + namelength + 1;
            const char *e = end;
            while (e > v && blank(e[-1])) --e;
            // Quotes come off only as a pair, and the length test keeps a lone quote from being
            // counted as both ends.
            if (e - v >= 2 && *v == '"' && e[-1] == '"') {
                ++v;
                --e;
            }
            *value = v;
            *length = static_cast<size_t>(e - v);
            return true;
        }
        if (*end == '\0') return false;
        cookie = end + 1;
    }
}

size_t velloq_base64url(const unsigned char *bytes, size_t length, char *out)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    size_t n = 0;
    uint32_t bits = 0;
    int held = 0;
    for (size_t i = 0; i < length; ++i) {
        bits = (bits << 8) | bytes[i];
        held += 8;
        // At most 4 bits wait from earlier bytes, so each byte yields one or two characters here.
        while (held >= 6) {
            held -= 6;
            out[n++] = alphabet[(bits >> held) & 63];
        }
        bits &= (1u << held) - 1;
    }
    // The last bits are moved up and filled with zeros, the one form the decoder accepts: the byte
    // 65 becomes "QQ". A MAC of 32 bytes gives 42 full characters and this one, 43 in all.
    if (held > 0) out[n++] = alphabet[(bits << (6 - held)) & 63];
    out[n] = '\0';
    return n;
}
