// The XML and JSON renderings of the reports, configured strings escaped.
#include "core/core.h"
#include "unit_support.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// ---- a tiny JSON reader: validates a whole text and flattens it ------------
//
// Every scalar lands in a map under its path: object members by name, array
// elements by index, joined with "." ("velloq.source.listeners",
// "addresses.1.ip"). Strings are stored decoded, numbers as written.

class Json {
public:
    explicit Json(const std::string &text) : s_(text) {}

    bool parse(std::map<std::string, std::string> &out, std::string &error)
    {
        out_ = &out;
        skip();
        if (!value("")) {
            error = error_ + " at byte " + std::to_string(p_);
            return false;
        }
        skip();
        if (p_ != s_.size()) {
            error = "text after the value at byte " + std::to_string(p_);
            return false;
        }
        return true;
    }

private:
    bool fail(const char *why)
    {
        if (error_.empty()) error_ = why;
        return false;
    }
    void skip()
    {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
    }
    bool eat(char c)
    {
        skip();
        if (p_ < s_.size() && s_[p_] == c) {
            ++p_;
            return true;
        }
        return false;
    }
    static std::string join(const std::string &path, const std::string &key)
    {
        return path.empty() ? key : path + "." + key;
    }
    bool store(const std::string &path, const std::string &v)
    {
        if (!out_->emplace(path, v).second) return fail("duplicate member");
        return true;
    }
    static void utf8(std::string &out, uint32_t cp)
    {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    bool hex4(uint32_t &cp)
    {
        if (p_ + 4 > s_.size()) return fail("short \\u escape");
        cp = 0;
        for (int i = 0; i < 4; ++i) {
            char c = s_[p_++];
            cp <<= 4;
            if (c >= '0' && c <= '9') cp |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') cp |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') cp |= static_cast<uint32_t>(c - 'A' + 10);
            else return fail("bad \\u escape");
        }
        return true;
    }
    bool string(std::string &v)
    {
        if (!eat('"')) return fail("string expected");
        for (;;) {
            if (p_ >= s_.size()) return fail("unterminated string");
            unsigned char c = static_cast<unsigned char>(s_[p_++]);
            if (c == '"') return true;
            if (c < 0x20) return fail("raw control character in string");
            if (c != '\\') {
                v += static_cast<char>(c);
                continue;
            }
            if (p_ >= s_.size()) return fail("unterminated escape");
            char e = s_[p_++];
            switch (e) {
            case '"': v += '"'; break;
            case '\\': v += '\\'; break;
            case '/': v += '/'; break;
            case 'b': v += '\b'; break;
            case 'f': v += '\f'; break;
            case 'n': v += '\n'; break;
            case 'r': v += '\r'; break;
            case 't': v += '\t'; break;
            case 'u': {
                uint32_t cp;
                if (!hex4(cp)) return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    uint32_t low;
                    if (p_ + 2 > s_.size() || s_[p_] != '\\' || s_[p_ + 1] != 'u') return fail("lone surrogate");
                    p_ += 2;
                    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return fail("bad surrogate pair");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return fail("lone surrogate");
                }
                utf8(v, cp);
                break;
            }
            default: return fail("unknown escape");
            }
        }
    }
    bool digits()
    {
        size_t start = p_;
        while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
        return p_ > start;
    }
    bool number(std::string &v)
    {
        size_t start = p_;
        if (p_ < s_.size() && s_[p_] == '-') ++p_;
        if (p_ < s_.size() && s_[p_] == '0') {
            ++p_;
        } else if (!digits()) {
            return fail("number expected");
        }
        if (p_ < s_.size() && s_[p_] == '.') {
            ++p_;
            if (!digits()) return fail("digits expected after the point");
        }
        if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
            ++p_;
            if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
            if (!digits()) return fail("digits expected in the exponent");
        }
        v = s_.substr(start, p_ - start);
        return true;
    }
    bool value(const std::string &path)
    {
        skip();
        if (p_ >= s_.size()) return fail("value expected");
        char c = s_[p_];
        if (c == '{') {
            ++p_;
            if (eat('}')) return store(path, "{}");
            do {
                std::string key;
                skip();
                if (!string(key)) return false;
                if (!eat(':')) return fail("':' expected");
                if (!value(join(path, key))) return false;
            } while (eat(','));
            if (!eat('}')) return fail("'}' expected");
            return true;
        }
        if (c == '[') {
            ++p_;
            if (eat(']')) return store(path, "[]");
            size_t index = 0;
            do {
                if (!value(join(path, std::to_string(index++)))) return false;
            } while (eat(','));
            if (!eat(']')) return fail("']' expected");
            return true;
        }
        if (c == '"') {
            std::string v;
            return string(v) && store(path, v);
        }
        for (const char *word : {"true", "false", "null"}) {
            if (s_.compare(p_, std::strlen(word), word) == 0) {
                p_ += std::strlen(word);
                return store(path, word);
            }
        }
        std::string v;
        return number(v) && store(path, v);
    }

    const std::string &s_;
    size_t p_ = 0;
    std::string error_;
    std::map<std::string, std::string> *out_ = nullptr;
};

// ---- a tiny XML reader for the report's subset -----------------------------
//
// Elements without attributes, character data, the five predefined entities
// and character references. Checks well-formedness (matching tags, one root,
// no stray "<" or "&", only characters XML 1.0 allows) and flattens the text
// of every element under its path ("velloq/host"; the k-th repeated sibling
// is "address#k", the first plain "address"). Line ends are normalised as an
// XML processor does (CR LF and lone CR become LF).

class Xml {
public:
    explicit Xml(const std::string &text) : s_(text) {}

    bool parse(std::map<std::string, std::string> &out, std::string &error)
    {
        out_ = &out;
        if (!element("")) {
            error = error_ + " at byte " + std::to_string(p_);
            return false;
        }
        while (p_ < s_.size() && (s_[p_] == '\n' || s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\r')) ++p_;
        if (p_ != s_.size()) {
            error = "content after the root element at byte " + std::to_string(p_);
            return false;
        }
        return true;
    }

private:
    bool fail(const char *why)
    {
        if (error_.empty()) error_ = why;
        return false;
    }
    static bool name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
    bool tag(bool &closing, std::string &name)
    {
        if (p_ >= s_.size() || s_[p_] != '<') return fail("'<' expected");
        ++p_;
        closing = p_ < s_.size() && s_[p_] == '/';
        if (closing) ++p_;
        size_t start = p_;
        while (p_ < s_.size() && name_char(s_[p_])) ++p_;
        name = s_.substr(start, p_ - start);
        if (name.empty()) return fail("tag name expected");
        if (p_ >= s_.size() || s_[p_] != '>') return fail("'>' expected (no attributes in this subset)");
        ++p_;
        return true;
    }
    bool text(std::string &v)
    {
        while (p_ < s_.size() && s_[p_] != '<') {
            unsigned char c = static_cast<unsigned char>(s_[p_]);
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return fail("character not allowed in XML 1.0");
            if (c == '\r') {
                ++p_;
                if (p_ < s_.size() && s_[p_] == '\n') ++p_;
                v += '\n';
                continue;
            }
            if (c != '&') {
                v += static_cast<char>(c);
                ++p_;
                continue;
            }
            size_t semi = s_.find(';', p_);
            if (semi == std::string::npos) return fail("unterminated entity");
            std::string entity = s_.substr(p_ + 1, semi - p_ - 1);
            if (entity == "amp") v += '&';
            else if (entity == "lt") v += '<';
            else if (entity == "gt") v += '>';
            else if (entity == "quot") v += '"';
            else if (entity == "apos") v += '\'';
            else if (entity.size() > 1 && entity[0] == '#') v += static_cast<char>(std::stoi(entity.substr(1)));
            else return fail("unknown entity");
            p_ = semi + 1;
        }
        return true;
    }
    bool element(const std::string &path)
    {
        bool closing;
        std::string name;
        if (!tag(closing, name)) return false;
        if (closing) return fail("closing tag without an opening one");
        const std::string own = name;
        const std::string here = path.empty() ? name : path;
        std::map<std::string, int> seen;
        std::string content;
        for (;;) {
            if (!text(content)) return false;
            if (p_ >= s_.size()) return fail("unterminated element");
            if (s_.compare(p_, 2, "</") == 0) {
                if (!tag(closing, name)) return false;
                if (name != own) return fail("mismatched closing tag");
                (*out_)[here] = content;
                return true;
            }
            // A child element: peek at its name for the path.
            size_t save = p_;
            bool child_closing;
            std::string child;
            if (!tag(child_closing, child)) return false;
            p_ = save;
            int k = seen[child]++;
            if (!element(here + "/" + child + (k == 0 ? "" : "#" + std::to_string(k)))) return false;
        }
    }

    const std::string &s_;
    size_t p_ = 0;
    std::string error_;
    std::map<std::string, std::string> *out_ = nullptr;
};

std::map<std::string, std::string> parse_json(const std::string &body)
{
    std::map<std::string, std::string> values;
    std::string error;
    EXPECT_TRUE(Json(body).parse(values, error)) << error << "\nbody:\n" << body;
    return values;
}

std::map<std::string, std::string> parse_xml(const std::string &body)
{
    std::map<std::string, std::string> values;
    std::string error;
    EXPECT_TRUE(Xml(body).parse(values, error)) << error << "\nbody:\n" << body;
    return values;
}

// ---- a worked example: two listeners, one expiring in the pass -------------

struct Example {
    std::unique_ptr<velloq_information> table = std::make_unique<velloq_information>();
    std::vector<velloq_directory> copy = std::vector<velloq_directory>(VELLOQ_SLOTS);
    velloq_report report{};
};

void identify(velloq_report &r)
{
    r.email = "ops";
    r.host = "edge";
    r.location = "earth";
    r.server = "origin";
    r.agent = "VELLOQ";
    r.version = "2.0.1a";
    r.pid = 42;
    r.started = 100;
    r.now = 400;
    r.uptime = 300;
    r.ttl = 60;
}

// The report as the module makes it: aggregation over the example table, then
// the configured identity and the times.
std::unique_ptr<Example> example(bool with_copy = true)
{
    auto e = std::make_unique<Example>();
    worked_example(*e->table);
    identify(e->report);
    velloq_aggregate(e->table.get(), 400, 60, &e->report, with_copy ? e->copy.data() : nullptr);
    return e;
}

const char *const expected_stats = R"(<velloq>
<admin>ops</admin>
<host>edge</host>
<location>earth</location>
<server>origin</server>
<version>VELLOQ-2.0.1a</version>
<process>42</process>
<started>100</started>
<time>400</time>
<uptime>300</uptime>
<ttl>60</ttl>
<connections>251</connections>
<stats>5</stats>
<listener_connections>245</listener_connections>
<max_listeners>512</max_listeners>
<listeners>1</listeners>
<actual_average>190</actual_average>
<actual_total>190</actual_total>
<listener_peak>3</listener_peak>
<running_average>130</running_average>
<running_total>390</running_total>
</velloq>
)";

const char *const expected_infos = R"(<velloq>
<admin>ops</admin>
<host>edge</host>
<location>earth</location>
<server>origin</server>
<version>VELLOQ-2.0.1a</version>
<process>42</process>
<started>100</started>
<time>400</time>
<uptime>300</uptime>
<ttl>60</ttl>
<connections>251</connections>
<stats>5</stats>
<listener_connections>245</listener_connections>
<max_listeners>512</max_listeners>
<listeners>1</listeners>
<actual_average>190</actual_average>
<actual_total>190</actual_total>
<listener_peak>3</listener_peak>
<running_average>130</running_average>
<running_total>390</running_total>
<addresses>
<address>
<ip>10.0.0.5:321</ip>
<ctime>200</ctime>
<ltime>390</ltime>
<hits>40</hits>
<state>1</state>
</address>
<address>
<ip>192.168.1.20:393</ip>
<ctime>100</ctime>
<ltime>300</ltime>
<hits>12</hits>
<state>0</state>
</address>
</addresses>
</velloq>
)";

const char *const expected_probe =
    R"({"velloq":{"admin":"ops","host":"edge","location":"earth","source":{"listeners":1,"listener_peak":3,"max_listeners":512}}}
)";

const char *const expected_json =
    R"({"velloq":{"admin":"ops","host":"edge","location":"earth","source":{"listeners":1,"listener_peak":3,"max_listeners":512}}
,"addresses":[
{"ip":"10.0.0.5:321","ctime":200,"ltime":390,"hits":40,"state":1},
{"ip":"192.168.1.20:393","ctime":100,"ltime":300,"hits":12,"state":0}]}
)";

struct FormRow {
    const char *name;
    bool json;
    bool addresses;
    const char *expected;
};

VELLOQ_PRINT_ROW(FormRow)

class WorkedExample : public testing::TestWithParam<FormRow> {};

TEST_P(WorkedExample, BodyIsByteForByte)
{
    const FormRow &row = GetParam();
    auto e = example();
    std::string body = row.json ? velloq_render_json(e->report, row.addresses)
                                : velloq_render_xml(e->report, row.addresses);
    EXPECT_EQ(body, row.expected);
    if (row.json) {
        parse_json(body);
    } else {
        parse_xml(body);
    }
}

const FormRow form_rows[] = {
    {"stats", false, false, expected_stats},
    {"infos", false, true, expected_infos},
    {"probe", true, false, expected_probe},
    {"json", true, true, expected_json},
};

INSTANTIATE_TEST_SUITE_P(Rows, WorkedExample, testing::ValuesIn(form_rows), RowName());

// The summary forms need no copy of the slots: rendered from a pass made
// without one, they are the same bytes.
TEST(WorkedExampleNoCopy, SummaryFormsAreTheSameBytes)
{
    auto e = example(false);
    EXPECT_EQ(e->report.slots, nullptr);
    EXPECT_EQ(velloq_render_xml(e->report, false), expected_stats);
    EXPECT_EQ(velloq_render_json(e->report, false), expected_probe);
}

TEST(WorkedExampleValues, ParseToTheReportedValues)
{
    auto e = example();
    auto json = parse_json(velloq_render_json(e->report, true));
    EXPECT_EQ(json["velloq.admin"], "ops");
    EXPECT_EQ(json["velloq.source.listeners"], "1");
    EXPECT_EQ(json["velloq.source.listener_peak"], "3");
    EXPECT_EQ(json["velloq.source.max_listeners"], "512");
    EXPECT_EQ(json["addresses.1.ip"], "192.168.1.20:393");
    EXPECT_EQ(json["addresses.1.state"], "0");
    EXPECT_EQ(json.count("addresses.2.ip"), 0u);

    auto xml = parse_xml(velloq_render_xml(e->report, true));
    EXPECT_EQ(xml["velloq/version"], "VELLOQ-2.0.1a");
    EXPECT_EQ(xml["velloq/running_average"], "130");
    EXPECT_EQ(xml["velloq/addresses/address/ip"], "10.0.0.5:321");
    EXPECT_EQ(xml["velloq/addresses/address#1/hits"], "12");
}

// ---- an empty table ----------------------------------------------------------

TEST(EmptyTable, ListFormsHaveEmptyLists)
{
    auto table = std::make_unique<velloq_information>();
    std::vector<velloq_directory> copy(VELLOQ_SLOTS);
    velloq_report r{};
    identify(r);
    velloq_aggregate(table.get(), 400, 60, &r, copy.data());

    EXPECT_EQ(velloq_render_xml(r, true), R"(<velloq>
<admin>ops</admin>
<host>edge</host>
<location>earth</location>
<server>origin</server>
<version>VELLOQ-2.0.1a</version>
<process>42</process>
<started>100</started>
<time>400</time>
<uptime>300</uptime>
<ttl>60</ttl>
<connections>1</connections>
<stats>1</stats>
<listener_connections>0</listener_connections>
<max_listeners>512</max_listeners>
<listeners>0</listeners>
<actual_average>0</actual_average>
<actual_total>0</actual_total>
<listener_peak>0</listener_peak>
<running_average>0</running_average>
<running_total>0</running_total>
<addresses>
</addresses>
</velloq>
)");
    EXPECT_EQ(velloq_render_json(r, true),
              R"({"velloq":{"admin":"ops","host":"edge","location":"earth","source":{"listeners":0,"listener_peak":0,"max_listeners":512}}
,"addresses":[
]}
)");
    EXPECT_EQ(velloq_render_json(r, false),
              R"({"velloq":{"admin":"ops","host":"edge","location":"earth","source":{"listeners":0,"listener_peak":0,"max_listeners":512}}}
)");
    parse_xml(velloq_render_xml(r, true));
    auto json = parse_json(velloq_render_json(r, true));
    EXPECT_EQ(json["addresses"], "[]");
}

// ---- numbers: low 32 bits, unsigned -------------------------------------------

struct NumberRow {
    const char *name;
    void (*change)(velloq_report &r, velloq_directory &slot);
    std::vector<std::string> xml;   // lines the XML list form must hold
    std::vector<std::string> json;  // texts the JSON list form must hold
};

VELLOQ_PRINT_ROW(NumberRow)

class LowBits : public testing::TestWithParam<NumberRow> {};

TEST_P(LowBits, ArePrinted)
{
    const NumberRow &row = GetParam();
    velloq_report r{};
    identify(r);
    velloq_directory slot{};
    const uint8_t ip[4] = {10, 0, 0, 5};
    std::memcpy(slot.ip, ip, 4);
    slot.hash = 801;
    slot.ctime = 200;
    slot.ltime = 390;
    slot.hits = 40;
    slot.state = 1;
    row.change(r, slot);
    r.nslots = 1;
    r.slots = &slot;

    const std::string xml = velloq_render_xml(r, true);
    for (const std::string &line : row.xml) {
        EXPECT_NE(xml.find("\n" + line + "\n"), std::string::npos) << "no line " << line << " in\n" << xml;
    }
    const std::string json = velloq_render_json(r, true);
    for (const std::string &text : row.json) {
        EXPECT_NE(json.find(text), std::string::npos) << "no " << text << " in\n" << json;
    }
    parse_xml(xml);
    parse_json(json);
}

const NumberRow low_bits_rows[] = {
    {"hash_minus_1", [](velloq_report &, velloq_directory &s) { s.hash = -1; },
     {"<ip>10.0.0.5:ffffffff</ip>"}, {R"("ip":"10.0.0.5:ffffffff")"}},
    {"hash_minus_148", [](velloq_report &, velloq_directory &s) { s.hash = -148; },
     {"<ip>10.0.0.5:ffffff6c</ip>"}, {R"("ip":"10.0.0.5:ffffff6c")"}},
    {"hash_int32_min", [](velloq_report &, velloq_directory &s) { s.hash = INT32_MIN; },
     {"<ip>10.0.0.5:80000000</ip>"}, {R"("ip":"10.0.0.5:80000000")"}},
    {"hash_zero", [](velloq_report &, velloq_directory &s) { s.hash = 0; }, {"<ip>10.0.0.5:0</ip>"},
     {R"("ip":"10.0.0.5:0")"}},
    {"ipv6_identity", [](velloq_report &, velloq_directory &s) {
         const uint8_t ip[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
         std::memcpy(s.ip, ip, 16);
         s.family = VELLOQ_IPV6;
     },
     {"<ip>[2001:db8::1]:321</ip>"}, {"{\"ip\":\"[2001:db8::1]:321\",\"ctime\":200,"}},
    {"ipv6_loopback_identity", [](velloq_report &, velloq_directory &s) {
         std::memset(s.ip, 0, 16);
         s.ip[15] = 1;
         s.family = VELLOQ_IPV6;
         s.hash = -1;
     },
     {"<ip>[::1]:ffffffff</ip>"}, {"{\"ip\":\"[::1]:ffffffff\""}},
    {"ipv4_family_set", [](velloq_report &, velloq_directory &s) { s.family = VELLOQ_IPV4; }, {"<ip>10.0.0.5:321</ip>"},
     {"{\"ip\":\"10.0.0.5:321\""}},
    {"octets_255", [](velloq_report &, velloq_directory &s) { std::memset(s.ip, 255, 4); },
     {"<ip>255.255.255.255:321</ip>"}, {R"("ip":"255.255.255.255:321")"}},
    {"started_two_pow_32_plus_100", [](velloq_report &r, velloq_directory &) { r.started = (INT64_C(1) << 32) + 100; },
     {"<started>100</started>"}, {}},
    {"time_two_pow_33_plus_7", [](velloq_report &r, velloq_directory &) { r.now = (INT64_C(1) << 33) + 7; },
     {"<time>7</time>"}, {}},
    {"time_two_pow_32", [](velloq_report &r, velloq_directory &) { r.now = INT64_C(1) << 32; }, {"<time>0</time>"},
     {}},
    {"uptime_minus_1", [](velloq_report &r, velloq_directory &) { r.uptime = -1; }, {"<uptime>4294967295</uptime>"},
     {}},
    {"uptime_minus_two_pow_32_minus_5", [](velloq_report &r, velloq_directory &) { r.uptime = -(INT64_C(1) << 32) - 5; },
     {"<uptime>4294967291</uptime>"}, {}},
    {"ttl_minus_5", [](velloq_report &r, velloq_directory &) { r.ttl = -5; }, {"<ttl>4294967291</ttl>"}, {}},
    {"pid_uint32_max", [](velloq_report &r, velloq_directory &) { r.pid = UINT32_MAX; },
     {"<process>4294967295</process>"}, {}},
    {"counters_negative", [](velloq_report &r, velloq_directory &) {
         r.connections = -1;
         r.stats = INT32_MIN;
         r.listenerconnections = -2;
     },
     {"<connections>4294967295</connections>", "<stats>2147483648</stats>",
      "<listener_connections>4294967294</listener_connections>"},
     {}},
    {"listeners_and_peak", [](velloq_report &r, velloq_directory &) {
         r.listeners = 512;
         r.maxlisteners = -1;
     },
     {"<listeners>512</listeners>", "<listener_peak>4294967295</listener_peak>"},
     {R"("listeners":512)", R"("listener_peak":4294967295)"}},
    {"totals_past_32_bits", [](velloq_report &r, velloq_directory &) {
         r.rtotal = (INT64_C(1) << 32) + 9;
         r.atotal = (INT64_C(1) << 40) + 8;
         r.raverage = (INT64_C(1) << 32) - 1;
         r.average = -(INT64_C(1) << 32);
     },
     {"<running_total>9</running_total>", "<actual_total>8</actual_total>",
      "<running_average>4294967295</running_average>", "<actual_average>0</actual_average>"},
     {}},
    {"slot_times_past_32_bits", [](velloq_report &, velloq_directory &s) {
         s.ctime = INT64_C(1) << 32;
         s.ltime = (INT64_C(1) << 40) + 3;
     },
     {"<ctime>0</ctime>", "<ltime>3</ltime>"}, {R"("ctime":0,"ltime":3,)"}},
    {"slot_hits_and_state_negative", [](velloq_report &, velloq_directory &s) {
         s.hits = -1;
         s.state = -2;
     },
     {"<hits>4294967295</hits>", "<state>4294967294</state>"}, {R"("hits":4294967295,"state":4294967294})"}},
};

INSTANTIATE_TEST_SUITE_P(Rows, LowBits, testing::ValuesIn(low_bits_rows), RowName());

// ---- escaping of configured strings -----------------------------------------

struct EscapeRow {
    const char *name;
    std::string raw;
    std::string xml;        // velloq_xml_escape's output
    std::string json;       // velloq_json_escape's output
    std::string xml_value;  // what an XML processor reads back
};

VELLOQ_PRINT_ROW(EscapeRow)

class Escape : public testing::TestWithParam<EscapeRow> {};

TEST_P(Escape, EscapeFunctionsAppend)
{
    const EscapeRow &row = GetParam();
    std::string xml = "pre";
    velloq_xml_escape(xml, row.raw.c_str());
    EXPECT_EQ(xml, "pre" + row.xml);
    std::string json = "pre";
    velloq_json_escape(json, row.raw.c_str());
    EXPECT_EQ(json, "pre" + row.json);
}

// Every configured string in every form: the body stays well-formed and reads
// back as the configured value.
TEST_P(Escape, ReportsStayWellFormed)
{
    const EscapeRow &row = GetParam();
    auto e = example();
    velloq_report &r = e->report;
    r.email = r.host = r.location = r.server = r.agent = r.version = row.raw.c_str();

    for (bool addresses : {false, true}) {
        SCOPED_TRACE(addresses ? "with addresses" : "summary");
        const std::string xml = velloq_render_xml(r, addresses);
        auto x = parse_xml(xml);
        for (const char *field : {"admin", "host", "location", "server"}) {
            EXPECT_EQ(x[std::string("velloq/") + field], row.xml_value) << field;
        }
        EXPECT_EQ(x["velloq/version"], row.xml_value + "-" + row.xml_value);
        EXPECT_NE(xml.find("<host>" + row.xml + "</host>\n"), std::string::npos) << xml;

        const std::string json = velloq_render_json(r, addresses);
        auto j = parse_json(json);
        for (const char *field : {"admin", "host", "location"}) {
            EXPECT_EQ(j[std::string("velloq.") + field], row.raw) << field;
        }
        EXPECT_EQ(j["velloq.source.listeners"], "1");
        EXPECT_NE(json.find(R"("host":")" + row.json + R"(")"), std::string::npos) << json;
    }
}

const EscapeRow escape_rows[] = {
    // Ordinary values print exactly as before.
    {"plain", "edge", "edge", "edge", "edge"},
    {"host_name", "edge-01.example.org", "edge-01.example.org", "edge-01.example.org", "edge-01.example.org"},
    {"email", "ops@example.org", "ops@example.org", "ops@example.org", "ops@example.org"},
    {"blanks_and_punctuation", "Rack 7, row B (2nd floor); #3 ~ok!", "Rack 7, row B (2nd floor); #3 ~ok!",
     "Rack 7, row B (2nd floor); #3 ~ok!", "Rack 7, row B (2nd floor); #3 ~ok!"},
    {"utf8", "Z\xC3\xBCrich \xE2\x82\xAC", "Z\xC3\xBCrich \xE2\x82\xAC", "Z\xC3\xBCrich \xE2\x82\xAC",
     "Z\xC3\xBCrich \xE2\x82\xAC"},
    {"slash", "a/b", "a/b", "a/b", "a/b"},
    {"del", "a\x7f" "b", "a\x7f" "b", "a\x7f" "b", "a\x7f" "b"},
    {"empty", "", "", "", ""},
    // Special characters.
    {"double_quote", "a\"b", "a&quot;b", "a\\\"b", "a\"b"},
    {"angle_brackets", "<x>", "&lt;x&gt;", "<x>", "<x>"},
    {"ampersand", "a&b", "a&amp;b", "a&b", "a&b"},
    {"entity_lookalike", "&amp;", "&amp;amp;", "&amp;", "&amp;"},
    {"apostrophe", "it's", "it&apos;s", "it's", "it's"},
    {"backslash", "a\\b", "a\\b", "a\\\\b", "a\\b"},
    {"closing_tag_injection", "</host><evil>", "&lt;/host&gt;&lt;evil&gt;", "</host><evil>", "</host><evil>"},
    {"json_injection", "x\",\"admin\":\"y", "x&quot;,&quot;admin&quot;:&quot;y", "x\\\",\\\"admin\\\":\\\"y",
     "x\",\"admin\":\"y"},
    {"all_together", "\"<&'>\\", "&quot;&lt;&amp;&apos;&gt;\\", "\\\"<&'>\\\\", "\"<&'>\\"},
    {"newline", "a\nb", "a\nb", "a\\nb", "a\nb"},
    {"tab", "a\tb", "a\tb", "a\\tb", "a\tb"},
    // A raw CR survives in the XML, where a processor reads it as a line feed.
    {"carriage_return", "a\rb", "a\rb", "a\\rb", "a\nb"},
    // XML 1.0 cannot carry other control characters at all: they become "?".
    {"control_01", "a\x01" "b", "a?b", "a\\u0001b", "a?b"},
    {"control_1f", "\x1f", "?", "\\u001f", "?"},
    {"backspace", "\b", "?", "\\u0008", "?"},
};

INSTANTIATE_TEST_SUITE_P(Rows, Escape, testing::ValuesIn(escape_rows), RowName());

// ---- configured text that is not valid UTF-8 -------------------------------
//
// Each ill-formed span becomes one U+FFFD, spans as Unicode's "maximal subpart"
// practice cuts them (the same count of replacements a conforming decoder,
// Python's "replace" among them, gives). Valid UTF-8 passes unchanged.

#define R "\xEF\xBF\xBD"

struct Utf8Row {
    const char *name;
    std::string raw;
    std::string json;   // velloq_json_escape's output, also what JSON reads back
    std::string xml;    // velloq_xml_escape's output
};

VELLOQ_PRINT_ROW(Utf8Row)

class Utf8 : public testing::TestWithParam<Utf8Row> {};

TEST_P(Utf8, EscapesReplaceIllFormedSpans)
{
    const Utf8Row &row = GetParam();
    std::string json;
    velloq_json_escape(json, row.raw.c_str());
    EXPECT_EQ(json, row.json);
    std::string xml;
    velloq_xml_escape(xml, row.raw.c_str());
    EXPECT_EQ(xml, row.xml);
}

// No row holds a character that either form escapes, so what each form reads
// back is the escaped text itself.
TEST_P(Utf8, ReportsCarryTheReplacedText)
{
    const Utf8Row &row = GetParam();
    auto e = example();
    velloq_report &r = e->report;
    r.email = r.host = r.location = r.server = r.agent = r.version = row.raw.c_str();
    for (bool addresses : {false, true}) {
        SCOPED_TRACE(addresses ? "with addresses" : "summary");
        auto x = parse_xml(velloq_render_xml(r, addresses));
        EXPECT_EQ(x["velloq/host"], row.xml);
        EXPECT_EQ(x["velloq/version"], row.xml + "-" + row.xml);
        auto j = parse_json(velloq_render_json(r, addresses));
        for (const char *field : {"admin", "host", "location"}) {
            EXPECT_EQ(j[std::string("velloq.") + field], row.json) << field;
        }
    }
}

const Utf8Row utf8_rows[] = {
    // Valid UTF-8 at the edges of each length passes unchanged.
    {"u0080", "\xC2\x80", "\xC2\x80", "\xC2\x80"},
    {"u07ff", "\xDF\xBF", "\xDF\xBF", "\xDF\xBF"},
    {"u0800", "\xE0\xA0\x80", "\xE0\xA0\x80", "\xE0\xA0\x80"},
    {"ud7ff_before_surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF", "\xED\x9F\xBF"},
    {"ue000_after_surrogates", "\xEE\x80\x80", "\xEE\x80\x80", "\xEE\x80\x80"},
    {"ufffd_itself", R, R, R},
    {"u10000", "\xF0\x90\x80\x80", "\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
    {"u10ffff_last", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"mixed_scripts", "M\xC3\xBCnchen \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x93\xBA",
     "M\xC3\xBCnchen \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x93\xBA",
     "M\xC3\xBCnchen \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x93\xBA"},
    // Valid UTF-8 that XML 1.0 cannot carry; JSON can.
    {"ufffe_noncharacter", "a\xEF\xBF\xBE" "b", "a\xEF\xBF\xBE" "b", "a" R "b"},
    {"uffff_noncharacter", "\xEF\xBF\xBF", "\xEF\xBF\xBF", R},
    // Latin-1 text, the usual way a configuration holds bytes that are not UTF-8.
    {"latin1_at_end", "caf\xE9", "caf" R, "caf" R},
    {"latin1_inside", "Z\xFCrich M\xFCnchen", "Z" R "rich M" R "nchen", "Z" R "rich M" R "nchen"},
    // Bytes that never start a sequence: one replacement each.
    {"lone_continuation", "\x80", R, R},
    {"two_continuations", "\x80\xBF", R R, R R},
    {"f5_and_above", "\xF5\xF8\xFE\xFF", R R R R, R R R R},
    // Overlong forms, C0 and C1 leads included.
    {"overlong_slash_2", "\xC0\xAF", R R, R R},
    {"overlong_c1", "\xC1\xBF", R R, R R},
    {"overlong_slash_3", "\xE0\x80\xAF", R R R, R R R},
    {"overlong_slash_4", "\xF0\x80\x80\xAF", R R R R, R R R R},
    {"overlong_nul_2", "\xC0\x80", R R, R R},
    // Encoded surrogates, alone and as a CESU-8 pair.
    {"surrogate_high", "\xED\xA0\x80", R R R, R R R},
    {"surrogate_low", "\xED\xBF\xBF", R R R, R R R},
    {"surrogate_pair", "\xED\xA0\xBD\xED\xB2\xA9", R R R R R R, R R R R R R},
    // Past U+10FFFF.
    {"u110000", "\xF4\x90\x80\x80", R R R R, R R R R},
    // Truncated sequences: the lead and the continuations that came are one
    // span; the byte that broke the sequence starts anew.
    {"truncated_2_at_end", "ab\xC3", "ab" R, "ab" R},
    {"truncated_3_at_end", "\xE2\x82", R, R},
    {"truncated_4_at_end", "\xF0\x9F\x93", R, R},
    {"truncated_then_ascii", "\xE2\x82x", R "x", R "x"},
    {"truncated_then_valid", "\xE2\xC3\xBC", R "\xC3\xBC", R "\xC3\xBC"},
    // The example of the Unicode standard for maximal subparts.
    {"unicode_example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" R R R "b" R "c" R R "d",
     "a" R R R "b" R "c" R R "d"},
};

INSTANTIATE_TEST_SUITE_P(Rows, Utf8, testing::ValuesIn(utf8_rows), RowName());

// A replacement next to a character that is escaped: the scan resumes at the
// byte that ended the ill-formed span, and that byte is escaped as usual.
TEST(Utf8Escapes, ResumeAtTheBreakingByte)
{
    const struct {
        const char *raw;
        const char *json;
        const char *xml;
    } cases[] = {
        {"<\xE9\">", "<" R "\\\">", "&lt;" R "&quot;&gt;"},
        {"\xF0\x9F\"", R "\\\"", R "&quot;"},
        {"\xE2\x82\n", R "\\n", R "\n"},
        {"\xC3\x01", R "\\u0001", R "?"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.raw);
        std::string json;
        velloq_json_escape(json, c.raw);
        EXPECT_EQ(json, c.json);
        std::string xml;
        velloq_xml_escape(xml, c.raw);
        EXPECT_EQ(xml, c.xml);
    }
}

#undef R

TEST(EscapeNull, AppendsNothing)
{
    std::string out = "pre";
    velloq_xml_escape(out, nullptr);
    velloq_json_escape(out, nullptr);
    EXPECT_EQ(out, "pre");
}

}  // namespace
