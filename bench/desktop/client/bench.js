// The same workloads in both windows: through Rilo's bridge when it is
// there, otherwise straight to the bare window's echo handler.
(function () {
  "use strict";
  const rilo = window.__RILO__;

  function call(command, args) {
    if (rilo) return rilo.invoke(command, args);
    const bytes = args && args.bytes instanceof Uint8Array ? args.bytes : null;
    const init = bytes
      ? { method: "POST", body: bytes, headers: { "Content-Type": "application/octet-stream" } }
      : { method: "POST", body: JSON.stringify(args || {}), headers: { "Content-Type": "application/json" } };
    return fetch("ipc://localhost/" + encodeURIComponent(command), init).then((r) => r.json());
  }

  // Per-call time of each batch (ms); the clock is too coarse for one call.
  async function roundTrips(command, args, batches, perBatch) {
    for (let i = 0; i < 20; i++) await call(command, args);
    const times = [];
    for (let b = 0; b < batches; b++) {
      const start = performance.now();
      for (let i = 0; i < perBatch; i++) await call(command, args);
      times.push((performance.now() - start) / perBatch);
    }
    times.sort((a, b) => a - b);
    return times[Math.floor(times.length / 2)];
  }

  // MiB per second for `chunks` chunks of 1 MiB.
  async function writeRate(command, extra, chunks) {
    const chunk = new Uint8Array(1024 * 1024);
    for (let i = 0; i < chunk.length; i++) chunk[i] = i & 255;
    const start = performance.now();
    for (let i = 0; i < chunks; i++) await call(command, Object.assign({ bytes: chunk }, extra));
    return chunks / ((performance.now() - start) / 1000);
  }

  window.bench = { call, roundTrips, writeRate };
})();
