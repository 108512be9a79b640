// Signed access tokens: the HMAC against RFC 4231, the check as one table of
// tokens minted here with OpenSSL's own one-shot HMAC (an implementation the
// module's does not share), the fields a token is found in, and the
// decision of the signed form.
#include "core/core.h"
#include "unit_support.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Encodes with the module's own encoder, so a token minted here and the signature inside it use
// the same unpadded base64url text that the check has to decode.
std::string b64url(const std::string &bytes)
{
    // The quotient is the unpadded length rounded up, and one character is spare. The 9 bytes of
    // "/live/ch1" give (36 + 2) / 3 = 12, so 13 are reserved. For empty input the vector still has
    // 1 element to point at.
    std::vector<char> out((bytes.size() * 4 + 2) / 3 + 1);
    size_t n = velloq_base64url(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), out.data());
    // Only the n characters reported by the encoder are kept. The spare one must not reach a
    // token, where each character counts.
    return std::string(out.data(), n);
}

// Returns the raw MAC bytes, not hex: mint() encodes them itself. It takes nothing from
// velloq_hmac, so an error in the module's HMAC can't cancel itself out in the check's tests.
std::string reference_hmac(const std::string &key, const std::string &data)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(data.data()),
         data.size(), mac, &length);
    // The length is passed because a MAC may contain zero bytes, at which a plain C string
    // conversion would stop.
    return std::string(reinterpret_cast<char *>(mac), length);
}

// Writes two lower-case digits a byte, high half first, so 0xb0 becomes "b0". The expected values
// in hmac_rows are lower case too, and the comparison is by exact text.
std::string hex(const unsigned char *bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// ---- HMAC-SHA256: RFC 4231 test cases 1, 2, 3, 6 and 7 ----------------------

struct HmacRow {
    const char *name;
    // A std::string rather than a C string, so that the length travels with the bytes and values
    // such as 0xaa need no terminator.
    std::string key;
    std::string data;
    // The expected MAC as 64 lower-case hex digits, the form hex() gives for 32 bytes.
    const char *mac;
};
VELLOQ_PRINT_ROW(HmacRow)

class Hmac : public testing::TestWithParam<HmacRow> {};

TEST_P(Hmac, MatchesRfc4231)
{
    const HmacRow &row = GetParam();
    velloq_hmac_key *key = velloq_hmac_key_new(reinterpret_cast<const unsigned char *>(row.key.data()), row.key.size());
    // ASSERT rather than EXPECT: the test ends here if no key was made, before the calls below
    // would use a null pointer.
    ASSERT_NE(key, nullptr);
    unsigned char mac[VELLOQ_MAC_BYTES];
    ASSERT_TRUE(velloq_hmac(key, row.data.data(), row.data.size(), mac));
    EXPECT_EQ(hex(mac, sizeof mac), row.mac);
    // The same key signs again the same: the precomputed states are only read.
    ASSERT_TRUE(velloq_hmac(key, row.data.data(), row.data.size(), mac));
    EXPECT_EQ(hex(mac, sizeof mac), row.mac);
    velloq_hmac_key_free(key);
}

// The first three keys fit in SHA-256's 64-byte block, and the two of 131 bytes don't, so HMAC
// must hash those first. The last row also has data longer than a block, so hashing the message
// goes through more than one.
const HmacRow hmac_rows[] = {
    {"case1", std::string(20, '\x0b'), "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"case2", "Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"case3", std::string(20, '\xaa'), std::string(50, '\xdd'),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {"case6_key_longer_than_a_block", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {"case7_long_key_long_data", std::string(131, '\xaa'),
     "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
     "hashed before being used by the HMAC algorithm.",
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
};
INSTANTIATE_TEST_SUITE_P(SignedToken, Hmac, testing::ValuesIn(hmac_rows), RowName());

// ---- the check ---------------------------------------------------------------

constexpr int64_t NOW = 1700000000;
// Tokens are minted while the tables below are being initialised, and objects at namespace scope
// are initialised in order of definition. The keys, AS_IS and the long prefixes must therefore
// stay above the rows that use them.
const std::string CURRENT = "current-key-0123456789abcdef";   // id k1
const std::string PREVIOUS = "previous-key-ZYXWVUTSRQPONM";   // id k0

// A token's fields before signing; mint() writes the text.
struct Fields {
    std::string keyid = "k1";
    // Start lies 10 seconds before NOW and expires 60 after it, so the unedited token is valid and
    // a row needs to change only what it tests.
    std::string start = std::to_string(NOW - 10);
    std::string expires = std::to_string(NOW + 60);
    // Holds the encoded text, not the path. A row can therefore also put in something that is no
    // base64url at all, as prefix_plain_text does.
    std::string prefix64 = b64url("/live/ch1");
    // Empty by default, which leaves two dots next to each other in the token and binds it to no
    // client address.
    std::string address64;
    std::string key = CURRENT;    // the key it is signed with
};

// Joins the five fields with dots, signs exactly that text, then appends a dot and the signature.
// The fields aren't checked, so a badly formed one still gets a correct signature, and a row
// expecting MALFORMED shows that the form itself is refused.
std::string mint(const Fields &f)
{
    std::string payload = f.keyid + "." + f.start + "." + f.expires + "." + f.prefix64 + "." + f.address64;
    return payload + "." + b64url(reference_hmac(f.key, payload));
}

using Edit = std::function<void(Fields &)>;

// Each call starts from fresh defaults, so an edit made for one row can't leak into the next. Rows
// that need a field's encoded text later, to find it in the token, call this and mint()
// separately.
Fields with(const Edit &edit)
{
    Fields f;
    edit(f);
    return f;
}

std::string token(const Edit &edit) { return mint(with(edit)); }

// The edit that changes nothing, for rows about the path, the client or the token's text after
// signing.
const Edit AS_IS = [](Fields &) {};

struct CheckRow {
    const char *name;
    // The finished text, minted when the table is built. The check sees only this and never the
    // Fields behind it.
    std::string token;
    // Only a pointer: the rows with long paths point into LONG_PATH_1024 and LONG_PATH_1025, which
    // must live as long as the table.
    const char *path;
    // nullptr stands for a request with no known client address. That passes for a token without
    // an address, and is a wrong address for one that carries it.
    const char *client;
    velloq_token_verdict verdict;
};
VELLOQ_PRINT_ROW(CheckRow)

class Check : public testing::TestWithParam<CheckRow> {
protected:
    // Runs once before the first row. The rows share both keys, so no test may change them.
    static void SetUpTestSuite()
    {
        // Two keys at once, as during a rotation: tokens under k1 and under k0 must both pass,
        // each only with the key that belongs to its id.
        keys_.count = 2;
        std::strcpy(keys_.keys[0].id, "k1");
        keys_.keys[0].key = velloq_hmac_key_new(reinterpret_cast<const unsigned char *>(CURRENT.data()), CURRENT.size());
        std::strcpy(keys_.keys[1].id, "k0");
        keys_.keys[1].key =
            velloq_hmac_key_new(reinterpret_cast<const unsigned char *>(PREVIOUS.data()), PREVIOUS.size());
    }
    // Runs after the last row and frees both keys, since the set only holds pointers to them.
    static void TearDownTestSuite()
    {
        velloq_hmac_key_free(keys_.keys[0].key);
        velloq_hmac_key_free(keys_.keys[1].key);
    }
    static velloq_token_keys keys_;
};
velloq_token_keys Check::keys_;

TEST_P(Check, Decides)
{
    const CheckRow &row = GetParam();
    // An exact-size copy: a read past the token's end is a read past the block.
    std::vector<char> text(row.token.begin(), row.token.end());
    // The time is passed in as NOW instead of being read from the clock, so the rows about start
    // and expires give the same verdict on any day.
    EXPECT_EQ(velloq_token_check(text.data(), text.size(), keys_, row.path, row.client, NOW), row.verdict)
        << row.token;
}

// Flips one character of the signature, keeping it base64url and canonical.
std::string tampered(std::string t, size_t from_end)
{
    // Counted from the end, because the signature is last and has a fixed 43 characters: 43 picks
    // its first character and 20 one in the middle. The last character must not be picked, since
    // two of its bits have to stay 0.
    char &c = t[t.size() - from_end];
    // An A becomes B and anything else becomes A, so the character is certain to change and stays
    // in the alphabet.
    c = c == 'A' ? 'B' : 'A';
    return t;
}

std::string with_tail(const std::string &t, const std::string &tail) { return t + tail; }

// A slash and 1023 letters make 1024 bytes, the longest prefix the table expects to pass; the next
// constant is one byte over.
const std::string LONG_PREFIX_1024 = "/" + std::string(1023, 'p');
const std::string LONG_PREFIX_1025 = "/" + std::string(1024, 'p');
// Each long path continues its own prefix at a slash, so the path matches in both rows and only
// the prefix's length can decide the verdict.
const std::string LONG_PATH_1024 = LONG_PREFIX_1024 + "/x.m3u8";
const std::string LONG_PATH_1025 = LONG_PREFIX_1025 + "/x.m3u8";
const char *const M3U8 = "/live/ch1/stream.m3u8";

// Rows that edit Fields are signed after the edit and test the meaning or form of a field. Rows
// that change the finished text test the signature or the token's outer form. Limits come in
// pairs: a key id of 16 characters is well formed but unknown, one of 17 is malformed; expires may
// have 12 digits but not 13.
const CheckRow check_rows[] = {
    // What a token grants.
    {"valid_directory_prefix", token(AS_IS), "/live/ch1/stream.m3u8", "127.0.0.1", VELLOQ_TOKEN_VALID},
    {"valid_prefix_is_the_path", token(AS_IS), "/live/ch1", "127.0.0.1", VELLOQ_TOKEN_VALID},
    {"valid_prefix_is_the_file", token([](Fields &f) { f.prefix64 = b64url(M3U8); }), M3U8, nullptr,
     VELLOQ_TOKEN_VALID},
    {"valid_prefix_ending_in_slash", token([](Fields &f) { f.prefix64 = b64url("/live/"); }), M3U8, nullptr,
     VELLOQ_TOKEN_VALID},
    {"valid_root_prefix", token([](Fields &f) { f.prefix64 = b64url("/"); }), "/other/x.mpd", nullptr,
     VELLOQ_TOKEN_VALID},
    {"valid_deeper_path", token(AS_IS), "/live/ch1/a/b/c.mpd", nullptr, VELLOQ_TOKEN_VALID},
    // Wrong prefixes: a string prefix is no path prefix.
    {"string_prefix_not_path_prefix", token(AS_IS), "/live/ch10/stream.m3u8", nullptr, VELLOQ_TOKEN_WRONG_PREFIX},
    {"string_prefix_of_a_file", token(AS_IS), "/live/ch1.m3u8", nullptr, VELLOQ_TOKEN_WRONG_PREFIX},
    {"path_shorter_than_prefix", token(AS_IS), "/live/ch", nullptr, VELLOQ_TOKEN_WRONG_PREFIX},
    {"slash_prefix_does_not_grant_without_slash", token([](Fields &f) { f.prefix64 = b64url("/live/ch1/"); }),
     "/live/ch1", nullptr, VELLOQ_TOKEN_WRONG_PREFIX},
    {"other_stream", token(AS_IS), "/live/ch2/stream.m3u8", nullptr, VELLOQ_TOKEN_WRONG_PREFIX},
    {"prefix_case_matters", token(AS_IS), "/Live/ch1/stream.m3u8", nullptr, VELLOQ_TOKEN_WRONG_PREFIX},
    // Time: valid from start, up to but not at expires.
    {"expired_at_expires", token([](Fields &f) { f.expires = std::to_string(NOW); }), M3U8, nullptr,
     VELLOQ_TOKEN_EXPIRED},
    {"expired_long_ago", token([](Fields &f) { f.start = "1000"; f.expires = "2000"; }), M3U8, nullptr,
     VELLOQ_TOKEN_EXPIRED},
    {"valid_last_second", token([](Fields &f) { f.expires = std::to_string(NOW + 1); }), M3U8, nullptr,
     VELLOQ_TOKEN_VALID},
    {"not_yet_valid", token([](Fields &f) { f.start = std::to_string(NOW + 1); }), M3U8, nullptr,
     VELLOQ_TOKEN_NOT_YET_VALID},
    {"valid_from_start", token([](Fields &f) { f.start = std::to_string(NOW); }), M3U8, nullptr, VELLOQ_TOKEN_VALID},
    {"start_after_expires_never_valid",
     token([](Fields &f) { f.start = std::to_string(NOW + 10); f.expires = std::to_string(NOW + 5); }), M3U8,
     nullptr, VELLOQ_TOKEN_NOT_YET_VALID},
    // Address.
    {"address_ipv4", token([](Fields &f) { f.address64 = b64url("10.1.2.3"); }), M3U8, "10.1.2.3",
     VELLOQ_TOKEN_VALID},
    {"address_ipv4_other", token([](Fields &f) { f.address64 = b64url("10.1.2.3"); }), M3U8, "10.1.2.4",
     VELLOQ_TOKEN_WRONG_ADDRESS},
    {"address_no_client", token([](Fields &f) { f.address64 = b64url("10.1.2.3"); }), M3U8, nullptr,
     VELLOQ_TOKEN_WRONG_ADDRESS},
    {"address_ipv4_mapped_client", token([](Fields &f) { f.address64 = b64url("10.1.2.3"); }), M3U8,
     "::ffff:10.1.2.3", VELLOQ_TOKEN_VALID},
    {"address_ipv6_other_spelling", token([](Fields &f) { f.address64 = b64url("2001:0db8:0:0::1"); }), M3U8,
     "2001:db8::1", VELLOQ_TOKEN_VALID},
    {"address_ipv6_other", token([](Fields &f) { f.address64 = b64url("2001:db8::1"); }), M3U8, "2001:db8::2",
     VELLOQ_TOKEN_WRONG_ADDRESS},
    {"address_family_differs", token([](Fields &f) { f.address64 = b64url("::a01:203"); }), M3U8, "10.1.2.3",
     VELLOQ_TOKEN_WRONG_ADDRESS},
    {"address_client_unparsable", token([](Fields &f) { f.address64 = b64url("10.1.2.3"); }), M3U8, "localhost",
     VELLOQ_TOKEN_WRONG_ADDRESS},
    {"no_address_any_client", token(AS_IS), M3U8, "192.0.2.77", VELLOQ_TOKEN_VALID},
    // Signatures and keys.
    {"tampered_signature_first", tampered(token(AS_IS), 43), M3U8, nullptr, VELLOQ_TOKEN_BAD_SIGNATURE},
    {"tampered_signature_middle", tampered(token(AS_IS), 20), M3U8, nullptr, VELLOQ_TOKEN_BAD_SIGNATURE},
    {"tampered_expiry",
     [] {
         std::string t = token(AS_IS);
         // The dots on both sides make the search match the whole expires field, not digits inside
         // another part.
         std::string from = "." + std::to_string(NOW + 60) + ".";
         // Moves expires from NOW + 60 to NOW + 99999 under the old signature. The new time would
         // be acceptable, so the signature alone must cause the refusal.
         return t.replace(t.find(from), from.size(), "." + std::to_string(NOW + 99999) + ".");
     }(),
     M3U8, nullptr, VELLOQ_TOKEN_BAD_SIGNATURE},
    {"tampered_prefix",
     [] {
         Fields f;
         std::string t = mint(f);
         // The row requests a path under /live/ch2, which the swapped prefix would grant. Only the
         // signature, made over /live/ch1, stands against it.
         return t.replace(t.find(f.prefix64), f.prefix64.size(), b64url("/live/ch2"));
     }(),
     "/live/ch2/stream.m3u8", nullptr, VELLOQ_TOKEN_BAD_SIGNATURE},
    {"address_removed_after_signing",
     [] {
         // The fields are kept beside the token because the encoded address is needed below to
         // find it in the text.
         Fields f = with([](Fields &g) { g.address64 = b64url("10.1.2.3"); });
         std::string t = mint(f);
         return t.replace(t.find("." + f.address64 + "."), f.address64.size() + 2, "..");
     }(),
     M3U8, "10.9.9.9", VELLOQ_TOKEN_BAD_SIGNATURE},
    {"signed_with_another_key", token([](Fields &f) { f.key = "some-other-key-entirely!!"; }), M3U8, nullptr,
     VELLOQ_TOKEN_BAD_SIGNATURE},
    {"other_key_id", token([](Fields &f) { f.keyid = "k9"; }), M3U8, nullptr, VELLOQ_TOKEN_UNKNOWN_KEY},
    {"key_id_case_matters", token([](Fields &f) { f.keyid = "K1"; }), M3U8, nullptr, VELLOQ_TOKEN_UNKNOWN_KEY},
    {"current_key_id_previous_key", token([](Fields &f) { f.key = PREVIOUS; }), M3U8, nullptr,
     VELLOQ_TOKEN_BAD_SIGNATURE},
    {"rotation_current_key", token(AS_IS), M3U8, nullptr, VELLOQ_TOKEN_VALID},
    {"rotation_previous_key", token([](Fields &f) { f.keyid = "k0"; f.key = PREVIOUS; }), M3U8, nullptr,
     VELLOQ_TOKEN_VALID},
    // Malformed encodings.
    {"empty", "", M3U8, nullptr, VELLOQ_TOKEN_MALFORMED},
    {"dots_only", ".....", M3U8, nullptr, VELLOQ_TOKEN_MALFORMED},
    {"five_parts", token(AS_IS).substr(token(AS_IS).find('.') + 1), M3U8, nullptr, VELLOQ_TOKEN_MALFORMED},
    {"seven_parts", with_tail(token(AS_IS), ".x"), M3U8, nullptr, VELLOQ_TOKEN_MALFORMED},
    {"signature_padded", with_tail(token(AS_IS), "="), M3U8, nullptr, VELLOQ_TOKEN_MALFORMED},
    {"signature_short", token(AS_IS).substr(0, token(AS_IS).size() - 1), M3U8, nullptr, VELLOQ_TOKEN_MALFORMED},
    {"signature_long", with_tail(token(AS_IS), "AAAA"), M3U8, nullptr, VELLOQ_TOKEN_MALFORMED},
    {"signature_loose_last_bits",
     [] {
         // 32 bytes leave two bits of the last character unused: they must be 0.
         std::string t = token(AS_IS);
         // A reference, so the assignment below changes the token in place.
         char &c = t.back();
         const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
         // 43 characters carry 258 bits and the MAC has 256, so the last character's index is a
         // multiple of 4. Setting the lowest bit turns A (0) into B (1), or E (4) into F (5). A
         // lenient decoder would still get the same 32 bytes, giving one signature several
         // spellings.
         c = alphabet[alphabet.find(c) | 1];
         return t;
     }(),
     M3U8, nullptr, VELLOQ_TOKEN_MALFORMED},
    {"signature_base64_not_url", [] {
         std::string t = token(AS_IS);
         // Plus belongs to ordinary base64, where the URL alphabet has a minus. The length stays
         // right, so only the character can make the token malformed.
         t[t.size() - 5] = '+';
         return t;
     }(), M3U8, nullptr, VELLOQ_TOKEN_MALFORMED},
    {"key_id_empty", token([](Fields &f) { f.keyid = ""; }), M3U8, nullptr, VELLOQ_TOKEN_MALFORMED},
    {"key_id_bad_character", token([](Fields &f) { f.keyid = "k!"; }), M3U8, nullptr, VELLOQ_TOKEN_MALFORMED},
    {"key_id_16", token([](Fields &f) { f.keyid = std::string(16, 'k'); }), M3U8, nullptr, VELLOQ_TOKEN_UNKNOWN_KEY},
    {"key_id_17", token([](Fields &f) { f.keyid = std::string(17, 'k'); }), M3U8, nullptr, VELLOQ_TOKEN_MALFORMED},
    {"start_empty", token([](Fields &f) { f.start = ""; }), M3U8, nullptr, VELLOQ_TOKEN_MALFORMED},
    {"start_signed", token([](Fields &f) { f.start = "+1"; }), M3U8, nullptr, VELLOQ_TOKEN_MALFORMED},
    {"expires_negative", token([](Fields &f) { f.expires = "-1"; }), M3U8, nullptr, VELLOQ_TOKEN_MALFORMED},
    {"expires_hex", token([](Fields &f) { f.expires = "0x7fffffff"; }), M3U8, nullptr, VELLOQ_TOKEN_MALFORMED},
    {"expires_12_digits", token([](Fields &f) { f.expires = "999999999999"; }), M3U8, nullptr, VELLOQ_TOKEN_VALID},
    {"expires_13_digits", token([](Fields &f) { f.expires = "9999999999999"; }), M3U8, nullptr,
     VELLOQ_TOKEN_MALFORMED},
    {"expires_leading_zeros", token([](Fields &f) { f.expires = "0" + std::to_string(NOW + 60); }), M3U8, nullptr,
     VELLOQ_TOKEN_VALID},
    {"prefix_empty", token([](Fields &f) { f.prefix64 = ""; }), M3U8, nullptr, VELLOQ_TOKEN_MALFORMED},
    {"prefix_relative", token([](Fields &f) { f.prefix64 = b64url("live/ch1"); }), M3U8, nullptr,
     VELLOQ_TOKEN_MALFORMED},
    {"prefix_plain_text", token([](Fields &f) { f.prefix64 = "/live/ch1"; }), M3U8, nullptr, VELLOQ_TOKEN_MALFORMED},
    {"prefix_padded", token([](Fields &f) { f.prefix64 = b64url("/live/ch1") + "=="; }), M3U8, nullptr,
     VELLOQ_TOKEN_MALFORMED},
    {"prefix_length_4n_plus_1", token([](Fields &f) { f.prefix64 = "L2xpdmUv" "Y"; }), M3U8, nullptr,
     VELLOQ_TOKEN_MALFORMED},
    {"prefix_control_character", token([](Fields &f) { f.prefix64 = b64url(std::string("/live\n/ch1")); }), M3U8,
     nullptr, VELLOQ_TOKEN_MALFORMED},
    {"prefix_nul", token([](Fields &f) { f.prefix64 = b64url(std::string("/live\0ch1", 9)); }), M3U8, nullptr,
     VELLOQ_TOKEN_MALFORMED},
    {"prefix_1024_bytes", token([](Fields &f) { f.prefix64 = b64url(LONG_PREFIX_1024); }),
     LONG_PATH_1024.c_str(), nullptr, VELLOQ_TOKEN_VALID},
    {"prefix_1025_bytes", token([](Fields &f) { f.prefix64 = b64url(LONG_PREFIX_1025); }),
     LONG_PATH_1025.c_str(), nullptr, VELLOQ_TOKEN_MALFORMED},
    {"address_not_an_address", token([](Fields &f) { f.address64 = b64url("localhost"); }), M3U8, "127.0.0.1",
     VELLOQ_TOKEN_MALFORMED},
    {"address_with_port", token([](Fields &f) { f.address64 = b64url("10.1.2.3:80"); }), M3U8, "10.1.2.3",
     VELLOQ_TOKEN_MALFORMED},
    {"address_bracketed", token([](Fields &f) { f.address64 = b64url("[2001:db8::1]"); }), M3U8, "2001:db8::1",
     VELLOQ_TOKEN_MALFORMED},
    {"address_plain_text", token([](Fields &f) { f.address64 = "10.1.2.3"; }), M3U8, "10.1.2.3",
     VELLOQ_TOKEN_MALFORMED},
    {"address_overlong", token([](Fields &f) { f.address64 = b64url(std::string(46, '1')); }), M3U8, nullptr,
     VELLOQ_TOKEN_MALFORMED},
    {"token_overlong", token([](Fields &f) { f.prefix64 = b64url(LONG_PREFIX_1024); f.keyid = std::string(16, 'k'); })
                           + std::string(200, 'A'),
     M3U8, nullptr, VELLOQ_TOKEN_MALFORMED},
    {"token_of_1601_characters", std::string(1601, 'A'), M3U8, nullptr, VELLOQ_TOKEN_MALFORMED},
};
INSTANTIATE_TEST_SUITE_P(SignedToken, Check, testing::ValuesIn(check_rows), RowName());

// The worked example of the documentation, as a page server would reproduce it.
TEST(SignedTokenParse, DocumentedExample)
{
    const std::string key = "my-velloq-key-0123456789abcdef";
    // The braces zero the whole set, so the entries beyond the one filled in hold no stray
    // pointers.
    velloq_token_keys keys{};
    keys.count = 1;
    std::strcpy(keys.keys[0].id, "k1");
    keys.keys[0].key = velloq_hmac_key_new(reinterpret_cast<const unsigned char *>(key.data()), key.size());
    // Both tokens are fixed text and not minted here. If mint() and the check ever changed in the
    // same way, the tables above would still pass, but this test would fail.
    const std::string any = "k1.1767225600.1767229200.L2xpdmUvY2gx..A9n20SuI0mRDlxwLMSDWkUgFdQkIa0PMVadvwlUsUy4";
    const std::string bound =
        "k1.1767225600.1767229200.L2xpdmUvY2gx.MjAzLjAuMTEzLjc.q52i0uLALI-tagFhHxnYdKPjX5_kTbpFu46rCtGXKsg";
    const char *path = "/live/ch1/stream.m3u8";
    // The time equals the token's start, which already counts as valid.
    EXPECT_EQ(velloq_token_check(any.data(), any.size(), keys, path, "192.0.2.1", 1767225600), VELLOQ_TOKEN_VALID);
    // The time equals expires, 3600 seconds after start, and that second is already too late.
    EXPECT_EQ(velloq_token_check(any.data(), any.size(), keys, path, nullptr, 1767229200), VELLOQ_TOKEN_EXPIRED);
    EXPECT_EQ(velloq_token_check(bound.data(), bound.size(), keys, path, "203.0.113.7", 1767225700),
              VELLOQ_TOKEN_VALID);
    // Same token, path and time as the call before. Only the client's last number differs, so the
    // address must be the reason.
    EXPECT_EQ(velloq_token_check(bound.data(), bound.size(), keys, path, "203.0.113.8", 1767225700),
              VELLOQ_TOKEN_WRONG_ADDRESS);
    velloq_hmac_key_free(keys.keys[0].key);
}

// The parser finds what mint() wrote.
TEST(SignedTokenParse, ReadsEveryPart)
{
    // The id mixes digits, a hyphen and an underscore, to show that these don't end the part; only
    // a dot does.
    std::string t = token([](Fields &f) { f.keyid = "rot-2_b"; f.address64 = b64url("2001:db8::7"); });
    velloq_token_parts parts;
    ASSERT_TRUE(velloq_token_parse(t.data(), t.size(), &parts));
    // The id is compared by its length, whereas the prefix below is compared as a terminated
    // string in decoded form.
    EXPECT_EQ(std::string(parts.keyid, parts.keyidlength), "rot-2_b");
    EXPECT_EQ(parts.start, NOW - 10);
    EXPECT_EQ(parts.expires, NOW + 60);
    EXPECT_STREQ(parts.prefix, "/live/ch1");
    EXPECT_EQ(parts.address.family, 6);
    // The signed text ends just before the last dot, as in mint(). Counting that dot in would make
    // every signature fail.
    EXPECT_EQ(parts.signedlength, t.rfind('.'));
}

// ---- where a token is found ----------------------------------------------------

struct FieldRow {
    const char *name;
    bool cookie;          // a Cookie header, else a query string
    // nullptr and "" are separate cases: no query string or header at all, and one that is there
    // but empty. Neither holds the field.
    const char *text;     // nullptr: none at all
    bool found;
    // Compared only if the field is found. With found true, "" means that the field is there with
    // an empty value.
    const char *value;
};
VELLOQ_PRINT_ROW(FieldRow)

class Field : public testing::TestWithParam<FieldRow> {};

TEST_P(Field, Finds)
{
    const FieldRow &row = GetParam();
    const char *value = nullptr;
    size_t length = 0;
    bool found = row.cookie ? velloq_cookie_field(row.text, "tk", &value, &length)
                            : velloq_query_field(row.text, "tk", &value, &length);
    EXPECT_EQ(found, row.found);
    if (found) {
        // The value is read by its length, since it may be followed by further fields, as in
        // "tk=abc&b=2".
        EXPECT_EQ(std::string(value, length), row.value);
    }
}

// A name counts only at the start of a field and in full, so "tkx", "xtk" and the "tk=" inside
// "sid=tk=abc" don't match. Query values come back undecoded. Cookie values lose their surrounding
// quotes and trailing blanks.
const FieldRow field_rows[] = {
    {"query_none", false, nullptr, false, ""},
    {"query_empty", false, "", false, ""},
    {"query_alone", false, "tk=abc", true, "abc"},
    {"query_among_others", false, "a=1&tk=abc&b=2", true, "abc"},
    {"query_first_of_two", false, "tk=one&tk=two", true, "one"},
    {"query_longer_name", false, "tkx=abc&xtk=def", false, ""},
    {"query_name_alone", false, "tk&b=2", false, ""},
    {"query_empty_value", false, "tk=", true, ""},
    {"query_not_decoded", false, "tk=a%2Eb", true, "a%2Eb"},
    {"query_name_case_matters", false, "TK=abc", false, ""},
    {"cookie_none", true, nullptr, false, ""},
    {"cookie_alone", true, "tk=abc", true, "abc"},
    {"cookie_after_another", true, "sid=1; tk=abc", true, "abc"},
    {"cookie_before_another", true, "tk=abc; sid=1", true, "abc"},
    {"cookie_no_blank", true, "sid=1;tk=abc", true, "abc"},
    {"cookie_quoted", true, "tk=\"abc\"", true, "abc"},
    {"cookie_trailing_blank", true, "tk=abc ; x=1", true, "abc"},
    {"cookie_longer_name", true, "xtk=1; tkx=2", false, ""},
    {"cookie_value_holds_name", true, "sid=tk=abc", false, ""},
};
INSTANTIATE_TEST_SUITE_P(SignedToken, Field, testing::ValuesIn(field_rows), RowName());

// ---- the decision of the signed form --------------------------------------------

struct DecideRow {
    const char *name;
    const char *filetype;
    // The trailing underscore is there because protected is a C++ keyword.
    int32_t protected_;
    int32_t hlsprotected;
    std::string args;          // "" : no query string
    std::string cookie;        // "" : no Cookie header
    // 0 lets the request pass; otherwise it is the HTTP status of the refusal.
    int status;
    const char *label;
    // Tells which of the two places supplied the token that was judged; nullptr if none was looked
    // for or found.
    const char *source;
};
VELLOQ_PRINT_ROW(DecideRow)

class SignedDecide : public testing::TestWithParam<DecideRow> {
protected:
    static void SetUpTestSuite()
    {
        keys_.count = 1;
        std::strcpy(keys_.keys[0].id, "k1");
        keys_.keys[0].key = velloq_hmac_key_new(reinterpret_cast<const unsigned char *>(CURRENT.data()), CURRENT.size());
    }
    static void TearDownTestSuite() { velloq_hmac_key_free(keys_.keys[0].key); }
    static velloq_token_keys keys_;
};
velloq_token_keys SignedDecide::keys_;

TEST_P(SignedDecide, Decides)
{
    const DecideRow &row = GetParam();
    // Starts from all zeros, so a field not set below has a defined value.
    velloq_signed_input in{};
    in.filetype = row.filetype;
    in.protected_ = row.protected_;
    in.hlsprotected = row.hlsprotected;
    // The field name looked for in both the query string and the cookie header; the rows have to
    // spell it the same way.
    in.name = "harnook";
    in.keys = &keys_;
    // An empty text in the row becomes nullptr, so these rows test an absent query string and not
    // an empty one.
    in.args = row.args.empty() ? nullptr : row.args.c_str();
    in.cookieheader = row.cookie.empty() ? nullptr : row.cookie.c_str();
    in.path = M3U8;
    in.client = "127.0.0.1";
    in.now = NOW;
    velloq_protection p = velloq_signed_decide(in);
    EXPECT_EQ(p.status, row.status);
    EXPECT_STREQ(p.label, row.label);
    // EXPECT_STREQ takes two null pointers as equal and a null and a text as different, so rows
    // without a source need no case of their own.
    EXPECT_STREQ(p.source, row.source);
}

const std::string GOOD = token(AS_IS);
// Correctly signed and well formed, but its last valid second has passed, so expired is the only
// possible complaint.
const std::string STALE = token([](Fields &f) { f.expires = std::to_string(NOW - 1); });

// The query string goes first and its verdict is final: a stale token there is refused although
// the cookie holds a good one. The cookie is used only if the query lacks the field. A missing
// token gives 401, while one that is present but bad, even empty, gives 403.
const DecideRow decide_rows[] = {
    {"hls_off_passes", "m3u8", 1, 0, "", "", 0, "hls protection check not required", nullptr},
    {"protected_off_passes", "mpd", 0, 1, "", "", 0, "dash protection check not required", nullptr},
    {"no_token", "m3u8", 1, 1, "", "", HTTP_UNAUTHORIZED_VALUE, "signed token missing", nullptr},
    {"other_fields_only", "m3u8", 1, 1, "a=1", "sid=2", HTTP_UNAUTHORIZED_VALUE, "signed token missing", nullptr},
    {"query", "m3u8", 1, 1, "harnook=" + GOOD, "", 0, "signed token valid", "query"},
    {"cookie", "mpd", 1, 1, "", "sid=1; harnook=" + GOOD, 0, "signed token valid", "cookie"},
    {"query_over_cookie", "m3u8", 1, 1, "harnook=" + STALE, "harnook=" + GOOD, HTTP_FORBIDDEN_VALUE,
     "signed token expired", "query"},
    {"query_without_token_then_cookie", "m3u8", 1, 1, "x=1", "harnook=" + GOOD, 0, "signed token valid", "cookie"},
    {"expired", "m3u8", 1, 1, "harnook=" + STALE, "", HTTP_FORBIDDEN_VALUE, "signed token expired", "query"},
    {"empty_value", "m3u8", 1, 1, "harnook=", "", HTTP_FORBIDDEN_VALUE, "signed token malformed", "query"},
    {"shared_secret_form_is_no_token", "m3u8", 1, 1, "", "harnook=s3cret", HTTP_FORBIDDEN_VALUE,
     "signed token malformed", "cookie"},
};
INSTANTIATE_TEST_SUITE_P(SignedToken, SignedDecide, testing::ValuesIn(decide_rows), RowName());

// ---- key files and ids ---------------------------------------------------------

TEST(SignedTokenKeys, TextAndIds)
{
    struct {
        const char *text;
        // The number of characters that count as the key. Line ends, blanks and tabs are dropped
        // at the end only: "a b\n" gives 3 and " abc" keeps its leading blank and gives 4. Text of
        // nothing but a line end gives 0.
        size_t length;
    } rows[] = {{"abc\n", 3}, {"abc\r\n", 3}, {"abc \t\n\n", 3}, {"a b\n", 3}, {"\n", 0}, {"", 0}, {" abc", 4}};
    for (const auto &row : rows) EXPECT_EQ(velloq_key_text_length(row.text, std::strlen(row.text)), row.length) << row.text;
    EXPECT_TRUE(velloq_key_id_valid("k1", 2));
    EXPECT_TRUE(velloq_key_id_valid("2026-12_b", 9));
    EXPECT_FALSE(velloq_key_id_valid("", 0));
    // A dot separates the parts of a token, so an id containing one would shift every part after
    // it.
    EXPECT_FALSE(velloq_key_id_valid("k.1", 3));
    // 17 characters, one more than the longest id that check_rows treats as well formed.
    EXPECT_FALSE(velloq_key_id_valid("kkkkkkkkkkkkkkkkk", 17));
}

}  // namespace
