// The listener reports rendered from a snapshot, as XML and as JSON, and
// the escapes they share with the other renderers.
#ifndef VELLOQ_CORE_RENDER_H
#define VELLOQ_CORE_RENDER_H

#include "../velloq.h"
#include "streams.h"

#include <cstddef>
#include <string>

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
// A slot's identity as the reports print it (see velloq_identity_text).
void velloq_append_identity(std::string &out, const velloq_directory &slot);

// One member of a JSON object: `,"name":` (no comma for the first member),
// a member whose value is text, escaped as velloq_json_escape does, and one
// whose value is a number in decimal.
void velloq_json_name(std::string &out, const char *name, bool first);
void velloq_json_text_member(std::string &out, const char *name, const char *value, bool first = false);
void velloq_json_number_member(std::string &out, const char *name, int64_t value, bool first = false);

std::string velloq_render_xml(const velloq_report &report, bool addresses);
// The JSON report ("probe", with the address list "json").
std::string velloq_render_json(const velloq_report &report, bool addresses);

#endif
