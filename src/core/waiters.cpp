#include "waiters.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <strings.h>

bool velloq_parse_waiters(const char *arg, int32_t *setting)
{
    if (arg == nullptr) return false;
    if (strcasecmp(arg, "auto") == 0) {
        *setting = VELLOQ_WAITERS_AUTO;
        return true;
    }
    if (strcasecmp(arg, "off") == 0) {
        *setting = VELLOQ_WAITERS_OFF;
        return true;
    }
    if (*arg == '\0') return false;
    int64_t value = 0;
    for (const char *p = arg; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
        if (value > VELLOQ_WAITERS_MAX) return false;
    }
    *setting = static_cast<int32_t>(value);
    return true;
}

velloq_waiter_limits velloq_waiter_limits_for(int32_t setting, int32_t daemons, int32_t threads)
{
    if (setting == VELLOQ_WAITERS_OFF) return {-1, -1};
    if (daemons < 1) daemons = 1;
    if (threads < 1) threads = 1;
    const int64_t workers = static_cast<int64_t>(daemons) * threads;
    int64_t server = setting;
    if (setting == VELLOQ_WAITERS_AUTO) server = workers / 2 > 0 ? workers / 2 : 1;
    // A quarter of a process's threads (at least one) never wait; and a
    // process never lets more wait than the server may have.
    const int64_t kept = threads / 4 > 0 ? threads / 4 : 1;
    int64_t process = threads > 1 ? threads - kept : 1;
    if (process > server) process = server;
    return {static_cast<int32_t>(server), static_cast<int32_t>(process)};
}

velloq_waiter_limits velloq_parked_limits_for(int32_t setting, int32_t daemons, int32_t threads,
                                              int32_t async_factor, int64_t descriptors)
{
    if (setting == VELLOQ_WAITERS_OFF) return {-1, -1};
    if (daemons < 1) daemons = 1;
    if (threads < 1) threads = 1;
    if (async_factor < 1) async_factor = 1;
    int64_t server = setting;
    int64_t process = setting;
    if (setting == VELLOQ_WAITERS_AUTO) {
        server = static_cast<int64_t>(daemons) * threads * async_factor;
        process = static_cast<int64_t>(threads) * (1 + async_factor);
    }
    if (descriptors >= 0) {
        const int64_t room = descriptors > VELLOQ_DESCRIPTOR_RESERVE ? descriptors - VELLOQ_DESCRIPTOR_RESERVE : 0;
        if (room < process) process = room;
    }
    if (process > server) process = server;
    if (server > VELLOQ_WAITERS_MAX) server = VELLOQ_WAITERS_MAX;
    if (process > VELLOQ_WAITERS_MAX) process = VELLOQ_WAITERS_MAX;
    return {static_cast<int32_t>(server), static_cast<int32_t>(process)};
}

int32_t velloq_async_factor(const char *text)
{
    constexpr int32_t fallback = 2;
    if (text == nullptr) return fallback;
    while (*text == ' ' || *text == '\t') ++text;
    int64_t whole = 0;
    bool digits = false;
    for (; *text >= '0' && *text <= '9'; ++text) {
        digits = true;
        if (whole < VELLOQ_WAITERS_MAX) whole = whole * 10 + (*text - '0');
    }
    if (*text == '.') {
        ++text;
        for (; *text >= '0' && *text <= '9'; ++text) digits = true;
    }
    while (*text == ' ' || *text == '\t') ++text;
    if (!digits || *text != '\0' || whole < 1) return fallback;
    return whole > VELLOQ_WAITERS_MAX ? VELLOQ_WAITERS_MAX : static_cast<int32_t>(whole);
}

namespace {

// As apr_atoi64, saturated at VELLOQ_WAITERS_MAX; 0 for a text without digits.
int64_t leading_integer(const char *text)
{
    if (text == nullptr) return 0;
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\f' || *text == '\v') ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        if (value < VELLOQ_WAITERS_MAX) value = value * 10 + (*text - '0');
    if (value > VELLOQ_WAITERS_MAX) value = VELLOQ_WAITERS_MAX;
    return negative ? -value : value;
}

}  // namespace

int32_t velloq_h2_stream_waiters(int32_t threads, const char *min_workers, const char *max_workers)
{
    if (threads < 1) threads = 1;
    int64_t min = leading_integer(min_workers);
    int64_t max = leading_integer(max_workers);
    if (min < 1) min = threads;
    if (max < 1) max = 3 * min / 2 > 4 ? 3 * min / 2 : 4;
    const int64_t kept = max / 4 > 0 ? max / 4 : 1;
    const int64_t waiters = max - kept;
    return static_cast<int32_t>(waiters > 0 ? waiters : 0);
}

void velloq_h2_mood_reset(velloq_h2_mood &mood, int64_t now)
{
    // mod_http2 may wait for more resets before it steps down; stepping at
    // each one keeps the estimate at or below the real limit.
    int32_t limit = mood.limit;
    if (limit > 16) limit = 16;
    else if (limit > 8) limit = 8;
    else if (limit > 4) limit = 4;
    else if (limit > 2) limit = 2;
    if (limit != mood.limit) {
        mood.limit = limit;
        mood.changed = now;
    }
}

void velloq_h2_mood_answered(velloq_h2_mood &mood, int64_t started, int64_t now)
{
    constexpr int64_t settle = 100000;
    if (mood.limit >= VELLOQ_H2_LIMIT_CEILING || started <= mood.changed || now - mood.changed < settle) return;
    mood.limit = mood.limit * 2 > VELLOQ_H2_LIMIT_CEILING ? VELLOQ_H2_LIMIT_CEILING : mood.limit * 2;
    mood.changed = now;
}

int32_t velloq_h2_wait_places(const velloq_h2_mood &mood, int32_t most)
{
    const int32_t places = mood.limit - 1;
    if (places < 0) return 0;
    return places < most ? places : most;
}

bool velloq_count_admit(std::atomic<int32_t> &count, int32_t limit)
{
    int32_t now = count.load(std::memory_order_relaxed);
    do {
        if (limit >= 0 && now >= limit) return false;
    } while (!count.compare_exchange_weak(now, now + 1, std::memory_order_acq_rel,
                                          std::memory_order_relaxed));
    return true;
}

void velloq_count_leave(std::atomic<int32_t> &count)
{
    count.fetch_sub(1, std::memory_order_acq_rel);
}

int32_t velloq_slot_claim(const velloq_waiter_slots &slots, int32_t owner, uint32_t start)
{
    if (slots.capacity <= 0 || owner == 0) return -1;
    const uint32_t capacity = static_cast<uint32_t>(slots.capacity);
    for (uint32_t step = 0; step < capacity; ++step) {
        const uint32_t index = (start + step) % capacity;
        int32_t expected = 0;
        // A cheap look first: most of a full table is taken.
        if (slots.owners[index].load(std::memory_order_relaxed) != 0) continue;
        if (slots.owners[index].compare_exchange_strong(expected, owner, std::memory_order_acq_rel))
            return static_cast<int32_t>(index);
    }
    return -1;
}

void velloq_slot_release(const velloq_waiter_slots &slots, int32_t index, int32_t owner)
{
    if (index < 0 || index >= slots.capacity) return;
    int32_t expected = owner;
    slots.owners[index].compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
}

int32_t velloq_slot_sweep(const velloq_waiter_slots &slots, int64_t now, int64_t every,
                          velloq_owner_alive_fn alive)
{
    int64_t last = slots.last_sweep->load(std::memory_order_relaxed);
    if (now < last + every) return 0;
    // One caller per period wins the right to sweep.
    if (!slots.last_sweep->compare_exchange_strong(last, now, std::memory_order_acq_rel)) return 0;
    int32_t freed = 0;
    for (int32_t index = 0; index < slots.capacity; ++index) {
        int32_t owner = slots.owners[index].load(std::memory_order_acquire);
        if (owner == 0 || alive(owner)) continue;
        // A dead owner never writes its slot again, so only another sweep
        // or nothing can have changed it since the load.
        if (slots.owners[index].compare_exchange_strong(owner, 0, std::memory_order_acq_rel)) ++freed;
    }
    return freed;
}

velloq_client_state velloq_client_verdict(short revents, long peeked, int error)
{
    if (revents == 0) return VELLOQ_CLIENT_QUIET;
    if (revents & POLLNVAL) return VELLOQ_CLIENT_UNWATCHABLE;
    if (peeked > 0) return VELLOQ_CLIENT_UNWATCHABLE;
    if (peeked == 0) return VELLOQ_CLIENT_GONE;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return VELLOQ_CLIENT_QUIET;
    return VELLOQ_CLIENT_GONE;
}
