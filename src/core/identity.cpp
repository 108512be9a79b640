// Directive arguments, the file-type cut and the listener identity.
#include "core.h"

#include <climits>
#include <cstring>

namespace {

bool is_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool ascii_equal_ignoring_case(const char *a, const char *b)
{
    for (;; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(*a);
        unsigned char y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
        if (x == '\0') return true;
    }
}

// atoi's reading of text, widened to 64 bits and saturated there, so that a
// long run of digits never overflows.
int64_t leading_number(const char *text, const char *end)
{
    const char *p = text;
    while (p < end && is_space(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    int64_t value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        if (value < (INT64_C(1) << 40)) value = value * 10 + (*p - '0');
    }
    return negative ? -value : value;
}

}  // namespace

int velloq_flag_word(const char *arg)
{
    return arg != nullptr && ascii_equal_ignoring_case(arg, "on") ? 1 : 0;
}

int32_t velloq_number(const char *arg)
{
    if (arg == nullptr) return 0;
    int64_t value = leading_number(arg, arg + std::strlen(arg));
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

const char *velloq_filetype_of(const char *path)
{
    const char *dot = std::strchr(path, '.');
    return dot != nullptr ? dot + 1 : path + std::strlen(path);
}

char *velloq_cut_filetype(char *path)
{
    // Without a dot the file type is the empty text at the end, whose last
    // character (if any) is no dot either.
    char *filetype = const_cast<char *>(velloq_filetype_of(path));
    if (filetype != path && filetype[-1] == '.') filetype[-1] = '\0';
    return filetype;
}

void velloq_parse_address(const char *text, uint8_t octets[4])
{
    std::memset(octets, 0, 4);
    if (text == nullptr) return;
    const char *end = text + strnlen(text, VELLOQ_ADDRESS_MAX);
    const char *p = text;
    // Fields past the fourth belong to later addresses of a list; they are
    // not part of the identity, so the split stops there.
    for (int field = 0; p < end && field < 4; ++field) {
        const char *dot = static_cast<const char *>(std::memchr(p, '.', static_cast<size_t>(end - p)));
        const char *stop = dot != nullptr ? dot : end;
        // atoi reads only up to the first non-digit, which the dot is.
        int64_t value = leading_number(p, stop);
        octets[field] = static_cast<uint8_t>(static_cast<uint64_t>(value) & 0xffu);
        if (dot == nullptr) break;
        p = dot + 1;
    }
}

int32_t velloq_agent_hash(const char *agent)
{
    if (agent == nullptr) return 0;
    uint32_t sum = 0;
    for (const char *p = agent; *p != '\0'; ++p) {
        sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    }
    return static_cast<int32_t>(sum);
}

int isnull(const uint8_t *cptr)
{
    return cptr[0] | cptr[1] | cptr[2] | cptr[3];
}

bool velloq_type_admitted(apr_filetype_e type)
{
    return type != APR_NOFILE && (static_cast<int>(type) & 2) == 0;
}

size_t velloq_chunk_line(char *buffer, size_t bytes)
{
    static const char digits[] = "0123456789abcdef";
    uint32_t n = static_cast<uint32_t>(bytes);
    char reversed[8];
    size_t count = 0;
    do {
        reversed[count++] = digits[n & 0xfu];
        n >>= 4;
    } while (n != 0);
    size_t length = 0;
    while (count > 0) buffer[length++] = reversed[--count];
    buffer[length++] = '\r';
    buffer[length++] = '\n';
    if (bytes == 0) {
        buffer[length++] = '\r';
        buffer[length++] = '\n';
    }
    buffer[length] = '\0';
    return length;
}
