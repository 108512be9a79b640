// What the test drivers that open one page in Debian's headless Chromium
// share (tests/dashboard/watch.js, tests/player/play_signed.js): Chromium
// started on a profile of its own, removed after; the page's state read
// twice a second; one JSON object a line on stdout. Each driver passes the
// puppeteer-core of its own node_modules.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');

function say(object) {
  process.stdout.write(JSON.stringify(object) + '\n');
}

// Opens url in a fresh headless Chromium with the extra arguments, lets
// listen(page) attach its listeners before the page loads, then prints
// {"state": state()} every 500 ms for the given seconds, state being run in
// the page, and {"done": true} at the end.
async function watchPage(puppeteer, { executablePath, url, seconds, args = [], listen = () => {}, state }) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'velloq-chromium-'));
  const launchArgs = [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
  ].concat(args);
  // Chromium will not start as root with its sandbox; users are not root.
  if (process.getuid && process.getuid() === 0) launchArgs.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath, headless: true, args: launchArgs, userDataDir: profile });
  try {
    const page = await browser.newPage();
    page.on('pageerror', (error) => say({ problem: 'page error: ' + error.message }));
    listen(page);
    await page.goto(url, { waitUntil: 'load' });
    const end = Date.now() + Number(seconds) * 1000;
    while (Date.now() < end) {
      say({ state: await page.evaluate(state) });
      await new Promise((resolve) => setTimeout(resolve, 500));
    }
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  say({ done: true });
}

// Runs a driver's main, a failure of its own said as a problem.
function run(main) {
  main().catch((error) => {
    say({ problem: 'driver: ' + (error && error.stack ? error.stack : String(error)) });
    process.exit(1);
  });
}

module.exports = { say, watchPage, run };
