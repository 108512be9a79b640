// The dashboard: one page with its style and script inline, so that it works
// where the server has no other files and the browser reaches nothing else.
// The server fills in the figures of the moment; the script then polls the
// JSON view of the same location and keeps a chart of the last minutes.
#include "status.h"

#include <cstdio>
#include <initializer_list>

namespace {

const char style[] = R"CSS(
body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#1d2430;background:#f6f7f9}
h1{font-size:1.3em;margin:0 0 .2em}
.identity{color:#566;margin:0 0 1em}
.figures{display:flex;gap:1em;flex-wrap:wrap;margin-bottom:1em}
.figure{background:#fff;border:1px solid #d8dde3;border-radius:6px;padding:.6em 1em;min-width:8em}
.figure .value{font-size:2em;font-weight:600}
.figure .label{color:#566}
#chart{background:#fff;border:1px solid #d8dde3;border-radius:6px;width:100%;max-width:900px;height:240px}
#chart .axis{stroke:#b8c0c8;stroke-width:1}
#chart .grid{fill:#566;font-size:11px}
#line{fill:none;stroke:#1f6feb;stroke-width:2}
table{border-collapse:collapse;background:#fff;margin-top:1em}
th,td{border:1px solid #d8dde3;padding:.25em .6em;text-align:right}
th{background:#eef1f4}
td.ip{text-align:left;font-family:ui-monospace,monospace}
tr.expired td{color:#99a}
#state{color:#566;margin-left:1em}
#state.failed{color:#b42318}
)CSS";

// The chart spans `span` seconds of the browser's clock, one sample per
// poll; samples older than the span fall off the left.
const char script[] = R"JS(
(function () {
  'use strict';
  var POLL_MS = 2000, SPAN_S = 600, W = 900, H = 240, PAD = 30;
  var samples = [];
  var $ = function (id) { return document.getElementById(id); };
  var chart = $('chart'), line = $('line'), ymax = $('ymax'), state = $('state');

  function fmtTime(s) { return new Date(s * 1000).toISOString().replace('T', ' ').slice(0, 19); }

  function draw() {
    var now = Date.now(), first = now - SPAN_S * 1000;
    while (samples.length > 1 && samples[0][0] < first) samples.shift();
    var top = 1;
    samples.forEach(function (p) { if (p[1] > top) top = p[1]; });
    var points = samples.map(function (p) {
      var x = PAD + (p[0] - first) / (SPAN_S * 1000) * (W - 2 * PAD);
      var y = H - PAD - p[1] / top * (H - 2 * PAD);
      return x.toFixed(1) + ',' + y.toFixed(1);
    });
    line.setAttribute('points', points.join(' '));
    chart.setAttribute('data-samples', String(samples.length));
    ymax.textContent = String(top);
  }

  function row(a) {
    var tr = document.createElement('tr');
    if (!a.live) tr.className = 'expired';
    [a.ip, fmtTime(a.ctime), fmtTime(a.ltime), String(a.hits), a.live ? 'live' : 'expired']
      .forEach(function (text, i) {
        var td = document.createElement('td');
        if (i === 0) td.className = 'ip';
        td.textContent = text;
        tr.appendChild(td);
      });
    return tr;
  }

  function hours(seconds) { return (seconds / 3600).toFixed(2); }

  function streamRow(st) {
    var tr = document.createElement('tr');
    [st.stream, String(st.listeners), hours(st.listening_seconds_today)].forEach(function (text, i) {
      var td = document.createElement('td');
      if (i === 0) td.className = 'ip';
      td.textContent = text;
      tr.appendChild(td);
    });
    return tr;
  }

  function show(d) {
    $('listeners').textContent = String(d.listeners);
    $('peak').textContent = String(d.listener_peak);
    $('taken').textContent = d.slots_taken + ' / ' + d.slots;
    $('registrations').textContent = String(d.registrations);
    $('time').textContent = fmtTime(d.time);
    var body = $('rows');
    while (body.firstChild) body.removeChild(body.firstChild);
    d.addresses.forEach(function (a) { body.appendChild(row(a)); });
    var streams = $('stream-rows');
    while (streams.firstChild) streams.removeChild(streams.firstChild);
    d.streams.forEach(function (st) { streams.appendChild(streamRow(st)); });
    samples.push([Date.now(), d.listeners]);
    draw();
  }

  function poll() {
    var request = new XMLHttpRequest();
    request.open('GET', window.location.pathname + '?json');
    request.responseType = 'json';
    request.onload = function () {
      if (request.status === 200 && request.response) {
        state.textContent = '';
        state.className = '';
        show(request.response);
      } else {
        state.textContent = 'update failed (' + request.status + ')';
        state.className = 'failed';
      }
    };
    request.onerror = function () {
      state.textContent = 'server unreachable';
      state.className = 'failed';
    };
    request.send();
  }

  // The server's own history of the last ten minutes, placed on this
  // browser's clock by the page's time, so that the chart opens drawn.
  var pageTime = Number(chart.getAttribute('data-now')), loaded = Date.now();
  (chart.getAttribute('data-history') || '').split(';').forEach(function (pair) {
    var p = pair.split(',');
    if (p.length === 2) samples.push([loaded - (pageTime - Number(p[0])) * 1000, Number(p[1])]);
  });
  samples.push([loaded, Number($('listeners').textContent)]);
  draw();
  document.querySelectorAll('[data-time]').forEach(function (el) {
    el.textContent = fmtTime(Number(el.getAttribute('data-time')));
  });
  window.setInterval(poll, POLL_MS);
  poll();
})();
)JS";

void number(std::string &out, int64_t value)
{
    char text[24];
    int n = std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    out.append(text, static_cast<size_t>(n));
}

void figure(std::string &out, const char *id, const char *label, const std::string &value)
{
    out += "<div class=\"figure\"><div class=\"value\" id=\"";
    out += id;
    out += "\">";
    out += value;
    out += "</div><div class=\"label\">";
    out += label;
    out += "</div></div>\n";
}

std::string text_of(int64_t value)
{
    std::string out;
    number(out, value);
    return out;
}

// A time cell: the script writes it out in the reader's terms; the number
// itself is there for a page read without scripts.
void time_cell(std::string &out, apr_time_t t)
{
    out += "<td data-time=\"";
    number(out, t);
    out += "\">";
    number(out, t);
    out += "</td>";
}

}  // namespace

std::string velloq_render_status_html(const velloq_status_snapshot &s, const char *nonce)
{
    std::string out;
    out.reserve(sizeof style + sizeof script + 2048 + 160 * static_cast<size_t>(s.nslots));
    out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           // No favicon request: the page asks the server for nothing but its data.
           "<link rel=\"icon\" href=\"data:,\">\n<title>";
    velloq_html_escape(out, s.host);
    out += " listeners</title>\n<style nonce=\"";
    velloq_html_escape(out, nonce);
    out += "\">";
    out += style;
    out += "</style></head>\n<body>\n<h1>";
    velloq_html_escape(out, s.host);
    out += "</h1>\n<p class=\"identity\">";
    velloq_append_version(out, s, velloq_html_escape);
    for (const velloq_server_text &text : {velloq_server_server, velloq_server_location, velloq_server_admin}) {
        out += " &middot; ";
        out += text.name;
        out += ' ';
        velloq_html_escape(out, s.*text.field);
    }
    out += " &middot; table started <span data-time=\"";
    number(out, s.counters.started / 1000000);
    out += "\"></span> &middot; updated <span id=\"time\" data-time=\"";
    number(out, s.now);
    out += "\"></span><span id=\"state\"></span></p>\n<div class=\"figures\">\n";
    figure(out, "listeners", "listeners", text_of(s.listeners));
    figure(out, "peak", "peak", text_of(s.counters.peak));
    figure(out, "taken", "slots taken", text_of(s.nslots) + " / " + text_of(velloq_snapshot_capacity(s)));
    figure(out, "registrations", "registrations", text_of(static_cast<int64_t>(s.counters.registrations)));
    out += "</div>\n"
           "<svg id=\"chart\" viewBox=\"0 0 900 240\" preserveAspectRatio=\"none\" role=\"img\" "
           "aria-label=\"listeners over the last ten minutes\" data-samples=\"0\" data-now=\"";
    number(out, s.now);
    out += "\" data-history=\"";
    for (int i = 0; i < s.nhistory; ++i) {
        if (i > 0) out += ';';
        number(out, s.history[i].time);
        out += ',';
        number(out, s.history[i].listeners);
    }
    out += "\">\n"
           "<line class=\"axis\" x1=\"30\" y1=\"210\" x2=\"870\" y2=\"210\"/>"
           "<line class=\"axis\" x1=\"30\" y1=\"30\" x2=\"30\" y2=\"210\"/>\n"
           "<text class=\"grid\" x=\"4\" y=\"34\" id=\"ymax\">1</text>"
           "<text class=\"grid\" x=\"4\" y=\"214\">0</text>"
           "<text class=\"grid\" x=\"30\" y=\"230\">10 minutes ago</text>"
           "<text class=\"grid\" x=\"845\" y=\"230\">now</text>\n"
           "<polyline id=\"line\" points=\"\"/>\n</svg>\n"
           "<table id=\"streams\"><thead><tr><th>stream</th><th>listeners</th><th>listening hours today (UTC)</th>"
           "</tr></thead>\n<tbody id=\"stream-rows\">\n";
    for (int i = 0; i < s.nstreams; ++i) {
        const velloq_stream_count &st = s.streams[i];
        out += "<tr><td class=\"ip\">";
        velloq_html_escape(out, st.name);
        out += "</td><td>";
        number(out, st.listeners);
        out += "</td><td>";
        char hours[32];
        std::snprintf(hours, sizeof hours, "%.2f", static_cast<double>(st.today) / 3600.0);
        out += hours;
        out += "</td></tr>\n";
    }
    out += "</tbody></table>\n"
           "<table><thead><tr><th>listener</th><th>first seen (UTC)</th><th>last seen (UTC)</th><th>hits</th>"
           "<th>state</th></tr></thead>\n<tbody id=\"rows\">\n";
    int listed[VELLOQ_LISTED];
    const int nlisted = velloq_status_listed(s, listed);
    for (int k = 0; k < nlisted; ++k) {
        const velloq_directory &slot = s.slots[listed[k]];
        const bool live = velloq_slot_live(slot, s.now, s.ttl);
        out += live ? "<tr>" : "<tr class=\"expired\">";
        char ip[VELLOQ_IDENTITY_TEXT];
        velloq_identity_text(ip, slot.family, slot.ip, slot.hash);
        out += "<td class=\"ip\">";
        out += ip;
        out += "</td>";
        time_cell(out, slot.ctime);
        time_cell(out, slot.ltime);
        out += "<td>";
        number(out, static_cast<uint32_t>(slot.hits));
        out += "</td><td>";
        out += live ? "live" : "expired";
        out += "</td></tr>\n";
    }
    out += "</tbody></table>\n<script nonce=\"";
    velloq_html_escape(out, nonce);
    out += "\">";
    out += script;
    out += "</script>\n</body></html>\n";
    return out;
}
