// Directive arguments as the module reads them: flags and numbers.
#ifndef VELLOQ_CORE_ARGUMENTS_H
#define VELLOQ_CORE_ARGUMENTS_H

#include <cstdint>

// A flag word is on exactly when it is "on" in any letter case; every other
// word, "1", "yes" and "true" included, is off. No word is an error.
int velloq_flag_word(const char *arg);

// Reads a number the way atoi does (leading blanks, one sign, digits up to the
// first non-digit; no digits gives 0), without atoi's undefined behaviour on
// overflow: values beyond 32 bits saturate at INT32_MIN / INT32_MAX.
int32_t velloq_number(const char *arg);

// atoi's reading of the text from text up to end (leading blanks, one sign,
// digits up to the first non-digit), widened to 64 bits and saturated at
// 2^40 and beyond, so that a long run of digits never overflows.
int64_t velloq_leading_number(const char *text, const char *end);

#endif
