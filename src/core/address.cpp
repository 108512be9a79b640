// Client address texts to identity addresses, and identities to report text.
#include "identity.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t ipv6_text_max = 45;  // INET6_ADDRSTRLEN without its NUL

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_zone_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '.' || c == '_' || c == '~' ||
           c == '-';
}

// The address inside a candidate element [begin, end), brackets and port
// taken off, or false when the element's shape is no IPv6 form.
bool unwrap(const char *&begin, const char *&end)
{
    if (*begin != '[') return true;
    const char *close = static_cast<const char *>(std::memchr(begin, ']', static_cast<size_t>(end - begin)));
    if (close == nullptr) return false;
    const char *after = close + 1;
    if (after != end) {
        if (*after != ':') return false;
        size_t digits = static_cast<size_t>(end - after - 1);
        if (digits < 1 || digits > 5) return false;
        for (const char *p = after + 1; p < end; ++p) {
            if (!is_digit(*p)) return false;
        }
    }
    ++begin;
    end = close;
    return true;
}

// Drops a zone id from [begin, end); false when the "%" starts no valid one.
bool drop_zone(const char *begin, const char *&end)
{
    const char *percent = static_cast<const char *>(std::memchr(begin, '%', static_cast<size_t>(end - begin)));
    if (percent == nullptr) return true;
    if (percent + 1 == end) return false;
    for (const char *p = percent + 1; p < end; ++p) {
        if (!is_zone_character(*p)) return false;
    }
    end = percent;
    return true;
}

// Sixteen octets of an IPv6 address as an identity address: an
// IPv4-mapped one (::ffff:0:0/96) is the IPv4 listener of its last four.
void take_ipv6(const uint8_t octets[VELLOQ_IP_BYTES], velloq_address *out)
{
    static const uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::memset(out->octets, 0, VELLOQ_IP_BYTES);
    if (std::memcmp(octets, mapped_prefix, sizeof mapped_prefix) == 0) {
        out->family = VELLOQ_IPV4;
        std::memcpy(out->octets, octets + 12, 4);
    } else {
        out->family = VELLOQ_IPV6;
        std::memcpy(out->octets, octets, VELLOQ_IP_BYTES);
    }
}

bool parse_ipv6(const char *text, size_t length, velloq_address *out)
{
    const char *comma = static_cast<const char *>(std::memchr(text, ',', length));
    const char *end = comma != nullptr ? comma : text + length;
    // An element that reaches the cut may be a shortened address. Nothing
    // past the cut is read, so one that reaches it is taken as cut.
    if (comma == nullptr && length >= VELLOQ_ADDRESS_MAX) return false;
    const char *begin = text;
    while (begin < end && is_blank(*begin)) ++begin;
    while (end > begin && is_blank(end[-1])) --end;
    if (std::memchr(begin, ':', static_cast<size_t>(end - begin)) == nullptr) return false;
    if (!unwrap(begin, end) || !drop_zone(begin, end)) return false;
    size_t n = static_cast<size_t>(end - begin);
    if (n == 0 || n > ipv6_text_max) return false;
    char buffer[ipv6_text_max + 1];
    std::memcpy(buffer, begin, n);
    buffer[n] = '\0';
    uint8_t octets[VELLOQ_IP_BYTES];
    if (inet_pton(AF_INET6, buffer, octets) != 1) return false;
    take_ipv6(octets, out);
    return true;
}

// The value of each hex digit, -1 for every other byte.
struct hex_digits {
    int8_t value[256];
    constexpr hex_digits() : value()
    {
        for (int c = 0; c < 256; ++c) value[c] = -1;
        for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<int8_t>(c - '0');
        for (int c = 'a'; c <= 'f'; ++c) value[c] = static_cast<int8_t>(c - 'a' + 10);
        for (int c = 'A'; c <= 'F'; ++c) value[c] = static_cast<int8_t>(c - 'A' + 10);
    }
};
constexpr hex_digits hex{};

// A whole text of hex digits and colons, read by the rules of
// inet_pton(AF_INET6) for such texts: groups of one to four digits, one
// "::" at most standing for one or more zero groups, no colon alone at
// either end, eight groups in all. False for every other text, and for
// every such text that is no address. A text it reads has at most 39
// characters, within the 45 that the general reading passes to inet_pton.
bool bare_ipv6(const char *p, uint8_t octets[VELLOQ_IP_BYTES])
{
    uint16_t groups[8];
    int n = 0;
    int gap = -1;  // the group "::" stands before, once seen
    // A leading colon is only the start of a "::".
    if (*p == ':' && *++p != ':') return false;
    unsigned value = 0;
    int digits = 0;
    for (;; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const int digit = hex.value[c];
        if (digit >= 0) {
            if (digits == 4) return false;
            value = value << 4 | static_cast<unsigned>(digit);
            ++digits;
            continue;
        }
        if (c != ':') {
            if (c != '\0') return false;
            break;
        }
        if (digits == 0) {
            if (gap >= 0) return false;
            gap = n;
            continue;
        }
        if (p[1] == '\0' || n == 8) return false;
        groups[n++] = static_cast<uint16_t>(value);
        value = 0;
        digits = 0;
    }
    if (digits > 0) {
        if (n == 8) return false;
        groups[n++] = static_cast<uint16_t>(value);
    }
    if (gap >= 0) {
        // "::" stands for at least one group.
        if (n == 8) return false;
        const int zeros = 8 - n;
        for (int i = n - 1; i >= gap; --i) groups[i + zeros] = groups[i];
        for (int i = gap; i < gap + zeros; ++i) groups[i] = 0;
    } else if (n != 8) {
        return false;
    }
    for (int i = 0; i < 8; ++i) {
        octets[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
        octets[2 * i + 1] = static_cast<uint8_t>(groups[i]);
    }
    return true;
}

// The two shapes nearly every client address has, each read in one pass:
// a dotted quad of one to three digits a field and nothing else, and a
// bare IPv6 address (bare_ipv6). Each gives what the general reading
// gives; any other text, and any such text that is no address, is left to
// it (false).
bool read_common_shape(const char *text, velloq_address *out)
{
    uint8_t quad[4];
    const char *p = text;
    for (int field = 0;; ++field) {
        unsigned value = 0;
        int digits = 0;
        for (; digits < 3 && is_digit(*p); ++digits, ++p) value = value * 10 + static_cast<unsigned>(*p - '0');
        if (digits == 0) break;
        quad[field] = static_cast<uint8_t>(value & 0xffu);
        if (field == 3) {
            if (*p != '\0') break;
            out->family = VELLOQ_IPV4;
            std::memset(out->octets, 0, VELLOQ_IP_BYTES);
            std::memcpy(out->octets, quad, 4);
            return true;
        }
        if (*p != '.') break;
        ++p;
    }
    uint8_t octets[VELLOQ_IP_BYTES];
    if (!bare_ipv6(text, octets)) return false;
    take_ipv6(octets, out);
    return true;
}

// RFC 5952 text of sixteen octets; returns the length written (at most 39).
// Writes value in the base (10 or 16, lower case) without a NUL; returns the
// length. By hand rather than by snprintf: a report's address list prints
// every slot's identity, and the format parsing was most of its time.
size_t put_digits(char *out, uint32_t value, uint32_t base)
{
    static const char symbols[] = "0123456789abcdef";
    char text[10];
    size_t n = 0;
    do {
        text[n++] = symbols[value % base];
        value /= base;
    } while (value != 0);
    for (size_t i = 0; i < n; ++i) out[i] = text[n - 1 - i];
    return n;
}

size_t ipv6_text(char *buffer, const uint8_t octets[VELLOQ_IP_BYTES])
{
    unsigned groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(octets[2 * i] << 8 | octets[2 * i + 1]);
    int best = -1;
    int best_length = 1;  // a single zero group is never shortened
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > best_length) {
            best = i;
            best_length = j - i;
        }
        i = j;
    }
    size_t n = 0;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            buffer[n++] = ':';
            buffer[n++] = ':';
            i += best_length - 1;
            continue;
        }
        if (i != 0 && i != best + best_length) buffer[n++] = ':';
        n += put_digits(buffer + n, groups[i], 16);
    }
    buffer[n] = '\0';
    return n;
}

}  // namespace

void velloq_parse_client(const char *text, velloq_address *out)
{
    if (text != nullptr && read_common_shape(text, out)) return;
    velloq_parse_client_general(text, out);
}

void velloq_parse_client_general(const char *text, velloq_address *out)
{
    if (text != nullptr && parse_ipv6(text, strnlen(text, VELLOQ_ADDRESS_MAX), out)) return;
    out->family = VELLOQ_IPV4;
    std::memset(out->octets, 0, VELLOQ_IP_BYTES);
    velloq_parse_address(text, out->octets);
}

bool velloq_address_counted(const velloq_address &address)
{
    if (address.family == VELLOQ_IPV6) return true;
    return isnull(address.octets) != 0;
}

size_t velloq_identity_text(char *buffer, uint8_t family, const uint8_t octets[VELLOQ_IP_BYTES], int32_t hash)
{
    // At most "[" 39 "]:" 8 or 15 ":" 8 characters, and the NUL: within VELLOQ_IDENTITY_TEXT.
    size_t n = 0;
    if (family == VELLOQ_IPV6) {
        buffer[n++] = '[';
        n += ipv6_text(buffer + n, octets);
        buffer[n++] = ']';
    } else {
        for (int i = 0; i < 4; ++i) {
            if (i != 0) buffer[n++] = '.';
            n += put_digits(buffer + n, octets[i], 10);
        }
    }
    buffer[n++] = ':';
    n += put_digits(buffer + n, static_cast<uint32_t>(hash), 16);
    buffer[n] = '\0';
    return n;
}
