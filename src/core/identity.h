// A listener's identity: its client address and the hash of its agent.
#ifndef VELLOQ_CORE_IDENTITY_H
#define VELLOQ_CORE_IDENTITY_H

#include "../velloq.h"

#include <cstddef>
#include <cstdint>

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
// text: VELLOQ_IPV4 with those four octets.
void velloq_parse_client(const char *text, velloq_address *out);

// The same reading without velloq_parse_client's shortcut for the common
// shapes (a plain dotted quad, a bare IPv6 address of hex digits and
// colons): the two give the same address for every text.
void velloq_parse_client_general(const char *text, velloq_address *out);

// True when an address can be entered into the table. IPv4 0.0.0.0 (what a
// host name, an empty text or "0.0.0.0" itself gives) never is: it reads as
// a free slot, so it is never found again nor counted. Every IPv6 address is
// entered, "::" included.
bool velloq_address_counted(const velloq_address &address);

// Room for the longest identity text, "[" 39 characters "]:" 8 hex digits and NUL.
constexpr size_t VELLOQ_IDENTITY_TEXT = 56;

// The identity as the reports print it: "192.0.2.7:1a2b" for IPv4 ("%u.%u.%u.%u:%x"), "[2001:db8::1]:1a2b" for IPv6, the address in RFC 5952 text (lower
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

#endif
