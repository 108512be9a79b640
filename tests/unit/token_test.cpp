// The access-token ladder and the token comparison (constant time, and
// accepting exactly the credentials a plain prefix test accepts).
#include "core/core.h"
#include "unit_support.h"

#include <optional>
#include <ostream>
#include <string>

namespace {

// What the credential callback hands out, and how often it was asked.
struct Headers {
    // An unset optional means the header is absent, while an empty string is a header that was
    // sent without content. The two end differently: with no header the rows expect 401, with an
    // empty Cookie header 403.
    std::optional<std::string> cookie;
    std::optional<std::string> authorization;
    // Raised by fetch on each call and compared with the row's fetched flag, so both a second
    // fetch and one made too early fail the test.
    int calls = 0;
};

// The module's order: the Cookie header, or when there is none the Authorization header.
const char *fetch(void *context, const char **source)
{
    // The context must point to a Headers, since the cast is unchecked; Decides passes the address
    // of its local one.
    Headers *h = static_cast<Headers *>(context);
    // Counted before the branches, so that a call that finds no header still counts: the no_header
    // row expects one call and a null source.
    ++h->calls;
    // Tests presence, not content. An empty Cookie header therefore returns "" and the
    // Authorization header is not looked at, which the row empty_cookie_header_hides_authorization
    // depends on.
    if (h->cookie) {
        *source = "cookie";
        // The pointer borrows from the string inside Headers, so that object must stay alive and
        // unchanged while the decision uses it.
        return h->cookie->c_str();
    }
    if (h->authorization) {
        *source = "authorization";
        return h->authorization->c_str();
    }
    // Here *source is left unwritten, and the rows that end this way expect a null source in the
    // result.
    return nullptr;
}

// The trailing blank is part of the label: EXPECT_STREQ compares up to the terminator, so trimming
// it here would fail every row that succeeds.
const char *const SUCCESS = "dash protection check success ";
// In the rows this label goes with 401, the size failure with 500 and the incorrect value with
// 403.
const char *const MISSING = "dashcookie value missing";
const char *const SIZE = "dashcookie size failure";
const char *const INCORRECT = "incorrect dashcookie value";
// This and the next label both come with status 0; only the text shows whether the playlist rule
// or the master switch let the request through.
const char *const HLS_NOT_REQUIRED = "hls protection check not required";
const char *const NOT_REQUIRED = "dash protection check not required";
// The "not defined" labels belong to a null pointer, the "is none" labels to the exact lower-case
// text "none"; "None" and "NONE" are ordinary values.
const char *const COOKIE_UNDEFINED = "dash protection check cookie not defined";
const char *const COOKIE_NONE = "dash protection check cookie is none";
const char *const SECRET_UNDEFINED = "dash protection check secret not defined";
const char *const SECRET_NONE = "dash protection check secret is none";
const char *const DEFAULT_SECRET = "dash protection check default secret";

std::optional<std::string> none() { return std::nullopt; }

// Rows fill these fields by position, so a new or moved field means going through every row of
// ladder_rows.
struct LadderRow {
    const char *name;
    const char *filetype;
    int32_t protected_;
    int32_t hlsprotected;
    std::optional<std::string> cookie;  // nullopt: not set (null pointer)
    std::optional<std::string> secret;
    std::optional<std::string> cookie_header;
    std::optional<std::string> authorization_header;
    int status;
    const char *label;
    const char *source;  // nullptr: no header tested
    // Kept apart from source because a null source has two causes: the check ended before rung 8,
    // or the callback ran and found no header.
    bool fetched;        // the credential callback ran (rung 8 reached)
};

// Has to stay in the same namespace as the row type, because gtest finds PrintTo by
// argument-dependent lookup.
VELLOQ_PRINT_ROW(LadderRow)

class Ladder : public testing::TestWithParam<LadderRow> {};

TEST_P(Ladder, Decides)
{
    const LadderRow &row = GetParam();
    Headers headers;
    headers.cookie = row.cookie_header;
    headers.authorization = row.authorization_header;

    // The empty braces value-initialize the input, so that no member starts out indeterminate.
    velloq_protection_input in{};
    in.filetype = row.filetype;
    in.protected_ = row.protected_;
    in.hlsprotected = row.hlsprotected;
    // Keeps null and empty apart: an unset cookie gives a null pointer and ends as "not defined",
    // while "" is a valid empty name whose token is "=s3cret".
    in.cookie = row.cookie ? row.cookie->c_str() : nullptr;
    in.secret = row.secret ? row.secret->c_str() : nullptr;
    in.credential = fetch;
    in.context = &headers;

    const velloq_protection p = velloq_protection_decide(in);
    EXPECT_EQ(p.status, row.status);
    EXPECT_STREQ(p.label, row.label);
    // EXPECT_STREQ takes two null pointers as equal and a null against a string as a mismatch, so
    // rows without a source need no special case.
    EXPECT_STREQ(p.source, row.source);
    EXPECT_EQ(headers.calls, row.fetched ? 1 : 0) << "the credential is fetched once, and only at rung 8";
}

// The name "harnook", an equals sign and the secret "s3cret". It must be defined above
// ladder_rows, which copies it during its own initialization; within one source file that runs in
// order of definition.
const std::string TOKEN = "harnook=s3cret";
const std::string LONG_COOKIE = "c";
// The size rule counts name and secret but not the equals sign: 1 + 4092 = 4093 still passes,
// although the credential that carries it is 4094 characters long.
const std::string SECRET_4092(4092, 's');  // with the one-character cookie name: 4093 together
const std::string SECRET_4093(4093, 's');  // 4094 together

// Several rows satisfy two rungs at once to pin their order. m3u8_hls_off_protected_off fits rungs
// 1 and 2 and must report the first. combined_4094_without_credential is both too long and without
// a header, and must give 401, not 500. combined_4093_wrong_credential drops one character of the
// secret, so it passes the size rule and fails only in the comparison.
const LadderRow ladder_rows[] = {
    // Rung 1: HLS playlists without hlsprotected pass, in any letter case.
    {"m3u8_hls_off", "m3u8", 1, 0, "harnook", "s3cret", none(), none(), 0, HLS_NOT_REQUIRED, nullptr, false},
    {"M3U8_capitals_hls_off", "M3U8", 1, 0, "harnook", "s3cret", none(), none(), 0, HLS_NOT_REQUIRED, nullptr, false},
    {"m3U8_mixed_hls_off", "m3U8", 1, 0, "harnook", "s3cret", none(), none(), 0, HLS_NOT_REQUIRED, nullptr, false},
    {"m3u8_hls_off_protected_off", "m3u8", 0, 0, "harnook", "s3cret", none(), none(), 0, HLS_NOT_REQUIRED, nullptr,
     false},
    // Rung 2: protected is the master switch.
    {"m3u8_hls_on_protected_off", "m3u8", 0, 1, "harnook", "s3cret", none(), none(), 0, NOT_REQUIRED, nullptr, false},
    {"mpd_protected_off", "mpd", 0, 0, "harnook", "s3cret", none(), none(), 0, NOT_REQUIRED, nullptr, false},
    {"html_protected_off", "html", 0, 1, "harnook", "s3cret", none(), none(), 0, NOT_REQUIRED, nullptr, false},
    {"protected_off_beats_null_cookie", "mpd", 0, 0, none(), none(), none(), none(), 0, NOT_REQUIRED, nullptr, false},
    // Rungs 3 to 7: values that switch the check off, compared with case.
    {"cookie_null", "mpd", 1, 0, none(), "s3cret", TOKEN, none(), 0, COOKIE_UNDEFINED, nullptr, false},
    {"cookie_null_before_secret_null", "mpd", 1, 0, none(), none(), none(), none(), 0, COOKIE_UNDEFINED, nullptr,
     false},
    {"cookie_none", "mpd", 1, 0, "none", "s3cret", none(), none(), 0, COOKIE_NONE, nullptr, false},
    {"cookie_none_before_secret_null", "mpd", 1, 0, "none", none(), none(), none(), 0, COOKIE_NONE, nullptr, false},
    {"cookie_None_is_a_name", "mpd", 1, 0, "None", "s3cret", "None=s3cret", none(), 0, SUCCESS, "cookie", true},
    {"secret_null", "mpd", 1, 0, "harnook", none(), none(), none(), 0, SECRET_UNDEFINED, nullptr, false},
    {"secret_none", "mpd", 1, 0, "harnook", "none", none(), none(), 0, SECRET_NONE, nullptr, false},
    {"secret_None_is_a_secret", "mpd", 1, 0, "harnook", "None", none(), none(), HTTP_UNAUTHORIZED_VALUE, MISSING,
     nullptr, true},
    {"secret_NONE_needs_the_token", "mpd", 1, 0, "harnook", "NONE", "harnook=none", none(), HTTP_FORBIDDEN_VALUE,
     INCORRECT, "cookie", true},
    {"secret_none_with_blank", "mpd", 1, 0, "harnook", "none ", "harnook=none ", none(), 0, SUCCESS, "cookie", true},
    {"default_secret", "mpd", 1, 0, "harnook", "HARNOOKDEFAULTKEY", none(), none(), 0, DEFAULT_SECRET, nullptr, false},
    {"default_secret_lower_case_is_a_secret", "mpd", 1, 0, "harnook", "harnookdefaultkey", none(), none(),
     HTTP_UNAUTHORIZED_VALUE, MISSING, nullptr, true},
    {"cookie_HARNOOKDEFAULTKEY_is_a_name", "mpd", 1, 0, "HARNOOKDEFAULTKEY", "s3cret", "HARNOOKDEFAULTKEY=s3cret",
     none(), 0, SUCCESS, "cookie", true},
    // Which requests are tested at all.
    {"m3u8_hls_on_tested", "m3u8", 1, 1, "harnook", "s3cret", none(), none(), HTTP_UNAUTHORIZED_VALUE, MISSING,
     nullptr, true},
    {"M3U8_hls_on_tested", "M3U8", 1, 1, "harnook", "s3cret", TOKEN, none(), 0, SUCCESS, "cookie", true},
    {"mpd_hls_off_tested", "mpd", 1, 0, "harnook", "s3cret", none(), none(), HTTP_UNAUTHORIZED_VALUE, MISSING,
     nullptr, true},
    {"MPD_tested", "MPD", 1, 1, "harnook", "s3cret", TOKEN, none(), 0, SUCCESS, "cookie", true},
    {"unserved_type_tested", "html", 1, 0, "harnook", "s3cret", none(), none(), HTTP_UNAUTHORIZED_VALUE, MISSING,
     nullptr, true},
    {"empty_type_tested", "", 1, 0, "harnook", "s3cret", none(), none(), HTTP_UNAUTHORIZED_VALUE, MISSING, nullptr,
     true},
    {"m3u8_lookalike_tested", "m3u8.bak", 1, 0, "harnook", "s3cret", none(), none(), HTTP_UNAUTHORIZED_VALUE, MISSING,
     nullptr, true},
    {"m3u_tested", "m3u", 1, 0, "harnook", "s3cret", none(), none(), HTTP_UNAUTHORIZED_VALUE, MISSING, nullptr, true},
    // Rung 8: no credential.
    {"no_header", "mpd", 1, 0, "harnook", "s3cret", none(), none(), HTTP_UNAUTHORIZED_VALUE, MISSING, nullptr, true},
    // Rungs 10 and 11: the token at the start of the credential.
    {"cookie_is_the_token", "mpd", 1, 0, "harnook", "s3cret", TOKEN, none(), 0, SUCCESS, "cookie", true},
    {"token_then_other_cookie", "mpd", 1, 0, "harnook", "s3cret", TOKEN + "; theme=dark", none(), 0, SUCCESS,
     "cookie", true},
    {"token_then_more_characters", "mpd", 1, 0, "harnook", "s3cret", TOKEN + "XYZ", none(), 0, SUCCESS, "cookie",
     true},
    {"other_cookie_first", "mpd", 1, 0, "harnook", "s3cret", "theme=dark; " + TOKEN, none(), HTTP_FORBIDDEN_VALUE,
     INCORRECT, "cookie", true},
    {"token_without_last_character", "mpd", 1, 0, "harnook", "s3cret", TOKEN.substr(0, TOKEN.size() - 1), none(),
     HTTP_FORBIDDEN_VALUE, INCORRECT, "cookie", true},
    {"token_in_other_case", "mpd", 1, 0, "harnook", "s3cret", "HARNOOK=S3CRET", none(), HTTP_FORBIDDEN_VALUE,
     INCORRECT, "cookie", true},
    {"empty_cookie_header", "mpd", 1, 0, "harnook", "s3cret", "", none(), HTTP_FORBIDDEN_VALUE, INCORRECT, "cookie",
     true},
    {"authorization_with_token", "mpd", 1, 0, "harnook", "s3cret", none(), TOKEN, 0, SUCCESS, "authorization", true},
    {"authorization_with_scheme_word", "mpd", 1, 0, "harnook", "s3cret", none(), "Bearer " + TOKEN,
     HTTP_FORBIDDEN_VALUE, INCORRECT, "authorization", true},
    {"cookie_without_token_hides_authorization", "mpd", 1, 0, "harnook", "s3cret", "theme=dark", TOKEN,
     HTTP_FORBIDDEN_VALUE, INCORRECT, "cookie", true},
    {"empty_cookie_header_hides_authorization", "mpd", 1, 0, "harnook", "s3cret", "", TOKEN, HTTP_FORBIDDEN_VALUE,
     INCORRECT, "cookie", true},
    // An empty secret: the token is the name and "=".
    {"empty_secret_name_and_equals", "mpd", 1, 0, "harnook", "", "harnook=", none(), 0, SUCCESS, "cookie", true},
    {"empty_secret_anything_after", "mpd", 1, 0, "harnook", "", "harnook=whatever", none(), 0, SUCCESS, "cookie",
     true},
    {"empty_secret_name_alone", "mpd", 1, 0, "harnook", "", "harnook", none(), HTTP_FORBIDDEN_VALUE, INCORRECT,
     "cookie", true},
    {"empty_cookie_name", "mpd", 1, 0, "", "s3cret", "=s3cret", none(), 0, SUCCESS, "cookie", true},
    // Rung 9: the size rule, after rung 8.
    {"combined_4093_passes", "mpd", 1, 0, LONG_COOKIE, SECRET_4092, LONG_COOKIE + "=" + SECRET_4092, none(), 0,
     SUCCESS, "cookie", true},
    {"combined_4093_wrong_credential", "mpd", 1, 0, LONG_COOKIE, SECRET_4092, LONG_COOKIE + "=" + SECRET_4092.substr(1),
     none(), HTTP_FORBIDDEN_VALUE, INCORRECT, "cookie", true},
    {"combined_4094_with_credential", "mpd", 1, 0, LONG_COOKIE, SECRET_4093, LONG_COOKIE + "=" + SECRET_4093, none(),
     HTTP_INTERNAL_SERVER_ERROR_VALUE, SIZE, "cookie", true},
    {"combined_4094_with_authorization", "mpd", 1, 0, LONG_COOKIE, SECRET_4093, none(), "x",
     HTTP_INTERNAL_SERVER_ERROR_VALUE, SIZE, "authorization", true},
    {"combined_4094_without_credential", "mpd", 1, 0, LONG_COOKIE, SECRET_4093, none(), none(),
     HTTP_UNAUTHORIZED_VALUE, MISSING, nullptr, true},
    {"combined_4094_all_in_the_name", "mpd", 1, 0, std::string(4094, 'n'), "", "x", none(),
     HTTP_INTERNAL_SERVER_ERROR_VALUE, SIZE, "cookie", true},
};

// RowName turns characters other than letters and digits into underscores, and gtest needs the
// results to be unique within the suite. Names that differ only in case, such as the m3u8 and M3U8
// rows, remain distinct.
INSTANTIATE_TEST_SUITE_P(Rows, Ladder, testing::ValuesIn(ladder_rows), RowName());

// Without a credential source the request carries no credential.
TEST(LadderNoCallback, CountsAsNoCredential)
{
    // The credential callback is deliberately not set below; the other values are chosen to get
    // past rungs 1 to 7, so that the decision depends on the missing callback.
    velloq_protection_input in{};
    in.filetype = "mpd";
    in.protected_ = 1;
    in.cookie = "harnook";
    in.secret = "s3cret";
    velloq_protection p = velloq_protection_decide(in);
    // The same status and label as the no_header row, where a callback runs but returns null.
    EXPECT_EQ(p.status, HTTP_UNAUTHORIZED_VALUE);
    EXPECT_STREQ(p.label, MISSING);
}

// ---- velloq_token_matches --------------------------------------------------

struct MatchRow {
    const char *name;
    std::string credential;
    // No row passes null for the name or the secret; null values are covered by the ladder rows,
    // which end before a credential is fetched.
    const char *cookie;
    const char *secret;
    // True when the credential begins with name, equals sign and secret; whatever follows does not
    // matter.
    bool matches;
};

VELLOQ_PRINT_ROW(MatchRow)

class TokenMatches : public testing::TestWithParam<MatchRow> {};

TEST_P(TokenMatches, IsAPrefixTest)
{
    const MatchRow &row = GetParam();
    // The credential is added to the message because a row prints only as its label.
    EXPECT_EQ(velloq_token_matches(row.credential.c_str(), row.cookie, row.secret), row.matches)
        << "credential \"" << row.credential << "\"";
}

// The usual token has 14 bytes: 7 for the name, 1 for the equals sign, 6 for the secret. The rows
// change one byte at the start, at both sides of the equals sign, in the middle and at the end, so
// a comparison that skips a position shows up. The high-bit rows use bytes that are negative where
// char is signed, and C3 A8 differs from C3 A9 in a single bit. With name and secret both empty
// the token is "=", so an empty credential still fails.
const MatchRow match_rows[] = {
    {"exact", "harnook=s3cret", "harnook", "s3cret", true},
    {"extra_characters", "harnook=s3cretXYZ", "harnook", "s3cret", true},
    {"other_cookie_after", "harnook=s3cret; a=b", "harnook", "s3cret", true},
    {"minus_last_character", "harnook=s3cre", "harnook", "s3cret", false},
    {"name_and_equals_only", "harnook=", "harnook", "s3cret", false},
    {"name_only", "harnook", "harnook", "s3cret", false},
    {"shorter_than_name", "har", "harnook", "s3cret", false},
    {"empty_credential", "", "harnook", "s3cret", false},
    {"first_byte_differs", "Harnook=s3cret", "harnook", "s3cret", false},
    {"last_byte_differs", "harnook=s3creT", "harnook", "s3cret", false},
    {"last_byte_differs_then_more", "harnook=s3creTt", "harnook", "s3cret", false},
    {"middle_byte_differs", "harnook=s3Cret", "harnook", "s3cret", false},
    {"last_name_byte_differs", "harnooK=s3cret", "harnook", "s3cret", false},
    {"first_secret_byte_differs", "harnook=S3cret", "harnook", "s3cret", false},
    {"equals_replaced", "harnook:s3cret", "harnook", "s3cret", false},
    {"blank_before_equals", "harnook =s3cret", "harnook", "s3cret", false},
    {"leading_blank", " harnook=s3cret", "harnook", "s3cret", false},
    {"other_cookie_first", "a=b; harnook=s3cret", "harnook", "s3cret", false},
    {"high_bit_bytes", "n=\xC3\xA9t\xC3\xA9", "n", "\xC3\xA9t\xC3\xA9", true},
    {"high_bit_byte_differs", "n=\xC3\xA9t\xC3\xA8", "n", "\xC3\xA9t\xC3\xA9", false},
    {"empty_secret", "harnook=", "harnook", "", true},
    {"empty_secret_more", "harnook=abc", "harnook", "", true},
    {"empty_secret_no_equals", "harnook", "harnook", "", false},
    {"empty_name", "=s3cret", "", "s3cret", true},
    {"empty_name_and_secret", "=", "", "", true},
    {"empty_name_and_secret_empty_credential", "", "", "", false},
};

// With the one-character name "c" this makes 4093 together, the largest size the ladder rows let
// through.
const std::string long_secret(4092, 's');

INSTANTIATE_TEST_SUITE_P(Rows, TokenMatches, testing::ValuesIn(match_rows), RowName());

// One string goes through three states: the full token, the same length with a wrong last byte,
// and one byte short.
TEST(TokenMatchesLong, DifferenceAtTheLastByteOfALongSecret)
{
    std::string credential = "c=" + long_secret;
    EXPECT_TRUE(velloq_token_matches(credential.c_str(), "c", long_secret.c_str()));
    // Changes only the last of 4094 bytes, so a comparison that stops early or limits its length
    // below that would still report a match.
    credential.back() = 't';
    EXPECT_FALSE(velloq_token_matches(credential.c_str(), "c", long_secret.c_str()));
    // Now the terminator stands where the last byte of the secret is expected, and a credential
    // that ends too soon must not match.
    credential.pop_back();
    EXPECT_FALSE(velloq_token_matches(credential.c_str(), "c", long_secret.c_str()));
}

}  // namespace
