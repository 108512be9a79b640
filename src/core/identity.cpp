// The listener identity: the IPv4 reading of address texts and the agent hash.
#include "identity.h"

#include "arguments.h"

#include <climits>
#include <cstring>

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
        int64_t value = velloq_leading_number(p, stop);
        octets[field] = static_cast<uint8_t>(static_cast<uint64_t>(value) & 0xffu);
        if (dot == nullptr) break;
        p = dot + 1;
    }
}

namespace {

// The sum of eight bytes as signed values. A byte b is (b ^ 0x80) - 128 as
// a signed value, 0 included, so the sum is that of the flipped bytes as
// unsigned values, less 8 * 128.
uint32_t word_sum(uint64_t word)
{
    constexpr uint64_t low_bytes = 0x00ff00ff00ff00ffu;
    constexpr uint64_t lanes = 0x0001000100010001u;
    const uint64_t flipped = word ^ 0x8080808080808080u;
    // Four 16-bit sums of two bytes each, added up in the top lane.
    const uint64_t pairs = (flipped & low_bytes) + ((flipped >> 8) & low_bytes);
    return static_cast<uint32_t>((pairs * lanes) >> 48) - 8 * 128;
}

uint64_t load_word(const char *p)
{
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

}  // namespace

int32_t velloq_agent_hash(const char *agent)
{
    if (agent == nullptr) return 0;
    const size_t length = std::strlen(agent);
    uint32_t sum = 0;
    if (length < 8) {
        for (size_t i = 0; i < length; ++i)
            sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(agent[i])));
        return static_cast<int32_t>(sum);
    }
    // Eight bytes at a time; the last word ends at the terminator, and the
    // bytes it shares with the word before are shifted out of it.
    size_t i = 0;
    for (; i + 8 <= length; i += 8) sum += word_sum(load_word(agent + i));
    if (i < length) {
        const unsigned counted = static_cast<unsigned>(8 - (length - i)) * 8;
        const uint64_t last = load_word(agent + length - 8);
        if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
            sum += word_sum(last >> counted);
        } else {
            sum += word_sum(last << counted);
        }
    }
    return static_cast<int32_t>(sum);
}

int isnull(const uint8_t *cptr)
{
    return cptr[0] | cptr[1] | cptr[2] | cptr[3];
}
