// The page module over a fake bridge: every command and host command of the
// generated surface reaches the bridge under its exact name with its
// arguments untouched, events go through listen/unlisten, and failures keep
// their form (BrokerError objects with every field, message strings as they
// are).
import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

import * as rilo from "../../web/api/rilo.js";

const surface = JSON.parse(readFileSync(process.env.RILO_API_SURFACE, "utf8"));

class FakeBridge {
  constructor() {
    this.calls = [];
    this.answer = () => Promise.resolve(null);
    this.listeners = new Map();
    this.nextId = 1;
  }
  invoke(command, args) {
    this.calls.push({ command, args });
    return this.answer(command, args);
  }
  listen(event, handler) {
    const id = this.nextId++;
    this.listeners.set(id, { event, handler });
    return Promise.resolve(id);
  }
  unlisten(id) {
    this.listeners.delete(id);
    return Promise.resolve(null);
  }
  deliver(event, payload) {
    for (const l of this.listeners.values()) if (l.event === event) l.handler({ event, payload });
  }
}

let bridge;
beforeEach(() => {
  bridge = new FakeBridge();
  globalThis.__RILO__ = bridge;
});

function sampleArgs(args) {
  const out = {};
  for (const a of args) out[a.key] = a.type === "bytes" ? new Uint8Array([1, 2, 3]) : `${a.key}-value`;
  return out;
}

test("every command has its function, which calls it by its exact name", async () => {
  for (const command of surface.commands) {
    const fn = rilo[command.js];
    assert.equal(typeof fn, "function", `${command.name}: no export ${command.js}`);
    const args = sampleArgs(command.args);
    bridge.answer = () => Promise.resolve(`answer of ${command.name}`);
    assert.equal(await fn(args), `answer of ${command.name}`);
    const last = bridge.calls.at(-1);
    assert.equal(last.command, command.name);
    assert.deepEqual(last.args, args, `${command.name}: arguments changed on the way`);
  }
});

test("every granted host command is reachable, and nothing else is exported", async () => {
  const reached = new Set(["available", "BrokerError", "isBrokerError", "invoke"]);
  for (const command of surface.commands) reached.add(command.js);
  for (const host of surface.hostCommands) {
    if (host.object === "") {
      assert.equal(typeof rilo[host.js], "function", `${host.name}: no export ${host.js}`);
      reached.add(host.js);
      continue;
    }
    const fn = rilo[host.object]?.[host.js];
    assert.equal(typeof fn, "function", `${host.name}: no ${host.object}.${host.js}`);
    reached.add(host.object);
    const args = sampleArgs(host.args);
    await fn(args);
    assert.deepEqual(bridge.calls.at(-1), { command: host.name, args });
  }
  for (const [object, members] of Object.entries(rilo)) {
    assert.ok(reached.has(object), `export ${object} is not in the command surface`);
    if (typeof members === "object") {
      const expected = surface.hostCommands.filter((h) => h.object === object).map((h) => h.js).sort();
      assert.deepEqual(Object.keys(members).sort(), expected, object);
    }
  }
});

test("failures reject with typed values", async () => {
  const structured = { kind: "api", code: "AUTH_VERIFICATION_FAILED", status: 401, message: "Sign in again.", requestId: "r-1" };
  const local = { kind: "local", code: "ACCOUNT_SESSION_CHANGED", message: "The account changed." };
  const cases = [
    { name: "api error", sent: structured, broker: true },
    { name: "local error", sent: local, broker: true },
    { name: "plain message", sent: "Invalid export filename.", broker: false },
    { name: "argument error of a structured command", sent: "invalid args `force` for command `workforce_session_refresh`: expected a boolean or null", broker: false },
    { name: "other object", sent: { unexpected: true }, broker: false },
  ];
  for (const c of cases) {
    bridge.answer = () => Promise.reject(c.sent);
    const error = await rilo.workforceSessionRefresh({}).then(
      () => assert.fail(`${c.name}: resolved`),
      (e) => e);
    assert.equal(rilo.isBrokerError(error), c.broker, c.name);
    if (c.broker) {
      assert.ok(error instanceof Error, c.name);
      assert.deepEqual(error.toJSON(), c.sent, c.name);
      assert.equal(JSON.stringify(error), JSON.stringify(c.sent), c.name);
      for (const [key, value] of Object.entries(c.sent)) assert.equal(error[key], value, `${c.name}: ${key}`);
      if (!("status" in c.sent)) assert.ok(!("status" in error), c.name);
    } else {
      assert.deepEqual(error, c.sent, c.name);
    }
  }
});

test("a bridge that throws at once still rejects", async () => {
  bridge.answer = () => {
    throw "The window is gone.";
  };
  await assert.rejects(rilo.appWindow.minimize(), (e) => e === "The window is gone.");
});

test("events reach listeners until unlisten", async () => {
  const seen = [];
  const id = await rilo.listen("rilo:original-save-recovery", (event) => seen.push(event));
  bridge.deliver("rilo:original-save-recovery", ["Removed an unfinished save."]);
  bridge.deliver("rilo:quit-requested", null);
  assert.deepEqual(seen, [{ event: "rilo:original-save-recovery", payload: ["Removed an unfinished save."] }]);
  assert.equal(await rilo.unlisten(id), undefined);
  bridge.deliver("rilo:original-save-recovery", ["again"]);
  assert.equal(seen.length, 1);
  await assert.rejects(rilo.listen("rilo:quit-requested"), (e) => typeof e === "string");
  assert.deepEqual(surface.events.sort(), ["rilo:original-save-recovery", "rilo:quit-requested", "rilo:updater-progress"]);
});

test("without the bridge every call rejects with a message", async () => {
  delete globalThis.__RILO__;
  assert.equal(rilo.available(), false);
  for (const pending of [rilo.finishQuit(), rilo.listen("rilo:quit-requested", () => {}), rilo.unlisten(1), rilo.updater.check()])
    await assert.rejects(pending, (e) => typeof e === "string" && e.includes("not available"));
});
