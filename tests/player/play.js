// Plays live streams in headless Chromium, a browser a player, side by side,
// and prints one JSON line a player with what it measured:
//
//   node play.js <chromium> <seconds> <fps> <player>=<page URL> ...
//
// The page (page.html) keeps the playback figures; this driver adds what
// the network shows: requests by kind (playlist or manifest, part, segment,
// init) with their statuses. Ends after <seconds> of playback of the slowest
// starter, or 30 s more at most for a player that never starts.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');

function say(object) {
  process.stdout.write(JSON.stringify(object) + '\n');
}

function kindOf(url) {
  const name = new URL(url).pathname.split('/').pop();
  if (/\.(m3u8|mpd)$/.test(name)) return 'playlist';
  if (/init\.m4s$/.test(name)) return 'init';
  if (/p\d+\.m4s$/.test(name)) return 'part';
  if (/\.m4s$/.test(name)) return 'segment';
  return 'other';
}

function median(values) {
  if (!values.length) return null;
  const sorted = values.slice().sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

async function watch(browser, name, url, seconds, fps) {
  const page = await browser.newPage();
  const requests = {};
  const statuses = {};
  const problems = [];
  let started = null;
  let firstRequest = null;
  page.on('console', (message) => {
    if (message.type() === 'error' && problems.length < 50) problems.push('console: ' + message.text().slice(0, 300));
  });
  page.on('pageerror', (error) => problems.length < 50 && problems.push('page error: ' + error.message));
  // Playlist requests are timed, so that the rate counts those made while
  // the player plays, not its start-up.
  const playlistsAt = [];
  page.on('request', (request) => {
    const kind = kindOf(request.url());
    if (kind === 'other') return;
    firstRequest = firstRequest || Date.now();
    requests[kind] = (requests[kind] || 0) + 1;
    if (kind === 'playlist') playlistsAt.push(Date.now());
  });
  page.on('response', (response) => {
    const kind = kindOf(response.url());
    if (kind === 'other') return;
    const key = kind + ' ' + response.status();
    statuses[key] = (statuses[key] || 0) + 1;
  });
  await page.goto(url, { waitUntil: 'load' });
  const deadline = Date.now() + (seconds + 30) * 1000;
  let figures = null;
  while (Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 500));
    figures = await page.evaluate(() => window.velloqFigures());
    if (figures.started !== null && started === null) started = Date.now();
    if (started !== null && Date.now() - started >= seconds * 1000) break;
  }
  await page.close();
  const playing = started === null ? [] : playlistsAt.filter((t) => t >= started);
  const played = started === null ? 0 : (Date.now() - started) / 1000;
  const decoded = figures.framesTotal - figures.framesDropped;
  return {
    player: name,
    version: figures.version,
    lowLatency: figures.lowLatency,
    started: started !== null,
    startupSeconds: started === null || firstRequest === null ? null : (started - firstRequest) / 1000,
    seconds: Math.round(played * 10) / 10,
    latencyMedian: median(figures.latency),
    latencyMin: figures.latency.length ? Math.min(...figures.latency) : null,
    latencyMax: figures.latency.length ? Math.max(...figures.latency) : null,
    latencySamples: figures.latency.length,
    ownLatencyMedian: median(figures.ownLatency),
    stalls: figures.waiting,
    stallSeconds: Math.round(figures.stallSeconds * 100) / 100,
    frozenSeconds: Math.round(figures.frozenSeconds * 100) / 100,
    decodeErrors: figures.decodeErrors,
    framesDecoded: decoded,
    framesDropped: figures.framesDropped,
    framesCorrupted: figures.framesCorrupted,
    framesExpected: Math.round(figures.mediaSeconds * fps),
    framesExpectedWall: Math.round(figures.wallSeconds * fps),
    decodedFps: figures.wallSeconds ? Math.round((decoded / figures.wallSeconds) * 100) / 100 : 0,
    playlistRequestsPerSecond: played ? Math.round((playing.length / played) * 100) / 100 : null,
    requests,
    statuses,
    errors: figures.errors.concat(problems).slice(0, 50),
  };
}

async function launch(executablePath) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'velloq-player-'));
  const args = [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--mute-audio',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-background-timer-throttling', '--disable-renderer-backgrounding',
    '--disable-backgrounding-occluded-windows', '--autoplay-policy=no-user-gesture-required',
  ];
  // Chromium will not start as root with its sandbox; users are not root.
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath, headless: true, args, userDataDir: profile });
  return { browser, profile };
}

async function main() {
  const [executablePath, seconds, fps, ...players] = process.argv.slice(2);
  // A browser each: a browser's six connections to one host are shared by
  // its pages, and one player's held requests must not starve another's.
  const runs = players.map(async (item) => {
    const at = item.indexOf('=');
    const name = item.slice(0, at);
    const { browser, profile } = await launch(executablePath);
    try {
      say(await watch(browser, name, item.slice(at + 1), Number(seconds), Number(fps)));
    } catch (error) {
      say({ player: name, problem: String(error && error.stack || error) });
    } finally {
      await browser.close();
      fs.rmSync(profile, { recursive: true, force: true });
    }
  });
  await Promise.all(runs);
  say({ done: true });
}

main().catch((error) => {
  say({ problem: 'driver: ' + (error && error.stack ? error.stack : String(error)) });
  process.exit(1);
});
