// The status handler's core: counting, the copy it renders from, the choice of
// page, and the exposition formats.
#include "core/status.h"
#include "unit_support.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Table = velloq_information;

// The memset clears padding as well as fields, which lets tests compare whole tables with memcmp.
// Every slot starts free and every counter at zero.
std::unique_ptr<Table> fresh_table()
{
    std::unique_ptr<Table> t(new Table);
    std::memset(t.get(), 0, sizeof(Table));
    return t;
}

// The braces zero everything not set here, so counters are 0 and no slots are attached. With now
// at 1000 and ttl at 60, a slot last seen at 990 renders as live and one last seen at 100 as
// expired; the render tests rely on those numbers.
velloq_status_snapshot identity_snapshot()
{
    velloq_status_snapshot s{};
    s.email = "ops@example.org";
    s.host = "edge-1";
    s.location = "fra";
    s.server = "origin";
    s.agent = "VELLOQ";
    s.version = "2.0.1a";
    s.pid = 4242;
    s.now = 1000;
    s.ttl = 60;
    return s;
}

// getline drops the newline, and a newline at the very end of the text adds no empty last line, so
// back() on the result is the last real line.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A text shorter than the prefix simply compares unequal: compare clips the count to what is
// there, and position 0 is valid even in an empty string.
bool starts(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The size test has to come first. The sizes are unsigned, so a suffix longer than the text would
// wrap the start position round and make compare throw out_of_range.
bool ends(const std::string &text, const std::string &suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// ---- the wait histogram's buckets ----------------------------------------------

struct BucketRow {
    const char *name;
    // Microseconds, the unit of apr_time_t: 1000000 is one second.
    apr_time_t waited;
    int bucket;
};
VELLOQ_PRINT_ROW(BucketRow)

class WaitBucket : public testing::TestWithParam<BucketRow> {};

// Bounds are inclusive: 5000 still belongs to bucket 0, and 5001 is the first wait in bucket 1.
TEST_P(WaitBucket, FallsInFirstBucketWhoseBoundHoldsIt)
{
    EXPECT_EQ(velloq_wait_bucket(GetParam().waited), GetParam().bucket);
}

// The rows sit on both sides of the first and the last bound. The 31 second deadline falls under
// the 32 second bound, in bucket 9, so bucket 10 holds only waits longer than any finite bound.
INSTANTIATE_TEST_SUITE_P(Status, WaitBucket,
                         testing::Values(BucketRow{"ready_at_once", 0, 0}, BucketRow{"at_first_bound", 5000, 0},
                                         BucketRow{"just_past_first_bound", 5001, 1},
                                         BucketRow{"one_second_wait", 1000000, 4},
                                         BucketRow{"thirty_one_second_deadline", 31000000, 9},
                                         BucketRow{"at_last_bound", 32000000, 9},
                                         BucketRow{"past_last_bound", 32000001, 10},
                                         BucketRow{"hours", 3600000000LL, 10}),
                         RowName());

// ---- which page ----------------------------------------------------------------

struct AcceptRow {
    const char *name;
    const char *accept;
    bool openmetrics;
};
VELLOQ_PRINT_ROW(AcceptRow)

class AcceptsOpenMetrics : public testing::TestWithParam<AcceptRow> {};

// The header may be null. The answer is true only if some entry names the OpenMetrics type itself
// with a q above zero.
TEST_P(AcceptsOpenMetrics, ReadsTheAcceptHeader)
{
    EXPECT_EQ(velloq_accepts_openmetrics(GetParam().accept), GetParam().openmetrics);
}

// Wildcards don't count as asking for OpenMetrics, so a browser or plain client keeps the text
// format. The type is compared whole and without regard to case, blanks around separators are
// skipped, and q=0 refuses in any spelling, such as 0.000, while 0.01 still accepts.
INSTANTIATE_TEST_SUITE_P(
    Status, AcceptsOpenMetrics,
    testing::Values(
        AcceptRow{"no_header", nullptr, false}, AcceptRow{"empty", "", false},
        AcceptRow{"plain_text", "text/plain", false}, AcceptRow{"anything", "*/*", false},
        AcceptRow{"prometheus_scraper",
                  "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
                  "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
                  true},
        AcceptRow{"letter_case", "Application/OpenMetrics-Text", true},
        AcceptRow{"second_entry_with_blanks", "text/plain ,  application/openmetrics-text ; version=1.0.0", true},
        AcceptRow{"refused_with_q_0", "application/openmetrics-text;q=0", false},
        AcceptRow{"refused_with_q_0_000", "application/openmetrics-text; q=0.000, text/plain", false},
        AcceptRow{"small_q_still_accepts", "application/openmetrics-text;q=0.01", true},
        AcceptRow{"longer_type_is_another", "application/openmetrics-textual", false},
        AcceptRow{"type_as_parameter_is_not_the_type", "text/plain;x=application/openmetrics-text", false}),
    RowName());

struct ChooseRow {
    const char *name;
    const char *args;
    const char *accept;
    velloq_status_view view;
};
VELLOQ_PRINT_ROW(ChooseRow)

class StatusChoose : public testing::TestWithParam<ChooseRow> {};

// The query string picks the page first; the Accept header only refines that choice.
TEST_P(StatusChoose, PicksThePage)
{
    EXPECT_EQ(velloq_status_choose(GetParam().args, GetParam().accept), GetParam().view);
}

// Shared by the rows where the client asks for OpenMetrics, to show which queries heed the header
// and which don't.
const char *const om = "application/openmetrics-text;version=1.0.0";

// Only the first key counts, read up to "=" or "&" and without regard to case, so "metrics&x=1" is
// the metrics page but "x=1&json" is no page. The Accept header turns the bare location and
// "metrics" into OpenMetrics, and leaves "json" alone. An unknown key gives VELLOQ_VIEW_NONE and
// not the dashboard.
INSTANTIATE_TEST_SUITE_P(
    Status, StatusChoose,
    testing::Values(ChooseRow{"no_query_is_dashboard", nullptr, nullptr, VELLOQ_VIEW_HTML},
                    ChooseRow{"empty_query_is_dashboard", "", "text/html", VELLOQ_VIEW_HTML},
                    ChooseRow{"scraper_at_location_gets_openmetrics", nullptr, om, VELLOQ_VIEW_OPENMETRICS},
                    ChooseRow{"metrics", "metrics", nullptr, VELLOQ_VIEW_METRICS},
                    ChooseRow{"metrics_as_prometheus_params_send_it", "metrics=", nullptr, VELLOQ_VIEW_METRICS},
                    ChooseRow{"metrics_with_openmetrics", "metrics", om, VELLOQ_VIEW_OPENMETRICS},
                    ChooseRow{"metrics_then_other_keys", "metrics&x=1", nullptr, VELLOQ_VIEW_METRICS},
                    ChooseRow{"json", "json", nullptr, VELLOQ_VIEW_JSON},
                    ChooseRow{"json_ignores_openmetrics", "json", om, VELLOQ_VIEW_JSON},
                    ChooseRow{"letter_case", "METRICS", nullptr, VELLOQ_VIEW_METRICS},
                    ChooseRow{"longer_key", "metricsx", nullptr, VELLOQ_VIEW_NONE},
                    ChooseRow{"unknown_key", "refresh=5", nullptr, VELLOQ_VIEW_NONE},
                    ChooseRow{"key_only_second", "x=1&json", nullptr, VELLOQ_VIEW_NONE}),
    RowName());

// ---- counting --------------------------------------------------------------------

const Identity A{{10, 0, 0, 1}, 11};
// The three identities differ in both address and hash, so they can't share a slot. Octets not
// listed are zero and the family defaults to IPv4.
const Identity B{{10, 0, 0, 2}, 12};
const Identity C{{10, 0, 0, 3}, 13};

// Registers and then counts, in that order: the counting step needs to know how the slot was
// obtained, and it looks at the table with the new arrival already in it. Both steps take the same
// time and the same ttl of 60, or they would disagree about who is live.
velloq_registration register_at(Table &t, const Identity &who, apr_time_t now)
{
    velloq_registration how = velloq_register_in(&t, address_of(who), who.hash, now, 60);
    velloq_count_registration(&t, how, now, 60);
    return how;
}

TEST(StatusCounting, PeakFollowsArrivalsBetweenReports)
{
    // Three listeners arrive and are gone again by the time anyone looks:
    // the reports' own peak never saw them, this one did.
    auto t = fresh_table();
    register_at(*t, A, 1000);
    register_at(*t, B, 1001);
    // At 1002 the oldest of the three is 2 seconds old, well inside the ttl of 60, so all three
    // are live at once and the peak reaches 3.
    register_at(*t, C, 1002);
    EXPECT_EQ(t->counters.peak, 3);
    EXPECT_EQ(t->maxlisteners, 0);
    EXPECT_EQ(t->counters.registrations, 3u);

    // An hour later one comes back: its slot is revived, one live listener,
    // the peak stays.
    EXPECT_EQ(register_at(*t, B, 4600), VELLOQ_REVIVED);
    EXPECT_EQ(t->counters.peak, 3);
    velloq_status_snapshot s = identity_snapshot();
    s.now = 4600;
    // The null last argument asks for the figures without a copy of the slots. At 4600, A and C
    // were last seen about 3600 seconds ago, so only B counts as a listener.
    velloq_status_copy(t.get(), 4600, 60, &s, nullptr);
    EXPECT_EQ(s.listeners, 1);
    EXPECT_EQ(s.counters.peak, 3);
}

TEST(StatusCounting, RevivalsRaiseThePeakLikeArrivals)
{
    auto t = fresh_table();
    register_at(*t, A, 1000);
    register_at(*t, B, 1000);
    EXPECT_EQ(t->counters.peak, 2);
    // Both expire; A and B come back, and C arrives as well: three at once.
    EXPECT_EQ(register_at(*t, A, 2000), VELLOQ_REVIVED);
    // After 1000 idle seconds neither A nor B is live, so the live count climbs afresh: 1 with A,
    // 2 with B, 3 with C. The peak moves from 2 to 3 only at the last step.
    EXPECT_EQ(register_at(*t, B, 2000), VELLOQ_REVIVED);
    EXPECT_EQ(register_at(*t, C, 2000), VELLOQ_CLAIMED);
    EXPECT_EQ(t->counters.peak, 3);
    // Refreshes of live listeners neither raise the peak nor skip a count.
    EXPECT_EQ(register_at(*t, C, 2001), VELLOQ_REFRESHED);
    EXPECT_EQ(t->counters.peak, 3);
    // Two arrivals, two revivals, one claim and one refresh make 6: every registration is counted,
    // whatever it did to the slot.
    EXPECT_EQ(t->counters.registrations, 6u);
}

// Each valid outcome adds one to its own counter, one to a single wait bucket, and its wait to the
// sum. An outcome outside the enum must leave all three alone, as it would otherwise index past
// the counters.
TEST(StatusCounting, OutcomesFillTheirCounterAndOneBucket)
{
    velloq_counters c{};
    velloq_count_outcome(&c, VELLOQ_OUTCOME_READY, 0);
    velloq_count_outcome(&c, VELLOQ_OUTCOME_WAITED, 2000000);
    velloq_count_outcome(&c, VELLOQ_OUTCOME_DEADLINE, 31000000);
    velloq_count_outcome(&c, VELLOQ_OUTCOME_WAITED, -5);  // clock stepped back: counted as no wait
    velloq_count_outcome(&c, static_cast<velloq_outcome>(VELLOQ_OUTCOME_COUNT), 5);  // not an outcome
    velloq_counters whole{};
    // Some requests may be counted in the per-CPU shares, so the plain fields are complete only
    // after totalling. The checks below therefore read the total and not the raw counters.
    velloq_counters_total(c, &whole);
    EXPECT_EQ(whole.requests[VELLOQ_OUTCOME_READY], 1u);
    // The ready request with wait 0 and the waited one with -5 both land here.
    EXPECT_EQ(whole.wait_buckets[0], 2u);
    c = whole;
    EXPECT_EQ(c.requests[VELLOQ_OUTCOME_READY], 1u);
    EXPECT_EQ(c.requests[VELLOQ_OUTCOME_WAITED], 2u);
    EXPECT_EQ(c.requests[VELLOQ_OUTCOME_DEADLINE], 1u);
    EXPECT_EQ(c.wait_buckets[0], 2u);
    EXPECT_EQ(c.wait_buckets[5], 1u);
    EXPECT_EQ(c.wait_buckets[9], 1u);
    // 0 + 2000000 + 31000000. The negative wait adds nothing; added as it stands to an unsigned
    // sum, it would lower the total.
    EXPECT_EQ(c.wait_sum, 33000000u);
}

// 401, 403 and 500 have places 0, 1 and 2. The other statuses in the list, 0, 404 and 200, are
// ignored, so seven calls leave four counts.
TEST(StatusCounting, RefusalsByStatusOnly)
{
    velloq_counters c{};
    for (int status : {401, 403, 403, 500, 0, 404, 200}) velloq_count_refusal(&c, status);
    EXPECT_EQ(c.refusals[0], 1u);
    EXPECT_EQ(c.refusals[1], 2u);
    EXPECT_EQ(c.refusals[2], 1u);
}

TEST(StatusCopy, ChangesNothingAndCountsAsTheReportsDo)
{
    auto t = fresh_table();
    worked_example(*t);
    // At time 400 this slot was last seen 70 seconds ago but its state still says 1. A report may
    // mark it expired; the copy has to leave it out of the count without writing to it.
    put(*t, 2, B, 300, 330, 4, 1);  // past its time to live, not yet marked
    t->counters.registrations = 77;
    t->counters.requests[VELLOQ_OUTCOME_READY] = 10;
    // Requests counted in their CPUs' shares are in every figure too.
    t->counters.share[0].registrations = 3;
    // The first and last shares are both filled, so a sum that stops one short shows up: 77 + 3 +
    // 2 = 82.
    t->counters.share[VELLOQ_SHARES - 1].registrations = 2;
    // A ready request in a share stands for two figures, the ready counter (10 + 4 = 14) and wait
    // bucket 0, since it did not wait.
    t->counters.share[5].ready = 4;
    t->counters.share[7].connections = 6;
    t->counters.share[VELLOQ_SHARES - 1].listenerconnections = 5;
    auto before = fresh_table();
    // A byte copy, padding included, so the memcmp below compares like with like. It also gives
    // the report a table of its own to change.
    std::memcpy(before.get(), t.get(), sizeof(Table));

    velloq_status_snapshot s = identity_snapshot();
    std::vector<velloq_directory> copy(VELLOQ_SLOTS);
    velloq_status_copy(t.get(), 400, 60, &s, copy.data());
    EXPECT_EQ(std::memcmp(before.get(), t.get(), sizeof(Table)), 0) << "a status page changed the table";
    EXPECT_EQ(s.counters.registrations, 82u);
    EXPECT_EQ(s.counters.requests[VELLOQ_OUTCOME_READY], 14u);
    EXPECT_EQ(s.counters.wait_buckets[0], t->counters.wait_buckets[0] + 4);
    // The snapshot points into the caller's buffer and owns nothing, so the buffer must outlive
    // every use of the snapshot.
    EXPECT_EQ(s.slots, copy.data());

    velloq_report report{};
    // Both figures are saved before the report runs, because velloq_aggregate updates the table it
    // reads.
    const int32_t connections = before->connections;
    const int32_t listenerconnections = before->listenerconnections;
    velloq_aggregate(before.get(), 400, 60, &report, nullptr);
    // 250 from the worked example, 1 for the report and 6 from share 7, so 257.
    EXPECT_EQ(report.connections, connections + 1 + 6);  // the report counts itself
    EXPECT_EQ(report.listenerconnections, listenerconnections + 5);
    EXPECT_EQ(s.listeners, report.listeners);
    EXPECT_EQ(s.nslots, report.nslots);
}

// ---- the exposition formats ----------------------------------------------------

struct Family {
    std::string type;
    std::vector<std::pair<std::string, std::string>> samples;  // name with labels, value
};

// Reads an exposition the way a scraper would insist on: every sample after
// the HELP and TYPE of its family, names as the format requires.
std::map<std::string, Family> read_exposition(const std::string &text, bool openmetrics)
{
    std::map<std::string, Family> families;
    // The family that samples now belong to, and the name on the latest HELP line, which the next
    // TYPE line has to repeat.
    std::string current, help_of;
    std::vector<std::string> lines = lines_of(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string &line = lines[i];
        if (starts(line, "# HELP ")) {
            // "# HELP " is 7 characters long, so the name runs from index 7 to the next blank.
            help_of = line.substr(7, line.find(' ', 7) - 7);
            continue;
        }
        if (starts(line, "# TYPE ")) {
            std::string name = line.substr(7, line.find(' ', 7) - 7);
            // EXPECT and not ASSERT throughout: the ASSERT macros return without a value, which a
            // function returning a map can't do.
            EXPECT_EQ(name, help_of) << "TYPE without its HELP: " << line;
            EXPECT_EQ(families.count(name), 0u) << "family twice: " << name;
            current = name;
            // The type starts after the 7 character prefix, the name and one blank, hence 8 plus
            // the length of the name.
            families[name].type = line.substr(8 + name.size());
            continue;
        }
        if (starts(line, "# UNIT ")) {
            EXPECT_TRUE(openmetrics) << line;
            continue;
        }
        if (line == "# EOF") {
            EXPECT_TRUE(openmetrics);
            EXPECT_EQ(i, lines.size() - 1) << "text after # EOF";
            continue;
        }
        EXPECT_FALSE(starts(line, "#")) << line;
        // The value follows the last blank, not the first, because a label value may itself
        // contain blanks.
        size_t blank = line.rfind(' ');
        std::string name = line.substr(0, blank);
        // Without labels find gives npos, and substr then keeps the whole name.
        std::string bare = name.substr(0, name.find('{'));
        // Only a prefix is asked for, as samples add endings such as _total, _bucket or _sum to
        // the name of their family.
        EXPECT_TRUE(starts(bare, current)) << "sample outside its family: " << line;
        families[current].samples.emplace_back(name, line.substr(blank + 1));
    }
    if (openmetrics) {
        EXPECT_EQ(lines.back(), "# EOF");
    }
    return families;
}

// One request each of ready, waited and deadline, with waits of 0, 1.5 and 30.5 seconds. They fall
// in buckets 0, 5 and 9 and add up to 32 seconds, the figures the histogram test expects.
velloq_status_snapshot loaded_snapshot()
{
    velloq_status_snapshot s = identity_snapshot();
    s.counters.started = 1797800000123456LL;
    s.counters.registrations = 12;
    s.counters.reports = 3;
    s.counters.peak = 9;
    s.listeners = 4;
    s.nslots = 7;
    velloq_count_outcome(&s.counters, VELLOQ_OUTCOME_READY, 0);
    velloq_count_outcome(&s.counters, VELLOQ_OUTCOME_WAITED, 1500000);
    velloq_count_outcome(&s.counters, VELLOQ_OUTCOME_DEADLINE, 30500000);
    velloq_count_refusal(&s.counters, 403);
    // Has to stay after the counting calls, so that anything they put in shares is folded into the
    // plain fields that the renderers are checked against.
    velloq_counters_total(s.counters, &s.counters);  // as a status page reads them
    return s;
}

class Exposition : public testing::TestWithParam<bool> {};

TEST_P(Exposition, FamiliesFollowTheFormatsConventions)
{
    const bool openmetrics = GetParam();
    auto families = read_exposition(velloq_render_metrics(loaded_snapshot(), openmetrics), openmetrics);
    // The text format puts _total in the family name, while OpenMetrics keeps it for the samples
    // only. The sample names are therefore the same in both, and only the HELP and TYPE names
    // differ.
    const std::string counter_suffix = openmetrics ? "" : "_total";
    const char *counters[] = {"velloq_registrations", "velloq_reports", "velloq_requests", "velloq_token_refusals"};
    for (const char *base : counters) {
        std::string name = base + counter_suffix;
        // Stops here if the family is absent; the operator[] below would otherwise insert an empty
        // one and hide the cause.
        ASSERT_EQ(families.count(name), 1u) << name;
        EXPECT_EQ(families[name].type, "counter");
        for (auto &sample : families[name].samples) EXPECT_TRUE(starts(sample.first, std::string(base) + "_total"));
    }
    // OpenMetrics has an info type whose family name drops _info; the text format has none, so the
    // same data is a gauge there.
    std::string build = openmetrics ? "velloq_build" : "velloq_build_info";
    ASSERT_EQ(families.count(build), 1u);
    EXPECT_EQ(families[build].type, openmetrics ? "info" : "gauge");
    EXPECT_EQ(families["velloq_listeners"].samples.at(0).second, "4");
    EXPECT_EQ(families["velloq_listener_peak"].samples.at(0).second, "9");
    EXPECT_EQ(families["velloq_table_slots"].samples.at(0).second, "512");
    EXPECT_EQ(families["velloq_table_slots_taken"].samples.at(0).second, "7");
    // Started is kept in microseconds and rendered as seconds with all six decimals. Comparing
    // text rather than a number catches lost digits.
    EXPECT_EQ(families["velloq_table_start_time_seconds"].samples.at(0).second, "1797800000.123456");

    const Family &requests = families["velloq_requests" + counter_suffix];
    // Guards the indexing in the loop. Outcomes with a count of zero must still have a sample.
    ASSERT_EQ(requests.samples.size(), static_cast<size_t>(VELLOQ_OUTCOME_COUNT));
    for (int i = 0; i < VELLOQ_OUTCOME_COUNT; ++i) {
        EXPECT_EQ(requests.samples[i].first,
                  std::string("velloq_requests_total{outcome=\"") + velloq_outcome_label(i) + "\"}");
        // loaded_snapshot counts one request of each outcome up to the deadline
        EXPECT_EQ(requests.samples[i].second, i <= VELLOQ_OUTCOME_DEADLINE ? "1" : "0");
    }
    EXPECT_EQ(families["velloq_token_refusals" + counter_suffix].samples.at(1),
              std::make_pair(std::string("velloq_token_refusals_total{status=\"403\"}"), std::string("1")));
}

TEST_P(Exposition, HistogramIsCumulativeUpToItsCount)
{
    auto families = read_exposition(velloq_render_metrics(loaded_snapshot(), GetParam()), GetParam());
    const Family &h = families["velloq_wait_duration_seconds"];
    EXPECT_EQ(h.type, "histogram");
    // One sample per bucket, then the count, then the sum, in that order; the indexes below depend
    // on it.
    ASSERT_EQ(h.samples.size(), static_cast<size_t>(VELLOQ_WAIT_BUCKETS + 2));
    // Starts below zero so that an empty first bucket would still pass.
    long previous = -1;
    for (int i = 0; i < VELLOQ_WAIT_BUCKETS; ++i) {
        EXPECT_TRUE(starts(h.samples[i].first, "velloq_wait_duration_seconds_bucket{le=\""));
        long value = std::stol(h.samples[i].second);
        EXPECT_GE(value, previous);
        previous = value;
    }
    EXPECT_EQ(h.samples[0], std::make_pair(std::string("velloq_wait_duration_seconds_bucket{le=\"0.005\"}"),
                                           std::string("1")));
    EXPECT_EQ(h.samples[4].first, "velloq_wait_duration_seconds_bucket{le=\"1.0\"}");
    // Cumulative: the ready request from bucket 0 plus the 1.5 second wait, which is past the 1.0
    // bound and so first appears here.
    EXPECT_EQ(h.samples[5].second, "2");
    EXPECT_EQ(h.samples[VELLOQ_WAIT_BUCKETS - 1].first, "velloq_wait_duration_seconds_bucket{le=\"+Inf\"}");
    EXPECT_EQ(h.samples[VELLOQ_WAIT_BUCKETS], std::make_pair(std::string("velloq_wait_duration_seconds_count"),
                                                             std::string("3")));
    EXPECT_EQ(h.samples[VELLOQ_WAIT_BUCKETS + 1],
              std::make_pair(std::string("velloq_wait_duration_seconds_sum"), std::string("32.000000")));
}

// gtest allows only letters, digits and underscores in parameter names, so the version is written
// with underscores.
INSTANTIATE_TEST_SUITE_P(Status, Exposition, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "openmetrics" : "text_0_0_4");
                         });

TEST(StatusRender, LabelValuesAreEscaped)
{
    velloq_status_snapshot s = identity_snapshot();
    // The value holds a quote, a backslash and a real newline, the three characters that the
    // format needs escaped. A raw newline would split the sample in two.
    s.version = "2.0\"x\\y\nz";
    std::string text = velloq_render_metrics(s, false);
    EXPECT_NE(text.find("version=\"2.0\\\"x\\\\y\\nz\"} 1\n"), std::string::npos) << text;
}

TEST(StatusRender, SecondsAtTheEndsOfTheirRange)
{
    velloq_status_snapshot s = identity_snapshot();
    // The smallest value has no positive counterpart in 64 bits, so a renderer that simply negates
    // it would overflow.
    s.counters.started = INT64_MIN;
    s.counters.wait_sum = UINT64_MAX;
    std::string text = velloq_render_metrics(s, false);
    // The leading newline ties the match to the start of a line, so HELP or TYPE text can't
    // satisfy it.
    EXPECT_NE(text.find("\nvelloq_table_start_time_seconds -9223372036854.775808\n"), std::string::npos) << text;
    // The sum has to stay unsigned all the way; read as a signed number this value would print as
    // negative.
    EXPECT_NE(text.find("\nvelloq_wait_duration_seconds_sum 18446744073709.551615\n"), std::string::npos) << text;
}

TEST(StatusRender, DashboardEscapesConfiguredTextAndLoadsNothing)
{
    velloq_status_snapshot s = identity_snapshot();
    s.host = "<script>alert(1)</script>";
    s.location = "a\"b";
    std::vector<velloq_directory> slots(1);
    // The vector zeroes the slot, so setting four octets is enough for an IPv4 address.
    std::memcpy(slots[0].ip, A.ip, 4);
    slots[0].family = VELLOQ_IPV4;
    slots[0].hash = A.hash;
    slots[0].ltime = slots[0].ctime = 990;
    slots[0].hits = 3;
    slots[0].state = 1;
    s.slots = slots.data();
    s.nslots = 1;
    s.listeners = 1;
    std::string page = velloq_render_status_html(s, "bm9uY2U=");
    // The page has a script of its own, but its tag carries a nonce, so a bare tag could only come
    // from the host name.
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(page.find("a&quot;b"), std::string::npos);
    std::string latin1;
    velloq_html_escape(latin1, "caf\xe9 \xc3\xa9<");
    // The lone byte e9 is not valid UTF-8 and becomes U+FFFD, written EF BF BD, while the valid
    // pair c3 a9 passes through unchanged.
    EXPECT_EQ(latin1, "caf\xEF\xBF\xBD \xc3\xa9&lt;");
    EXPECT_NE(page.find("<script nonce=\"bm9uY2U=\">"), std::string::npos);
    EXPECT_NE(page.find("<style nonce=\"bm9uY2U=\">"), std::string::npos);
    // The part after the colon is the hash in hexadecimal: 11 prints as b.
    EXPECT_NE(page.find("<td class=\"ip\">10.0.0.1:b</td>"), std::string::npos);
    EXPECT_NE(page.find("id=\"listeners\">1<"), std::string::npos);
    // Self-contained: no address of anything to fetch.
    for (const char *ref : {"http:", "https:", "src=", "@import", "url("}) {
        EXPECT_EQ(page.find(ref), std::string::npos) << ref;
    }
    EXPECT_TRUE(ends(page, "</html>\n"));
}

TEST(StatusRender, JsonListsEveryOutcomeAndSlot)
{
    velloq_status_snapshot s = loaded_snapshot();
    s.host = "edge \"1\"";
    std::vector<velloq_directory> slots(2);
    std::memcpy(slots[0].ip, A.ip, 4);
    slots[0].family = VELLOQ_IPV4;
    slots[0].ltime = 990;
    slots[0].state = 1;
    std::memcpy(slots[1].ip, B.ip, 4);
    slots[1].family = VELLOQ_IPV4;
    // Last seen 900 seconds before now, so it is listed with live false although its state is 1.
    // Liveness comes from the time and ttl, and expired slots are still shown.
    slots[1].ltime = 100;
    slots[1].state = 1;
    s.slots = slots.data();
    s.nslots = 2;
    std::string json = velloq_render_status_json(s);
    EXPECT_NE(json.find("\"host\":\"edge \\\"1\\\"\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"requests\":{\"ready\":1,\"waited\":1,\"deadline\":1,\"refused\":0,\"gone\":0}"), std::string::npos) << json;
    EXPECT_NE(json.find("\"token_refusals\":{\"401\":0,\"403\":1,\"500\":0}"), std::string::npos) << json;
    EXPECT_NE(json.find("\"ip\":\"10.0.0.1:0\",\"ctime\":0,\"ltime\":990,\"hits\":0,\"live\":true"),
              std::string::npos) << json;
    EXPECT_NE(json.find("\"ip\":\"10.0.0.2:0\",\"ctime\":0,\"ltime\":100,\"hits\":0,\"live\":false"),
              std::string::npos) << json;
    // JSON gives whole seconds and drops the fraction, unlike the metrics page; the comma in the
    // pattern proves that no decimals follow.
    EXPECT_NE(json.find("\"started\":1797800000,"), std::string::npos) << json;
}

}  // namespace
