#include "cadence.h"

#include <cstring>

namespace {

constexpr int64_t second = 1000000;
constexpr int64_t longest = 86400 * second;

bool starts_with(const char *p, const char *end, const char *prefix)
{
    const size_t n = strlen(prefix);
    return static_cast<size_t>(end - p) >= n && memcmp(p, prefix, n) == 0;
}

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// A decimal integer of seconds, blanks after it allowed: microseconds, or 0.
int64_t whole_seconds(const char *p, const char *end)
{
    int64_t value = 0;
    const char *digits = p;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > 86400) return 0;
    }
    if (p == digits) return 0;
    for (; p < end; ++p)
        if (!blank(*p)) return 0;
    return value * second;
}

// A decimal number of seconds that ends at a "," or the end of the text:
// microseconds (rounded down), or 0.
int64_t decimal_seconds(const char *p, const char *end)
{
    int64_t whole = 0;
    int64_t fraction = 0;
    int64_t scale = second;
    bool digits = false;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        digits = true;
        whole = whole * 10 + (*p - '0');
        if (whole > 86400) return 0;
    }
    if (p < end && *p == '.') {
        for (++p; p < end && *p >= '0' && *p <= '9'; ++p) {
            digits = true;
            if (scale > 1) {
                scale /= 10;
                fraction += (*p - '0') * scale;
            }
        }
    }
    while (p < end && blank(*p)) ++p;
    if (!digits || (p < end && *p != ',')) return 0;
    const int64_t value = whole * second + fraction;
    return value > longest ? 0 : value;
}

int64_t part_target_of(const char *p, const char *end)
{
    // Attribute names are upper case letters, digits and "-": the name
    // begins the list or follows a ",". A quoted value holds no ",".
    static const char name[] = "PART-TARGET=";
    for (const char *at = p; at < end; ++at) {
        if ((at == p || at[-1] == ',') && starts_with(at, end, name)) return decimal_seconds(at + strlen(name), end);
    }
    return 0;
}

}  // namespace

velloq_cadence velloq_playlist_cadence(const char *text, size_t length)
{
    velloq_cadence found = {0, 0};
    if (text == nullptr) return found;
    const char *p = text;
    const char *end = text + length;
    if (!starts_with(p, end, "#EXTM3U")) return found;
    while (p < end) {
        const char *eol = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        if (eol == nullptr) break;   // cut by the read: says nothing
        const char *line_end = eol;
        if (line_end > p && line_end[-1] == '\r') --line_end;
        static const char target[] = "#EXT-X-TARGETDURATION:";
        static const char part[] = "#EXT-X-PART-INF:";
        if (found.target_duration == 0 && starts_with(p, line_end, target))
            found.target_duration = whole_seconds(p + strlen(target), line_end);
        else if (found.part_target == 0 && starts_with(p, line_end, part))
            found.part_target = part_target_of(p + strlen(part), line_end);
        p = eol + 1;
    }
    return found;
}

int32_t velloq_retry_after_seconds(const velloq_cadence &cadence, int64_t updated, int64_t now,
                                   int32_t wait_timeout)
{
    int32_t most = VELLOQ_RETRY_AFTER_MAX;
    if (wait_timeout < most) most = wait_timeout;
    if (most < VELLOQ_RETRY_AFTER_MIN) return VELLOQ_RETRY_AFTER_MIN;
    const int64_t interval = cadence.part_target > 0 ? cadence.part_target : cadence.target_duration;
    if (interval <= 0) return VELLOQ_RETRY_AFTER_MIN;
    if (updated > now) updated = now;
    const int64_t left = updated + interval - now;
    if (left <= 0) return VELLOQ_RETRY_AFTER_MIN;
    const int64_t seconds = (left + second - 1) / second;
    if (seconds < VELLOQ_RETRY_AFTER_MIN) return VELLOQ_RETRY_AFTER_MIN;
    return seconds > most ? most : static_cast<int32_t>(seconds);
}
