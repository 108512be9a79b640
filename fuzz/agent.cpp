// velloq_agent_hash over arbitrary agents: it reads up to the terminator and
// no further, and as a sum it splits over any cut and ignores byte order.
#include "core/core.h"
#include "fuzz_support.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Text whole(data, size);
    std::string agent = whole.str();
    uint32_t hash = static_cast<uint32_t>(velloq_agent_hash(whole.get()));

    size_t at = size > 0 ? data[0] % (agent.size() + 1) : 0;
    Text head(agent.substr(0, at));
    Text tail(agent.substr(at));
    FUZZ_CHECK(hash == static_cast<uint32_t>(velloq_agent_hash(head.get())) +
                           static_cast<uint32_t>(velloq_agent_hash(tail.get())));

    std::string reversed(agent.rbegin(), agent.rend());
    Text other(reversed);
    FUZZ_CHECK(hash == static_cast<uint32_t>(velloq_agent_hash(other.get())));

    // One byte alone is its value as a signed char.
    if (!agent.empty()) {
        Text one(agent.substr(0, 1));
        FUZZ_CHECK(velloq_agent_hash(one.get()) == static_cast<signed char>(agent[0]));
    }
    return 0;
}
