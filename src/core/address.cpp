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

    static const uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::memset(out->octets, 0, VELLOQ_IP_BYTES);
    if (std::memcmp(octets, mapped_prefix, sizeof mapped_prefix) == 0) {
        out->family = VELLOQ_IPV4;
        std::memcpy(out->octets, octets + 12, 4);
    } else {
        out->family = VELLOQ_IPV6;
        std::memcpy(out->octets, octets, VELLOQ_IP_BYTES);
    }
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
