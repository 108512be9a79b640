"""The compact benchmark summary, docs/benchmarks/summary.tsv: one line per
measured point, so that a new run changes a line where a figure moved and
nothing else. The raw rounds stay in the build directory (build-bench/).

A line is tab-separated: the section (which benchmark), the point (what was
measured, words separated by blanks), then one name=value field per figure,
each value in compact JSON (a number, a string, a list or an object, never a
tab). Lines starting with # are comments. Sections and fields are written in
a fixed order, so that two runs compare line by line.

A benchmark whose results are already per point (the scrape, the waits
without a thread, readiness, the waiters' abandoned waits) goes in as it is,
through flatten() and unflatten(): its scalars on one line, each object on a
line of its own, each list of objects a line per element. A benchmark with
rounds (the load and waiters' storm) reduces its rounds to medians first.
"""

import json

HEADER = ("# velloq benchmark summary, written by bench/report.py: one line per point, "
          "tab-separated: section, point, name=value fields (values in JSON).\n"
          "# docs/benchmarks.md is generated from it: python3 bench/report.py --from-summary "
          "docs/benchmarks/summary.tsv --analysis bench/analysis.md --out docs/benchmarks.md\n")


def encode(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=True)


def line(section, point, fields):
    """One line of the summary."""
    cells = [section, point] + ["%s=%s" % (k, encode(rounded(v))) for k, v in fields.items()]
    for c in cells:
        if "\t" in c or "\n" in c:
            raise ValueError("a tab or a newline in a summary cell: %r" % c)
    return "\t".join(cells)


def rounded(v):
    """Floats as they are (a rounded median can print differently in the
    report than the median itself), except that NaN and infinities, which
    JSON lacks, become null."""
    if isinstance(v, float):
        if v != v or v in (float("inf"), float("-inf")):
            return None
        return v
    if isinstance(v, (list, tuple)):
        return [rounded(x) for x in v]
    if isinstance(v, dict):
        return {k: rounded(x) for k, x in v.items()}
    return v


def write(path, lines):
    with open(path, "w") as f:
        f.write(HEADER)
        for x in lines:
            f.write(x + "\n")


def read(path):
    """[(section, point, {field: value})] in file order."""
    out = []
    with open(path) as f:
        for raw in f:
            raw = raw.rstrip("\n")
            if not raw or raw.startswith("#"):
                continue
            cells = raw.split("\t")
            fields = {}
            for cell in cells[2:]:
                name, _, value = cell.partition("=")
                fields[name] = json.loads(value)
            out.append((cells[0], cells[1], fields))
    return out


def section(lines, name):
    return [(point, fields) for s, point, fields in lines if s == name]


def flatten(name, data):
    """Lines for a benchmark's results that are already one entry per point:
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
    return [line(name, "-", head)] + out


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
