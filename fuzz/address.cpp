// velloq_parse_address over arbitrary text: no read past the text or past
// its first 255 characters, and a dotted quad of any 32-bit numbers gives
// their low 8 bits whatever follows the fourth field.
#include "core/core.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Text text(data, size);
    uint8_t octets[4];
    velloq_parse_address(text.get(), octets);

    std::string seen = text.str();
    if (seen.size() > VELLOQ_ADDRESS_MAX) {
        Text cut(seen.substr(0, VELLOQ_ADDRESS_MAX));
        uint8_t again[4];
        velloq_parse_address(cut.get(), again);
        FUZZ_CHECK(std::memcmp(octets, again, 4) == 0);
    }
    if (seen.find('.') == std::string::npos) {
        // A single field: only the first octet can be set.
        FUZZ_CHECK(octets[1] == 0 && octets[2] == 0 && octets[3] == 0);
    }

    FuzzedDataProvider provider(data, size);
    int64_t fields[4];
    for (auto &field : fields) field = provider.ConsumeIntegral<int32_t>();
    std::string suffix = provider.ConsumeRemainingBytesAsString();
    if (!suffix.empty() && suffix[0] >= '0' && suffix[0] <= '9') suffix[0] = ',';
    char quad[64];
    std::snprintf(quad, sizeof quad, "%lld.%lld.%lld.%lld", static_cast<long long>(fields[0]),
                  static_cast<long long>(fields[1]), static_cast<long long>(fields[2]),
                  static_cast<long long>(fields[3]));
    Text address(quad + suffix);
    velloq_parse_address(address.get(), octets);
    for (int i = 0; i < 4; ++i) {
        FUZZ_CHECK(octets[i] == static_cast<uint8_t>(static_cast<uint64_t>(fields[i]) & 0xffu));
    }
    return 0;
}
