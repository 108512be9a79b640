#include "cadence.h"

#include "blocking_reload.h"

#include <cstring>

namespace {

constexpr int64_t second = 1000000;

}  // namespace

velloq_cadence velloq_playlist_cadence(const char *text, size_t length)
{
    velloq_cadence found = {0, 0};
    if (text == nullptr) return found;
    while (length > 0 && text[length - 1] != '\n') --length;   // a line cut by the read
    const velloq_playlist_state p = velloq_playlist_state_of(text, length);
    if (!p.well_formed) return found;
    if (p.target_duration >= 1 && p.target_duration <= 86400)
        found.target_duration = static_cast<int64_t>(p.target_duration) * second;
    found.part_target = static_cast<int64_t>(p.part_target_us);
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
