// The XML and JSON renderings of a report. Every number is printed as its low
// 32 bits, unsigned, as the reports have always printed them.
#include "render.h"
#include "identity.h"
#include "streams.h"

#include <cstdio>
#include <initializer_list>

namespace {

// Turns a report snapshot into text, either as XML elements or as JSON members, by appending to
// one string that the render function returns. Configured texts pass through an escape, which
// hands each byte from 0x80 up to the UTF-8 measurer and writes either the sequence or U+FFFD.
// Numbers are narrowed here first, so a field of -1 prints as 4294967295 in both formats. Nothing
// is kept between calls, but the append order matters, because the braces, commas and tags are
// written by hand around the helpers.
uint32_t low32(int64_t value)
{
    return static_cast<uint32_t>(static_cast<uint64_t>(value));
}

// Digits by hand rather than by snprintf: an address list prints five
// numbers per slot, and snprintf's format parsing was most of a report's time.
void digits(std::string &out, uint32_t value, uint32_t base)
{
    static const char symbols[] = "0123456789abcdef";
    // Sixteen characters hold any 32-bit value from base 4 upward; base 10 needs at most ten. The
    // symbols allow no base above 16.
    char text[16];
    char *end = text + sizeof text;
    char *p = end;
    // The remainders come lowest digit first, so the text is filled from its end: 305 stores 5, 0,
    // 3 and reads "305". Testing after the first pass makes 0 print as "0" rather than as nothing.
    do {
        *--p = symbols[value % base];
        value /= base;
    } while (value != 0);
    out.append(p, static_cast<size_t>(end - p));
}

void number(std::string &out, int64_t value)
{
    digits(out, low32(value), 10);
}

// An element of the XML report, one a line: <name>, what write() appends,
// </name>.
template <typename Write>
void element_of(std::string &out, const char *name, Write write)
{
    out += '<';
    out += name;
    out += '>';
    write();
    out += "</";
    out += name;
    out += ">\n";
}

void element(std::string &out, const char *name, int64_t value)
{
    element_of(out, name, [&] { number(out, value); });
}

void text_element(std::string &out, const char *name, const char *value)
{
    element_of(out, name, [&] { velloq_xml_escape(out, value); });
}

}  // namespace

size_t velloq_utf8_sequence(const char *text, bool *valid)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    // Unsigned bytes are needed for the range tests: with a signed char every lead byte would be
    // negative and count as ASCII.
    unsigned char lead = p[0];
    if (lead < 0x80) {
        *valid = true;
        return 1;
    }
    // The range of the first continuation byte depends on the lead: it is
    // what rules out overlong forms (E0, F0), surrogates (ED) and code points
    // past U+10FFFF (F4). Every later continuation byte is 80 to BF.
    size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // A continuation byte without a lead, C0 and C1 (only ever overlong),
        // and F5 to FF (past U+10FFFF).
        *valid = false;
        return 1;
    }
    for (size_t i = 1; i < length; ++i) {
        // A NUL lies below every allowed range, so a sequence cut off by the end of the text stops
        // here and nothing past the NUL is read. E2 82 41 returns 2 and leaves the 41 to be read
        // as "A". ED A0 80 returns 1 at once, since A0 is above 9F; the A0 and the 80 are then
        // stray bytes of their own, three spans in all.
        if (p[i] < low || p[i] > high) {
            *valid = false;
            return i;
        }
        // The narrowed range holds for the second byte only; keeping it would refuse valid text
        // such as E0 A4 80, whose last byte is below A0.
        low = 0x80;
        high = 0xBF;
    }
    *valid = true;
    return length;
}

namespace {

constexpr char replacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Appends the non-ASCII sequence at p as it may stand in a report and returns
// the number of bytes it took.
size_t append_sequence(std::string &out, const char *p, bool xml)
{
    bool valid = false;
    size_t n = velloq_utf8_sequence(p, &valid);
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
    bool xml_forbidden = xml && n == 3 && static_cast<unsigned char>(p[0]) == 0xEF &&
                         static_cast<unsigned char>(p[1]) == 0xBF && static_cast<unsigned char>(p[2]) >= 0xBE;
    if (valid && !xml_forbidden) {
        out.append(p, n);
    } else {
        out += replacement;
    }
    // The count is of input bytes, not of what was appended, and is at least 1, so the escape
    // loops always move on.
    return n;
}

// What an escape writes for one ASCII character.
struct escape_entry {
    char c;
    const char *text;
};

// Both escapes walk a text alike: a sequence from 0x80 up is copied when it
// is valid UTF-8 (and allowed in the form) and replaced when not; an ASCII
// character in the form's table is replaced by its text, another control
// character goes to the form's control(), and the rest are copied.
template <size_t N, typename Control>
void escape_text(std::string &out, const char *text, bool xml, const escape_entry (&table)[N], Control control)
{
    if (text == nullptr) return;
    for (const char *p = text; *p != '\0';) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            p += append_sequence(out, p, xml);
            continue;
        }
        ++p;
        const char *replaced = nullptr;
        for (const escape_entry &r : table) {
            if (r.c == static_cast<char>(c)) replaced = r.text;
        }
        if (replaced != nullptr) {
            out += replaced;
        } else if (c < 0x20) {
            control(out, c);
        } else {
            out += static_cast<char>(c);
        }
    }
}

constexpr escape_entry xml_replacements[] = {
    {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&apos;"}};

// XML 1.0 cannot carry control characters other than these three in any form.
void xml_control(std::string &out, unsigned char c)
{
    out += c == '\t' || c == '\n' || c == '\r' ? static_cast<char>(c) : '?';
}

constexpr escape_entry json_replacements[] = {
    {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}};

void json_control(std::string &out, unsigned char c)
{
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
    out += escaped;
}

}  // namespace

void velloq_xml_escape(std::string &out, const char *text)
{
    escape_text(out, text, true, xml_replacements, xml_control);
}

void velloq_json_escape(std::string &out, const char *text)
{
    escape_text(out, text, false, json_replacements, json_control);
}

std::string velloq_render_xml(const velloq_report &r, bool addresses)
{
    std::string out;
    out.reserve(addresses ? 1024 + 128 * static_cast<size_t>(r.nslots) : 1024);
    out += "<velloq>\n";
    for (const velloq_server_text &text :
         {velloq_server_admin, velloq_server_host, velloq_server_location, velloq_server_server})
        text_element(out, text.name, r.*text.field);
    element_of(out, "version", [&] { velloq_append_version(out, r, velloq_xml_escape); });
    // The report's figures, in the order of its elements: the process and
    // its times, the requests counted, the listeners, the averages and totals.
    const struct {
        const char *name;
        int64_t value;
    } figures[] = {
        {"process", r.pid}, {"started", r.started}, {"time", r.now}, {"uptime", r.uptime}, {"ttl", r.ttl},
        {"connections", r.connections}, {"stats", r.stats}, {"listener_connections", r.listenerconnections},
        {"max_listeners", r.capacity > 0 ? r.capacity : VELLOQ_SLOTS}, {"listeners", r.listeners},
        {"actual_average", r.average}, {"actual_total", r.atotal}, {"listener_peak", r.maxlisteners},
        {"running_average", r.raverage}, {"running_total", r.rtotal},
    };
    for (const auto &figure : figures) element(out, figure.name, figure.value);
    if (addresses) {
        out += "<addresses>\n";
        for (int i = 0; i < r.nslots && r.slots != nullptr; ++i) {
            const velloq_directory &slot = r.slots[i];
            out += "<address>\n<ip>";
            velloq_append_identity(out, slot);
            out += "</ip>\n";
            element(out, "ctime", slot.ctime);
            element(out, "ltime", slot.ltime);
            element(out, "hits", slot.hits);
            element(out, "state", slot.state);
            out += "</address>\n";
        }
        out += "</addresses>\n";
    }
    out += "</velloq>\n";
    return out;
}

std::string velloq_render_json(const velloq_report &r, bool addresses)
{
    std::string out;
    out.reserve(addresses ? 256 + 96 * static_cast<size_t>(r.nslots) : 256);
    out += "{\"velloq\":{";
    velloq_json_text_member(out, "admin", r.email, true);
    velloq_json_text_member(out, "host", r.host);
    velloq_json_text_member(out, "location", r.location);
    out += ",\"source\":{";
    // The member writer prints signed 64-bit values, so each number is narrowed before the call;
    // without that a negative field would print with a minus sign here and not in the XML.
    velloq_json_number_member(out, "listeners", low32(r.listeners), true);
    velloq_json_number_member(out, "listener_peak", low32(r.maxlisteners));
    velloq_json_number_member(out, "max_listeners", low32(r.capacity > 0 ? r.capacity : VELLOQ_SLOTS));
    if (!addresses) {
        // Three braces close "source", "velloq" and the outer object. With addresses only the
        // first two close below, so "addresses" becomes a sibling of "velloq" and the final "]}"
        // ends the outer object.
        out += "}}}\n";
        return out;
    }
    out += "}}\n";
    out += ",\"addresses\":[\n";
    for (int i = 0; i < r.nslots && r.slots != nullptr; ++i) {
        const velloq_directory &slot = r.slots[i];
        // The comma goes before every entry but the first, so none trails the last one, which JSON
        // forbids.
        out += i == 0 ? "{\"ip\":\"" : ",\n{\"ip\":\"";
        velloq_append_identity(out, slot);
        out += '"';
        velloq_json_number_member(out, "ctime", low32(slot.ctime));
        velloq_json_number_member(out, "ltime", low32(slot.ltime));
        velloq_json_number_member(out, "hits", low32(slot.hits));
        velloq_json_number_member(out, "state", low32(slot.state));
        out += '}';
    }
    out += "]}\n";
    return out;
}

void velloq_json_name(std::string &out, const char *name, bool first)
{
    if (!first) out += ',';
    out += '"';
    out += name;
    out += "\":";
}

void velloq_json_text_member(std::string &out, const char *name, const char *value, bool first)
{
    velloq_json_name(out, name, first);
    out += '"';
    velloq_json_escape(out, value);
    out += '"';
}

void velloq_append_identity(std::string &out, const velloq_directory &slot)
{
    char text[VELLOQ_IDENTITY_TEXT];
    // The call fills the buffer and returns its length before append copies from it. The identity
    // needs no escaping, being digits, hex letters, dots, colons and brackets.
    out.append(text, velloq_identity_text(text, slot.family, slot.ip, slot.hash));
}

void velloq_json_number_member(std::string &out, const char *name, int64_t value, bool first)
{
    velloq_json_name(out, name, first);
    // The longest value, -9223372036854775808, takes 20 characters and a NUL, so the text is never
    // cut and n is its true length.
    char text[24];
    const int n = std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    out.append(text, static_cast<size_t>(n));
}
