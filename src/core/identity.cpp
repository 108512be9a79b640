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
