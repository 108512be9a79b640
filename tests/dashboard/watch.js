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

const fs = require('fs');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');

function say(object) {
  process.stdout.write(JSON.stringify(object) + '\n');
}

async function main() {
  const [executablePath, url, seconds] = process.argv.slice(2);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'velloq-chromium-'));
  const args = [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
  ];
  // Chromium will not start as root with its sandbox; users are not root.
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath, headless: true, args, userDataDir: profile });
  try {
    const page = await browser.newPage();
    page.on('console', (message) => {
      if (message.type() === 'error') say({ problem: 'console: ' + message.text() });
    });
    page.on('pageerror', (error) => say({ problem: 'page error: ' + error.message }));
    page.on('requestfailed', (request) => say({ problem: 'request failed: ' + request.url() }));
    page.on('response', (response) => {
      if (response.status() >= 400) say({ problem: 'response ' + response.status() + ': ' + response.url() });
    });
    await page.goto(url, { waitUntil: 'load' });
    const end = Date.now() + Number(seconds) * 1000;
    while (Date.now() < end) {
      say({
        state: await page.evaluate(() => ({
          listeners: document.getElementById('listeners').textContent,
          peak: document.getElementById('peak').textContent,
          samples: Number(document.getElementById('chart').getAttribute('data-samples')),
          points: document.getElementById('line').getAttribute('points'),
          rows: document.querySelectorAll('#rows tr').length,
          streams: Array.from(document.querySelectorAll('#stream-rows tr'))
            .map((tr) => Array.from(tr.cells).map((td) => td.textContent)),
        })),
      });
      await new Promise((resolve) => setTimeout(resolve, 500));
    }
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  say({ done: true });
}

main().catch((error) => {
  say({ problem: 'driver: ' + (error && error.stack ? error.stack : String(error)) });
  process.exit(1);
});
