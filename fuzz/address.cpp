// velloq_parse_address and velloq_parse_client over arbitrary text: no read
// past the text or past its first 255 characters; a dotted quad of any
// 32-bit numbers gives their low 8 bits whatever follows the fourth field;
// an address read as IPv6 reads back the same from its report text; one
// read as IPv4 is the IPv4 reading, or the IPv4-mapped address; the
// shortcut for the common shapes reads every text as the general reading.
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

    velloq_address client;
    velloq_parse_client(text.get(), &client);
    FUZZ_CHECK(client.family == VELLOQ_IPV4 || client.family == VELLOQ_IPV6);
    velloq_address general;
    velloq_parse_client_general(text.get(), &general);
    FUZZ_CHECK(general.family == client.family && std::memcmp(general.octets, client.octets, VELLOQ_IP_BYTES) == 0);
    if (client.family == VELLOQ_IPV6) {
        char shown[VELLOQ_IDENTITY_TEXT];
        size_t n = velloq_identity_text(shown, client.family, client.octets, 0);
        std::string bracketed(shown, n - 2);  // "[...]" without ":0"
        velloq_address again;
        velloq_parse_client(bracketed.c_str(), &again);
        FUZZ_CHECK(again.family == VELLOQ_IPV6 && std::memcmp(again.octets, client.octets, VELLOQ_IP_BYTES) == 0);
    } else if (std::memcmp(client.octets, octets, 4) != 0) {
        FUZZ_CHECK(seen.find(':') != std::string::npos);
    }
    for (size_t i = 4; i < VELLOQ_IP_BYTES && client.family == VELLOQ_IPV4; ++i) FUZZ_CHECK(client.octets[i] == 0);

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
