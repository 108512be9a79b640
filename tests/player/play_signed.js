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

const puppeteer = require('puppeteer-core');
const { watchPage, run } = require('../chromium.js');

run(async () => {
  const [executablePath, page, playlist, seconds] = process.argv.slice(2);
  await watchPage(puppeteer, {
    executablePath,
    url: page + '#' + encodeURIComponent(playlist),
    seconds,
    args: ['--autoplay-policy=no-user-gesture-required'],
    state: () => ({
      now: Date.now(),
      time: document.getElementById('video').currentTime,
      loads: window.played.loads.slice(),
      errors: window.played.errors.slice(),
      fragments: window.played.fragments,
    }),
  });
});
