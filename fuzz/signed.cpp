// The signed-token parser and check over fuzzed text, and over near misses
// of a token minted here: the parser accepts only the grammar's own
// spelling (re-encoding what it read gives the text back), a token passes
// only with OpenSSL's one-shot HMAC of its text under the key its id names,
// and the field finders never read past the text.
#include "core/core.h"
#include "fuzz_support.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace {

const char KEY[] = "fuzzing-key-0123456789abcdef";
const int64_t NOW = 1700000000;

std::string b64url(const std::string &bytes)
{
    std::vector<char> out((bytes.size() * 4 + 2) / 3 + 1);
    return std::string(out.data(),
                       velloq_base64url(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), out.data()));
}

std::string reference_mac(const std::string &data)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), KEY, sizeof KEY - 1, reinterpret_cast<const unsigned char *>(data.data()), data.size(), mac,
         &length);
    return std::string(reinterpret_cast<char *>(mac), length);
}

const velloq_token_keys &keys()
{
    static velloq_token_keys k = [] {
        velloq_token_keys out{};
        out.count = 1;
        std::strcpy(out.keys[0].id, "k1");
        out.keys[0].key = velloq_hmac_key_new(reinterpret_cast<const unsigned char *>(KEY), sizeof KEY - 1);
        return out;
    }();
    return k;
}

// A token for a prefix, and now and then the path a request under it names.
std::string minted(FuzzedDataProvider &p, std::string &path)
{
    std::string prefix = "/" + p.ConsumeRandomLengthString(40);
    if (p.ConsumeBool()) path = prefix + (p.ConsumeBool() ? "/" : "") + p.ConsumeRandomLengthString(8);
    std::string address = p.ConsumeBool() ? "10.0.0." + std::to_string(p.ConsumeIntegralInRange(0, 255)) : "";
    std::string payload = "k1." + std::to_string(NOW - p.ConsumeIntegralInRange(-5, 5)) + "." +
                          std::to_string(NOW + p.ConsumeIntegralInRange(-5, 5)) + "." + b64url(prefix) + "." +
                          (address.empty() ? "" : b64url(address));
    std::string t = payload + "." + b64url(reference_mac(payload));
    if (!t.empty() && p.ConsumeBool()) {
        size_t at = p.ConsumeIntegralInRange<size_t>(0, t.size() - 1);
        switch (p.ConsumeIntegralInRange(0, 2)) {
        case 0: t[at] = static_cast<char>(t[at] ^ (1 << p.ConsumeIntegralInRange(0, 7))); break;
        case 1: t.erase(at, 1); break;
        default: t.insert(at, 1, p.ConsumeIntegral<char>()); break;
        }
    }
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider p(data, size);
    std::string path = p.ConsumeBool() ? "/" + p.ConsumeRandomLengthString(48) : p.ConsumeRandomLengthString(48);
    std::string client = p.ConsumeBool() ? "10.0.0." + std::to_string(p.ConsumeIntegralInRange(0, 255))
                                         : p.ConsumeRandomLengthString(48);
    std::string text = p.ConsumeBool() ? minted(p, path) : p.ConsumeRemainingBytesAsString();
    Text token(text);   // exact size: ASan sees any read past the token
    Text where(path);
    Text from(client);

    velloq_token_parts parts;
    if (velloq_token_parse(token.get(), text.size(), &parts)) {
        FUZZ_CHECK(text.size() <= VELLOQ_TOKEN_MAX);
        FUZZ_CHECK(parts.prefixlength >= 1 && parts.prefixlength <= VELLOQ_TOKEN_PREFIX_MAX && parts.prefix[0] == '/');
        FUZZ_CHECK(std::strlen(parts.prefix) == parts.prefixlength);
        FUZZ_CHECK(parts.start >= 0 && parts.expires >= 0);
        // One spelling only: what was read encodes back to the text.
        std::string signedpart = text.substr(0, parts.signedlength);
        FUZZ_CHECK(text == signedpart + "." +
                               b64url(std::string(reinterpret_cast<const char *>(parts.mac), VELLOQ_MAC_BYTES)));
        std::string keyid(parts.keyid, parts.keyidlength);
        FUZZ_CHECK(signedpart.compare(0, keyid.size() + 1, keyid + ".") == 0);
        FUZZ_CHECK(signedpart.find("." + b64url(parts.prefix) + ".") != std::string::npos);
    }

    velloq_token_verdict verdict = velloq_token_check(token.get(), text.size(), keys(), where.get(), from.get(), NOW);
    FUZZ_CHECK(verdict >= VELLOQ_TOKEN_VALID && verdict <= VELLOQ_TOKEN_WRONG_ADDRESS);
    if (verdict != VELLOQ_TOKEN_MALFORMED) FUZZ_CHECK(velloq_token_parse(token.get(), text.size(), &parts));
    if (verdict == VELLOQ_TOKEN_VALID) {
        size_t dot = text.rfind('.');
        FUZZ_CHECK(text.compare(0, 3, "k1.") == 0);
        FUZZ_CHECK(text.substr(dot + 1) == b64url(reference_mac(text.substr(0, dot))));
        FUZZ_CHECK(parts.start <= NOW && NOW < parts.expires);
        FUZZ_CHECK(path.compare(0, parts.prefixlength, parts.prefix) == 0);
    }

    const char *value = nullptr;
    size_t length = 0;
    if (velloq_query_field(token.get(), "harnook", &value, &length))
        FUZZ_CHECK(value >= token.get() && value + length <= token.get() + std::strlen(token.get()));
    if (velloq_cookie_field(token.get(), "harnook", &value, &length))
        FUZZ_CHECK(value >= token.get() && value + length <= token.get() + std::strlen(token.get()));
    return 0;
}
