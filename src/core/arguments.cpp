// Directive arguments: flag words and numbers.
#include "arguments.h"

#include <climits>
#include <cstring>

namespace {

// Reads directive words as flags and numbers, with no word treated as an error: velloq_number
// hands its whole text to velloq_leading_number and clamps the 64-bit result to 32 bits, while
// velloq_flag_word folds ASCII letters only, so the locale never matters.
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

}  // namespace

int64_t velloq_leading_number(const char *text, const char *end)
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
        // Past 2^40 further digits are consumed but ignored. The last step starts below 2^40, so
        // value stays under about 1.1e13, negating it cannot overflow, and velloq_number still
        // sees it as beyond 32 bits.
        if (value < (INT64_C(1) << 40)) value = value * 10 + (*p - '0');
    }
    return negative ? -value : value;
}

int velloq_flag_word(const char *arg)
{
    return arg != nullptr && ascii_equal_ignoring_case(arg, "on") ? 1 : 0;
}

int32_t velloq_number(const char *arg)
{
    if (arg == nullptr) return 0;
    int64_t value = velloq_leading_number(arg, arg + std::strlen(arg));
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}
