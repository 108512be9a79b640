// Counting into the shared counters, the snapshot of the table, and the
// renderings of the status handler. One file, past the length of the others:
// the counting and the renderings share the tables below (the wait and
// session bounds, the outcome and refusal labels), which must stay in step
// with the counters' layout in velloq.h.
#include "status.h"

#include "identity.h"
#include "render.h"
#include "streams.h"
#include "table.h"
#include "sessions.h"
#include "slots.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <cstring>
#include <vector>

namespace {

constexpr apr_time_t wait_bounds[] = VELLOQ_WAIT_BOUNDS;
static_assert(sizeof wait_bounds / sizeof wait_bounds[0] + 1 == VELLOQ_WAIT_BUCKETS,
              "one bucket per bound and the +Inf bucket");

const char *const outcome_labels[] = {
#define VELLOQ_OUTCOME_LABEL(name, label) label,
    VELLOQ_OUTCOMES(VELLOQ_OUTCOME_LABEL)
#undef VELLOQ_OUTCOME_LABEL
};
static_assert(sizeof outcome_labels / sizeof outcome_labels[0] == VELLOQ_OUTCOME_COUNT, "one label per outcome");

constexpr uint32_t session_bounds[] = VELLOQ_SESSION_BOUNDS;

const int refusal_statuses[VELLOQ_REFUSAL_STATUSES] = {401, 403, 500};
const char *const refusal_labels[VELLOQ_REFUSAL_STATUSES] = {"401", "403", "500"};

// Every counter is written and read with these, so that a writer without the
// lock never tears a value another process reads.
void add(uint64_t &counter, uint64_t n)
{
    __atomic_fetch_add(&counter, n, __ATOMIC_RELAXED);
}
uint64_t load(const uint64_t &counter)
{
    return __atomic_load_n(&counter, __ATOMIC_RELAXED);
}

void append_number(std::string &out, uint64_t value)
{
    char text[24];
    int n = std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
    out.append(text, static_cast<size_t>(n));
}

void append_signed(std::string &out, int64_t value)
{
    char text[24];
    int n = std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    out.append(text, static_cast<size_t>(n));
}

// Microseconds as seconds with six decimals, without going through a double.
void append_micros(std::string &out, uint64_t micros)
{
    char text[32];
    int n = std::snprintf(text, sizeof text, "%llu.%06llu", static_cast<unsigned long long>(micros / 1000000),
                          static_cast<unsigned long long>(micros % 1000000));
    out.append(text, static_cast<size_t>(n));
}

void append_seconds(std::string &out, int64_t micros)
{
    if (micros < 0) out += '-';
    // The magnitude in unsigned arithmetic: INT64_MIN has no signed one.
    append_micros(out, micros < 0 ? 0 - static_cast<uint64_t>(micros) : static_cast<uint64_t>(micros));
}

// A bucket bound in seconds, always with a fraction ("0.005", "1.0"), which
// both formats parse and OpenMetrics recommends for le values.
void append_bound(std::string &out, apr_time_t micros)
{
    std::string text;
    append_seconds(text, micros);
    size_t end = text.size();
    while (end > 0 && text[end - 1] == '0' && text[end - 2] != '.') --end;
    out.append(text, 0, end);
}

// Appends a label value escaped as both formats require: backslash, double
// quote and line feed.
void label_escape(std::string &out, const char *text)
{
    if (text == nullptr) return;
    for (const char *p = text; *p != '\0'; ++p) {
        switch (*p) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        default: out += *p;
        }
    }
}

std::string number_text(uint64_t value);

// Writes the HELP, TYPE and (OpenMetrics, seconds) UNIT lines of a family.
// Families are named without the _total or _info suffix that their samples
// carry; text format 0.0.4 names the family by its sample name and has no info
// type, so there counters and info families get their suffix and an info
// family is a gauge.
class Exposition {
public:
    Exposition(std::string &out, bool openmetrics) : out_(out), om_(openmetrics) {}

    void counter(const char *base, const char *help) { family(base, "_total", "counter", "counter", help); }
    void gauge(const char *base, const char *help) { family(base, "", "gauge", "gauge", help); }
    void histogram(const char *base, const char *help) { family(base, "", "histogram", "histogram", help); }
    void info(const char *base, const char *help) { family(base, "_info", "info", "gauge", help); }

    // One sample line; labels is the text inside the braces, or null.
    void sample(const char *name, const char *suffix, const std::string *labels, const std::string &value)
    {
        out_ += name;
        out_ += suffix;
        if (labels != nullptr && !labels->empty()) {
            out_ += '{';
            out_ += *labels;
            out_ += '}';
        }
        out_ += ' ';
        out_ += value;
        out_ += '\n';
    }

    // A histogram's bucket lines, cumulative as both formats want them, then
    // its count; bound(i) is the upper bound of bucket i in microseconds,
    // the last bucket's being +Inf.
    template <typename Bound>
    void buckets(const char *name, const uint64_t *counts, int n, Bound bound)
    {
        uint64_t cumulative = 0;
        for (int i = 0; i < n; ++i) {
            cumulative += counts[i];
            std::string labels = "le=\"";
            if (i < n - 1) {
                append_bound(labels, bound(i));
            } else {
                labels += "+Inf";
            }
            labels += '"';
            sample(name, "_bucket", &labels, number_text(cumulative));
        }
        sample(name, "_count", nullptr, number_text(cumulative));
    }

    void end()
    {
        if (om_) out_ += "# EOF\n";
    }

private:
    void family(const char *base, const char *suffix, const char *om_type, const char *text_type, const char *help)
    {
        std::string name = base;
        if (!om_) name += suffix;
        out_ += "# HELP " + name + ' ' + help + '\n';
        out_ += "# TYPE " + name + ' ' + (om_ ? om_type : text_type) + '\n';
        const size_t n = std::strlen(base);
        if (om_ && n > 8 && std::strcmp(base + n - 8, "_seconds") == 0) out_ += "# UNIT " + name + " seconds\n";
    }

    std::string &out_;
    bool om_;
};

std::string number_text(uint64_t value)
{
    std::string text;
    append_number(text, value);
    return text;
}

std::string seconds_text(int64_t micros)
{
    std::string text;
    append_seconds(text, micros);
    return text;
}

bool same_word(const char *text, size_t length, const char *word)
{
    return std::strlen(word) == length && strncasecmp(text, word, length) == 0;
}

}  // namespace

// ---- counting ----------------------------------------------------------------

const char *velloq_outcome_label(int outcome)
{
    return outcome >= 0 && outcome < VELLOQ_OUTCOME_COUNT ? outcome_labels[outcome] : "unknown";
}

int velloq_wait_bucket(apr_time_t waited)
{
    int i = 0;
    while (i < VELLOQ_WAIT_BUCKETS - 1 && waited > wait_bounds[i]) ++i;
    return i;
}

void velloq_count_outcome(velloq_counters *c, velloq_outcome outcome, apr_time_t waited)
{
    if (outcome < 0 || outcome >= VELLOQ_OUTCOME_COUNT) return;
    if (waited < 0) waited = 0;  // the clock stepped back during the wait
    if (outcome == VELLOQ_OUTCOME_READY && waited == 0) {
        add(velloq_share_here(*c).ready, 1);
        return;
    }
    add(c->requests[outcome], 1);
    add(c->wait_buckets[velloq_wait_bucket(waited)], 1);
    if (waited > 0) add(c->wait_sum, static_cast<uint64_t>(waited));
}

bool velloq_slot_live(const velloq_directory &slot, apr_time_t now, int32_t ttl)
{
    return !velloq_slot_free(slot) && slot.state != 0 && velloq_ltime(slot) + static_cast<apr_time_t>(ttl) >= now;
}

int32_t velloq_live_listeners(const velloq_directory *slots, int n, apr_time_t now, int32_t ttl)
{
    int32_t live = 0;
    for (int i = 0; i < n && !velloq_slot_free(slots[i]); ++i) {
        if (velloq_slot_live(slots[i], now, ttl)) ++live;
    }
    return live;
}

void velloq_count_registration(velloq_information *table, velloq_registration how, apr_time_t now, int32_t ttl)
{
    velloq_counters &c = table->counters;
    add(c.registrations, 1);
    if (how != VELLOQ_CLAIMED && how != VELLOQ_REUSED && how != VELLOQ_REVIVED) return;
    int32_t live = velloq_live_listeners(table->info, velloq_capacity(table), now, ttl);
    // The lock is held, so no other writer raises the peak meanwhile.
    if (live > __atomic_load_n(&c.peak, __ATOMIC_RELAXED)) __atomic_store_n(&c.peak, live, __ATOMIC_RELAXED);
}

void velloq_count_refusal(velloq_counters *c, int status)
{
    for (int i = 0; i < VELLOQ_REFUSAL_STATUSES; ++i) {
        if (status == refusal_statuses[i]) {
            add(c->refusals[i], 1);
            return;
        }
    }
}

void velloq_count_report(velloq_counters *c)
{
    add(c->reports, 1);
}

// ---- the snapshot ------------------------------------------------------------

namespace {

// The name of stream entry i, read without the lock: a registration may be
// writing a new name over it this very moment (a takeover, which happens only
// when all names are in use). A name is only taken when its length and hash
// agree with its bytes; a few tries get past a writer, and a name that never
// reads whole is shown as "other".
bool copy_stream_name(const velloq_streams &streams, int i, char *out)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        const uint32_t hash = __atomic_load_n(&streams.hash[i], __ATOMIC_ACQUIRE);
        const uint16_t length = __atomic_load_n(&streams.length[i], __ATOMIC_ACQUIRE);
        if (length == 0 || length >= VELLOQ_STREAM_NAME) continue;
        std::memcpy(out, streams.name[i], length);
        out[length] = '\0';
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (velloq_stream_hash(out, length) == hash &&
            __atomic_load_n(&streams.hash[i], __ATOMIC_RELAXED) == hash &&
            __atomic_load_n(&streams.length[i], __ATOMIC_RELAXED) == length) {
            return true;
        }
    }
    return false;
}

}  // namespace



void velloq_counters_total(const velloq_counters &c, velloq_counters *out)
{
    velloq_counters to{};
    to.started = __atomic_load_n(&c.started, __ATOMIC_RELAXED);
    to.registrations = load(c.registrations);
    to.reports = load(c.reports);
    for (int i = 0; i < VELLOQ_OUTCOME_COUNT; ++i) to.requests[i] = load(c.requests[i]);
    for (int i = 0; i < VELLOQ_WAIT_BUCKETS; ++i) to.wait_buckets[i] = load(c.wait_buckets[i]);
    to.wait_sum = load(c.wait_sum);
    for (int i = 0; i < VELLOQ_REFUSAL_STATUSES; ++i) to.refusals[i] = load(c.refusals[i]);
    to.peak = __atomic_load_n(&c.peak, __ATOMIC_RELAXED);
    for (const velloq_share &s : c.share) {
        to.registrations += load(s.registrations);
        const uint64_t ready = load(s.ready);
        to.requests[VELLOQ_OUTCOME_READY] += ready;
        to.wait_buckets[0] += ready;
    }
    *out = to;
}

void velloq_status_copy(const velloq_information *table, apr_time_t now, int32_t ttl, velloq_status_snapshot *out,
                        velloq_directory *copy, const velloq_sessions *sessions)
{
    velloq_counters_total(table->counters, &out->counters);

    // Counted in the copy when there is one, so that the count and the listed
    // slots agree even while registrations go on.
    // Only the taken slots are copied: up to the first free one, which is
    // copied too so that the copy ends as the table does.
    const int capacity = velloq_capacity(table);
    out->capacity = capacity;
    const velloq_directory *slots = table->info;
    if (copy != nullptr) {
        for (int i = 0; i < capacity; ++i) {
            copy[i] = table->info[i];
            if (velloq_slot_free(copy[i])) break;
        }
        slots = out->slots = copy;
    }
    int taken = 0;
    int32_t live = 0;
    int32_t per_stream[VELLOQ_STREAMS + 1] = {};  // the last one is "other"
    for (; taken < capacity; ++taken) {
        const velloq_directory &slot = slots[taken];
        if (velloq_slot_free(slot)) break;
        if (velloq_slot_live(slot, now, ttl)) {
            ++live;
            ++per_stream[slot.stream < VELLOQ_STREAMS ? slot.stream : VELLOQ_STREAMS];
        }
    }
    out->listeners = live;
    out->nstreams = 0;
    for (int i = 0; i <= VELLOQ_STREAMS; ++i) {
        uint64_t seconds = 0, closed = 0, today = 0;
        if (sessions != nullptr) {
            seconds = load(sessions->seconds[i]);
            closed = load(sessions->closed[i]);
            today = load(sessions->today[i]);
        }
        if (per_stream[i] == 0 && seconds == 0 && closed == 0) continue;
        velloq_stream_count &to_stream = out->streams[out->nstreams];
        if (i >= VELLOQ_STREAMS || !copy_stream_name(table->streams, i, to_stream.name)) {
            // A name being taken over has no listener of its own yet; its
            // old counters are not shown under another name.
            if (per_stream[i] == 0) continue;
            std::memcpy(to_stream.name, "other", sizeof "other");
        }
        ++out->nstreams;
        to_stream.listeners = per_stream[i];
        to_stream.seconds = seconds;
        to_stream.sessions = closed;
        to_stream.today = seconds >= today ? seconds - today : seconds;
    }
    if (sessions != nullptr) {
        for (int i = 0; i < VELLOQ_SESSION_BUCKETS; ++i) out->length_buckets[i] = load(sessions->length_buckets[i]);
        out->length_sum = load(sessions->length_sum);
        out->nhistory = velloq_history_take(sessions, now, out->history);
    }
    out->nslots = taken;
    // Live listeners only grow at an arrival, which raises the peak; the
    // guard keeps the peak honest should a slot ever go live another way.
    if (out->counters.peak < live) out->counters.peak = live;
}

int velloq_status_listed(const velloq_status_snapshot &s, int *out)
{
    if (s.slots == nullptr) return 0;
    if (s.nslots <= VELLOQ_LISTED) {
        for (int i = 0; i < s.nslots; ++i) out[i] = i;
        return s.nslots;
    }
    // One pass keeping the VELLOQ_LISTED busiest in a small heap: the cost
    // of a page grows with the slots at the rate of one comparison each.
    auto busier = [&s](int a, int b) {
        const bool live_a = velloq_slot_live(s.slots[a], s.now, s.ttl);
        const bool live_b = velloq_slot_live(s.slots[b], s.now, s.ttl);
        if (live_a != live_b) return live_a;
        const uint32_t hits_a = static_cast<uint32_t>(s.slots[a].hits);
        const uint32_t hits_b = static_cast<uint32_t>(s.slots[b].hits);
        return hits_a != hits_b ? hits_a > hits_b : a < b;
    };
    int n = 0;
    for (int i = 0; i < s.nslots; ++i) {
        if (n < VELLOQ_LISTED) {
            out[n++] = i;
            std::push_heap(out, out + n, busier);
        } else if (busier(i, out[0])) {
            std::pop_heap(out, out + n, busier);
            out[n - 1] = i;
            std::push_heap(out, out + n, busier);
        }
    }
    std::sort(out, out + n);
    return n;
}

// ---- choosing the page -------------------------------------------------------

bool velloq_accepts_openmetrics(const char *accept)
{
    if (accept == nullptr) return false;
    const char *p = accept;
    while (*p != '\0') {
        const char *end = std::strchr(p, ',');
        if (end == nullptr) end = p + std::strlen(p);
        // The media type: up to the first ";" of the entry, blanks trimmed.
        const char *type = p;
        while (type < end && (*type == ' ' || *type == '\t')) ++type;
        const char *type_end = type;
        while (type_end < end && *type_end != ';') ++type_end;
        const char *params = type_end;
        while (type_end > type && (type_end[-1] == ' ' || type_end[-1] == '\t')) --type_end;
        if (same_word(type, static_cast<size_t>(type_end - type), "application/openmetrics-text")) {
            bool refused = false;
            for (const char *q = params; q < end; ++q) {
                if (*q != ';') continue;
                const char *name = q + 1;
                while (name < end && (*name == ' ' || *name == '\t')) ++name;
                if (name + 2 <= end && (name[0] == 'q' || name[0] == 'Q') && name[1] == '=') {
                    // q=0, q=0.0, q=0.000: every digit zero refuses the type.
                    const char *v = name + 2;
                    bool zero = v < end && *v == '0';
                    for (; v < end && *v != ';' && *v != ' ' && *v != '\t'; ++v) {
                        if (*v != '0' && *v != '.') zero = false;
                    }
                    refused = zero;
                }
            }
            if (!refused) return true;
        }
        p = *end == ',' ? end + 1 : end;
    }
    return false;
}

velloq_status_view velloq_status_choose(const char *args, const char *accept)
{
    const bool om = velloq_accepts_openmetrics(accept);
    if (args == nullptr || *args == '\0') return om ? VELLOQ_VIEW_OPENMETRICS : VELLOQ_VIEW_HTML;
    size_t key = std::strcspn(args, "=&");
    if (same_word(args, key, "metrics")) return om ? VELLOQ_VIEW_OPENMETRICS : VELLOQ_VIEW_METRICS;
    if (same_word(args, key, "json")) return VELLOQ_VIEW_JSON;
    return VELLOQ_VIEW_NONE;
}

// ---- renderings --------------------------------------------------------------

std::string velloq_render_metrics(const velloq_status_snapshot &s, bool openmetrics)
{
    const velloq_counters &c = s.counters;
    std::string out;
    out.reserve(4096);
    Exposition e(out, openmetrics);

    e.gauge("velloq_listeners", "Listeners seen within the time to live.");
    e.sample("velloq_listeners", "", nullptr, number_text(static_cast<uint64_t>(s.listeners)));
    e.gauge("velloq_listener_peak", "Most live listeners at once since the table started, kept as listeners arrive.");
    e.sample("velloq_listener_peak", "", nullptr, number_text(static_cast<uint64_t>(c.peak)));
    std::vector<std::string> stream_labels(static_cast<size_t>(s.nstreams));
    for (int i = 0; i < s.nstreams; ++i) {
        stream_labels[i] = "stream=\"";
        label_escape(stream_labels[i], s.streams[i].name);
        stream_labels[i] += '"';
    }
    e.gauge("velloq_stream_listeners",
            "Listeners seen within the time to live, by the directory of their latest playlist or segment request.");
    for (int i = 0; i < s.nstreams; ++i) {
        if (s.streams[i].listeners == 0) continue;
        e.sample("velloq_stream_listeners", "", &stream_labels[i],
                 number_text(static_cast<uint64_t>(s.streams[i].listeners)));
    }
    e.counter("velloq_listening_seconds",
              "Seconds listened by stream: the time between the requests of each session, ended and live.");
    for (int i = 0; i < s.nstreams; ++i) {
        e.sample("velloq_listening_seconds", "_total", &stream_labels[i], number_text(s.streams[i].seconds));
    }
    e.counter("velloq_sessions", "Listening sessions ended, by the stream of their latest request.");
    for (int i = 0; i < s.nstreams; ++i) {
        e.sample("velloq_sessions", "_total", &stream_labels[i], number_text(s.streams[i].sessions));
    }
    e.histogram("velloq_session_duration_seconds", "Seconds listened in each ended listening session.");
    e.buckets("velloq_session_duration_seconds", s.length_buckets, VELLOQ_SESSION_BUCKETS,
              [](int i) { return static_cast<apr_time_t>(session_bounds[i]) * 1000000; });
    e.sample("velloq_session_duration_seconds", "_sum", nullptr, number_text(s.length_sum));

    e.gauge("velloq_table_slots", "Listener slots in the shared table.");
    e.sample("velloq_table_slots", "", nullptr, number_text(static_cast<uint64_t>(velloq_snapshot_capacity(s))));
    e.gauge("velloq_table_slots_taken", "Listener slots that hold an identity, live or expired.");
    e.sample("velloq_table_slots_taken", "", nullptr, number_text(static_cast<uint64_t>(s.nslots)));
    e.gauge("velloq_table_start_time_seconds", "Start time of the listener table since the epoch.");
    e.sample("velloq_table_start_time_seconds", "", nullptr, seconds_text(c.started));

    e.counter("velloq_registrations", "Listener registrations: segment and playlist requests served.");
    e.sample("velloq_registrations", "_total", nullptr, number_text(c.registrations));
    e.counter("velloq_reports", "Listener reports served (stats, infos, probe, json).");
    e.sample("velloq_reports", "_total", nullptr, number_text(c.reports));

    e.counter("velloq_requests", "Segment and playlist requests by how their wait for the file ended.");
    for (int i = 0; i < VELLOQ_OUTCOME_COUNT; ++i) {
        std::string labels = std::string("outcome=\"") + outcome_labels[i] + '"';
        e.sample("velloq_requests", "_total", &labels, number_text(c.requests[i]));
    }

    e.histogram("velloq_wait_duration_seconds", "Time segment and playlist requests waited for their file.");
    e.buckets("velloq_wait_duration_seconds", c.wait_buckets, VELLOQ_WAIT_BUCKETS,
              [](int i) { return wait_bounds[i]; });
    std::string sum;
    append_micros(sum, c.wait_sum);
    e.sample("velloq_wait_duration_seconds", "_sum", nullptr, sum);

    e.counter("velloq_token_refusals", "Requests refused by the access-token check (playlists, and segments where they are checked), by status.");
    for (int i = 0; i < VELLOQ_REFUSAL_STATUSES; ++i) {
        std::string labels = std::string("status=\"") + refusal_labels[i] + '"';
        e.sample("velloq_token_refusals", "_total", &labels, number_text(c.refusals[i]));
    }

    e.info("velloq_build", "The module's build.");
    std::string labels = "agent=\"";
    label_escape(labels, s.agent);
    labels += "\",version=\"";
    label_escape(labels, s.version);
    labels += '"';
    e.sample("velloq_build", "_info", &labels, "1");
    e.end();
    return out;
}

std::string velloq_render_status_json(const velloq_status_snapshot &s)
{
    const velloq_counters &c = s.counters;
    std::string out;
    out.reserve(1024 + 112 * static_cast<size_t>(s.nslots));
    out += "{\"server\":{";
    bool first = true;
    for (const velloq_server_text &text :
         {velloq_server_host, velloq_server_location, velloq_server_server, velloq_server_admin}) {
        velloq_json_text_member(out, text.name, s.*text.field, first);
        first = false;
    }
    out += ",\"version\":\"";
    velloq_append_version(out, s, velloq_json_escape);
    out += '"';
    velloq_json_number_member(out, "pid", s.pid);
    out += '}';
    velloq_json_number_member(out, "time", s.now);
    velloq_json_number_member(out, "started", c.started / 1000000);
    velloq_json_number_member(out, "ttl", s.ttl);
    velloq_json_number_member(out, "listeners", s.listeners);
    velloq_json_number_member(out, "listener_peak", c.peak);
    out += ",\"streams\":[";
    for (int i = 0; i < s.nstreams; ++i) {
        out += i == 0 ? "{" : ",{";
        velloq_json_text_member(out, "stream", s.streams[i].name, true);
        velloq_json_number_member(out, "listeners", s.streams[i].listeners);
        velloq_json_number_member(out, "listening_seconds", static_cast<int64_t>(s.streams[i].seconds));
        velloq_json_number_member(out, "listening_seconds_today", static_cast<int64_t>(s.streams[i].today));
        velloq_json_number_member(out, "sessions", static_cast<int64_t>(s.streams[i].sessions));
        out += '}';
    }
    out += "],\"history\":[";
    for (int i = 0; i < s.nhistory; ++i) {
        if (i > 0) out += ',';
        out += '[';
        append_signed(out, s.history[i].time);
        out += ',';
        append_signed(out, s.history[i].listeners);
        out += ']';
    }
    out += ']';
    velloq_json_number_member(out, "slots", velloq_snapshot_capacity(s));
    velloq_json_number_member(out, "slots_taken", s.nslots);
    velloq_json_number_member(out, "registrations", static_cast<int64_t>(c.registrations));
    velloq_json_number_member(out, "reports", static_cast<int64_t>(c.reports));
    out += ",\"requests\":{";
    for (int i = 0; i < VELLOQ_OUTCOME_COUNT; ++i) {
        velloq_json_number_member(out, outcome_labels[i], static_cast<int64_t>(c.requests[i]), i == 0);
    }
    out += "},\"token_refusals\":{";
    for (int i = 0; i < VELLOQ_REFUSAL_STATUSES; ++i) {
        velloq_json_number_member(out, refusal_labels[i], static_cast<int64_t>(c.refusals[i]), i == 0);
    }
    out += '}';
    // A big table lists its busiest listeners only; addresses_total says
    // how many there are.
    int listed[VELLOQ_LISTED];
    const int nlisted = velloq_status_listed(s, listed);
    velloq_json_number_member(out, "addresses_total", s.nslots);
    out += ",\"addresses\":[";
    for (int k = 0; k < nlisted; ++k) {
        const velloq_directory &slot = s.slots[listed[k]];
        out += k == 0 ? "\n{\"ip\":\"" : ",\n{\"ip\":\"";
        velloq_append_identity(out, slot);
        out += '"';
        velloq_json_number_member(out, "ctime", slot.ctime);
        velloq_json_number_member(out, "ltime", slot.ltime);
        velloq_json_number_member(out, "hits", static_cast<uint32_t>(slot.hits));
        out += ",\"live\":";
        out += velloq_slot_live(slot, s.now, s.ttl) ? "true" : "false";
        out += '}';
    }
    out += "]}\n";
    return out;
}

void velloq_html_escape(std::string &out, const char *text)
{
    if (text == nullptr) return;
    for (const char *p = text; *p != '\0';) {
        switch (*p) {
        case '&': out += "&amp;"; ++p; continue;
        case '<': out += "&lt;"; ++p; continue;
        case '>': out += "&gt;"; ++p; continue;
        case '"': out += "&quot;"; ++p; continue;
        case '\'': out += "&#39;"; ++p; continue;
        default: break;
        }
        // The page is declared UTF-8: what is not becomes U+FFFD, as in the reports.
        bool valid = false;
        size_t n = velloq_utf8_sequence(p, &valid);
        if (valid) {
            out.append(p, n);
        } else {
            out += "\xEF\xBF\xBD";
        }
        p += n;
    }
}
