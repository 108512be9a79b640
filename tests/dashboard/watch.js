// Opens the velloq-status dashboard in headless Chromium and reports what it
// shows, for tests/integration/test_status_dashboard.py:
//
//   node watch.js <chromium> <url> <seconds>
//
// Prints one JSON object a line: {"state": {...}} twice a second (the
// listener figure, the peak, the chart's sample count and its points), and
// {"problem": "..."} for every console error, page error, failed request or
// error response the page meets. Ends after <seconds> with {"done": true}.
'use strict';

const puppeteer = require('puppeteer-core');
const { say, watchPage, run } = require('../chromium.js');

run(async () => {
  const [executablePath, url, seconds] = process.argv.slice(2);
  await watchPage(puppeteer, {
    executablePath,
    url,
    seconds,
    listen: (page) => {
      page.on('console', (message) => {
        if (message.type() === 'error') say({ problem: 'console: ' + message.text() });
      });
      page.on('requestfailed', (request) => say({ problem: 'request failed: ' + request.url() }));
      page.on('response', (response) => {
        if (response.status() >= 400) say({ problem: 'response ' + response.status() + ': ' + response.url() });
      });
    },
    state: () => ({
      listeners: document.getElementById('listeners').textContent,
      peak: document.getElementById('peak').textContent,
      samples: Number(document.getElementById('chart').getAttribute('data-samples')),
      points: document.getElementById('line').getAttribute('points'),
      rows: document.querySelectorAll('#rows tr').length,
      streams: Array.from(document.querySelectorAll('#stream-rows tr'))
        .map((tr) => Array.from(tr.cells).map((td) => td.textContent)),
    }),
  });
});
