// Plays the playlist named after "#" with hls.js and keeps what a test needs
// to see in window.played: each playlist load and its time, each error with
// its HTTP status, and the fragments buffered. A live playlist is reloaded
// every target duration; a refused reload is retried a few times and then
// fatal, which ends playback.
'use strict';

window.played = { loads: [], errors: [], fragments: 0 };
const url = decodeURIComponent(location.hash.slice(1));
const hls = new Hls({
  lowLatencyMode: false,
  manifestLoadPolicy: { default: { maxTimeToFirstByteMs: 5000, maxLoadTimeMs: 10000, timeoutRetry: null,
                                   errorRetry: { maxNumRetry: 1, retryDelayMs: 500, maxRetryDelayMs: 500 } } },
  playlistLoadPolicy: { default: { maxTimeToFirstByteMs: 5000, maxLoadTimeMs: 10000, timeoutRetry: null,
                                   errorRetry: { maxNumRetry: 2, retryDelayMs: 500, maxRetryDelayMs: 500 } } },
});
hls.on(Hls.Events.MANIFEST_LOADED, () => window.played.loads.push(Date.now()));
hls.on(Hls.Events.LEVEL_LOADED, () => window.played.loads.push(Date.now()));
hls.on(Hls.Events.FRAG_BUFFERED, () => { window.played.fragments += 1; });
hls.on(Hls.Events.ERROR, (event, data) => {
  window.played.errors.push({
    at: Date.now(), details: data.details, fatal: data.fatal,
    status: data.response && data.response.code !== undefined ? data.response.code : null,
  });
});
hls.loadSource(url);
hls.attachMedia(document.getElementById('video'));
