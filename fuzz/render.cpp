// Aggregation and both report renderings over a fuzzed table and fuzzed
// configured strings. Whatever the strings hold, both bodies must be valid
// UTF-8, the XML must stay well formed with each text coming back intact
// (controls shown as "?", ill-formed UTF-8 as U+FFFD), the JSON must parse
// with each string coming back as its text with ill-formed UTF-8 replaced,
// and the address list must hold exactly the taken slots, in index order.
#include "core/core.h"
#include "fuzz_support.h"

#include <algorithm>
#include <map>
#include <memory>

namespace {

// ---- a strict reader for the XML the reports write -------------------------
// Elements, character data and the five predefined entities; no attributes,
// comments or declarations, since the reports write none.

struct Element {
    std::string name;
    std::string text;   // character data with the entities resolved
    std::vector<Element> children;
};

bool xml_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || c == '_';
}

// Reads character data up to the next "<", checking every byte on the way.
std::string xml_text(const std::string &s, size_t &i)
{
    static const std::pair<const char *, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    while (i < s.size() && s[i] != '<') {
        unsigned char c = static_cast<unsigned char>(s[i]);
        FUZZ_CHECK(c != '>' && c != '"' && c != '\'');
        FUZZ_CHECK(c >= 0x20 || c == '\t' || c == '\n' || c == '\r');
        if (c == '&') {
            bool known = false;
            for (const auto &e : entities) {
                size_t n = std::strlen(e.first);
                if (s.compare(i, n, e.first) == 0) {
                    out += e.second;
                    i += n;
                    known = true;
                    break;
                }
            }
            FUZZ_CHECK(known);
            continue;
        }
        out += static_cast<char>(c);
        ++i;
    }
    return out;
}

std::string xml_tag(const std::string &s, size_t &i, bool closing)
{
    FUZZ_CHECK(s.compare(i, closing ? 2 : 1, closing ? "</" : "<") == 0);
    i += closing ? 2 : 1;
    size_t start = i;
    while (i < s.size() && xml_name_char(s[i])) ++i;
    FUZZ_CHECK(i > start && i < s.size() && s[i] == '>');
    return s.substr(start, i++ - start);
}

Element xml_element(const std::string &s, size_t &i)
{
    Element e;
    e.name = xml_tag(s, i, false);
    for (;;) {
        e.text += xml_text(s, i);
        FUZZ_CHECK(i < s.size());
        if (s.compare(i, 2, "</") == 0) break;
        e.children.push_back(xml_element(s, i));
    }
    FUZZ_CHECK(xml_tag(s, i, true) == e.name);
    // Between elements only line ends: mixed content would be a broken escape.
    FUZZ_CHECK(e.children.empty() || e.text.find_first_not_of('\n') == std::string::npos);
    return e;
}

Element parse_xml(const std::string &s)
{
    size_t i = 0;
    Element root = xml_element(s, i);
    FUZZ_CHECK(s.substr(i) == "\n");
    return root;
}

const Element &child(const Element &e, const char *name)
{
    for (const Element &c : e.children)
        if (c.name == name) return c;
    std::fprintf(stderr, "no <%s> in <%s>\n", name, e.name.c_str());
    std::abort();
}

// ---- a strict JSON reader ---------------------------------------------------
// RFC 8259 objects, arrays, strings and non-negative integers, which is all
// the reports write. Bytes from 0x80 up pass through strings here; the whole
// body is checked for UTF-8 apart.

struct Json {
    enum Kind { OBJECT, ARRAY, STRING, NUMBER } kind;
    std::string text;                                    // STRING and NUMBER
    std::vector<std::pair<std::string, Json>> members;   // OBJECT, in order
    std::vector<Json> elements;                          // ARRAY

    const Json &operator[](const char *name) const
    {
        FUZZ_CHECK(kind == OBJECT);
        for (const auto &m : members)
            if (m.first == name) return m.second;
        std::fprintf(stderr, "no member \"%s\"\n", name);
        std::abort();
    }
};

void json_space(const std::string &s, size_t &i)
{
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
}

unsigned hex_digit(char c)
{
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    std::fprintf(stderr, "bad hex digit %02x\n", static_cast<unsigned char>(c));
    std::abort();
}

std::string json_string(const std::string &s, size_t &i)
{
    FUZZ_CHECK(i < s.size() && s[i] == '"');
    ++i;
    std::string out;
    for (;;) {
        FUZZ_CHECK(i < s.size());
        unsigned char c = static_cast<unsigned char>(s[i++]);
        if (c == '"') return out;
        FUZZ_CHECK(c >= 0x20);
        if (c != '\\') {
            out += static_cast<char>(c);
            continue;
        }
        FUZZ_CHECK(i < s.size());
        char e = s[i++];
        switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            FUZZ_CHECK(i + 4 <= s.size());
            unsigned code = 0;
            for (int k = 0; k < 4; ++k) code = code * 16 + hex_digit(s[i++]);
            // The renderer only ever needs this form for the control bytes.
            FUZZ_CHECK(code < 0x20);
            out += static_cast<char>(code);
            break;
        }
        default: FUZZ_CHECK(!"unknown escape");
        }
    }
}

Json json_value(const std::string &s, size_t &i)
{
    json_space(s, i);
    FUZZ_CHECK(i < s.size());
    Json v;
    if (s[i] == '{' || s[i] == '[') {
        bool object = s[i] == '{';
        char close = object ? '}' : ']';
        v.kind = object ? Json::OBJECT : Json::ARRAY;
        ++i;
        json_space(s, i);
        if (i < s.size() && s[i] == close) {
            ++i;
            return v;
        }
        for (;;) {
            if (object) {
                json_space(s, i);
                std::string name = json_string(s, i);
                json_space(s, i);
                FUZZ_CHECK(i < s.size() && s[i] == ':');
                ++i;
                v.members.emplace_back(name, json_value(s, i));
            } else {
                v.elements.push_back(json_value(s, i));
            }
            json_space(s, i);
            FUZZ_CHECK(i < s.size());
            if (s[i++] == close) return v;
            FUZZ_CHECK(s[i - 1] == ',');
        }
    }
    if (s[i] == '"') {
        v.kind = Json::STRING;
        v.text = json_string(s, i);
        return v;
    }
    v.kind = Json::NUMBER;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    FUZZ_CHECK(i > start && (s[start] != '0' || i == start + 1));
    v.text = s.substr(start, i - start);
    return v;
}

Json parse_json(const std::string &s)
{
    size_t i = 0;
    Json v = json_value(s, i);
    json_space(s, i);
    FUZZ_CHECK(i == s.size());
    return v;
}

// ---- the report --------------------------------------------------------------

// ---- what a report shows of configured text --------------------------------
// A reference for the replacement of ill-formed UTF-8, written apart from the
// renderer: it decodes by arithmetic, and takes as one ill-formed span the
// longest prefix that some continuation could still have made a character
// (Unicode's maximal subpart).

constexpr char replacement[] = "\xEF\xBF\xBD";

// Bytes of the sequence at s[i], and whether they make a character.
size_t reference_span(const std::string &s, size_t i, bool &whole)
{
    static const uint32_t lowest[] = {0, 0, 0x80, 0x800, 0x10000};
    static const uint32_t highest[] = {0, 0x7F, 0x7FF, 0xFFFF, 0x10FFFF};
    unsigned char lead = static_cast<unsigned char>(s[i]);
    size_t n = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    whole = false;
    if (n == 0) return 1;
    uint32_t bits = n == 1 ? lead : lead & (0x7Fu >> n);
    size_t viable = 0;
    for (size_t k = 1; k <= n; ++k) {
        if (k > 1) {
            unsigned char c = i + k - 1 < s.size() ? static_cast<unsigned char>(s[i + k - 1]) : 0;
            if ((c >> 6) != 2) break;
            bits = (bits << 6) | (c & 0x3F);
        }
        // The code points this prefix can still become.
        uint32_t rest = static_cast<uint32_t>(6 * (n - k));
        uint32_t low = std::max(bits << rest, lowest[n]);
        uint32_t high = std::min(((bits + 1) << rest) - 1, highest[n]);
        bool possible = low <= high && !(low >= 0xD800 && high <= 0xDFFF);
        if (!possible) break;
        viable = k;
    }
    if (viable == n) {
        whole = true;
        return n;
    }
    return viable == 0 ? 1 : viable;
}

// The text with every ill-formed span replaced: valid UTF-8 comes back as it is.
std::string utf8_shown(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool whole = false;
        size_t n = reference_span(text, i, whole);
        if (whole) {
            out.append(text, i, n);
        } else {
            out += replacement;
        }
        i += n;
    }
    return out;
}

bool is_utf8(const std::string &text)
{
    return utf8_shown(text) == text;
}

// What XML shows of a configured string: control bytes it cannot carry become
// "?", and the noncharacters U+FFFE and U+FFFF, which it cannot carry either,
// U+FFFD.
std::string xml_shown(const std::string &text)
{
    std::string out;
    std::string utf8 = utf8_shown(text);
    for (size_t i = 0; i < utf8.size(); ++i) {
        unsigned char u = static_cast<unsigned char>(utf8[i]);
        if (u < 0x20 && u != '\t' && u != '\n' && u != '\r') {
            out += '?';
        } else if (utf8.compare(i, 3, "\xEF\xBF\xBE") == 0 || utf8.compare(i, 3, "\xEF\xBF\xBF") == 0) {
            out += replacement;
            i += 2;
        } else {
            out += static_cast<char>(u);
        }
    }
    return out;
}

std::string slot_identity(const velloq_directory &slot)
{
    char text[VELLOQ_IDENTITY_TEXT];
    return std::string(text, velloq_identity_text(text, slot.family, slot.ip, slot.hash));
}

// Times in the table are whole seconds the module took from the clock.
apr_time_t seconds(FuzzedDataProvider &p)
{
    return p.ConsumeIntegralInRange<apr_time_t>(0, INT64_C(1) << 33);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider p(data, size);
    Text email(p.ConsumeRandomLengthString(300));
    Text host(p.ConsumeRandomLengthString(300));
    Text location(p.ConsumeRandomLengthString(300));
    Text server(p.ConsumeRandomLengthString(300));
    Text agent(p.ConsumeRandomLengthString(300));
    Text version(p.ConsumeRandomLengthString(300));
    apr_time_t now = seconds(p);
    int32_t ttl = p.ConsumeIntegral<int32_t>();

    // The table lives in the heap at its own size, so a read past it is seen.
    std::unique_ptr<velloq_information> table(new velloq_information());
    table->listeners = p.ConsumeIntegral<int32_t>();
    table->maxlisteners = p.ConsumeIntegral<int32_t>();
    table->connections = p.ConsumeIntegral<int32_t>();
    table->stats = p.ConsumeIntegral<int32_t>();
    table->listenerconnections = p.ConsumeIntegral<int32_t>();
    int taken = p.ConsumeIntegralInRange(0, VELLOQ_SLOTS);
    for (int i = 0; i < VELLOQ_SLOTS; ++i) {
        velloq_directory &slot = table->info[i];
        bool v6 = p.ConsumeBool();
        for (size_t b = 0; b < (v6 ? VELLOQ_IP_BYTES : 4); ++b) slot.ip[b] = p.ConsumeIntegral<uint8_t>();
        slot.family = v6 ? VELLOQ_IPV6 : VELLOQ_IPV4;
        if (!v6 && isnull(slot.ip) == 0) slot.ip[3] = static_cast<uint8_t>(i | 1);
        // The first free slot ends the table; what lies behind it is stale.
        if (i == taken) slot.family = 0;
        slot.ctime = seconds(p);
        slot.ltime = seconds(p);
        slot.hash = p.ConsumeIntegral<int32_t>();
        slot.hits = p.ConsumeIntegral<int32_t>();
        slot.state = p.ConsumeIntegralInRange(-1, 2);
    }

    velloq_report report{};
    report.email = email.get();
    report.host = host.get();
    report.location = location.get();
    report.server = server.get();
    report.agent = agent.get();
    report.version = version.get();
    report.now = now;
    report.ttl = ttl;
    std::unique_ptr<velloq_directory[]> copy(new velloq_directory[VELLOQ_SLOTS]);
    velloq_aggregate(table.get(), now, ttl, &report, copy.get());

    FUZZ_CHECK(report.nslots == taken);
    FUZZ_CHECK(std::memcmp(copy.get(), table->info, sizeof(velloq_directory) * static_cast<size_t>(taken)) == 0);
    int live = 0;
    for (int i = 0; i < taken; ++i) live += table->info[i].state != 0 ? 1 : 0;
    FUZZ_CHECK(report.listeners >= 0 && report.listeners <= live);
    FUZZ_CHECK(report.maxlisteners >= report.listeners);

    for (bool addresses : {false, true}) {
        const std::string xml = velloq_render_xml(report, addresses);
        FUZZ_CHECK(is_utf8(xml));
        Element root = parse_xml(xml);
        FUZZ_CHECK(root.name == "velloq");
        FUZZ_CHECK(child(root, "admin").text == xml_shown(email.str()));
        FUZZ_CHECK(child(root, "host").text == xml_shown(host.str()));
        FUZZ_CHECK(child(root, "location").text == xml_shown(location.str()));
        FUZZ_CHECK(child(root, "server").text == xml_shown(server.str()));
        FUZZ_CHECK(child(root, "version").text == xml_shown(agent.str() + "-" + version.str()));
        FUZZ_CHECK(child(root, "listeners").text == std::to_string(static_cast<uint32_t>(report.listeners)));
        size_t lists = 0;
        for (const Element &e : root.children) {
            if (e.name != "addresses") continue;
            ++lists;
            FUZZ_CHECK(e.children.size() == static_cast<size_t>(taken));
            for (int i = 0; i < taken; ++i) {
                FUZZ_CHECK(child(e.children[i], "ip").text == slot_identity(copy[i]));
            }
        }
        FUZZ_CHECK(lists == (addresses ? 1u : 0u));

        const std::string body = velloq_render_json(report, addresses);
        FUZZ_CHECK(is_utf8(body));
        Json json = parse_json(body);
        const Json &velloq = json["velloq"];
        FUZZ_CHECK(velloq["admin"].kind == Json::STRING && velloq["admin"].text == utf8_shown(email.str()));
        FUZZ_CHECK(velloq["host"].kind == Json::STRING && velloq["host"].text == utf8_shown(host.str()));
        FUZZ_CHECK(velloq["location"].kind == Json::STRING && velloq["location"].text == utf8_shown(location.str()));
        FUZZ_CHECK(velloq["source"]["listeners"].text == std::to_string(static_cast<uint32_t>(report.listeners)));
        FUZZ_CHECK(json.members.size() == (addresses ? 2u : 1u));
        if (addresses) {
            const Json &list = json["addresses"];
            FUZZ_CHECK(list.kind == Json::ARRAY && list.elements.size() == static_cast<size_t>(taken));
            for (int i = 0; i < taken; ++i) {
                FUZZ_CHECK(list.elements[i]["ip"].text == slot_identity(copy[i]));
            }
        }
    }
    return 0;
}
