// Blocking playlist reload: the query's directives, a playlist's state and
// the decision; see blocking_reload.h.
#include "core/blocking_reload.h"

#include <cstring>
#include <vector>

namespace {

struct span {
    const char *p;
    size_t n;
    bool is(const char *text) const { return n == std::strlen(text) && std::memcmp(p, text, n) == 0; }
    bool starts(const char *prefix) const
    {
        const size_t k = std::strlen(prefix);
        return n >= k && std::memcmp(p, prefix, k) == 0;
    }
    span after(size_t k) const { return {p + k, n - k}; }
};

// A decimal-integer of digits alone, at most VELLOQ_SEQUENCE_MAX.
bool decimal_integer(span s, uint64_t *out)
{
    if (s.n == 0) return false;
    uint64_t value = 0;
    for (size_t i = 0; i < s.n; ++i) {
        const char c = s.p[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > VELLOQ_SEQUENCE_MAX) return false;
    }
    *out = value;
    return true;
}

// A decimal-floating-point (digits, optionally "." and digits) in whole
// microseconds, digits past the sixth decimal dropped; at most a day.
bool decimal_seconds_us(span s, uint64_t *out)
{
    size_t i = 0;
    uint64_t whole = 0;
    for (; i < s.n && s.p[i] >= '0' && s.p[i] <= '9'; ++i) {
        whole = whole * 10 + static_cast<uint64_t>(s.p[i] - '0');
        if (whole > 86400) return false;
    }
    if (i == 0) return false;
    uint64_t fraction = 0;
    uint64_t scale = 100000;
    if (i < s.n && s.p[i] == '.') {
        ++i;
        const size_t first = i;
        for (; i < s.n && s.p[i] >= '0' && s.p[i] <= '9'; ++i) {
            fraction += static_cast<uint64_t>(s.p[i] - '0') * scale;
            scale /= 10;
        }
        if (i == first) return false;
    }
    if (i != s.n) return false;
    *out = whole * 1000000 + fraction;
    return true;
}

// The value of attribute `name` in an attribute-list (NAME=value pairs
// separated by commas; a quoted-string value may hold commas, and is given
// with its quotes). False when the list does not parse or lacks the name.
bool attribute(span list, const char *name, span *value)
{
    size_t i = 0;
    while (i < list.n) {
        const size_t name_at = i;
        while (i < list.n && list.p[i] != '=' && list.p[i] != ',') ++i;
        if (i >= list.n || list.p[i] != '=') return false;
        const span found{list.p + name_at, i - name_at};
        ++i;
        const size_t value_at = i;
        if (i < list.n && list.p[i] == '"') {
            ++i;
            while (i < list.n && list.p[i] != '"') ++i;
            if (i >= list.n) return false;
            ++i;
        } else {
            while (i < list.n && list.p[i] != ',') ++i;
        }
        if (found.is(name)) {
            *value = {list.p + value_at, i - value_at};
            return true;
        }
        if (i < list.n) {
            if (list.p[i] != ',') return false;
            ++i;
        }
    }
    return false;
}

// Takes one value of a directive; a second one, or one that does not parse,
// makes the directives malformed.
void take_directive(span value, bool has_value, bool *given, uint64_t *out, velloq_reload_directives *d)
{
    if (*given || !has_value || !decimal_integer(value, out)) {
        d->malformed = true;
        return;
    }
    *given = true;
}

}  // namespace

velloq_reload_directives velloq_reload_directives_of(const char *query, size_t length)
{
    velloq_reload_directives d;
    if (query == nullptr) return d;
    size_t at = 0;
    while (at <= length) {
        size_t end = at;
        while (end < length && query[end] != '&') ++end;
        const span pair{query + at, end - at};
        const char *equals = static_cast<const char *>(std::memchr(pair.p, '=', pair.n));
        const span name{pair.p, equals == nullptr ? pair.n : static_cast<size_t>(equals - pair.p)};
        const span value = equals == nullptr ? span{pair.p + pair.n, 0} : pair.after(name.n + 1);
        if (name.is("_HLS_skip")) {
            if (value.is("YES")) d.skip = velloq_skip_request::yes;
            else if (value.is("v2")) d.skip = velloq_skip_request::v2;
        }
        if (name.is("_HLS_msn")) take_directive(value, equals != nullptr, &d.msn_given, &d.msn, &d);
        else if (name.is("_HLS_part")) take_directive(value, equals != nullptr, &d.part_given, &d.part, &d);
        at = end + 1;
    }
    return d;
}

velloq_playlist_state velloq_playlist_state_of(const char *data, size_t length)
{
    velloq_playlist_state p;
    if (data == nullptr || length > VELLOQ_PLAYLIST_READ_MAX) return p;
    bool first = true;
    bool extinf = false;
    bool seen_target = false, seen_sequence = false, seen_control = false;
    uint64_t complete = 0;
    size_t at = 0;
    while (at < length) {
        size_t end = at;
        while (end < length && data[end] != '\n') ++end;
        span line{data + at, end - at};
        at = end + 1;
        if (line.n > 0 && line.p[line.n - 1] == '\r') --line.n;
        for (size_t i = 0; i < line.n; ++i) {
            const unsigned char c = static_cast<unsigned char>(line.p[i]);
            if ((c < 0x20 && c != '\t') || c == 0x7f) return p;
        }
        if (first) {
            if (!line.is("#EXTM3U")) return p;
            first = false;
            continue;
        }
        if (line.n == 0) continue;
        if (line.p[0] != '#') {
            // A URI: it completes the segment its EXTINF began.
            if (!extinf) continue;
            extinf = false;
            if (++complete > VELLOQ_SEQUENCE_MAX) return p;
            p.last_complete_parts = p.pending_parts;
            p.pending_parts = 0;
            continue;
        }
        if (line.starts("#EXTINF:")) {
            extinf = true;
        } else if (line.starts("#EXT-X-PART:")) {
            if (++p.pending_parts > VELLOQ_SEQUENCE_MAX) return p;
        } else if (line.starts("#EXT-X-TARGETDURATION:")) {
            if (seen_target || !decimal_integer(line.after(22), &p.target_duration)) return p;
            seen_target = true;
        } else if (line.starts("#EXT-X-MEDIA-SEQUENCE:")) {
            if (seen_sequence || !decimal_integer(line.after(22), &p.first_msn)) return p;
            seen_sequence = true;
        } else if (line.starts("#EXT-X-SERVER-CONTROL:")) {
            if (seen_control) return p;
            seen_control = true;
            span value{};
            p.can_block = attribute(line.after(22), "CAN-BLOCK-RELOAD", &value) && value.is("YES");
            // A skip boundary that does not parse offers no delta updates.
            if (!attribute(line.after(22), "CAN-SKIP-UNTIL", &value) || !decimal_seconds_us(value, &p.skip_until_us))
                p.skip_until_us = 0;
        } else if (line.starts("#EXT-X-PART-INF:")) {
            span value{};
            if (!attribute(line.after(16), "PART-TARGET", &value) || !decimal_seconds_us(value, &p.part_target_us))
                return p;
        } else if (line.starts("#EXT-X-SKIP:")) {
            span value{};
            uint64_t skipped = 0;
            if (!attribute(line.after(12), "SKIPPED-SEGMENTS", &value) || !decimal_integer(value, &skipped)) return p;
            complete += skipped;
            if (complete > VELLOQ_SEQUENCE_MAX) return p;
        } else if (line.is("#EXT-X-ENDLIST")) {
            p.ended = true;
        }
    }
    if (first) return p;
    p.next_msn = p.first_msn + complete;
    if (p.next_msn > VELLOQ_SEQUENCE_MAX) return p;
    p.well_formed = true;
    return p;
}

bool velloq_playlist_blocks(const velloq_playlist_state &p)
{
    return p.well_formed && p.can_block && p.target_duration >= 1 && p.target_duration <= 3600;
}

bool velloq_reload_satisfied(const velloq_playlist_state &p, const velloq_reload_directives &d)
{
    if (!d.part_given) return p.next_msn > d.msn;
    if (p.next_msn > d.msn + 1) return true;
    if (p.next_msn == d.msn + 1) return d.part < p.last_complete_parts || p.pending_parts > 0;
    if (p.next_msn == d.msn) return d.part < p.pending_parts;
    return false;
}

namespace {

// How many parts past the last one listed the part asked for is, at least
// (1: the very next part). Only for a request not satisfied.
uint64_t parts_ahead(const velloq_playlist_state &p, const velloq_reload_directives &d)
{
    if (d.msn + 1 == p.next_msn) return 1;
    if (d.msn == p.next_msn) return d.part + 1 - p.pending_parts;
    // The rest of segment next_msn (at least one part unless some are
    // listed: its last part may be the one listed last), one part for each
    // segment between, and the parts of segment msn up to this one.
    return (d.msn - p.next_msn) + d.part + (p.pending_parts == 0 ? 1 : 0);
}

bool past_part_limit(const velloq_playlist_state &p, uint64_t ahead)
{
    // Under a second, the limit is three seconds' worth of parts.
    if (p.part_target_us > 0 && p.part_target_us < 1000000)
        return ahead > 3000000 || ahead * p.part_target_us > 3000000;
    return ahead > 3;
}

}  // namespace

velloq_reload_decision velloq_reload_decide(const velloq_playlist_state &p, const velloq_reload_directives &d)
{
    if (!d.asked() || !velloq_playlist_blocks(p)) return velloq_reload_decision::ignore;
    if (d.malformed || !d.msn_given) return velloq_reload_decision::bad_request;
    if (p.ended || velloq_reload_satisfied(p, d)) return velloq_reload_decision::answer;
    // The last complete segment is next_msn - 1: two past it is next_msn + 1.
    if (d.msn > p.next_msn + 1) return velloq_reload_decision::bad_request;
    if (d.part_given && past_part_limit(p, parts_ahead(p, d))) return velloq_reload_decision::bad_request;
    return velloq_reload_decision::hold;
}

int64_t velloq_reload_hold_us(const velloq_playlist_state &p)
{
    return static_cast<int64_t>(p.target_duration) * 3 * 1000000;
}

namespace {

// The tags that belong to a media segment (or to those after it); the lines
// before the first of them, or before the first URI, are the playlist's own.
bool segment_line(span line)
{
    static const char *const prefixes[] = {"#EXTINF:", "#EXT-X-PART:", "#EXT-X-PROGRAM-DATE-TIME:",
                                           "#EXT-X-BYTERANGE:", "#EXT-X-BITRATE:", "#EXT-X-KEY:",
                                           "#EXT-X-MAP:", "#EXT-X-DATERANGE:", "#EXT-X-SKIP:"};
    if (line.n > 0 && line.p[0] != '#') return true;
    if (line.is("#EXT-X-DISCONTINUITY") || line.is("#EXT-X-GAP")) return true;
    for (const char *prefix : prefixes) {
        if (line.starts(prefix)) return true;
    }
    return false;
}

// The duration of an EXTINF ("<decimal-float>[,<title>]") or of a part's
// DURATION attribute, in microseconds.
bool duration_us(span text, uint64_t *out)
{
    const char *comma = static_cast<const char *>(std::memchr(text.p, ',', text.n));
    return decimal_seconds_us(comma == nullptr ? text : span{text.p, static_cast<size_t>(comma - text.p)}, out);
}

struct playlist_line {
    span text;        // without its line end
    size_t begin;     // where the line starts in the file
    size_t end;       // where the next one starts
};

}  // namespace

bool velloq_playlist_delta(const char *data, size_t length, std::string *out)
{
    const velloq_playlist_state p = velloq_playlist_state_of(data, length);
    if (!p.well_formed || p.skip_until_us == 0) return false;
    std::vector<playlist_line> lines;
    for (size_t at = 0; at < length;) {
        size_t end = at;
        while (end < length && data[end] != '\n') ++end;
        span text{data + at, end - at};
        if (text.n > 0 && text.p[text.n - 1] == '\r') --text.n;
        lines.push_back({text, at, end < length ? end + 1 : end});
        at = end + 1;
    }
    // Each segment: the line its group begins at, and its duration. The
    // first group begins at the first segment line.
    struct segment {
        size_t first_line;
        uint64_t duration;
    };
    std::vector<segment> segments;
    size_t header_end = lines.size();
    size_t group = 0;
    uint64_t extinf = 0;
    bool in_segment = false;
    uint64_t tail = 0;     // the parts listed after the last segment
    for (size_t i = 1; i < lines.size(); ++i) {
        const span line = lines[i].text;
        if (line.n == 0) continue;
        if (header_end == lines.size()) {
            if (!segment_line(line)) continue;
            header_end = i;
            group = i;
        }
        if (line.starts("#EXT-X-SKIP:")) return false;
        if (line.starts("#EXTINF:")) {
            if (!duration_us(line.after(8), &extinf)) return false;
            in_segment = true;
        } else if (line.starts("#EXT-X-PART:")) {
            span value{};
            uint64_t part = 0;
            if (attribute(line.after(12), "DURATION", &value) && duration_us(value, &part)) tail += part;
        } else if (line.p[0] != '#' && in_segment) {
            segments.push_back({group, extinf});
            group = i + 1;
            in_segment = false;
            tail = 0;
        }
    }
    uint64_t remaining = tail;
    for (const segment &s : segments) remaining += s.duration;
    size_t skipped = 0;
    while (skipped < segments.size() && remaining > p.skip_until_us) remaining -= segments[skipped++].duration;
    if (skipped == 0) return false;
    const size_t kept_from = skipped < segments.size() ? segments[skipped].first_line : group;

    // What the segments after the skipped ones still need of theirs.
    std::vector<size_t> carried;
    size_t last_map = 0, key_group = 0;
    for (size_t i = header_end, g = 0; i < kept_from; ++i) {
        while (g + 1 < skipped && segments[g + 1].first_line <= i) ++g;
        if (lines[i].text.starts("#EXT-X-MAP:")) last_map = i;
        if (lines[i].text.starts("#EXT-X-KEY:")) key_group = g + 1;
    }
    for (size_t i = header_end, g = 0; i < kept_from; ++i) {
        while (g + 1 < skipped && segments[g + 1].first_line <= i) ++g;
        const span line = lines[i].text;
        if (line.starts("#EXT-X-DATERANGE:") || i == last_map || (line.starts("#EXT-X-KEY:") && g + 1 == key_group))
            carried.push_back(i);
    }

    const char *eol = lines[0].end - lines[0].begin > lines[0].text.n + 1 ? "\r\n" : "\n";
    std::string delta;
    delta.reserve(length + 64);
    auto copy = [&](size_t i) { delta.append(data + lines[i].begin, lines[i].end - lines[i].begin); };
    copy(0);
    bool versioned = false;
    for (size_t i = 1; i < header_end; ++i) versioned = versioned || lines[i].text.starts("#EXT-X-VERSION:");
    if (!versioned) delta.append("#EXT-X-VERSION:9").append(eol);
    for (size_t i = 1; i < header_end; ++i) {
        uint64_t version = 0;
        if (lines[i].text.starts("#EXT-X-VERSION:")
            && (!decimal_integer(lines[i].text.after(15), &version) || version < 9)) {
            delta.append("#EXT-X-VERSION:9").append(eol);
            continue;
        }
        copy(i);
    }
    delta.append("#EXT-X-SKIP:SKIPPED-SEGMENTS=").append(std::to_string(skipped)).append(eol);
    for (size_t i : carried) copy(i);
    for (size_t i = kept_from; i < lines.size(); ++i) copy(i);
    *out = std::move(delta);
    return true;
}
