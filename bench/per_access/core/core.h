// The pure core of mod_velloq: every rule that can be stated over plain data.
// Nothing here calls into httpd, so the unit tests link the code that ships.
#ifndef VELLOQ_CORE_H
#define VELLOQ_CORE_H

#include "../velloq.h"

#include <apr_file_info.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The HTTP statuses the core decides on, as httpd numbers them.
constexpr int HTTP_UNAUTHORIZED_VALUE = 401;
constexpr int HTTP_FORBIDDEN_VALUE = 403;
constexpr int HTTP_INTERNAL_SERVER_ERROR_VALUE = 500;

// ---- directive arguments -------------------------------------------------

// A flag word is on exactly when it is "on" in any letter case; every other
// word, "1", "yes" and "true" included, is off. No word is an error.
int velloq_flag_word(const char *arg);

// Reads a number the way atoi does (leading blanks, one sign, digits up to the
// first non-digit; no digits gives 0), without atoi's undefined behaviour on
// overflow: values beyond 32 bits saturate at INT32_MIN / INT32_MAX.
int32_t velloq_number(const char *arg);

// ---- request dispatch ----------------------------------------------------

// Cuts the file type out of a writable copy of a path: the first "." of the
// whole path, directory names included, becomes NUL and the text after it is
// the file type. Without a dot the file type is the empty text at the end.
char *velloq_cut_filetype(char *path);

// ---- listener identity ---------------------------------------------------

// Longest address text taken into account; longer texts are cut.
constexpr size_t VELLOQ_ADDRESS_MAX = 255;

// Splits an address text at every "." and reads each of the first four fields
// as atoi would, keeping the low 8 bits. A comma, blank or colon separates
// nothing: "1.2.3, 4.5" gives 1, 2, 3, 5 and "::ffff:192.0.2.7" gives 0, 0, 2, 7.
// Octets that no field reaches (an IPv6 address, a host name, an empty text)
// are 0. Text past VELLOQ_ADDRESS_MAX characters is ignored.
void velloq_parse_address(const char *text, uint8_t octets[4]);

// Additive hash of a user agent: the sum of its bytes taken as signed 8-bit
// values, wrapping in 32 bits. A null or empty agent gives 0; so do anagrams
// give the same hash ("ab" and "ba" are both 195).
int32_t velloq_agent_hash(const char *agent);

// Bitwise OR of a slot's four address octets: 0 means the slot is free.
int isnull(const uint8_t *cptr);

// ---- the shared table ----------------------------------------------------

enum velloq_registration {
    VELLOQ_CLAIMED = 1,      // a free slot now holds the identity
    VELLOQ_REFRESHED = 2,    // the identity's own slot was refreshed or revived
    VELLOQ_REUSED = 3,       // the table was full; an expired slot was claimed anew
    VELLOQ_NOT_ENTERED = 0,  // the table is full of live listeners
};

// One registration in a locked table at time now (whole seconds). Slots are
// claimed in index order and never freed, so the first free slot ends the
// scan and every taken slot before it has been compared with the identity.
// Other identities the scan passes are marked expired once ltime + ttl < now.
// When neither a free nor a matching slot exists, the first expired slot is
// claimed for the identity, unless its four octets are all zero (such an
// identity reads as free and would cut the run of taken slots short). Both
// registration counters grow in every case.
velloq_registration velloq_register_in(velloq_information *table, const uint8_t client[4],
                                       int32_t hash, apr_time_t now, int32_t ttl);

// What one report shows: the configured identity, the times, and the state
// of the table as the aggregation pass left it.
struct velloq_report {
    const char *email;
    const char *host;
    const char *location;
    const char *server;
    const char *agent;
    const char *version;
    uint32_t pid;
    apr_time_t started;
    apr_time_t now;
    apr_time_t uptime;
    int32_t ttl;

    int32_t connections;
    int32_t stats;
    int32_t listenerconnections;
    int32_t listeners;
    int32_t maxlisteners;
    apr_time_t average;
    apr_time_t atotal;
    apr_time_t raverage;
    apr_time_t rtotal;

    int nslots;                      // taken slots, listed in index order
    const velloq_directory *slots;   // may be null when nslots is not needed
};

// The aggregation pass of a report over a locked table: ages the slots,
// recounts the live listeners, raises the peak and counts the report. Fills
// the counters of out, and copies the taken slots into copy when it is not
// null (room for VELLOQ_SLOTS), so the body can be written after the lock is
// released. out->nslots is set either way.
void velloq_aggregate(velloq_information *table, apr_time_t now, int32_t ttl,
                      velloq_report *out, velloq_directory *copy);

// ---- reports ---------------------------------------------------------------

// Appends text escaped for XML character data and attribute values.
void velloq_xml_escape(std::string &out, const char *text);
// Appends text escaped for the inside of a JSON string.
void velloq_json_escape(std::string &out, const char *text);

// The XML report ("stats", with the address list "infos").
std::string velloq_render_xml(const velloq_report &report, bool addresses);
// The JSON report ("probe", with the address list "json").
std::string velloq_render_json(const velloq_report &report, bool addresses);

// ---- access token ----------------------------------------------------------

// Room for the token: cookie name, "=", secret and the terminating NUL.
constexpr size_t VELLOQ_TOKEN_BUFFER = 4096;

struct velloq_protection {
    int status;           // 0 to let the request pass, else 401, 403 or 500
    const char *label;    // trace label of the rung that decided
    const char *source;   // "cookie", "authorization" or null: which header was tested
};

// Fetches the request's credential: the raw Cookie header, or when there is
// none the raw Authorization header, or null. Sets *source to "cookie" or
// "authorization" for the header it returned.
typedef const char *(*velloq_credential_fn)(void *context, const char **source);

// The token settings and where to get the credential from.
struct velloq_protection_input {
    const char *filetype;
    int32_t protected_;
    int32_t hlsprotected;
    const char *cookie;
    const char *secret;
    velloq_credential_fn credential;
    void *context;
};

// The access-token ladder. The credential is only fetched once the check
// applies and both the cookie name and the secret are real values.
velloq_protection velloq_protection_decide(const velloq_protection_input &in);

// True when credential begins with cookie "=" secret. The bytes of the token
// are compared in constant time; nothing after them is looked at.
bool velloq_token_matches(const char *credential, const char *cookie, const char *secret);

// ---- chunked delivery ------------------------------------------------------

// Formats the size line of a chunk ("7d000\r\n"), or for a count of 0 the last
// chunk with its empty trailer ("0\r\n\r\n"). The count's low 32 bits are
// written in lower-case hex. Returns the length; buffer needs 16 bytes.
size_t velloq_chunk_line(char *buffer, size_t bytes);

// ---- segment wait ----------------------------------------------------------

// An entry counts as present when it is no APR_NOFILE and its type value has
// the bit of value 2 clear: regular files, block devices and pipes.
bool velloq_type_admitted(apr_filetype_e type);

#endif
