// Opens tests/player/signed/index.html (served by the test's httpd) in
// headless Chromium to play one HLS playlist URL with hls.js, for
// tests/integration/test_e2e_signed.py:
//
//   node play.js <chromium> <page url> <playlist url> <seconds>
//
// Prints one JSON object a line: {"state": {...}} twice a second (the
// video's currentTime, the playlist loads and errors so far, fragments
// buffered), {"problem": "..."} for page errors, and {"done": true} at the end.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');

function say(object) {
  process.stdout.write(JSON.stringify(object) + '\n');
}

async function main() {
  const [executablePath, page, playlist, seconds] = process.argv.slice(2);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'velloq-chromium-'));
  const args = [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--autoplay-policy=no-user-gesture-required',
  ];
  // Chromium will not start as root with its sandbox; users are not root.
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath, headless: true, args, userDataDir: profile });
  try {
    const tab = await browser.newPage();
    tab.on('pageerror', (error) => say({ problem: 'page error: ' + error.message }));
    await tab.goto(page + '#' + encodeURIComponent(playlist), { waitUntil: 'load' });
    const end = Date.now() + Number(seconds) * 1000;
    while (Date.now() < end) {
      say({
        state: await tab.evaluate(() => ({
          now: Date.now(),
          time: document.getElementById('video').currentTime,
          loads: window.played.loads.slice(),
          errors: window.played.errors.slice(),
          fragments: window.played.fragments,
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
