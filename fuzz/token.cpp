// The access-token ladder over a fuzzed configuration and credential: every
// outcome is one of the four statuses, the credential is fetched at most once
// and only when the check applies, and a request passes the check exactly when
// its credential begins with cookie "=" secret.
#include "core/core.h"
#include "fuzz_support.h"

#include <memory>

namespace {

struct Credential {
    std::unique_ptr<Text> value;   // null: the request has neither header
    const char *source;
    int fetched;
};

const char *fetch(void *context, const char **source)
{
    Credential *c = static_cast<Credential *>(context);
    ++c->fetched;
    if (c->value == nullptr) return nullptr;
    *source = c->source;
    return c->value->get();
}

bool begins_with(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Mostly short words so the ladder's special values come up, now and then long.
std::string word(FuzzedDataProvider &p)
{
    static const char *const known[] = {"none", "HARNOOKDEFAULTKEY", "m3u8", "M3U8", "mpd", "s", ""};
    switch (p.ConsumeIntegralInRange(0, 3)) {
    case 0: return known[p.ConsumeIntegralInRange<size_t>(0, sizeof known / sizeof known[0] - 1)];
    case 1: return std::string(p.ConsumeIntegralInRange<size_t>(0, 5000), p.ConsumeIntegral<char>());
    default: return p.ConsumeRandomLengthString(64);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider p(data, size);
    Text filetype(word(p));
    bool has_cookie = p.ConsumeBool();
    bool has_secret = p.ConsumeBool();
    Text cookie(word(p));
    Text secret(word(p));
    velloq_protection_input in{};
    in.filetype = filetype.get();
    in.protected_ = p.ConsumeIntegralInRange(-1, 2);
    in.hlsprotected = p.ConsumeIntegralInRange(-1, 2);
    in.cookie = has_cookie ? cookie.get() : nullptr;
    in.secret = has_secret ? secret.get() : nullptr;

    Credential credential{nullptr, p.ConsumeBool() ? "cookie" : "authorization", 0};
    std::string token = cookie.str() + "=" + secret.str();
    if (p.ConsumeBool()) {
        // Near misses of the real token are where a compare goes wrong.
        std::string text = p.ConsumeBool() ? token : token.substr(0, p.ConsumeIntegralInRange<size_t>(0, token.size()));
        if (!text.empty() && p.ConsumeBool()) text[p.ConsumeIntegralInRange<size_t>(0, text.size() - 1)] ^= 1;
        credential.value.reset(new Text(text + p.ConsumeRandomLengthString(64)));
    } else if (p.ConsumeBool()) {
        credential.value.reset(new Text(p.ConsumeRemainingBytesAsString()));
    }
    in.credential = fetch;
    in.context = &credential;

    velloq_protection out = velloq_protection_decide(in);
    FUZZ_CHECK(out.label != nullptr);
    FUZZ_CHECK(out.status == 0 || out.status == HTTP_UNAUTHORIZED_VALUE || out.status == HTTP_FORBIDDEN_VALUE ||
               out.status == HTTP_INTERNAL_SERVER_ERROR_VALUE);
    FUZZ_CHECK(credential.fetched <= 1);

    std::string type = filetype.str();
    for (char &c : type) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    bool applies = !(type == "m3u8" && in.hlsprotected == 0) && in.protected_ != 0 && has_cookie &&
                   cookie.str() != "none" && has_secret && secret.str() != "none" &&
                   secret.str() != "HARNOOKDEFAULTKEY";
    FUZZ_CHECK(credential.fetched == (applies ? 1 : 0));
    if (!applies) {
        FUZZ_CHECK(out.status == 0 && out.source == nullptr);
        return 0;
    }
    if (credential.value == nullptr) {
        FUZZ_CHECK(out.status == HTTP_UNAUTHORIZED_VALUE);
        return 0;
    }
    FUZZ_CHECK(out.source != nullptr && std::strcmp(out.source, credential.source) == 0);
    if (token.size() + 2 > VELLOQ_TOKEN_BUFFER) {
        FUZZ_CHECK(out.status == HTTP_INTERNAL_SERVER_ERROR_VALUE);
        return 0;
    }
    bool matches = begins_with(credential.value->str(), token);
    FUZZ_CHECK(out.status == (matches ? 0 : HTTP_FORBIDDEN_VALUE));
    FUZZ_CHECK(velloq_token_matches(credential.value->get(), cookie.get(), secret.get()) == matches);
    return 0;
}
