// The status handler's readers of request text and its renderings over
// fuzzed configured strings: the Accept reader and the page choice never read
// past their text, OpenMetrics is only ever chosen when the header names it;
// whatever the strings, the metrics keep one sample a line (label values are
// escaped), and the page keeps its one script and one style.
#include "core/status.h"
#include "fuzz_support.h"

#include <algorithm>
#include <cctype>

namespace {

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

velloq_status_snapshot plain()
{
    velloq_status_snapshot s{};
    s.email = s.host = s.location = s.server = s.agent = s.version = "x";
    s.now = 1000;
    s.ttl = 60;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider p(data, size);
    Text accept(p.ConsumeRandomLengthString(512));
    Text args(p.ConsumeRandomLengthString(64));
    const bool om = velloq_accepts_openmetrics(accept.get());
    if (om) FUZZ_CHECK(lower(accept.str()).find("application/openmetrics-text") != std::string::npos);
    velloq_status_view view = velloq_status_choose(args.get(), accept.get());
    if (view == VELLOQ_VIEW_OPENMETRICS) FUZZ_CHECK(om);
    if (view == VELLOQ_VIEW_JSON) FUZZ_CHECK(lower(args.str()).compare(0, 4, "json") == 0);

    Text host(p.ConsumeRandomLengthString(128));
    Text agent(p.ConsumeRandomLengthString(64));
    Text version(p.ConsumeRandomLengthString(64));
    velloq_status_snapshot s = plain();
    s.host = s.location = s.server = s.email = host.get();
    s.agent = agent.get();
    s.version = version.get();
    s.counters.peak = p.ConsumeIntegral<int32_t>();
    s.counters.started = p.ConsumeIntegral<int64_t>();
    s.counters.wait_sum = p.ConsumeIntegral<uint64_t>();
    s.listeners = p.ConsumeIntegral<int32_t>();

    for (bool openmetrics : {false, true}) {
        std::string text = velloq_render_metrics(s, openmetrics);
        FUZZ_CHECK(count(text, "\n") == count(velloq_render_metrics(plain(), openmetrics), "\n"));
    }
    std::string page = velloq_render_status_html(s, "bm9uY2U=");
    FUZZ_CHECK(count(page, "<script") == 1 && count(page, "</script") == 1);
    FUZZ_CHECK(count(page, "<style") == 1 && count(page, "</style") == 1);
    std::string json = velloq_render_status_json(s);
    FUZZ_CHECK(count(json, "\n") == 1);
    return 0;
}
