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
// The same file type without writing: a pointer into path, after its first
// ".", or to the empty text at its end.
const char *velloq_filetype_of(const char *path);

// What the dispatcher does with a file type of its own.
enum velloq_builtin_type {
    VELLOQ_BUILTIN_NONE,       // not one of its own: the lists decide
    VELLOQ_BUILTIN_SEGMENT,    // ts, m4s
    VELLOQ_BUILTIN_PLAYLIST,   // m3u8, mpd
    // The four reports, one each.
    VELLOQ_BUILTIN_STATS,      // stats
    VELLOQ_BUILTIN_INFOS,      // infos
    VELLOQ_BUILTIN_PROBE,      // probe
    VELLOQ_BUILTIN_JSON,       // json
};

// Which of its own types filetype is, letter case ignored (ASCII only): the
// dispatcher's one question, where asking for each type in turn took up to
// eight comparisons.
velloq_builtin_type velloq_builtin_of(const char *filetype);

// ---- file-type lists ------------------------------------------------------

// True when filetype, letter case ignored, is one the dispatcher routes by
// itself: the segments ts and m4s, the playlists m3u8 and mpd, the reports
// stats, infos, probe and json.
bool velloq_type_builtin(const char *filetype);

// True when filetype equals one of the list's types as a whole text, ASCII
// letter case ignored, as the dispatcher compares its own types.
bool velloq_type_listed(const velloq_type_list &list, const char *filetype);

enum velloq_type_result {
    VELLOQ_TYPE_ADDED,            // the word is now in the list
    VELLOQ_TYPE_ALREADY_LISTED,   // the list held it already: nothing changed
    VELLOQ_TYPE_EMPTY,            // nothing left once the leading dot is gone
    VELLOQ_TYPE_NOT_A_TYPE,       // holds a "/", a blank or a control character
    VELLOQ_TYPE_BUILTIN,          // one the dispatcher routes by itself
    VELLOQ_TYPE_IN_OTHER_LIST,    // the other class has it
    VELLOQ_TYPE_LIST_FULL,        // VELLOQ_EXTRA_TYPES types are listed already
};

// Adds one word of a type-list directive to own, refusing what the result
// names. One leading "." is dropped, as AddType drops it, so ".mp4" and "mp4"
// are the same type; the list keeps a pointer into word, which must outlive
// it. Letter case is ignored in every comparison and kept in the list.
velloq_type_result velloq_type_add(velloq_type_list &own, const velloq_type_list &other, const char *word);

// ---- listener identity ---------------------------------------------------

// Longest address text taken into account; longer texts are cut.
constexpr size_t VELLOQ_ADDRESS_MAX = 255;

// Splits an address text at every "." and reads each of the first four fields
// as atoi would, keeping the low 8 bits. A comma, blank or colon separates
// nothing: "1.2.3, 4.5" gives 1, 2, 3, 5 and "::ffff:192.0.2.7" gives 0, 0, 2, 7.
// Octets that no field reaches (an IPv6 address, a host name, an empty text)
// are 0. Text past VELLOQ_ADDRESS_MAX characters is ignored.
void velloq_parse_address(const char *text, uint8_t octets[4]);

// The address part of a listener's identity. An IPv4 address fills the
// first four octets and leaves the other twelve zero; an IPv6 address fills
// all sixteen, network order. The family tells the two apart, since the
// IPv6 address 102:304:: has the same sixteen bytes as 1.2.3.4.
constexpr uint8_t VELLOQ_IPV4 = 4;
constexpr uint8_t VELLOQ_IPV6 = 6;
constexpr size_t VELLOQ_IP_BYTES = 16;

struct velloq_address {
    uint8_t family;                     // VELLOQ_IPV4 or VELLOQ_IPV6
    uint8_t octets[VELLOQ_IP_BYTES];
};

// Reads a client address text (a whole X-Forwarded-For value, or the
// connection's address) into an identity address. The text is cut at
// VELLOQ_ADDRESS_MAX characters first, as velloq_parse_address does. Then:
//
//   1. The first element is the text up to the first ',' within the cut, with
//      blanks and tabs trimmed from both ends. It is an IPv6 candidate when it
//      holds a ':' and ends at a ',' or at the end of a text shorter than
//      the cut (nothing past the cut is read, so an element that reaches the
//      255th character is taken as cut short, and is no candidate).
//   2. A candidate may be bracketed: "[" address "]", optionally followed by
//      ":" and one to five digits (a port, ignored). Unbracketed, the whole
//      element is the address: "2001:db8::1:80" is an address, not a port.
//   3. A zone id, "%" and one or more of A-Z a-z 0-9 . _ ~ - (RFC 6874 form,
//      so "%25eth0" inside brackets works too), is dropped: fe80::1%eth0 and
//      fe80::1%eth1 are one listener.
//   4. What remains, at most 45 characters, must be accepted by
//      inet_pton(AF_INET6). Then the result is VELLOQ_IPV6 with the sixteen
//      octets, except that an IPv4-mapped address (::ffff:0:0/96) is the
//      VELLOQ_IPV4 listener of its last four octets.
//
// Every other text, including a colon text that is no IPv6 address
// ("192.0.2.7:8080", "2001:db8::g") and any list whose first element holds no
// colon, is read by the IPv4 rules of velloq_parse_address over the whole
// text, exactly as before: VELLOQ_IPV4 with those four octets.
void velloq_parse_client(const char *text, velloq_address *out);

// True when an address can be entered into the table. IPv4 0.0.0.0 (what a
// host name, an empty text or "0.0.0.0" itself gives) never is: it has always
// read as a free slot, so it was never found again nor counted, and it stays
// so. Every IPv6 address is entered, "::" included.
bool velloq_address_counted(const velloq_address &address);

// Room for the longest identity text, "[" 39 characters "]:" 8 hex digits and NUL.
constexpr size_t VELLOQ_IDENTITY_TEXT = 56;

// The identity as the reports print it: "192.0.2.7:1a2b" for IPv4 ("%u.%u.%u.%u:%x"
// as ever), "[2001:db8::1]:1a2b" for IPv6, the address in RFC 5952 text (lower
// case, no leading zeros, the longest run of two or more zero groups
// shortened to "::", the first such run on a tie). Returns the length.
size_t velloq_identity_text(char *buffer, uint8_t family, const uint8_t octets[VELLOQ_IP_BYTES], int32_t hash);

// Additive hash of a user agent: the sum of its bytes taken as signed 8-bit
// values, wrapping in 32 bits. A null or empty agent gives 0; so do anagrams
// give the same hash ("ab" and "ba" are both 195).
int32_t velloq_agent_hash(const char *agent);

// Bitwise OR of four IPv4 octets: 0 for 0.0.0.0, the address that is never
// entered into the table (see velloq_address_counted).
int isnull(const uint8_t *cptr);

// A slot is free until a registration claims it with a counted address.
inline bool velloq_slot_free(const velloq_directory &slot)
{
    return slot.family == 0;
}

// ---- the shared table ----------------------------------------------------

enum velloq_registration {
    VELLOQ_CLAIMED = 1,      // a free slot now holds the identity
    VELLOQ_REFRESHED = 2,    // the identity's own live slot was refreshed
    VELLOQ_REUSED = 3,       // the table was full; an expired slot was claimed anew
    VELLOQ_REVIVED = 4,      // the identity's own slot had expired and is live again
    VELLOQ_NOT_ENTERED = 0,  // the table is full of live listeners
};

// One registration in a locked table at time now (whole seconds). Slots are
// claimed in index order and never freed, so the first free slot ends the
// scan and every taken slot before it has been compared with the identity
// (family, sixteen octets and hash). Other identities the scan passes are
// marked expired once ltime + ttl < now. When neither a free nor a matching
// slot exists, the first expired slot is claimed for the identity. IPv4
// 0.0.0.0 is written into the first free slot without taking it, so the
// slot still reads as free, exactly as when the octets were the marker; on
// a full table it is not entered (it would cut the run of taken slots
// short). Both registration counters grow in every case.
// The slot that the identity ends in (claimed, refreshed, revived or reused)
// is counted under stream from now on.
velloq_registration velloq_register_in(velloq_information *table, const velloq_address &client,
                                       int32_t hash, apr_time_t now, int32_t ttl,
                                       uint16_t stream = VELLOQ_STREAM_OTHER);

// The same registration through the index: the same outcome, and the table
// left byte for byte as the scan above leaves it (the expiry marks on the
// slots the scan would pass included), with the index kept in step. The
// index must be the one velloq_index_build gives for the table, or the one
// earlier indexed accesses left.
// With sessions, the listening sessions are kept too (core/sessions.h):
// one begins, goes on or is closed into the queue of ended sessions with
// the slot it belongs to. The one difference it makes to the table: a full
// table does not reuse an expired slot whose session the queue, being full,
// cannot take.
velloq_registration velloq_register_in(velloq_information *table, velloq_index *index,
                                       const velloq_address &client, int32_t hash, apr_time_t now, int32_t ttl,
                                       uint16_t stream = VELLOQ_STREAM_OTHER, velloq_sessions *sessions = nullptr);

// Derives the index from the table alone: after a reset, after a process
// died holding the lock, and in tests. An identity found in two slots (only
// a torn write can make one) is indexed at the first, which is where the
// scan finds it.
void velloq_index_build(const velloq_information *table, velloq_index *index);

// The buckets the index of a table of capacity slots uses.
uint32_t velloq_index_buckets(int capacity);

// ---- streams ---------------------------------------------------------------

// The stream name of a request path (httpd's decoded, normalised r->uri): the
// path up to and including its last "/", so "/live/ch1/seg-7.ts" gives
// "/live/ch1/" and "/seg.ts" gives "/". Bytes outside "!".."~", and "%", '"'
// and "\\", are written as %XX (upper-case hex), so a name is printable
// ASCII and any label or JSON string can carry it. Writes the NUL-terminated
// name into out (VELLOQ_STREAM_NAME bytes) and returns its length; returns 0,
// with out empty, when there is no "/" or the name would not fit.
size_t velloq_stream_name(const char *path, char *out);

// FNV-1a over the name's bytes.
uint32_t velloq_stream_hash(const char *name, size_t length);

// The index of a stream name in a locked table, adding the name when it is
// new: into the first unused entry, else over the first entry that no live
// listener (velloq_slot_live's rule at now) is counted under. With every
// entry in live use, or for an empty name, VELLOQ_STREAM_OTHER. A name taken
// over is never counted wrongly: the slots that still point at it are not
// live (nor were they live at any time up to 5 s before now, so a page made
// with a clock read slightly earlier agrees), and a slot becomes live again
// only through a registration, which sets its stream anew.
// With sessions, a name is not taken over either while a session counted
// under it is still open, and a name taken over starts its session counters
// at 0.
uint16_t velloq_stream_of(velloq_information *table, const char *name, size_t length, uint32_t hash,
                          apr_time_t now, int32_t ttl, velloq_sessions *sessions = nullptr);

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
    int32_t capacity;                // slots of the table (max_listeners); 0 reads as VELLOQ_SLOTS
};

// The aggregation pass of a report over a locked table: ages the slots,
// recounts the live listeners, raises the peak and counts the report. Fills
// the counters of out, and copies the taken slots into copy when it is not
// null (room for the table's capacity), so the body can be written after the lock is
// released. out->nslots is set either way.
void velloq_aggregate(velloq_information *table, apr_time_t now, int32_t ttl,
                      velloq_report *out, velloq_directory *copy);

// The aggregation pass over a table with its index, which afterwards no
// longer lists the slots the pass found expired.
void velloq_aggregate(velloq_information *table, velloq_index *index, apr_time_t now, int32_t ttl,
                      velloq_report *out, velloq_directory *copy);

// ---- reports ---------------------------------------------------------------

// Measures the UTF-8 sequence at the start of text, which must not be at its
// terminating NUL. Returns how many bytes it spans (1 to 4) and sets *valid.
// A valid sequence is a well-formed UTF-8 character: no overlong form, no
// encoded surrogate (U+D800 to U+DFFF), nothing above U+10FFFF. Otherwise the
// span is the maximal subpart of an ill-formed sequence as Unicode defines it
// (a lead byte and the continuation bytes that could still have completed it,
// or one stray byte), which is the span that one U+FFFD replaces. The byte
// that ends a truncated sequence, the NUL included, is never part of the span.
size_t velloq_utf8_sequence(const char *text, bool *valid);

// Both escapes pass valid UTF-8 through unchanged and replace every ill-formed
// span (velloq_utf8_sequence) with U+FFFD, so a report is UTF-8 whatever bytes
// the configuration held.
// Appends text escaped for XML character data and attribute values. XML 1.0
// cannot carry the control characters other than tab, line feed and carriage
// return: they become "?". U+FFFE and U+FFFF, valid UTF-8 that XML cannot
// carry either, become U+FFFD.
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

// The signed form (velloqToken signed) of the same check: the token is the
// query field, or else the cookie, named by the cookie name.
struct velloq_signed_input {
    const char *filetype;
    int32_t protected_;
    int32_t hlsprotected;
    const char *name;                 // query field and cookie name
    const velloq_token_keys *keys;
    const char *args;                 // the query string, or null
    const char *cookieheader;         // the Cookie header, or null
    const char *path;                 // the request's decoded path
    const char *client;               // the connection's client address text
    int64_t now;                      // seconds since 1970
};

// 0 for a valid token, 401 without one, 403 for every other token. The
// source is "query" or "cookie": where the token that was tested came from;
// a query field is taken over a cookie.
velloq_protection velloq_signed_decide(const velloq_signed_input &in);

// The trace label of a verdict, and its word in the refusal report.
const char *velloq_token_verdict_label(velloq_token_verdict verdict);

// ---- chunked delivery ------------------------------------------------------

// Formats the size line of a chunk ("7d000\r\n"), or for a count of 0 the last
// chunk with its empty trailer ("0\r\n\r\n"). The count's low 32 bits are
// written in lower-case hex. Returns the length; buffer needs 16 bytes.
size_t velloq_chunk_line(char *buffer, size_t bytes);

// ---- segment wait ----------------------------------------------------------

// An entry counts as present when it is no APR_NOFILE and its type value has
// the bit of value 2 clear: regular files, block devices and pipes.
bool velloq_type_admitted(apr_filetype_e type);

// ---- symbolic links on the module's own delivery ---------------------------

// httpd's option bits for symbolic links (OPT_SYM_LINKS, OPT_SYM_OWNER).
constexpr int VELLOQ_OPT_SYM_LINKS = 4;
constexpr int VELLOQ_OPT_SYM_OWNER = 64;

// Where the components of path begin that httpd's directory walk cannot have
// checked: those below base, the directory of the innermost <Directory>
// section that applied (the walk went through it, so it and everything above
// it were checked with the options in force there). Returns the offset of the
// first such component in path. A base that is not an absolute path (a
// regular-expression section, none at all) or that is not a directory prefix
// of path leaves only the last component, the file itself. A base of "/"
// leaves every component. Trailing slashes of base do not matter.
size_t velloq_unverified_from(const char *base, const char *path);

// httpd's rule for following a symbolic link met in a walk: allowed only with
// FollowSymLinks or SymLinksIfOwnerMatch among options, to a target that
// exists, and with SymLinksIfOwnerMatch only when the link and its target
// have the same owner.
bool velloq_symlink_allowed(int options, bool target_found, uint32_t link_owner, uint32_t target_owner);

// ---- file events and the follow of a file being written ---------------------

// What one inotify event (its mask) means for the waiters of the name it
// names. WAKE: look at the file again now. WRITING: a writer is writing it
// (it was created or modified). DONE: nobody writes under this name any more (the
// writer closed it, another file was renamed onto it, or it is gone); DONE
// wins over a modification in the same event. UNWATCHED: the directory is
// no longer watched. Events of subdirectories mean nothing; a queue overflow
// wakes every waiter and ends what was known of writers.
enum : unsigned {
    VELLOQ_EVENT_WAKE = 1,
    VELLOQ_EVENT_WRITING = 2,
    VELLOQ_EVENT_DONE = 4,
    VELLOQ_EVENT_UNWATCHED = 8,
};
unsigned velloq_event_effect(uint32_t mask);

// What the watch of a directory asks the kernel for. Names: files made,
// renamed into it or out of it and removed, and the directory's own end.
// With writes, also the writes and closes of its files: those make the
// kernel look up the directory at every read of any file in it, by every
// process, so a directory that nobody writes is watched for names alone.
uint32_t velloq_watch_mask(bool writes);

// When a directory watched for writes may go back to names alone, if nobody
// waits in it (a wait or a follow) meanwhile: the settle time after it was
// last active (an event, a request for a file changed within the settle
// time), and a second at least, so that a short settle time does not switch
// the watch at every pause of a writer.
apr_time_t velloq_watch_quiet_at(apr_time_t active, apr_interval_time_t settle);

// What a follow does once a read found the end of what is there so far.
enum velloq_follow_step {
    VELLOQ_FOLLOW_DRAIN,     // nobody writes: read what is left, then end the body
    VELLOQ_FOLLOW_WAIT,      // wait for an event, or *wait microseconds at most
    VELLOQ_FOLLOW_SETTLED,   // a writer that has not written for the settle time: end
};

// writing: a writer is known to have the file open (modified, not closed);
// grown: when the file last grew (or the follow began). The body ends at
// once without a writer, and after settle microseconds without growth with
// one.
velloq_follow_step velloq_follow_next(bool writing, apr_time_t now, apr_time_t grown, apr_interval_time_t settle,
                                      apr_interval_time_t *wait);

// A digest of a byte stream that does not depend on how the stream is cut:
// the same bytes added in any pieces give the same value, and bytes that
// differ anywhere, or a different length, give another one (but for a
// chance of 2^-64). Not a defence against a writer that forges collisions:
// it tells whether the bytes a follow sent are the bytes its file ends up
// holding, which the file's own writer decides anyway.
struct velloq_digest {
    uint64_t state;
    uint64_t pending;        // up to 7 bytes not yet a whole word, low byte first
    uint32_t pending_bytes;
    uint64_t length;
};
void velloq_digest_init(velloq_digest *d);
void velloq_digest_add(velloq_digest *d, const void *data, size_t n);
uint64_t velloq_digest_value(const velloq_digest *d);

// The length of the directory part of path[0, length): up to, not
// including, the last slash; "/" for a file in the root; 0 for a name with no
// slash.
size_t velloq_split_dir(const char *path, size_t length);

#endif
