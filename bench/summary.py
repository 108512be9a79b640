"""The compact benchmark summary, docs/benchmarks/summary.tsv: one line per
point, a point being one row of a table of docs/benchmarks.md (the load
benchmark's row holds plain httpd, its control and the module side by side),
so that a new run changes a line where a row's figures moved beyond their
noise and nothing else. The raw rounds stay in the build directory
(build-bench/).

A line is tab-separated: the section (which benchmark), the point (what was
measured, words separated by blanks), then one name=value field per figure,
each value in compact JSON (a number, a string, a list or an object, never a
tab). Lines starting with # are comments. Sections and fields are written in
a fixed order, so that two runs compare line by line. The section "run"
holds what describes a run rather than a figure: the machine, the plan, and
one line per benchmark with its start and the load average around it.

Figures are rounded to what their noise supports, three significant digits,
but for ratios, kept to four decimals so that the target of 0.97 is decided
on the ratio measured. settle() then
compares a new run with the committed summary: a row whose every figure is
within its noise band of the committed one keeps the committed line, figures
and "measured" date alike, so that the line shows one run's figures whole and
says which run that was; a row with any figure beyond its band, or whose
ratio to plain httpd crossed the target of 0.97, or whose p99 latency crossed 1.25 times plain
httpd's, or (readiness) whose p99 crossed 50 ms, is written anew. The report counts, per benchmark, the rows a run wrote anew.

A benchmark whose results are already per row goes in through flatten() and
unflatten(): its scalars on one line, each object on a line of its own, each
list of objects a line per element.
"""

import json
import math
import re

HEADER = ("# velloq benchmark summary, written by bench/report.py: one line per table row of the report, "
          "tab-separated: section, point, name=value fields (values in JSON).\n"
          "# docs/benchmarks.md is generated from it: python3 bench/report.py --from-summary "
          "docs/benchmarks/summary.tsv --analysis bench/analysis.md --out docs/benchmarks.md\n")

# How far two runs of one figure move on the development machine with
# nothing changed, by the figure's name (the first pattern that matches the
# innermost field name wins). "abs": the difference; "rel": the difference
# over the larger; "factor": the larger over the smaller; "count": the
# difference, at most the larger of an absolute and a relative share (error
# counts of a few dozen against a million requests). Measured: two runs of
# the event load part back to back, 12 rounds each, on the shared machine
# (load average 40 to 55) moved a row's ratios to plain httpd by 0.019 in
# the median and 0.048 at the 90th percentile, its median rates by 4 % in
# the median and up to a fifth, its p99 latencies by a third in the median
# and up to three times at one connection, read errors at 256 connections by
# dozens. Abandoned waits and memory of one benchmark move by a quarter
# between rounds.
NOISE = (
    # the spread of a row's rounds (its lowest and highest round) moves most
    (r"spread|_min$|_max$", "rel", 0.3),
    (r"(^|_)ratio", "abs", 0.05),
    (r"rps|per_s|bytes_per_s|rate", "rel", 0.25),
    (r"p99|max|^delay", "factor", 3.0),
    (r"time|_ms|_us|_ns|_s$|freed", "factor", 1.5),
    (r"rss|kib|kb", "rel", 0.25),
    # a count of failures (non2xx, errors) has no band: one where none were
    # is a row changed
    (r"^(socket_errors|closed|idle_closed|storm_closed|404|503)$", "count", (100, 0.75)),
    (r"^(player_404|origin_404|origin_per_segment_mean|origin_per_segment_max|origin_per_segment)$",
     "rel", 0.25),
    (r"^(complete|whole|within_50ms|timed|listed)$", "rel", 0.02),
    (r"load_average", "any", None),
)
# A row's headline changes, whatever the noise, where a ratio lands on the
# other side of the load benchmark's targets: 0.97 of plain httpd's rate,
# and a p99 latency of at most 1.25 times plain httpd's at the same point.
TARGET_RATIO = 0.97
TARGET_P99 = 1.25
# The same for the readiness rows: a waiting client's first byte within
# 50 ms of its file's arrival, at the 99th percentile.
TARGET_WAKE_MS = 50.0
# Fields that say where a line comes from, not what it measured.
PROVENANCE = ("measured",)


def band(name):
    for pattern, kind, width in NOISE:
        if re.search(pattern, name):
            return kind, width
    return "exact", None


def encode(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=True)


def rounded(v, name=""):
    """A figure rounded to what its noise supports: a ratio to four decimals,
    any other float to three significant digits; NaN and infinities, which
    JSON lacks, become null. Integers, strings and flags stay as they are."""
    if isinstance(v, bool) or v is None or isinstance(v, (int, str)):
        return v
    if isinstance(v, float):
        if math.isnan(v) or math.isinf(v):
            return None
        if re.search(r"(^|_)ratio", name):
            # four decimals, more than the noise supports, so that a
            # threshold (0.97 of plain httpd) is decided on the ratio
            # measured, not on its rounded display
            return round(v, 4)
        return float("%.3g" % v)
    if isinstance(v, (list, tuple)):
        return [rounded(x, name) for x in v]
    if isinstance(v, dict):
        return {k: rounded(x, k) for k, x in v.items()}
    return v


def line(section, point, fields):
    """One line of the summary, its figures rounded."""
    cells = [section, point] + ["%s=%s" % (k, encode(rounded(v, k))) for k, v in fields.items()]
    for c in cells:
        if "\t" in c or "\n" in c:
            raise ValueError("a tab or a newline in a summary cell: %r" % c)
    return "\t".join(cells)


def parse(raw):
    """(section, point, {field: value}) of one line."""
    cells = raw.split("\t")
    fields = {}
    for cell in cells[2:]:
        name, _, value = cell.partition("=")
        fields[name] = json.loads(value)
    return cells[0], cells[1], fields


def within(new, old, name=""):
    """Whether the figure new is within its noise band of old; objects and
    lists compare field by field, strings and flags must be equal."""
    if isinstance(new, dict) and isinstance(old, dict):
        keys = [k for k in new if k not in PROVENANCE]
        return (set(keys) == {k for k in old if k not in PROVENANCE}
                and all(within(new[k], old[k], k) for k in keys))
    if isinstance(new, list) and isinstance(old, list):
        return len(new) == len(old) and all(within(a, b, name) for a, b in zip(new, old))
    numbers = (int, float)
    if (not isinstance(new, numbers) or not isinstance(old, numbers)
            or isinstance(new, bool) or isinstance(old, bool)):
        return new == old
    kind, width = band(name)
    if kind == "any":
        return True
    if new == old:
        return True
    if kind == "exact":
        # a count or size of no known noise must be equal; a float of no
        # known noise may move by 5 %
        floats = isinstance(new, float) or isinstance(old, float)
        return floats and abs(new - old) <= 0.05 * max(abs(new), abs(old))
    if kind == "abs":
        if name == "ratio" and (new < TARGET_RATIO) != (old < TARGET_RATIO):
            return False
        return abs(new - old) <= width + 1e-9
    if kind == "rel":
        return abs(new - old) <= width * max(abs(new), abs(old))
    if kind == "factor":
        lo, hi = sorted((abs(new), abs(old)))
        return lo > 0 and hi / lo <= width
    if kind == "count":
        absolute, share = width
        return abs(new - old) <= max(absolute, share * max(abs(new), abs(old)))
    return False


def p99_over_target(fields, instance):
    """Whether a load row's instance has a p99 over TARGET_P99 times plain
    httpd's (None where the row has no such figures)."""
    plain, other = fields.get("plain"), fields.get(instance)
    if not isinstance(plain, dict) or not isinstance(other, dict):
        return None
    a, b = plain.get("p99_ms"), other.get("p99_ms")
    if not isinstance(a, (int, float)) or not isinstance(b, (int, float)) or a <= 0:
        return None
    return b > TARGET_P99 * a


def crossed_p99(new, old):
    """Whether some instance of a load row moved across the p99 target."""
    return any(p99_over_target(new, i) != p99_over_target(old, i)
               for i in new if isinstance(new[i], dict) and i != "plain")


def crossed_wake(section, new, old):
    """Whether a readiness row's p99 moved across TARGET_WAKE_MS."""
    if section != "readiness":
        return False
    a, b = new.get("p99_ms"), old.get("p99_ms")
    if not isinstance(a, (int, float)) or not isinstance(b, (int, float)):
        return False
    return (a > TARGET_WAKE_MS) != (b > TARGET_WAKE_MS)


def settle(lines, previous):
    """The lines of a new run, each stamped measured=DATE, the start of its
    benchmark's run (its line in the section "run", else the run's own
    "-"), where a line whose figures are all within their noise of the
    previous summary's line of the same point gives way to that line. The
    section "run" is always the new run's."""
    dates = {}
    for raw in lines:
        s, p, f = parse(raw)
        if s == "run" and "date" in f:
            dates[p] = f["date"]
    before = {}
    for raw in previous:
        s, p, f = parse(raw)
        before[(s, p)] = (f, raw)
    out = []
    for raw in lines:
        s, p, f = parse(raw)
        old = before.get((s, p))
        if s == "run":
            out.append(raw)
        elif (old is not None and within(f, old[0]) and not crossed_p99(f, old[0])
              and not crossed_wake(s, f, old[0])):
            out.append(old[1])
        else:
            out.append(raw + "\tmeasured=" + encode(dates.get(s, dates.get("-", ""))))
    return out


def write(path, lines):
    with open(path, "w") as f:
        f.write(HEADER)
        for x in lines:
            f.write(x + "\n")


def read_lines(path):
    """The lines of a summary file, comments left out."""
    with open(path) as f:
        return [raw.rstrip("\n") for raw in f if raw.strip() and not raw.startswith("#")]


def read(path):
    """[(section, point, {field: value})] in file order."""
    return [parse(raw) for raw in read_lines(path)]


def section(lines, name):
    return [(point, fields) for s, point, fields in lines if s == name]


def flatten(name, data):
    """Lines for a benchmark's results that are already one entry per row:
    the scalars (and lists of scalars) on the point "-", every object on a
    line named after its key, every list of objects one line per element,
    named "KEY INDEX"."""
    head, out = {}, []
    for key, value in data.items():
        if isinstance(value, dict):
            out.append(line(name, key, value))
        elif isinstance(value, list) and value and all(isinstance(x, dict) for x in value):
            for i, x in enumerate(value):
                out.append(line(name, "%s %d" % (key, i), x))
        else:
            head[key] = value
    return ([line(name, "-", head)] if head else []) + out


def unflatten(points):
    """The results flatten() took apart, from the (point, fields) of its section."""
    data, lists = {}, {}
    for point, fields in points:
        if point == "-":
            data.update(fields)
        elif " " in point:
            key, index = point.rsplit(" ", 1)
            lists.setdefault(key, []).append((int(index), fields))
        else:
            data[point] = fields
    for key, rows in lists.items():
        data[key] = [fields for _, fields in sorted(rows, key=lambda r: r[0])]
    return data
